/*
 * Works off counted wake-ups on its own thread. Wake raises m_woken, Run takes the difference to
 * m_done as a batch and calls OnTick once for each, and WaitIdle waits until m_done reaches the
 * m_woken it saw on entry. m_wakeLock guards these counters and both flags.
 */
#include "platform/CTickThread.h"

#include "platform/MutexLocker.h"

CTickThread::CTickThread() : m_wakeLock(false), m_woken(0), m_done(0), m_stop(false), m_ended(false) {}

CTickThread::~CTickThread()
{
    StopTicks();
}

bool CTickThread::StartTicks()
{
    return Start();
}

bool CTickThread::Start()
{
    if (!CreateThread(RunEntry, static_cast<ThreadControl*>(this)))
        return false;
    SetRunning();
    return true;
}

void CTickThread::StopTicks()
{
    Stop();
}

void CTickThread::Cancel()
{
    MutexLocker lock(m_wakeLock);
    m_stop = true;
    m_wakeCondition.Signal();
}

void CTickThread::Wake()
{
    MutexLocker lock(m_wakeLock);
    m_woken++;
    m_wakeCondition.Signal();
}

void CTickThread::WaitIdle()
{
    MutexLocker lock(m_wakeLock);
    uint64_t target = m_woken;
    while (m_done < target && !m_ended)
        m_idleCondition.Wait(m_wakeLock);
}

void CTickThread::Run()
{
    m_wakeLock.Lock();
    for (;;) {
        while (!m_stop && m_done == m_woken)
            m_wakeCondition.Wait(m_wakeLock);
        if (m_stop)
            break;
        uint64_t pending = m_woken - m_done;
        // OnTick runs unlocked, so Wake can go on counting meanwhile.
        m_wakeLock.Unlock();
        for (uint64_t i = 0; i < pending; ++i)
            OnTick();
        m_wakeLock.Lock();
        m_done += pending;
        m_idleCondition.Broadcast();
    }
    // Releases WaitIdle callers whose wake-ups will no longer be worked off.
    m_ended = true;
    m_idleCondition.Broadcast();
    m_wakeLock.Unlock();
}
