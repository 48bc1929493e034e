/*
 * Joins the keypads to the readers, doors, access decision and controller through callbacks, so
 * that none of them has to own or search for the others. A key event goes by reader number to
 * DispatchKeypadKey, while a fired tick carries only an owner handle and RouteKeypadTimer searches
 * for the keypad it belongs to. Most callbacks look up the door or reader again at each call, so
 * they follow later changes. The access object is captured as a plain pointer and must outlive the
 * callbacks that use it.
 */
#include "access/KeypadRegistration.h"

#include "access/CAccess.h"
#include "access/CCardReader.h"
#include "access/CDoor.h"
#include "access/CKeypad.h"
#include "core/CController.h"
#include "platform/DebugLog.h"
#include "platform/TimerMessage.h"

namespace {

// Null covers both a door without a reader and a reader without a keypad, so callers need one test
// only.
CKeypad* KeypadOf(unsigned door)
{
    CCardReader* reader = CCardReader::GetReader(door);
    return reader != nullptr ? reader->GetKeypad() : nullptr;
}

}  // namespace

// Refusals go from the reader to the value: unknown reader, reader not ready or without keypad,
// then a bad key. Only the unknown reader and the bad key are logged.
bool DispatchKeypadKey(const ControllerEvent& record)
{
    CCardReader* reader = CCardReader::GetReader(record.sub);
    if (reader == nullptr) {
        ZR5_LOG(3, "keypad key for unknown reader %u refused\n", record.sub + 1u);
        return false;
    }
    CKeypad* keypad = reader->GetKeypad();
    if (!reader->IsReady() || !reader->HasKeypad() || keypad == nullptr)
        return false;
    // The key itself stays out of the log: it may be a PIN digit.
    uint8_t key = static_cast<uint8_t>(record.value & 0xFF);
    // The full value is tested as well as its low byte. Otherwise 0x131 would be cut to 0x31 and
    // could pass as that key.
    if (record.value > 0xFF || !CKeypad::IsKeyCode(key)) {
        ZR5_LOG(3, "reader %u: a value that is no key code refused\n", record.sub + 1u);
        return false;
    }
    keypad->ProcessKey(key);
    return true;
}

bool RouteKeypadTimer(uint32_t owner)
{
    // Owner 0 is refused before the search, so a keypad whose timer handle reads 0 is not matched
    // by accident.
    if (owner == 0)
        return false;
    for (unsigned door = 0; door < CCardReader::kReaderCount; ++door) {
        CKeypad* keypad = KeypadOf(door);
        if (keypad != nullptr && keypad->GetTimerOwner() == owner) {
            keypad->OnTimer();
            return true;
        }
    }
    return false;
}

