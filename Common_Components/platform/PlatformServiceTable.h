// The upward services of the platform layer: the hooks through which the
// broken-pipe handler and the simulated board's commands reach the program.
// The start-up checks this table.
#pragma once
#include <functional>
#include "platform/CServiceTable.h"

struct PlatformServiceModes {
    std::function<bool()> ipHostLink;    // the IP host link exists (it owns the broken-pipe hook)
};

CServiceTable PlatformServiceTable(const PlatformServiceModes& modes);
