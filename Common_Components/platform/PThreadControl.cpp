#include "platform/PThreadControl.h"

#include <cstring>

PThreadControl::PThreadControl(std::shared_ptr<PThreadMutex> mutex) : m_thread(0), m_mutex(std::move(mutex)) {}

PThreadControl::~PThreadControl()
{
    // A derived destructor has already stopped its thread; Cancel is pure
    // here, so only the join of a thread still marked running is left.
    if (IsRunning() && m_thread != 0) {
        pthread_cancel(m_thread);
        pthread_join(m_thread, nullptr);
        m_thread = 0;
        running = 0;
    }
}

void PThreadControl::Stop()
{
    if (!IsRunning())
        return;
    Cancel();
    if (m_thread != 0)
        Join();
    running = 0;
    m_thread = 0;
}

const char* PThreadControl::Join()
{
    int rc = pthread_join(m_thread, nullptr);
    if (rc == 0)
        return nullptr;
    return strerror(rc);
}

bool PThreadControl::CreateThread(void* (*entry)(void*), void* argument)
{
    pthread_t t;
    if (pthread_create(&t, nullptr, entry, argument) != 0)
        return false;
    m_thread = t;
    return true;
}

void* PThreadControl::RunEntry(void* self)
{
    static_cast<ThreadControl*>(self)->Run();
    return nullptr;
}

void PThreadControl::CancelThread()
{
    if (m_thread != 0)
        pthread_cancel(m_thread);
}
