// The upward services of the OSDP reader side: the hooks of its controller
// adapter that the program's composition fills. The start-up checks this
// table.
#pragma once
#include <memory>
#include "platform/CServiceTable.h"

class ControllerWrapper;

// listener is null when the OSDP side is not attached.
CServiceTable OsdpServiceTable(const std::shared_ptr<ControllerWrapper>& listener);
