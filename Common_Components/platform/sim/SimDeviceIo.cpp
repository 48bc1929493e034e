/*
 * Unpacks and checks the DeviceIoControl block for the models, answers refused requests, and
 * bounds waits on model state by a monotonic deadline.
 */
#include "platform/sim/SimDeviceIo.h"

#include <cerrno>
#include "platform/MonotonicTime.h"
#include "platform/WinApi.h"

bool ReadSimDeviceIo(void* arg, SimDeviceIo& io)
{
    if (arg == nullptr) {
        errno = EFAULT;
        return false;
    }
    const DeviceIoBlock* block = static_cast<const DeviceIoBlock*>(arg);
    io.in = reinterpret_cast<const uint8_t*>(block->inBuffer);
    io.out = reinterpret_cast<uint8_t*>(block->outBuffer);
    // A null buffer passes only with size 0, so after true a model can rely on an address wherever
    // a size is given.
    if ((io.in == nullptr && block->inSize != 0) || (io.out == nullptr && block->outSize != 0)) {
        errno = EFAULT;
        return false;
    }
    io.inSize = block->inSize;
    io.outSize = block->outSize;
    return true;
}

int RefuseSimRequest(int error)
{
    errno = error;
    return -1;
}

bool WaitForSimState(PThreadCondition& changed, PThreadMutex& lock, unsigned waitMs,
                     const std::function<bool()>& done)
{
    timespec deadline;
    GetMonotonicTime(deadline);
    AddMilliseconds(deadline, waitMs);
    // done() is tested again after a failed wait, so a change that lands right at the deadline
    // still counts.
    while (!done())
        if (changed.TimedWaitUntil(lock, deadline) != 0 && !done())
            return false;
    return true;
}
