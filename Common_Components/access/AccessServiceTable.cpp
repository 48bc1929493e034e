/*
 * Builds the list of hooks that the access area needs filled, with one entry per hook under its
 * struct and field name. Need enters a hook without a condition, NeedInMode one that matters only
 * while a mode holds, and NeedCheck a pointer that a small function tests. Objects that may be
 * absent get an entry of their own first, and their hooks are listed only when the object exists.
 * The code reads the service structs and sets no hook itself.
 */
#include "access/AccessServiceTable.h"

#include "access/CAccess.h"
#include "access/CActions.h"
#include "access/CCardManager.h"
#include "access/CCardReader.h"
#include "access/CDoor.h"
#include "access/CElevator.h"
#include "access/CInput.h"
#include "access/CKeypad.h"
#include "access/CRelay.h"
#include "access/CardDriverHooks.h"
#include "core/CController.h"

// Not listed (not upward services): hooks with a fallback inside the area
// that exist so a unit test can put its own in place -
// DoorServices.record and .scheduleValid, InputServices.record,
// RelayOutputServices.record, CardDriverHooks.localTime.

CServiceTable AccessServiceTable(const CController& controller, CAccess* access, const CActions* actions,
                                 const AccessServiceModes& modes)
{
    CServiceTable t("access");
    // modes is captured by value, because the table may call this function after the reference
    // parameter is gone. An empty mode function counts as mode off, and the mode is asked anew at
    // each call, so a bridge loaded later is noticed.
    std::function<bool()> integration = [modes] { return modes.integration && modes.integration(); };
    // A string literal lives as long as the program, so this pointer stays valid however long the
    // table keeps it.
    const char* whileIntegration = "while an integration bridge is loaded";
    std::function<bool()> webLink = [modes] { return modes.webLink && modes.webLink(); };
    const char* whileWebLink = "while the web link exists";

    // Doors.
    const DoorServices& door = CDoor::Services();
    // The lambda captures the struct by reference and so sees the pointer as it is at the time of
    // the test, not as it was when the table was built. The struct must therefore outlive the
    // table.
    t.NeedCheck("DoorServices.lockDevice", [&door] { return door.lockDevice != nullptr; });
    t.NeedCheck("DoorServices.relays", [&door] { return door.relays != nullptr; });
    t.NeedCheck("DoorServices.outputs", [&door] { return door.outputs != nullptr; });
    t.NeedCheck("DoorServices.inputs", [&door] { return door.inputs != nullptr; });
    t.NeedInMode("DoorServices.sendToPanels", door.sendToPanels, integration, whileIntegration);
    t.Need("DoorServices.pointDefinitionChanged", door.pointDefinitionChanged);
    // RegisterAccess fills this one unless it was set before; reportAccess, cardRecord and
    // userDoorRights come from ConnectAccessToDoors.
    t.Need("DoorServices.cardHasExtendedUnlock", door.cardHasExtendedUnlock);
    t.Need("DoorServices.reportAccess", door.reportAccess);
    t.Need("DoorServices.cardRecord", door.cardRecord);
    t.Need("DoorServices.keypadWaiting", door.keypadWaiting);
    t.Need("DoorServices.keypadEntryRunning", door.keypadEntryRunning);
    t.Need("DoorServices.resetAccessSequence", door.resetAccessSequence);
    // A filled hook can still answer 0 here: it forwards to AccessServices.getUserDoorRights,
    // which has its own entry further down.
    t.Need("DoorServices.userDoorRights", door.userDoorRights);

    // Inputs.
    const InputServices& input = CInput::Services();
    // relays is a struct nested in the input services, so its callbacks are entered one by one
    // under the full path.
    t.Need("InputServices.relays.eventAction", input.relays.eventAction);
    t.Need("InputServices.relays.groupEventAction", input.relays.groupEventAction);
    t.Need("InputServices.relays.linkAction", input.relays.linkAction);
    t.Need("InputServices.relays.groupLinkAction", input.relays.groupLinkAction);
    t.Need("InputServices.configureHardware", input.configureHardware);
    t.Need("InputServices.pointDefinitionChanged", input.pointDefinitionChanged);
    t.Need("InputServices.doorAlarmInputs", input.doorAlarmInputs);
    t.Need("InputServices.doorShuntSource", input.doorShuntSource);

    // Relays and outputs.
    const RelayOutputServices& relay = CRelay::Services();
    t.Need("RelayOutputServices.setBoardRelay", relay.setBoardRelay);
    t.Need("RelayOutputServices.moduleRelayOutput", relay.moduleRelayOutput);
    t.Need("RelayOutputServices.setPointState", relay.setPointState);
    t.Need("RelayOutputServices.pointsChanged", relay.pointsChanged);
    t.Need("RelayOutputServices.inputLinks", relay.inputLinks);
    t.Need("RelayOutputServices.sectorFull", relay.sectorFull);
    t.Need("RelayOutputServices.suppressed", relay.suppressed);
    t.Need("RelayOutputServices.doorAlarmState", relay.doorAlarmState);

    // Readers and keypads.
    const CardReaderHooks& reader = CCardReader::Hooks();
    t.Need("CardReaderHooks.createKeypad", reader.createKeypad);
    t.Need("CardReaderHooks.deleteKeypad", reader.deleteKeypad);
    t.Need("CardReaderHooks.flashStatusLed", reader.flashStatusLed);
    t.Need("CardReaderHooks.postDoorEvent", reader.postDoorEvent);
    t.Need("CardReaderHooks.relayEventAction", reader.relayEventAction);
    t.Need("CardReaderHooks.relayGroupEventAction", reader.relayGroupEventAction);
    t.Need("CardReaderHooks.pairedAccess", reader.pairedAccess);
    t.Need("CardReaderHooks.rawCaptureMode", reader.rawCaptureMode);
    t.Need("CardReaderHooks.clearRawCaptureMode", reader.clearRawCaptureMode);
    t.Need("CardReaderHooks.reportRawCardData", reader.reportRawCardData);
    t.Need("CardReaderHooks.doorDefinitionByte", reader.doorDefinitionByte);
    // These hooks come from a free function and not from a class. rawCaptureMode occurs in both
    // reader structs, and each field needs its own entry because filling one leaves the other
    // empty.
    const CardDriverHooks& driver = GetCardDriverHooks();
    t.Need("CardDriverHooks.coProcessorEnabled", driver.coProcessorEnabled);
    t.Need("CardDriverHooks.configureReaderChannel", driver.configureReaderChannel);
    t.Need("CardDriverHooks.rawCaptureMode", driver.rawCaptureMode);
    t.Need("CardDriverHooks.doorIntegrationNotice", driver.doorIntegrationNotice);
    t.NeedInMode("CardDriverHooks.sendToPanels", driver.sendToPanels, integration, whileIntegration);
    t.Need("CardDriverHooks.driverOfReader", driver.driverOfReader);
    const KeypadServices& keypad = CKeypad::Services();
    t.NeedCheck("KeypadServices.controller", [&keypad] { return keypad.controller != nullptr; });
    t.Need("KeypadServices.waitingForPin", keypad.waitingForPin);
    t.Need("KeypadServices.waitingForSecondCard", keypad.waitingForSecondCard);
    t.Need("KeypadServices.waitingForFloor", keypad.waitingForFloor);
    // The door services have a field of the same name; the two are separate and must both be
    // filled.
    t.Need("KeypadServices.resetAccessSequence", keypad.resetAccessSequence);
    t.Need("KeypadServices.armRequest", keypad.armRequest);
    t.Need("KeypadServices.postponeRequest", keypad.postponeRequest);
    t.Need("KeypadServices.lockIntegration", keypad.lockIntegration);
    // Four structs carry a sendToPanels field of their own, and each is wanted only with an
    // integration bridge.
    t.NeedInMode("KeypadServices.sendToPanels", keypad.sendToPanels, integration, whileIntegration);
    t.Need("KeypadServices.outputEvent", keypad.outputEvent);

    // Elevators.
    const ElevatorServices& elevator = CElevator::Services();
    t.Need("ElevatorServices.inputDefinition", elevator.inputDefinition);
    t.Need("ElevatorServices.remoteDecision", elevator.remoteDecision);
    t.Need("ElevatorServices.pendingCardNumber", elevator.pendingCardNumber);

    // The access decision.
    t.NeedCheck("access decision", [access] { return access != nullptr; });
    // Services() is called on the object here, unlike the static Services() of the door, input and
    // relay classes, so the null test must come first.
    if (access != nullptr) {
        const AccessServices& a = access->Services();
        t.Need("AccessServices.readerConfiguration", a.readerConfiguration);
        t.Need("AccessServices.keypad", a.keypad);
        // CAccess tests both user-table hooks before use. Without the rights hook a web user may
        // not pass an armed door, and without the use count no use limit applies.
        t.NeedInMode("AccessServices.getUserDoorRights", a.getUserDoorRights, webLink, whileWebLink);
        t.NeedInMode("AccessServices.checkCardUseCount", a.checkCardUseCount, webLink, whileWebLink);
        t.Need("AccessServices.activateControllerRelay", a.activateControllerRelay);
        // CAccess also tests this hook before each call, so leaving it empty without a bridge only
        // drops the notices.
        t.NeedInMode("AccessServices.sendToPanels", a.sendToPanels, integration, whileIntegration);
        // This hook and the five after it are filled by ConnectAccessToDoors.
        t.Need("AccessServices.isAlarmArmed", a.isAlarmArmed);
        t.Need("AccessServices.startArmingWindow", a.startArmingWindow);
        t.Need("AccessServices.sendArmCommand", a.sendArmCommand);
        t.Need("AccessServices.requestDisarming", a.requestDisarming);
        t.Need("AccessServices.firstPersonIn", a.firstPersonIn);
        t.Need("AccessServices.multiSwipeTookCard", a.multiSwipeTookCard);
        t.Need("AccessServices.activateSelectedFloor", a.activateSelectedFloor);
    }

    // Actions.
    t.NeedCheck("actions", [actions] { return actions != nullptr; });
    // The same pattern as for the access decision: a missing object is covered by the entry above,
    // and its hooks are read only when it exists.
    if (actions != nullptr) {
        const ActionServices& s = actions->Services();
        t.Need("ActionServices.requestArming", s.requestArming);
        t.Need("ActionServices.relayManualAction", s.relayManualAction);
        t.Need("ActionServices.relayActivateTemporarily", s.relayActivateTemporarily);
    }

    // The card database.
    const CCardManager* cards = controller.CardManager();
    t.NeedCheck("card database", [cards] { return cards != nullptr; });
    if (cards != nullptr) {
        // RegisterAccess fills the first five hooks, and only when it was given a card database;
        // doorHasReader is not among them and has to be set elsewhere.
        t.Need("CCardManager.onMoveCardBetweenSectors", cards->onMoveCardBetweenSectors);
        t.Need("CCardManager.onClearSectorCounters", cards->onClearSectorCounters);
        t.Need("CCardManager.onRecountSectors", cards->onRecountSectors);
        t.Need("CCardManager.onCardCountReport", cards->onCardCountReport);
        t.Need("CCardManager.onForgetCard", cards->onForgetCard);
        t.Need("CCardManager.doorHasReader", cards->doorHasReader);
    }
    // The table is returned by value, but its pointer checks still read the live service structs
    // of CDoor and CKeypad.
    return t;
}
