#include "access/DoorRegistration.h"

#include "access/CDoor.h"
#include "core/CController.h"
#include "platform/TimerMessage.h"

bool RegisterDoors(CController* controller, CDoor* const doors[kDoorCount], CTimerService* timerService)
{
    if (controller == nullptr)
        return false;
    CDoor::SetController(controller);
    CDoor::SetTimerService(timerService);
    CDoor::SetDoorTable(doors);

    for (unsigned kind = 0; kind < 256; ++kind) {
        if (!IsDoorTimerKind(static_cast<uint8_t>(kind)))
            continue;
        controller->SetTimerHandler(static_cast<uint8_t>(kind), [](uint32_t owner, const TimerMessage& message) {
            CDoor::OnTimer(owner, message);
        });
    }
    controller->SetEventHandler(CONTROLLER_EVENT_DURESS, [](const ControllerEvent& e) {
        if (CDoor* door = CDoor::GetDoor(e.sub)) {
            door->ReportDoorEvent(DOOR_EVENT_DURESS, true, 0);
            door->ActivateRelayFunction(DOOR_RELAY_DURESS_ALARM, true, 0, false);
        }
    });
    controller->SetEventHandler(CONTROLLER_EVENT_LOCK_DEVICE_STATUS, [](const ControllerEvent& e) {
        if (CDoor* door = CDoor::GetDoor(e.sub))
            door->ProcessLockDeviceStatus(e.value != 0);
    });
    CController::ComponentOwner owner;
    owner.save = [](uint8_t) { return CDoor::SaveDoors(); };
    owner.load = [] { return CDoor::LoadDoors(); };
    owner.setDefault = [] { CDoor::SetDefaultDefinitions(); };
    controller->SetComponentOwner(7, owner);
    return true;
}
