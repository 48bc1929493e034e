/*
 * Builds a table of the hooks that the devices objects need, pairing each hook with a text name.
 * The two static hooks of the I/O control module go in unconditionally; those of the co-processor
 * link, the SPI modules and the poller follow only when the matching pointer is not null, so an
 * absent object adds no entries. Nothing here fills a hook: the function only reads the objects it
 * is given and returns the table by value.
 */
#include "devices/DevicesServiceTable.h"

#include "devices/CMcuCoProcessor.h"
#include "devices/CModulesPoll.h"
#include "devices/CSpiExpansionModules.h"
#include "devices/CZR900ICM.h"

// Not listed (not upward services): the module definitions' hooks (the
// poller fills them itself), CZR900PMM::s_factoryTestRunning (the factory
// test sets it itself), and the factory test's AteServices (main's factory-
// test wiring fills them when the test starts; FactoryTestStartupTest runs it).

CServiceTable DevicesServiceTable(const CMcuCoProcessor* link, const CSpiExpansionModules* spi,
                                  const CModulesPoll* poller)
{
    CServiceTable t("devices");
    // These two are static members, so they need no module object: even with all three pointers
    // null the table still holds them.
    t.Need("CZR900ICM::s_doorExists", CZR900ICM::s_doorExists);
    t.Need("CZR900ICM::s_setDoorLockFailed", CZR900ICM::s_setDoorLockFailed);

    if (link != nullptr) {
        // The names are plain string literals that the compiler can't compare with the member
        // beside them, so a renamed or added hook needs both halves of its line changed by hand.
        const McuLinkHooks& h = link->hooks;
        t.Need("McuLinkHooks.inputDefinition", h.inputDefinition);
        t.Need("McuLinkHooks.inputConfiguration", h.inputConfiguration);
        t.Need("McuLinkHooks.setInputSupervision", h.setInputSupervision);
        t.Need("McuLinkHooks.setInputTamper", h.setInputTamper);
        t.Need("McuLinkHooks.setInputTrouble", h.setInputTrouble);
        // This need is a condition of the link rather than one hook, so it goes in as a function.
        // The lambda captures the raw pointer, so the link must still exist whenever the check
        // runs.
        t.NeedCheck("CMcuCoProcessor reader format source", [link] { return link->HasReaderFormatSource(); });
    }

    if (spi != nullptr) {
        const SpiModuleServices& s = spi->Services();
        t.Need("SpiModuleServices.relayActive", s.relayActive);
        t.Need("SpiModuleServices.floorUnlocked", s.floorUnlocked);
        // The link and the poller have hooks with these same two member names; the struct prefix
        // keeps the entries apart.
        t.Need("SpiModuleServices.setInputTamper", s.setInputTamper);
        t.Need("SpiModuleServices.setInputTrouble", s.setInputTrouble);
        t.Need("SpiModuleServices.post", s.post);
        t.Need("SpiModuleServices.exchange", s.exchange);
    }

    if (poller != nullptr) {
        const ModulesPollHooks& h = poller->hooks;
        t.Need("ModulesPollHooks.post", h.post);
        t.Need("ModulesPollHooks.record", h.record);
        t.Need("ModulesPollHooks.status", h.status);
        t.Need("ModulesPollHooks.setStatusBits", h.setStatusBits);
        t.Need("ModulesPollHooks.report", h.report);
        t.Need("ModulesPollHooks.resetCause", h.resetCause);
        t.Need("ModulesPollHooks.busEnabled", h.busEnabled);
        t.Need("ModulesPollHooks.busSpeed", h.busSpeed);
        t.Need("ModulesPollHooks.featureLevel", h.featureLevel);
        t.Need("ModulesPollHooks.ipConfiguration", h.ipConfiguration);
        t.Need("ModulesPollHooks.moduleTime", h.moduleTime);
        t.Need("ModulesPollHooks.watchdogTask", h.watchdogTask);
        t.Need("ModulesPollHooks.watchdogAlive", h.watchdogAlive);
        t.Need("ModulesPollHooks.secondTimer", h.secondTimer);
        t.Need("ModulesPollHooks.firmwareFileRemoved", h.firmwareFileRemoved);
        t.Need("ModulesPollHooks.firmwareUpload", h.firmwareUpload);
        t.Need("ModulesPollHooks.releaseFirmwareUpload", h.releaseFirmwareUpload);
        // The poller carries its hooks in two structs, and the one null test above covers both.
        const ModulePointHooks& p = poller->points;
        t.Need("ModulePointHooks.relayOn", p.relayOn);
        t.Need("ModulePointHooks.outputStateMessage", p.outputStateMessage);
        t.Need("ModulePointHooks.outputDefinitionByte1", p.outputDefinitionByte1);
        t.Need("ModulePointHooks.doorLockState", p.doorLockState);
        t.Need("ModulePointHooks.doorLockOutputMode", p.doorLockOutputMode);
        t.Need("ModulePointHooks.floorUnlocked", p.floorUnlocked);
        t.Need("ModulePointHooks.lockDeviceStatus", p.lockDeviceStatus);
        t.Need("ModulePointHooks.setLockDeviceStatus", p.setLockDeviceStatus);
        t.Need("ModulePointHooks.inputDefinition", p.inputDefinition);
        t.Need("ModulePointHooks.setInputTamper", p.setInputTamper);
        t.Need("ModulePointHooks.setInputTrouble", p.setInputTrouble);
        t.Need("ModulePointHooks.translateKey", p.translateKey);
        t.Need("ModulePointHooks.relayLinkAction", p.relayLinkAction);
        t.Need("ModulePointHooks.relayGroupLinkAction", p.relayGroupLinkAction);
    }
    return t;
}
