// Ends a composition that a test started with the program's own factories:
// what main never needs (it ends the process) but the next test in the same
// process does. The relays, outputs and the supervision go while the
// controller's timer service still exists, so none of them is left pointing
// at a freed one.
#pragma once
#include "access/CCardReader.h"
#include "access/CDoor.h"
#include "access/CElevator.h"
#include "access/CInput.h"
#include "access/CKeypad.h"
#include "access/CardDriverHooks.h"
#include "access/RelayOutputRegistration.h"
#include "core/CController.h"
#include "core/CIpConfig.h"
#include "core/CSupervision.h"
#include "devices/CZR900ICM.h"
#include "devices/CZR900PMM.h"
#include "main/Components.h"
#include "main/OsdpWiring.h"
#include "main/ReaderWiring.h"
#include "osdp/OsdpController.h"
#include "platform/MutexLocker.h"
#include "platform/RunCommand.h"

inline void ReleaseComposition(CMcuCoProcessor* link)
{
    if (g_Controller != nullptr) {
        UnwireCardReaders(g_Controller, link);
        // The process-wide OSDP controller holds the controller's listener.
        UnwireOsdpReaders(g_Controller, CurrentComposition().osdpListener);
        OsdpController::DestroyInstance();
        {
            MutexLocker lock(g_Controller->ComponentLock());
            UnregisterRelaysAndOutputs(g_Controller);
            // The supervision's controller-event report is process-wide.
            DestroySupervision(g_Controller, CurrentComposition().supervision);
        }
        // The controller ends the power monitor's thread (which would
        // outlive the test and the device models) before its watchdog goes.
        delete g_Controller;
        g_Controller = nullptr;
    }
    CController::s_createComponents = nullptr;
    CController::s_attachOsdpSide = nullptr;
    CController::s_createCardManager = nullptr;
    CController::s_factoryTest = CController::FactoryTestHooks();
    CDoor::SetDoorTable(nullptr);
    CDoor::SetTimerService(nullptr);
    CDoor::SetController(nullptr);
    CDoor::SetServices(DoorServices());
    CInput::SetServices(InputServices());
    // The process-wide hook tables the composition filled (several of them
    // hold the controller that is gone now).
    CCardReader::Hooks() = CardReaderHooks();
    GetCardDriverHooks() = CardDriverHooks();
    CKeypad::SetServices(KeypadServices());
    CElevator::SetServices(ElevatorServices());
    CIpConfig::s_hooks = IpConfigHooks();
    CZR900ICM::s_doorExists = nullptr;
    CZR900ICM::s_setDoorLockFailed = nullptr;
    SetShutdownHook(nullptr);
}
