/*
 * Keeps a flag under a mutex, so a Set made before the wait is remembered and the next wait
 * returns at once.
 */
#include "platform/PThreadEvent.h"

#include "platform/MutexLocker.h"

void PThreadEvent::Set()
{
    MutexLocker lock(m_mutex);
    m_signalled = true;
    m_cond.Signal();
}

void PThreadEvent::Reset()
{
    MutexLocker lock(m_mutex);
    m_signalled = false;
}

int PThreadEvent::Wait()
{
    MutexLocker lock(m_mutex);
    int rc = 0;
    if (!m_signalled)
        rc = m_cond.Wait(m_mutex);
    m_signalled = false;
    return rc;
}

int PThreadEvent::TimedWait(unsigned ms)
{
    MutexLocker lock(m_mutex);
    int rc = 0;
    if (!m_signalled)
        rc = m_cond.TimedWait(m_mutex, ms);
    // The outcome is told by rc alone, for example ETIMEDOUT after a timeout.
    m_signalled = false;
    return rc;
}
