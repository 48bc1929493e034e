// The program's composition: the controller core reaches the components of
// the higher areas only through the factories installed here.
#include "core/main/Components.h"

#include "access/AccessRegistration.h"
#include "access/CBoardInputs.h"
#include "access/CCardManager.h"
#include "access/CDoor.h"
#include "access/DoorRegistration.h"
#include "core/CController.h"
#include "core/main/ReaderWiring.h"
#include "core/main/Startup.h"
#include "devices/CZR900ICM.h"
#include "osdp/OsdpAttach.h"

namespace {

// The board lock outputs of the doors are the I/O control module's.
class IoModuleLocks : public IDoorLockDevice {
public:
    explicit IoModuleLocks(CZR900ICM* icm) : m_icm(icm) {}
    bool SetLockOutput(uint8_t lock, uint8_t state) override { return m_icm->SetLockOutput(lock, state); }
    uint8_t ReadDoorStatus(uint8_t door) override { return m_icm->ReadDoorStatus(door); }

private:
    CZR900ICM* m_icm;
};

CZR900ICM* g_icm = nullptr;
IoModuleLocks* g_locks = nullptr;

// The component tables of the controller and the services they share.
void CreateComponents(CController* controller)
{
    WireCardReaders(controller, g_McuCoProcessor);
    g_icm = CreateIoControlModule();
    g_locks = new IoModuleLocks(g_icm);
    CZR900ICM::s_doorExists = [controller](unsigned door) { return controller->Door(door) != nullptr; };

    CBoardInputs* inputs = new CBoardInputs(controller);
    controller->SetEventHandler(CONTROLLER_EVENT_INPUT,
                                [inputs](const ControllerEvent& e) { inputs->ProcessInputEvent(e.sub, e.value); });

    DoorServices services;
    services.lockDevice = g_locks;
    services.inputs = inputs;
    services.record = [controller](uint8_t code, uint8_t, const uint8_t* data16) {
        controller->AddEventRecord(code, data16);
    };
    CDoor::SetServices(services);
    // A door starts its periodic timer when it is made.
    CDoor::SetTimerService(controller->TimerService());
    CDoor* doors[kDoorCount];
    for (unsigned n = 0; n < kDoorCount; ++n) {
        doors[n] = CDoor::Create(n);
        controller->SetDoor(n, doors[n]);
    }
    RegisterDoors(controller, doors, controller->TimerService());
    CreateAccess(controller);
    controller->onStartComponents = [controller]() {
        for (unsigned n = 0; n < kDoorCount; ++n)
            if (controller->Door(n) != nullptr)
                controller->Door(n)->ApplyDefinition();
        g_icm->ReadInitialStates();
        return false;
    };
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
