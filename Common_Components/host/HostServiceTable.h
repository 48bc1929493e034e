// The upward services of the host area: every hook through which the host
// command set reaches the components it reports on and changes. The
// program's composition fills them; the start-up checks this table.
#pragma once
#include <functional>
#include "platform/CServiceTable.h"

class CCoreProtocol;

struct HostServiceModes {
    std::function<bool()> ipHostLink;    // the IP host link exists (its slave poller with it)
    std::function<bool()> modulePoller;  // the RS-485 module poller exists
};

// protocol may be null (not created: its entries are missing).
CServiceTable HostServiceTable(CCoreProtocol* protocol, const HostServiceModes& modes);
