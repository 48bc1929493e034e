/*
 * Creates one listener and passes it first to the controller, which must not be null, and then to
 * OsdpController.
 */
#include "osdp/OsdpAttach.h"

#include "core/CController.h"
#include "osdp/ControllerWrapper.h"
#include "osdp/OsdpController.h"

std::shared_ptr<ControllerWrapper> AttachOsdpSide(CController* controller)
{
    auto listener = std::make_shared<ControllerWrapper>(controller);
    controller->SetOsdpListener(listener);
    OsdpController::CreateInstance(listener);
    return listener;
}
