// The upward services of the core: every hook through which the controller,
// the supervision and the IP configuration reach the higher areas. The
// program's composition fills them; the start-up checks this table.
#pragma once
#include <functional>
#include "platform/CServiceTable.h"

class CController;
class CSupervision;

// The modes some entries depend on, as the composition knows them.
struct CoreServiceModes {
    std::function<bool()> ipHostLink;    // the IP host link exists (not in the cloud product mode)
    std::function<bool()> integration;   // an integration bridge is loaded
    std::function<bool()> modulePoller;  // the RS-485 module poller exists
    std::function<bool()> coProcessorLink;  // the co-processor link exists
    std::function<bool()> webLink;       // the web link exists (host-link modes 0 and 4)
};

// supervision may be null (no supervision created: its entries are missing).
CServiceTable CoreServiceTable(const CController& controller, const CSupervision* supervision,
                               const CoreServiceModes& modes);
