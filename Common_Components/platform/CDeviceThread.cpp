/*
 * Runs one thread for a device object and ends it through a stop flag and condition that the
 * caller supplies. m_started says a thread remains to be joined; m_running says it has not yet
 * called Ended.
 */
#include "platform/CDeviceThread.h"

#include "platform/MutexLocker.h"
#include "platform/WinApi.h"

CDeviceThread::~CDeviceThread()
{
    // The owner stops its thread first; a thread still there is only joined.
    if (m_started)
        pthread_join(m_thread, nullptr);
}

bool CDeviceThread::Start(void* (*entry)(void*), void* object)
{
    if (m_started)
        return false;
    // Set before the thread exists; set afterwards, it could overwrite the Ended of a very short
    // thread and leave Stop waiting forever.
    m_running = true;
    if (pthread_create(&m_thread, nullptr, entry, object) != 0) {
        m_running = false;
        return false;
    }
    m_started = true;
    return true;
}

void CDeviceThread::Stop(PThreadMutex& lock, PThreadCondition& condition, std::atomic<bool>& stop)
{
    if (!m_started)
        return;
    {
        MutexLocker guard(lock);
        stop = true;
        condition.Signal();
    }
    while (m_running.load())
        Sleep(1);
    pthread_join(m_thread, nullptr);
    m_started = false;
}
