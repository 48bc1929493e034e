/*
 * Fills the controller's door hooks with lookups by door number, made anew at each call, so that a
 * door that does not exist gives a null definition, counts as not unlocked and takes no event.
 */
#include "main/IntegrationDoorWiring.h"

#include "access/CDoor.h"
#include "core/CController.h"

void WireIntegrationDoors(CController* controller)
{
    if (controller == nullptr)
        return;
    CController::DoorHooks& hooks = controller->doorHooks;
    hooks.definition = [](unsigned door) -> const uint8_t* {
        CDoor* d = CDoor::GetDoor(door);
        return d != nullptr ? reinterpret_cast<const uint8_t*>(&d->Definition()) : nullptr;
    };
    hooks.isUnlocked = [](unsigned door) {
        CDoor* d = CDoor::GetDoor(door);
        return d != nullptr && d->IsUnlocked();
    };
    hooks.postDoorEvent = [](unsigned door, uint8_t event) {
        if (CDoor* d = CDoor::GetDoor(door))
            d->PostDoorEvent(event, CDoor::kNoRexIndex);
    };
}
