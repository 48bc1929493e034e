// ipsetup: run once at start-up, before the network manager.
#include "ipsetup/IpSetup.h"
#include "platform/BoardPath.h"
#include "platform/DebugLog.h"
#include "platform/sim/SimBoard.h"

int main()
{
    DebugLog::Instance().SetWriteOnExit(false);
    if (IsSimulatedBoard())
        SetUpSimBoard();
    return RunIpSetup();
}
