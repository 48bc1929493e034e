/*
 * Connects controller events, floor timers and access decisions to the elevators by installing
 * callbacks. Floor events and floor selections look the door up when they fire and skip one that
 * is missing or has no elevator. The access callbacks keep the plain access pointer, so that
 * object must outlive them.
 */
#include "access/ElevatorRegistration.h"

#include "access/CAccess.h"
#include "access/CDoor.h"
#include "access/CElevator.h"
#include "core/CController.h"
#include "platform/TimerMessage.h"

bool AttachElevators(CController* controller, CAccess* access)
{
    if (controller == nullptr)
        return false;
    // sub = door, low byte of value = floor.
    controller->SetEventHandler(CONTROLLER_EVENT_FLOOR_INPUT, [](const ControllerEvent& e) {
        // A value of 0x0105 reaches the elevator as floor 5.
        CDoor* door = CDoor::GetDoor(e.sub);
        if (door != nullptr && door->HasElevator())
            door->GetElevator()->OnFloorEvent(static_cast<uint8_t>(e.value & 0xFF));
    });
    for (uint8_t kind : {kTimerElevatorFloor, kTimerElevatorFloorAlt})
        controller->SetTimerHandler(kind, [](uint32_t, const TimerMessage& message) {
            CElevator::OnFloorTimer(CElevator::GetTimerDoor(message), message);
        });
    // The floor event and timer handlers are already installed here; without access, the service
    // callbacks below keep their previous values.
    if (access == nullptr)
        return true;
    ElevatorServices& services = CElevator::Services();
    services.remoteDecision = [access](uint8_t door, bool deny, uint8_t floor, uint16_t source) {
        access->ProcessRemoteAccessDecision(door, deny, false, true, floor, source);
    };
    services.pendingCardNumber = [access](uint8_t door) { return static_cast<uint64_t>(access->GetSequenceCard(door)); };
    access->Services().activateSelectedFloor = [](uint8_t number) {
        CDoor* door = CDoor::GetDoor(number);
        if (door != nullptr && door->HasElevator())
            door->GetElevator()->ReportFloorSelection(door->GetSelectedPhysicalFloor(), ACCESS_GRANTED);
    };
    return true;
}
