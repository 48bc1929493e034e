#pragma once
#include <pthread.h>
#include <ctime>
#include "platform/PThreadMutex.h"

// Condition variable measured on the monotonic clock. It owns no mutex:
// every wait is given the mutex to release while waiting.
class PThreadCondition {
public:
    PThreadCondition();
    ~PThreadCondition();
    PThreadCondition(const PThreadCondition&) = delete;
    PThreadCondition& operator=(const PThreadCondition&) = delete;

    int Wait(PThreadMutex& mutex);
    // Deadline now + ms - 1; 1 ms gives EINVAL at once; 0 wraps to ~49 days.
    int TimedWait(PThreadMutex& mutex, unsigned ms);
    int TimedWaitUntil(PThreadMutex& mutex, const timespec& deadline);
    int Signal();
    int Broadcast();

private:
    pthread_cond_t m_cond;
};
