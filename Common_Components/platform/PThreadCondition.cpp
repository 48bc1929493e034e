/*
 * Wraps one pthread condition variable and returns the pthread result codes unchanged. A relative
 * wait is turned into an absolute deadline and then takes the path of TimedWaitUntil.
 */
#include "platform/PThreadCondition.h"

#include <cerrno>
#include "platform/MonotonicTime.h"

PThreadCondition::PThreadCondition()
{
    pthread_condattr_t attr;
    pthread_condattr_init(&attr);
    // On the default realtime clock, setting the wall clock would stretch or cut short a timed
    // wait.
    pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    pthread_cond_init(&m_cond, &attr);
    pthread_condattr_destroy(&attr);
}

PThreadCondition::~PThreadCondition()
{
    pthread_cond_destroy(&m_cond);
}

int PThreadCondition::Wait(PThreadMutex& mutex)
{
    return pthread_cond_wait(&m_cond, mutex.Native());
}

int PThreadCondition::TimedWait(PThreadMutex& mutex, unsigned ms)
{
    if (ms == 1)
        return EINVAL;
    timespec deadline;
    GetMonotonicTime(deadline);
    // With ms = 250 the deadline lies 249 ms ahead.
    AddMilliseconds(deadline, static_cast<uint64_t>(static_cast<unsigned>(ms - 1u)));
    return TimedWaitUntil(mutex, deadline);
}

int PThreadCondition::TimedWaitUntil(PThreadMutex& mutex, const timespec& deadline)
{
    return pthread_cond_timedwait(&m_cond, mutex.Native(), &deadline);
}

int PThreadCondition::Signal()
{
    return pthread_cond_signal(&m_cond);
}

int PThreadCondition::Broadcast()
{
    return pthread_cond_broadcast(&m_cond);
}
