#pragma once
#include <pthread.h>
#include <memory>
#include "platform/PThreadMutex.h"
#include "platform/ThreadControl.h"

// Pthread implementation of the thread base. Derived classes supply Start,
// Run and Cancel; Start calls CreateThread with an entry that calls Run.
class PThreadControl : public ThreadControl {
public:
    explicit PThreadControl(std::shared_ptr<PThreadMutex> mutex = std::make_shared<PThreadMutex>(false));
    ~PThreadControl() override;

    // Cancels (through the derived Cancel) and joins a running thread.
    void Stop() override;
    // pthread_join; nullptr on success, the system's error text on failure.
    const char* Join() override;
    virtual bool CreateThread(void* (*entry)(void*), void* argument);

    pthread_t Handle() const { return m_thread; }
    PThreadMutex& Lock() { return *m_mutex; }

    // Helper for derived classes: an entry that calls Run() on the object.
    static void* RunEntry(void* self);

protected:
    // Cancels the thread with pthread_cancel; derived Cancel can call it.
    void CancelThread();

    pthread_t m_thread;
    std::shared_ptr<PThreadMutex> m_mutex;
};
