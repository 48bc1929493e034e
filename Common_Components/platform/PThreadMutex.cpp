/*
 * Wraps a pthread mutex whose type is fixed at construction; the attribute object serves only the
 * init call and is destroyed right after it.
 */
#include "platform/PThreadMutex.h"

PThreadMutex::PThreadMutex(bool recursive)
{
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_settype(&attr, recursive ? PTHREAD_MUTEX_RECURSIVE : PTHREAD_MUTEX_DEFAULT);
    pthread_mutex_init(&m_mutex, &attr);
    pthread_mutexattr_destroy(&attr);
}

PThreadMutex::~PThreadMutex()
{
    pthread_mutex_destroy(&m_mutex);
}

void PThreadMutex::Lock()
{
    pthread_mutex_lock(&m_mutex);
}

void PThreadMutex::Unlock()
{
    pthread_mutex_unlock(&m_mutex);
}
