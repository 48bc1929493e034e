// The upward services of the access area: every hook through which the
// doors, readers, keypads, inputs, relays, outputs, elevators, actions, the
// access decision and the card database reach other areas. The program's
// composition fills them; the start-up checks this table.
#pragma once
#include <functional>
#include "platform/CServiceTable.h"

class CAccess;
class CActions;
class CController;

struct AccessServiceModes {
    std::function<bool()> integration;   // an integration bridge is loaded
    std::function<bool()> webLink;       // the web link exists (host-link modes 0 and 4)
};

// access and actions may be null (not created: their entries are missing).
CServiceTable AccessServiceTable(const CController& controller, CAccess* access, const CActions* actions,
                                 const AccessServiceModes& modes);
