/*
 * Connects the doors to the controller by installing callbacks that forward timers, events and
 * reports to CDoor. The class-wide controller, timer service and door table are set first, because
 * the callbacks look up their door in that table when they run. Callbacks that may already have an
 * owner are wrapped, so the earlier one still runs; code that assigns them afterwards must do the
 * same or the doors lose their calls.
 */
#include "access/DoorRegistration.h"

#include "access/CDoor.h"
#include "core/CController.h"
#include "platform/TimerMessage.h"

// The bound in the parameter is not enforced by the language, so the caller must supply 16
// entries. Call it once: a second call would wrap its own callbacks and make the doors handle each
// schedule change twice.
bool RegisterDoors(CController* controller, CDoor* const doors[kDoorCount], CTimerService* timerService)
{
    // Tested before anything is set, so a failed call leaves the doors' shared state unchanged.
    if (controller == nullptr)
        return false;
    CDoor::SetController(controller);
    CDoor::SetTimerService(timerService);
    CDoor::SetDoorTable(doors);

    // The counter is wider than the kind on purpose: a uint8_t would wrap from 255 to 0 and the
    // loop would never end.
    for (unsigned kind = 0; kind < 256; ++kind) {
        if (!IsDoorTimerKind(static_cast<uint8_t>(kind)))
            continue;
        controller->SetTimerHandler(static_cast<uint8_t>(kind), [](uint32_t owner, const TimerMessage& message) {
            CDoor::OnTimer(owner, message);
        });
    }
    // Installed by name, so this timer is routed whatever IsDoorTimerKind answers for it.
    controller->SetTimerHandler(DOOR_TIMER_ARMING_WINDOW, [](uint32_t owner, const TimerMessage& message) {
        CDoor::OnTimer(owner, message);
    });
    controller->SetEventHandler(CONTROLLER_EVENT_UNLOCK_SCHEDULE,
                                [](const ControllerEvent&) { CDoor::EvaluateElevatorSchedules(); });
    // Copied before the member is replaced and captured by value, since the local is gone when the
    // callback runs.
    auto previousSchedule = controller->onScheduleChanged;
    controller->onScheduleChanged = [previousSchedule](uint8_t schedule, bool valid, bool momentary) {
        if (previousSchedule)
            previousSchedule(schedule, valid, momentary);
        CDoor::ScheduleChanged(schedule, valid);
    };
    // The doors' armed outputs are refreshed before the relays read them.
    auto previousRefresh = controller->onRefreshOutputs;
    controller->onRefreshOutputs = [controller, previousRefresh] {
        // Read once for each refresh, so all doors work from the same reset cause.
        uint8_t cause = controller->GetResetCause();
        for (unsigned n = 0; n < kDoorCount; ++n)
            if (CDoor* door = CDoor::GetDoor(n))
                door->UpdateArmedOutputs(cause);
        if (previousRefresh)
            previousRefresh();
    };
    // The safe state of a hard reset or a power-off relocks every door.
    auto previousOff = controller->onSwitchOutputsOff;
    controller->onSwitchOutputsOff = [previousOff](bool all) {
        if (previousOff)
            previousOff(all);
        // A partial switch-off ends here and leaves the door locks as they are.
        if (!all)
            return;
        for (unsigned n = 0; n < kDoorCount; ++n)
            if (CDoor* door = CDoor::GetDoor(n))
                door->SetManualLockState(false, 1);
    };
    // Panel partition reports: the value carries the panel in its low and
    // the partition mask in its high 32 bits.
    controller->doorHooks.partition = [](unsigned number, CController::PartitionAction action, bool flag,
                                         uint64_t value) {
        CDoor* door = CDoor::GetDoor(number);
        if (door == nullptr)
            return;
        // The cast keeps the low half. A value of 0x0000000500000002 gives panel 2 and mask 5,
        // which is bits 0 and 2.
        uint32_t panel = static_cast<uint32_t>(value);
        uint32_t mask = static_cast<uint32_t>(value >> 32);
        // The flag matters only for the not-ready, armed and alarm reports. One stop action serves
        // both delays, so the door itself has to know which one is running.
        switch (action) {
        case CController::PartitionAction::EntryDelayStart:
            door->OnEntryDelayStart(panel, mask);
            break;
        case CController::PartitionAction::DelayStop:
            door->OnDelayStop(panel, mask);
            break;
        case CController::PartitionAction::ExitDelayStart:
            door->OnExitDelayStart(panel, mask);
            break;
        case CController::PartitionAction::NotReady:
            door->SetPartitionNotReady(panel, mask, flag);
            break;
        case CController::PartitionAction::Armed:
            door->SetPartitionArmed(panel, mask, flag);
            break;
        case CController::PartitionAction::Alarm:
            door->SetPartitionAlarm(panel, mask, flag);
            break;
        }
    };
    controller->SetEventHandler(CONTROLLER_EVENT_DURESS, [](const ControllerEvent& e) {
        if (CDoor* door = CDoor::GetDoor(e.sub)) {
            door->ReportDoorEvent(DOOR_EVENT_DURESS, true, 0);
            door->ActivateRelayFunction(DOOR_RELAY_DURESS_ALARM, true, 0, false);
        }
    });
    // Any non-zero value counts as the same status, so finer device codes are lost here.
    controller->SetEventHandler(CONTROLLER_EVENT_LOCK_DEVICE_STATUS, [](const ControllerEvent& e) {
        if (CDoor* door = CDoor::GetDoor(e.sub))
            door->ProcessLockDeviceStatus(e.value != 0);
    });
    CController::ComponentOwner owner;
    // The byte passed to save is ignored because the doors are saved together.
    owner.save = [](uint8_t) { return CDoor::SaveDoors(); };
    owner.load = [] { return CDoor::LoadDoors(); };
    owner.setDefault = [] { CDoor::SetDefaultDefinitions(); };
    controller->SetComponentOwner(7, owner);
    return true;
}