bool RegisterKeypads(CController* controller, CAccess* access, CTimerService* timers)
{
    if (controller == nullptr)
        return false;
    KeypadServices services;
    services.controller = controller;
    services.timers = timers != nullptr ? timers : controller->TimerService();
    if (access != nullptr) {
        services.waitingForPin = [access](unsigned door) { return access->IsWaitingForPin(static_cast<uint8_t>(door)); };
        services.waitingForSecondCard = [access](unsigned door) {
            return access->IsWaitingForSecondCard(static_cast<uint8_t>(door));
        };
        services.resetAccessSequence = [access](unsigned door) {
            access->ResetSequenceState(static_cast<uint8_t>(door));
        };
        services.sendToPanels = [access](uint32_t command, uint32_t value) {
            // The panel callback is read from the access services at each call, so one that is set
            // after registration is still used.
            if (access->Services().sendToPanels)
                access->Services().sendToPanels(0, command, value);
        };
    }
    services.armRequest = [](unsigned door) {
        CDoor* d = CDoor::GetDoor(door);
        return d != nullptr ? d->ArmRequestFromReader() : 0;
    };
    services.postponeRequest = [](unsigned door) {
        CDoor* d = CDoor::GetDoor(door);
        return d != nullptr ? d->PostponeRequestFromReader() : 0;
    };
    // The doors' periodic check sees the keypad and the PIN wait.
    DoorServices& doorServices = CDoor::Services();
    // Without an access object only the keypad's own state counts. With one, a pending PIN wait is
    // enough even if the door has no keypad.
    doorServices.keypadWaiting = [access](uint8_t door) {
        CKeypad* keypad = KeypadOf(door);
        return (keypad != nullptr && (keypad->IsKeypadInUse() || keypad->IsPinWaitFlagSet())) ||
               (access != nullptr && access->IsWaitingForPin(door));
    };
    doorServices.keypadEntryRunning = [](uint8_t door) {
        CKeypad* keypad = KeypadOf(door);
        return keypad != nullptr && keypad->GetEntryCountdown() != 0;
    };
    // Resets both halves of an entry: the access decision's sequence and the keypad's flags for
    // the door. Either half may be absent.
    doorServices.resetAccessSequence = [access](uint8_t door) {
        if (access != nullptr)
            access->ResetSequenceState(door);
        if (CKeypad* keypad = KeypadOf(door))
            keypad->ClearDoorKeypadFlags();
    };
    services.waitingForFloor = [](unsigned door) {
        CDoor* d = CDoor::GetDoor(door);
        return d != nullptr && d->IsWaitingForFloor();
    };
    services.lockIntegration = [](unsigned door) {
        CDoor* d = CDoor::GetDoor(door);
        return d != nullptr && d->Definition().lockIntegration == 1;
    };
    services.outputEvent = [](unsigned door, uint8_t outputEvent, bool on) {
        if (IDoorOutputs* outputs = CDoor::Services().outputs)
            outputs->ProcessOutputEvents(static_cast<uint8_t>(door), outputEvent, on);
    };
    CKeypad::SetServices(services);

    CardReaderHooks& hooks = CCardReader::Hooks();
    hooks.createKeypad = [](unsigned door) -> CKeypad* {
        CCardReader* reader = CCardReader::GetReader(door);
        return reader != nullptr ? new CKeypad(reader) : nullptr;
    };
    hooks.deleteKeypad = [](CKeypad* keypad) { delete keypad; };
    // A paired-access callback that is already set is kept; this one only fills the gap.
    if (access != nullptr && !hooks.pairedAccess)
        hooks.pairedAccess = [access](unsigned door) {
            return access->GetPairedByte(static_cast<uint8_t>(door)) != 0;
        };

    if (access != nullptr) {
        AccessServices& a = access->Services();
        if (!a.readerConfiguration)
            a.readerConfiguration = [](uint8_t door) -> const ReaderConfiguration* {
                CCardReader* reader = CCardReader::GetReader(door);
                return reader != nullptr ? &reader->Configuration() : nullptr;
            };
        // Unlike the reader configuration above, the keypad lookup replaces whatever was set
        // before.
        a.keypad = [](uint8_t door) -> IAccessKeypad* { return KeypadOf(door); };
    }

    controller->SetEventHandler(CONTROLLER_EVENT_KEYPAD_KEY,
                                [](const ControllerEvent& record) { DispatchKeypadKey(record); });
    controller->SetTimerHandler(kTimerKeypad, [](uint32_t owner, const TimerMessage&) { RouteKeypadTimer(owner); });
    // Must come after the createKeypad hook and the keypad services are set, because applying a
    // configuration can create a keypad that needs both.
    CCardReader::ApplyAllConfigurations();
    return true;
}

// Either pointer may be null; the parts that depend on it are then skipped, while the door
// callbacks and the keypad services are cleared regardless.
void UnregisterKeypads(CController* controller, CAccess* access)
{
    if (controller != nullptr) {
        controller->SetEventHandler(CONTROLLER_EVENT_KEYPAD_KEY, CController::EventHandler());
        controller->SetTimerHandler(kTimerKeypad, CController::TimerHandler());
    }
    if (access != nullptr)
        access->Services().keypad = nullptr;
    DoorServices& doorServices = CDoor::Services();
    doorServices.keypadWaiting = nullptr;
    doorServices.keypadEntryRunning = nullptr;
    doorServices.resetAccessSequence = nullptr;
    // A reader still holding its keypad can always give it back.
    CCardReader::Hooks().createKeypad = nullptr;
    CKeypad::SetServices(KeypadServices());
}
