#pragma once
class CController;
// Creates the controller's OSDP listener and the process-wide OSDP controller.
void AttachOsdpSide(CController* controller);
