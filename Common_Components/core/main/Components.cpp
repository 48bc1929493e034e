// The program's composition: the controller core reaches the components of
// the higher areas only through the factories installed here.
#include "core/main/Components.h"

#include "access/CCardManager.h"
#include "core/CController.h"
#include "osdp/OsdpAttach.h"

void InstallComponentFactories()
{
    CController::s_attachOsdpSide = AttachOsdpSide;
    CController::s_createCardManager = [](CController* controller) {
        CCardManager* manager = new CCardManager(controller);
        RegisterCardManagerOwner(controller, manager);
        controller->SetCardManager(manager);
    };
}
