// The worker thread of a device object (the status lights' writer, the
// watchdog's supervisor, their simulated drivers): it runs while its running
// flag is set, and clears the flag as its last step. Stop asks it to end,
// waits in 1 ms sleeps until it has and joins it.
#pragma once
#include <pthread.h>
#include <atomic>
#include "platform/PThreadCondition.h"
#include "platform/PThreadMutex.h"

class CDeviceThread {
public:
    CDeviceThread() : m_thread(0), m_started(false), m_running(false) {}
    ~CDeviceThread();
    CDeviceThread(const CDeviceThread&) = delete;
    CDeviceThread& operator=(const CDeviceThread&) = delete;

    // Starts entry(object) with the running flag set; false when no thread
    // could be made.
    bool Start(void* (*entry)(void*), void* object);
    bool Running() const { return m_running.load(); }
    // The thread's last step.
    void Ended() { m_running = false; }
    // Sets stop under the lock, signals the condition, waits for the end.
    void Stop(PThreadMutex& lock, PThreadCondition& condition, std::atomic<bool>& stop);

private:
    pthread_t m_thread;
    bool m_started;
    std::atomic<bool> m_running;
};
