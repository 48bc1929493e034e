#include "ServicesBoard.h"

#include <mutex>
#include "platform/BoardDevice.h"
#include "platform/BoardPath.h"
#include "platform/DebugLog.h"
#include "platform/sim/SimBoard.h"

namespace {
// A library leaves no log file behind in its host program's folder.
const bool kNoLogFile = (DebugLog::Instance().SetWriteOnExit(false), true);
}

void PrepareServicesBoard()
{
    static std::once_flag once;
    std::call_once(once, [] {
        if (IsSimulatedBoard() && !FindSimDevice("/dev/mem"))
            RegisterBoardDataDevices();
    });
}
