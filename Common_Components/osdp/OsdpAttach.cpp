#include "osdp/OsdpAttach.h"

#include <memory>
#include "core/CController.h"
#include "osdp/ControllerWrapper.h"
#include "osdp/OsdpController.h"

void AttachOsdpSide(CController* controller)
{
    auto listener = std::make_shared<ControllerWrapper>(controller);
    controller->SetOsdpListener(listener);
    OsdpController::CreateInstance(listener);
}
