/*
 * Builds the list of hooks and event handlers that the core expects from the rest of the program,
 * and returns it as one table. An entry pairs a readable name with a hook, with a hook and the
 * mode in which it is needed, or with a yes-or-no check where there is no hook to look at. Much of
 * the core tests a hook and carries on without it, so a forgotten one may cause no error where it
 * is used; this list names it. The handler checks keep a pointer to the controller, which must
 * therefore live as long as they can be called.
 */
#include "core/CoreServiceTable.h"

#include "core/CController.h"
#include "core/CIpConfig.h"
#include "core/CSupervision.h"
#include "core/RamdiskBackupWiring.h"

namespace {

bool Holds(const std::function<bool()>& mode)
{
    // An unset mode counts as not active. Calling an empty std::function would throw, so it is
    // tested first.
    return mode && mode();
}

void SupervisionEntries(CServiceTable& t, const CSupervision* supervision)
{
    // Entered even when there is no supervision object, so that its absence is itself an entry in
    // the table. The return below then keeps the null pointer from being followed.
    t.NeedCheck("supervision", [supervision] { return supervision != nullptr; });
    if (supervision == nullptr)
        return;
    const SupervisionDevices& d = supervision->Devices();
    t.Need("SupervisionDevices.readerPowerOn", d.readerPowerOn);
    t.Need("SupervisionDevices.readerPowerOff", d.readerPowerOff);
    t.Need("SupervisionDevices.mcuLinked", d.mcuLinked);
    t.Need("SupervisionDevices.mcuEnabled", d.mcuEnabled);
    t.Need("SupervisionDevices.mcuCommunicationFailure", d.mcuCommunicationFailure);
    t.Need("SupervisionDevices.mcuSetEnabled", d.mcuSetEnabled);
    t.Need("SupervisionDevices.mcuSetCommunicationFailure", d.mcuSetCommunicationFailure);
    t.Need("SupervisionDevices.mcuSetReaderPower", d.mcuSetReaderPower);
    t.Need("SupervisionDevices.mcuFirmwareResult", d.mcuFirmwareResult);
    t.Need("SupervisionDevices.mcuReadStatus", d.mcuReadStatus);
    t.Need("SupervisionDevices.mcuReadVersion", d.mcuReadVersion);
    t.Need("SupervisionDevices.mcuWaitReady", d.mcuWaitReady);
    t.Need("SupervisionDevices.applyReaderConfigurations", d.applyReaderConfigurations);
    t.Need("SupervisionDevices.checkNetworkAddress", d.checkNetworkAddress);
    t.Need("SupervisionDevices.boardDataValid", d.boardDataValid);
    t.Need("SupervisionDevices.applicationState", d.applicationState);
}

}  // namespace

// Not listed (not upward services): CIpConfig.definitionLinkMode (unset, the
// controller object is read; a unit-test seam), the RAM-disk backup's
// controller hooks (status, event ring, watchdog) and the event buffer's
// hooks, which the core fills itself, deleteEventBufferBackup (unset, the
// controller's own RAM-disk backup is used) and ledSetPattern and ledFlash
// (unset, the controller's own status-light device is used).

