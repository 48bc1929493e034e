/*
 * Implements the Mutex interface on pthread and exposes the native handle, which a condition
 * variable needs to release and retake the same mutex.
 */
#pragma once
#include <pthread.h>
#include "platform/Mutex.h"

// One pthread mutex; recursive only when asked for.
class PThreadMutex : public Mutex {
public:
    explicit PThreadMutex(bool recursive = false);
    ~PThreadMutex() override;
    PThreadMutex(const PThreadMutex&) = delete;
    PThreadMutex& operator=(const PThreadMutex&) = delete;

    void Lock() override;
    void Unlock() override;
    pthread_mutex_t* Native() { return &m_mutex; }

private:
    pthread_mutex_t m_mutex;
};
