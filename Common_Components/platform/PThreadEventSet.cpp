/*
 * Collects flag bits under one mutex: Set marks a bit and wakes a waiter, and both waits share
 * WaitImpl, which copies the pending bits out and clears them.
 */
#include "platform/PThreadEventSet.h"

#include "platform/MutexLocker.h"

void PThreadEventSet::Set(unsigned bit)
{
    if (bit >= m_bits.size())
        return;
    MutexLocker lock(m_mutex);
    m_bits[bit] = true;
    m_cond.Signal();
}

bool PThreadEventSet::AnySet() const
{
    for (bool b : m_bits)
        if (b)
            return true;
    return false;
}

int PThreadEventSet::WaitImpl(bool timed, unsigned ms, std::vector<bool>& bits)
{
    MutexLocker lock(m_mutex);
    if (!AnySet()) {
        int rc = timed ? m_cond.TimedWait(m_mutex, ms) : m_cond.Wait(m_mutex);
        // On a timeout or error the caller's bits stay as they were and nothing is cleared.
        if (rc != 0)
            return rc;
    }
    bits = m_bits;
    for (size_t i = 0; i < m_bits.size(); ++i)
        m_bits[i] = false;
    return 0;
}

int PThreadEventSet::Wait(std::vector<bool>& bits)
{
    return WaitImpl(false, 0, bits);
}

int PThreadEventSet::TimedWait(unsigned ms, std::vector<bool>& bits)
{
    return WaitImpl(true, ms, bits);
}
