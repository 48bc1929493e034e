// The supervision's view of the board devices: the power monitor switches the
// reader power, the co-processor link is checked and restarted.
#pragma once
#include "core/CController.h"
#include "core/CSupervision.h"

class CMcuCoProcessor;
class CZR900PMM;

// Fills the power-monitor and co-processor hooks of the supervision's
// devices; a null device leaves its hooks unset (no such device). The
// objects must outlive the supervision.
void ConnectSupervisionDevices(SupervisionDevices& devices, CZR900PMM* powerMonitor, CMcuCoProcessor* link);

// Fills the controller's co-processor hooks of event 3 from the link; a null
// link leaves them unset. The board components it refreshes are the
// program's to set.
void ConnectCoProcessorStatus(CController::CoProcessorHooks& hooks, CMcuCoProcessor* link);
