// The SSDP announcer of a web protocol: opened with the web link, alive
// messages on the service thread's schedule, bye-bye when the link goes.
#pragma once
#include <cstdint>

class CWebProtocol;

// Makes the announcer from the retained factory block (none: no
// announcements), opens its socket and installs the web protocol's alive
// and bye-bye duties.
void RegisterSsdpAnnouncer(CWebProtocol& web, const uint8_t* boardData);
