/*
 * Builds the list of callbacks that the host area needs the program to supply, each under a
 * readable name. Entries are either needed unconditionally or tied to a mode, which is a predicate
 * with a phrase describing when it holds. Two predicates cover the modes: one for the IP host
 * link, one for the RS-485 module poller. The protocol object holds most of the callbacks, so its
 * own presence is entered before any of them is read.
 */
#include "host/HostServiceTable.h"

#include "host/CCoreProtocol.h"
#include "host/CCorvaneIP.h"

// Not listed (not upward services): CCorvaneCommon::SetRandomSource (a
// unit-test seam; unset, keys come from getrandom) and the cloud link's
// block writer (set by the cloud link itself in the cloud product mode).

CServiceTable HostServiceTable(CCoreProtocol* protocol, const HostServiceModes& modes)
{
    CServiceTable t("host");
    // The lambda copies modes, so it stays usable after the caller's object is gone. The member is
    // tested before it is called, so an unset one counts as a link that does not exist.
    std::function<bool()> ipLink = [modes] { return modes.ipHostLink && modes.ipHostLink(); };
    t.NeedInMode("CCorvaneIP::s_createPoller", CCorvaneIP::s_createPoller, ipLink, "while the IP host link exists");
    t.NeedCheck("host command set", [protocol] { return protocol != nullptr; });
    // Everything below dereferences protocol. Returning after the check above leaves a table that
    // still holds the entry for the absent command set.
    if (protocol == nullptr)
        return t;
    t.Need("CCoreProtocol.onHostCommunicationRestored", protocol->onHostCommunicationRestored);
    t.Need("CCoreProtocol.onRawCaptureReported", protocol->onRawCaptureReported);

    // Nothing ties these rows to the fields of HostComponentHooks: a hook added there needs a row
    // here, and the name string has to be kept in step by hand.
    const HostComponentHooks& h = protocol->ComponentHooks();
    t.Need("HostComponentHooks.coProcessorFirmwareResult", h.coProcessorFirmwareResult);
    t.Need("HostComponentHooks.coProcessorIdentification", h.coProcessorIdentification);
    t.Need("HostComponentHooks.moduleJumpers", h.moduleJumpers);
    t.Need("HostComponentHooks.inputStatus", h.inputStatus);
    t.Need("HostComponentHooks.relayStatus", h.relayStatus);
    t.Need("HostComponentHooks.doorArmed", h.doorArmed);
    t.Need("HostComponentHooks.keypadLockedOut", h.keypadLockedOut);
    t.Need("HostComponentHooks.resetKeypadLockout", h.resetKeypadLockout);
    t.Need("HostComponentHooks.sectorCount", h.sectorCount);
    t.Need("HostComponentHooks.cancelSectorCountReport", h.cancelSectorCountReport);
    t.Need("HostComponentHooks.setDefaultInputs", h.setDefaultInputs);
    t.Need("HostComponentHooks.setDefaultRelays", h.setDefaultRelays);
    t.Need("HostComponentHooks.setDefaultOutputs", h.setDefaultOutputs);
    t.Need("HostComponentHooks.clearActions", h.clearActions);
    // The two SPI hooks carry no mode, since they can report absent modules by returning false.
    t.Need("HostComponentHooks.clearSpiModules", h.clearSpiModules);
    t.Need("HostComponentHooks.setSpiModuleDefinition", h.setSpiModuleDefinition);
    t.Need("HostComponentHooks.osdpReaderDetails", h.osdpReaderDetails);
    t.Need("HostComponentHooks.startOsdpScan", h.startOsdpScan);
    t.Need("HostComponentHooks.updateStatusIndicator", h.updateStatusIndicator);
    // This hook serves the IP link's slave poller, so it follows ipLink and not the module
    // poller's predicate below.
    t.NeedInMode("HostComponentHooks.pollerStatistics", h.pollerStatistics, ipLink,
                 "while the IP host link exists");

    // Same pattern as ipLink: the mode is asked each time the predicate runs, not once while the
    // table is built.
    std::function<bool()> poller = [modes] { return modes.modulePoller && modes.modulePoller(); };
    // A string literal lives for the whole program, so the pointer remains valid in any entry that
    // keeps it.
    const char* whilePoller = "while the RS-485 module poller exists";
    t.NeedInMode("HostComponentHooks.restartModuleBus", h.restartModuleBus, poller, whilePoller);
    t.NeedInMode("HostComponentHooks.deleteModule", h.deleteModule, poller, whilePoller);
    t.NeedInMode("HostComponentHooks.startModuleScan", h.startModuleScan, poller, whilePoller);
    t.NeedInMode("HostComponentHooks.clearPointGroupDefinitions", h.clearPointGroupDefinitions, poller, whilePoller);
    t.NeedInMode("HostComponentHooks.setModulePointGroup", h.setModulePointGroup, poller, whilePoller);
    t.NeedInMode("HostComponentHooks.setModuleTemperature", h.setModuleTemperature, poller, whilePoller);
    t.NeedInMode("HostComponentHooks.setRs485ModuleDefinition", h.setRs485ModuleDefinition, poller, whilePoller);
    t.NeedInMode("HostComponentHooks.requestModuleIdentification", h.requestModuleIdentification, poller,
                 whilePoller);
    t.NeedInMode("HostComponentHooks.postModuleRequest", h.postModuleRequest, poller, whilePoller);
    t.NeedInMode("HostComponentHooks.requestNetworkDefinitionUpdate", h.requestNetworkDefinitionUpdate, poller,
                 whilePoller);
    t.NeedInMode("HostComponentHooks.moduleIdentification", h.moduleIdentification, poller, whilePoller);
    // The module firmware hooks live in a second structure of the protocol, but depend on the same
    // poller, so they share its predicate and phrase.
    const HostModuleFirmwareHooks& f = protocol->ModuleFirmwareHooks();
    t.NeedInMode("HostModuleFirmwareHooks.pollerPresent", f.pollerPresent, poller, whilePoller);
    t.NeedInMode("HostModuleFirmwareHooks.cancelModuleFirmware", f.cancelModuleFirmware, poller, whilePoller);
    t.NeedInMode("HostModuleFirmwareHooks.reportModuleFirmwareVersion", f.reportModuleFirmwareVersion, poller,
                 whilePoller);
    t.NeedInMode("HostModuleFirmwareHooks.updateRequest", f.updateRequest, poller, whilePoller);
    return t;
}
