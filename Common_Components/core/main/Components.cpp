// The program's composition: the controller core reaches the components of
// the higher areas only through the factories installed here.
#include "core/main/Components.h"

#include "access/CCardManager.h"
#include "access/CDoor.h"
#include "access/DoorRegistration.h"
#include "core/CController.h"
#include "osdp/OsdpAttach.h"

namespace {

// The component tables of the controller and the services they share.
void CreateComponents(CController* controller)
{
    DoorServices services;
    services.record = [controller](uint8_t code, uint8_t, const uint8_t* data16) {
        controller->AddEventRecord(code, data16);
    };
    CDoor::SetServices(services);
    CDoor* doors[kDoorCount];
    for (unsigned n = 0; n < kDoorCount; ++n) {
        doors[n] = CDoor::Create(n);
        controller->SetDoor(n, doors[n]);
    }
    RegisterDoors(controller, doors, controller->TimerService());
}

}  // namespace

void InstallComponentFactories()
{
    CController::s_createComponents = CreateComponents;
    CController::s_attachOsdpSide = AttachOsdpSide;
    CController::s_createCardManager = [](CController* controller) {
        CCardManager* manager = new CCardManager(controller);
        RegisterCardManagerOwner(controller, manager);
        controller->SetCardManager(manager);
    };
}
