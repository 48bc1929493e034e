// Helpers of the simulated drivers: the request block of DeviceIoControl as
// a model reads it, the refusal of a request, and the bounded waits of tests
// on a model's state.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include "platform/PThreadCondition.h"
#include "platform/PThreadMutex.h"

// The buffers of one request.
struct SimDeviceIo {
    const uint8_t* in;
    size_t inSize;
    uint8_t* out;
    size_t outSize;
};

// Reads the request block; false (errno EFAULT) when there is none or a
// buffer with a size has no address.
bool ReadSimDeviceIo(void* arg, SimDeviceIo& io);
// Sets errno and gives -1, the answer of a refused request.
int RefuseSimRequest(int error);
// Waits with the lock held until done() holds or waitMs of real time have
// passed; the condition is signalled on every change. True when done.
bool WaitForSimState(PThreadCondition& changed, PThreadMutex& lock, unsigned waitMs,
                     const std::function<bool()>& done);