CServiceTable CoreServiceTable(const CController& c, const CSupervision* supervision, const CoreServiceModes& modes)
{
    CServiceTable t("core");
    // What the controller creates through the program.
    t.Need("CController::s_createCardManager", CController::s_createCardManager);
    t.Need("CController::s_createComponents", CController::s_createComponents);
    t.Need("CController::s_attachOsdpSide", CController::s_attachOsdpSide);
    t.Need("CController::s_reportControllerEvent", CController::s_reportControllerEvent);

    // The controller events that the higher areas handle (the core itself
    // handles 20, 21, 22, 25 and 26).
    struct Handler {
        // The event number to look up and the words that describe it in the entry's name.
        uint16_t type;
        const char* name;
    };
    // A new event type handled outside the core needs a line here, otherwise its missing handler
    // isn't listed.
    const Handler handlers[] = {
        {CONTROLLER_EVENT_MCU_DATA, "co-processor data"},
        {CONTROLLER_EVENT_INPUT, "input"},
        {CONTROLLER_EVENT_READER_DATA, "reader data"},
        {CONTROLLER_EVENT_CARD_READ, "card read"},
        {CONTROLLER_EVENT_CARD_DATE_EXPIRED, "card date expired"},
        {CONTROLLER_EVENT_ARM_REQUEST, "arm request"},
        {CONTROLLER_EVENT_POSTPONE_REQUEST, "postpone request"},
        {CONTROLLER_EVENT_FLOOR_SELECTION, "floor selection"},
        {CONTROLLER_EVENT_KEYPAD_KEY, "keypad key"},
        {CONTROLLER_EVENT_PIN_ENTERED, "PIN entered"},
        {CONTROLLER_EVENT_KEYPAD_LOCKED_CODE, "keypad locked code"},
        {CONTROLLER_EVENT_KEYPAD_TIMEOUT, "keypad timeout"},
        {CONTROLLER_EVENT_KEYPAD_LOCKED, "keypad locked"},
        {CONTROLLER_EVENT_KEYPAD_UNLOCKED, "keypad unlocked"},
        {CONTROLLER_EVENT_DURESS, "duress"},
        {CONTROLLER_EVENT_LOCK_DEVICE_STATUS, "lock device status"},
        {CONTROLLER_EVENT_RELAY_OUTPUT, "relay output"},
        {CONTROLLER_EVENT_STATUS_CHANGE, "status change"},
        {CONTROLLER_EVENT_FREE_DELETED_CARDS, "free deleted cards"},
        {CONTROLLER_EVENT_UPDATE_APPLICATION, "update application"},
        {CONTROLLER_EVENT_UPDATE_OS_IMAGE, "update OS image"},
        {CONTROLLER_EVENT_FLOOR_OUTPUTS, "floor outputs"},
        {CONTROLLER_EVENT_FLOOR_INPUT, "floor input"},
        {CONTROLLER_EVENT_INTEGRATION_REQUEST, "integration request"},
        {CONTROLLER_EVENT_IDENTITY_EXCHANGE, "identity exchange"},
        {CONTROLLER_EVENT_RUN_ACTIONS, "run actions"},
        {CONTROLLER_EVENT_UNLOCK_SCHEDULE, "unlock schedule"},
        {CONTROLLER_EVENT_CARD_READ_INVERTED, "card read inverted"},
        {CONTROLLER_EVENT_INTEGRATION_STATUS, "integration status"},
        {CONTROLLER_EVENT_DECOMPRESS_FIRMWARE, "decompress firmware"},
    };
    // The checks capture this pointer by value instead of the reference parameter.
    const CController* controller = &c;
    // Number and words are joined, so a type 40 called "input" would read "event handler 40
    // (input)".
    auto handlerName = [](uint16_t type, const char* name) {
        return std::string("event handler ") + std::to_string(type) + " (" + name + ")";
    };
    for (const Handler& h : handlers) {
        // Copied so that the check owns its number; the handlers array is gone once this function
        // returns.
        uint16_t type = h.type;
        t.NeedCheck(handlerName(type, h.name), [controller, type] { return controller->HasEventHandler(type); });
    }
    // Event 3 is the controller's own (ProcessMcuStatus); it reaches the
    // co-processor link and the board components through these.
    const char* mcuLink = "while the co-processor link exists";
    // modes is captured by copy, so the closure doesn't depend on the caller's object. The link is
    // asked for when the closure is called, not while the table is built.
    std::function<bool()> mcuMode = [modes] { return Holds(modes.coProcessorLink); };
    const CController::CoProcessorHooks& mcu = c.coProcessorHooks;
    t.NeedInMode("coProcessorHooks.setEnabled", mcu.setEnabled, mcuMode, mcuLink);
    t.NeedInMode("coProcessorHooks.waitReady", mcu.waitReady, mcuMode, mcuLink);
    t.NeedInMode("coProcessorHooks.communicationFailure", mcu.communicationFailure, mcuMode, mcuLink);
    t.NeedInMode("coProcessorHooks.setCommunicationFailure", mcu.setCommunicationFailure, mcuMode, mcuLink);
    t.NeedInMode("coProcessorHooks.reset", mcu.reset, mcuMode, mcuLink);
    t.NeedInMode("coProcessorHooks.clearRestartPending", mcu.clearRestartPending, mcuMode, mcuLink);
    t.NeedInMode("coProcessorHooks.sendConfiguration", mcu.sendConfiguration, mcuMode, mcuLink);
    t.NeedInMode("coProcessorHooks.refreshBoardComponents", mcu.refreshBoardComponents, mcuMode, mcuLink);

    // The one-second tick and the schedules.
    t.Need("onWatchdogAlive", c.onWatchdogAlive);
    t.Need("onAccessTick", c.onAccessTick);
    t.Need("onHostCommunicationLost", c.onHostCommunicationLost);
    t.Need("onRefreshOutputs", c.onRefreshOutputs);
    t.Need("onStatusIndicator", c.onStatusIndicator);
    t.Need("onIdentityExchangeTimer", c.onIdentityExchangeTimer);
    // PropagateScheduleChanges clears the changed flag before it calls this hook, so without the
    // hook a schedule change is used up and reaches nobody.
    t.Need("onScheduleChanged", c.onScheduleChanged);
    t.Need("onRestoreGatedReports", c.onRestoreGatedReports);
    // OnClockEvent uses this only in host link mode 4. Without it, the same clock event clears the
    // used daylight-saving date in the definition.
    t.NeedInMode("onApplyDaylightSavingDates", c.onApplyDaylightSavingDates, [modes] { return Holds(modes.webLink); },
                 "while the web link exists");

    // Start-up and restart.
    t.Need("checkClockChip", c.checkClockChip);
    // Left unset, the flags read as 0, so a start with good definitions is recorded as a power-on
    // whatever caused it.
    t.Need("watchdogResetFlags", c.watchdogResetFlags);
    // Left unset, the panel counts as configured: a hard start is then reported as a hard reset
    // and not as factory default.
    t.Need("ipConfigured", c.ipConfigured);
    t.Need("processStatusChange", c.processStatusChange);
    t.Need("onStartComponents", c.onStartComponents);
    t.Need("onStartLinks", c.onStartLinks);
    t.Need("onDeleteCommLinks", c.onDeleteCommLinks);
    t.Need("onStopDeviceThreads", c.onStopDeviceThreads);
    // Restart relies on this to bring the outputs to their safe state; its argument is true for
    // reasons 2 and 7.
    t.Need("onSwitchOutputsOff", c.onSwitchOutputsOff);
    // Left unset, RestartController runs the reboot command instead.
    t.Need("onRestartDone", c.onRestartDone);

    // Relays and doors.
    t.Need("relayHooks.linkAction", c.relayHooks.linkAction);
    t.Need("relayHooks.groupLinkAction", c.relayHooks.groupLinkAction);
    // Called by ApplyControllerDefinition when the controller decides locally.
    t.Need("relayHooks.evaluateAllEventActivations", c.relayHooks.evaluateAllEventActivations);
    t.Need("relayHooks.evaluateSchedules", c.relayHooks.evaluateSchedules);
    t.Need("relayHooks.refreshAllOutputs", c.relayHooks.refreshAllOutputs);
    t.Need("doorHooks.definition", c.doorHooks.definition);
    t.Need("doorHooks.isUnlocked", c.doorHooks.isUnlocked);
    t.Need("doorHooks.postDoorEvent", c.doorHooks.postDoorEvent);
    t.Need("doorHooks.partition", c.doorHooks.partition);
    t.Need("doorHooks.clearInterlocks", c.doorHooks.clearInterlocks);
    t.Need("doorHooks.startLocalDecisions", c.doorHooks.startLocalDecisions);
    t.Need("doorHooks.initializeAllLockOutputs", c.doorHooks.initializeAllLockOutputs);

    // The host links.
    t.Need("hostLinkHooks.serialLinkLost", c.hostLinkHooks.serialLinkLost);
    const char* ipLink = "while the IP host link exists";
    // Shared by the IP link entries here and by the address refresh of the IP configuration
    // further down.
    std::function<bool()> ipMode = [modes] { return Holds(modes.ipHostLink); };
    t.NeedInMode("hostLinkHooks.ipLinkExists", c.hostLinkHooks.ipLinkExists, ipMode, ipLink);
    t.NeedInMode("hostLinkHooks.ipLinkHasHostAddress", c.hostLinkHooks.ipLinkHasHostAddress, ipMode, ipLink);
    t.NeedInMode("hostLinkHooks.ipLinkHasPoller", c.hostLinkHooks.ipLinkHasPoller, ipMode, ipLink);
    t.NeedInMode("hostLinkHooks.pollerIsOwnSerialNumber", c.hostLinkHooks.pollerIsOwnSerialNumber, ipMode, ipLink);
    t.NeedInMode("hostLinkHooks.pollerIsRunning", c.hostLinkHooks.pollerIsRunning, ipMode, ipLink);
    t.NeedInMode("hostLinkHooks.setSerialIdentityState", c.hostLinkHooks.setSerialIdentityState, ipMode, ipLink);
    t.NeedInMode("hostLinkHooks.setUdpIdentityState", c.hostLinkHooks.setUdpIdentityState, ipMode, ipLink);
    t.NeedInMode("hostLinkHooks.sendNetworkIdentity", c.hostLinkHooks.sendNetworkIdentity, ipMode, ipLink);
    t.NeedInMode("hostLinkHooks.ethernetConnected", c.hostLinkHooks.ethernetConnected, ipMode, ipLink);
    t.NeedInMode("hostLinkHooks.ipLinkIdentity", c.hostLinkHooks.ipLinkIdentity, ipMode, ipLink);
    t.Need("hostLinkHooks.identityFlag", c.hostLinkHooks.identityFlag);
    t.Need("hostLinkHooks.networkAddress", c.hostLinkHooks.networkAddress);
    t.Need("hostLinkModeOf", c.hostLinkModeOf);
    t.Need("onRemoveExcludedLinks", c.onRemoveExcludedLinks);

    // Access, inputs, outputs, backup.
    t.Need("recountSectors", c.recountSectors);
    t.Need("reevaluateAllShunts", c.reevaluateAllShunts);
    t.Need("evaluateOutputDoorEvents", c.evaluateOutputDoorEvents);
    t.NeedInMode("sendToPanels", c.sendToPanels, [modes] { return Holds(modes.integration); },
                 "while an integration bridge is loaded");
    t.Need("componentStatus", c.componentStatus);
    // Used both for the reader reset and for switching the readers off at a restart.
    t.Need("setReaderPower", c.setReaderPower);
    t.Need("systemMemoryInfo", c.systemMemoryInfo);
    // Needed in every mode, unlike the RS-485 pair below: HasElevatorOutputs asks the SPI modules
    // first and searches the bus only if both RS-485 hooks are set.
    t.Need("spiHasModuleType", c.spiHasModuleType);
    const char* poller = "while the RS-485 module poller exists";
    std::function<bool()> pollerMode = [modes] { return Holds(modes.modulePoller); };
    t.NeedInMode("rs485ModuleType", c.rs485ModuleType, pollerMode, poller);
    t.NeedInMode("rs485PointKind", c.rs485PointKind, pollerMode, poller);
    t.Need("firmwareReceive.buffer", c.firmwareReceive.buffer);
    t.Need("firmwareReceive.release", c.firmwareReceive.release);
    t.Need("onBackupComponent", c.onBackupComponent);
    t.Need("onWipeBackup", c.onWipeBackup);

    // Definition changes.
    t.Need("onApplyDefinition", c.onApplyDefinition);
    t.Need("onOsdpModeChange", c.onOsdpModeChange);
    t.Need("onOsdpBaudRate", c.onOsdpBaudRate);
    t.Need("onBusSpeedChange", c.onBusSpeedChange);
    // Left unset, factory settings keep host link mode 0.
    t.Need("linkModeSource", c.linkModeSource);
    t.Need("onApplyLinkMode", c.onApplyLinkMode);

    // The IP configuration.
    const IpConfigHooks& ip = CIpConfig::s_hooks;
    t.Need("CIpConfig.boardData", ip.boardData);
    t.Need("CIpConfig.moduleJumpers", ip.moduleJumpers);
    t.Need("CIpConfig.flashWritesAllowed", ip.flashWritesAllowed);
    // Tied to the IP link mode because it has link addresses to refresh only while that link
    // exists.
    t.NeedInMode("CIpConfig.refreshHostLinkAddresses", ip.refreshHostLinkAddresses, ipMode, ipLink);
    t.Need("CIpConfig.watchdogRegister", ip.watchdogRegister);
    t.Need("CIpConfig.watchdogAlive", ip.watchdogAlive);
    t.Need("CIpConfig.watchdogUnregister", ip.watchdogUnregister);

    // The RAM-disk backup: the core fills its controller hooks itself; the
    // module firmware names and the power monitor come from the program.
    t.Need("CRamdiskBackup.moduleFirmwareNames", ProgramBackupHooks().moduleFirmwareNames);
    t.Need("CRamdiskBackup.powerMonitorReady", ProgramBackupHooks().powerMonitorReady);

    // Runs for a null pointer too; SupervisionEntries deals with that case itself.
    SupervisionEntries(t, supervision);
    return t;
}
