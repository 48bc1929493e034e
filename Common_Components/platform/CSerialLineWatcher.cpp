/*
 * Turns a noisy DSR input into settled on/off reports. Run reads the modem lines about every 100
 * ms, Sample counts equal readings, and a settled change goes to the port's OnLineState on this
 * thread. Cancel and OnStopStep set the event that Run waits on, so a stop need not sit out the
 * sample period.
 */
#include "platform/CSerialLineWatcher.h"

#include <sys/ioctl.h>
#include "platform/CSerialPort.h"

CSerialLineWatcher::CSerialLineWatcher(CSerialPort& port)
    : m_port(port), m_enabled(false), m_state(0), m_countdown(kOffSamples), m_reported(0)
{
}

CSerialLineWatcher::~CSerialLineWatcher()
{
    Stop();
}

void CSerialLineWatcher::Cancel()
{
    m_stop = true;
    m_wake.Set();
}

void CSerialLineWatcher::OnStopStep()
{
    m_wake.Set();
}

// The sample that differs only loads the counter; it is not counted itself. From reported 0, DSR
// going on loads 15 and the 15th equal sample after it reports 1. A short dip reloads the counter,
// and settling back at the reported level reports nothing.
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
    BlockDriverSignals();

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
