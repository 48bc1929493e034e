/*
 * Compares the target with the own process id and passes a match to SignalThread::Raise with the
 * code as value; another target or a failed raise leaves just a log line, and the caller learns
 * nothing.
 */
#include "devices/sim/SimDriverHelpers.h"

#include <unistd.h>
#include "platform/DebugLog.h"
#include "platform/SignalThread.h"

void NotifyRegisteredProcess(pid_t target, int signo, uint32_t code, const char* device)
{
    if (target != getpid()) {
        ZR5_LOG(3, "%s: notification %u for process %d not sent\n", device, code, static_cast<int>(target));
        return;
    }
    if (!SignalThread::Raise(signo, static_cast<int>(code)))
        ZR5_LOG(3, "%s: notification %u could not be raised\n", device, code);
}

bool ParseOnOff(const std::string& word, bool& value)
{
    if (word != "0" && word != "1")
        return false;
    value = word == "1";
    return true;
}
