/*
 * Starts a port thread with both flags cleared beforehand, and stops it by cancelling, waiting for
 * m_ended and joining. A derived Run must therefore set m_ended as it leaves, or Stop never
 * returns.
 */
#include "platform/CSerialPortThread.h"

#include <signal.h>
#include <unistd.h>

bool CSerialPortThread::Start()
{
    m_stop = false;
    m_ended = false;
    if (!CreateThread(&PThreadControl::RunEntry, static_cast<ThreadControl*>(this)))
        return false;
    SetRunning();
    return true;
}

void CSerialPortThread::Stop()
{
    if (!IsRunning())
        return;
    Cancel();
    while (!m_ended) {
        OnStopStep();
        usleep(kStopStepMs * 1000);
    }
    Join();
    running = 0;
    m_thread = 0;
}

// The mask applies to the calling thread alone, so each Run calls this itself before its loop.
void CSerialPortThread::BlockDriverSignals()
{
    sigset_t set;
    sigemptyset(&set);
    for (int s = 36; s <= 43; ++s)
        sigaddset(&set, s);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}
