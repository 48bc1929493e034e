#include "platform/PlatformServiceTable.h"

#include "platform/BoardPath.h"
#include "platform/BrokenPipe.h"
#include "platform/RunCommand.h"

// Not listed: PlatformClock advance listeners and the signal thread's
// handlers (each component registers its own; none is required), and the
// simulated commands' handlers (device models and tests add them).

CServiceTable PlatformServiceTable(const PlatformServiceModes& modes)
{
    CServiceTable t("platform");
    t.NeedCheckInMode("broken-pipe hook", HasBrokenPipeHook,
                      [modes] { return modes.ipHostLink && modes.ipHostLink(); }, "while the IP host link exists");
    if (IsSimulatedBoard())
        t.NeedCheck("shutdown hook", HasShutdownHook);
    return t;
}
