#include "platform/CSerialLineWatcher.h"

#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>
#include "platform/CSerialPort.h"

CSerialLineWatcher::CSerialLineWatcher(CSerialPort& port)
    : m_port(port), m_enabled(false), m_stop(false), m_ended(false), m_state(0), m_countdown(kOffSamples), m_reported(0)
{
}

CSerialLineWatcher::~CSerialLineWatcher()
{
    Stop();
}

bool CSerialLineWatcher::Start()
{
    m_stop = false;
    m_ended = false;
    if (!CreateThread(&PThreadControl::RunEntry, static_cast<ThreadControl*>(this)))
        return false;
    SetRunning();
    return true;
}

void CSerialLineWatcher::Cancel()
{
    m_stop = true;
    m_wake.Set();
}

void CSerialLineWatcher::Stop()
{
    if (!IsRunning())
        return;
    Cancel();
    while (!m_ended) {
        m_wake.Set();
        usleep(10 * 1000);
    }
    Join();
    running = 0;
    m_thread = 0;
}

bool CSerialLineWatcher::Sample(bool dsr, int* state)
{
    const int sample = dsr ? 1 : 0;
    if (sample != m_state) {
        m_state = sample;
        m_countdown = sample ? kOnSamples : kOffSamples;
        return false;
    }
    if (m_countdown == 0)
        return false;
    if (--m_countdown != 0 || m_state == m_reported)
        return false;
    m_reported = m_state;
    if (state != nullptr)
        *state = m_reported;
    return true;
}

void CSerialLineWatcher::Run()
{
    sigset_t set;
    sigemptyset(&set);
    for (int s = 36; s <= 43; ++s)
        sigaddset(&set, s);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);

    while (!m_stop && !m_port.IsClosing()) {
        m_wake.TimedWait(kSampleMs);
        if (m_stop || m_port.IsClosing() || !m_enabled)
            continue;
        int bits = 0;
        if (!m_port.GetModemLines(&bits))
            continue;
        int state = 0;
        if (Sample((bits & TIOCM_DSR) != 0, &state))
            m_port.OnLineState(state);
    }
    m_ended = true;
}
