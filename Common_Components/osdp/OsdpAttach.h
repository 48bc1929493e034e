#pragma once
#include <memory>

class CController;
class ControllerWrapper;
// Creates the controller's OSDP listener and the process-wide OSDP
// controller (not started); returns the listener.
std::shared_ptr<ControllerWrapper> AttachOsdpSide(CController* controller);
