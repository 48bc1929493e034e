/*
 * Keeps one line state per board path in a map guarded by m_lock. Modem requests change DTR and
 * RTS, tests set DSR and DCD, and TIOCMGET reports all four together. Every access by path, even
 * State, creates a missing entry with its defaults, so no port has to be announced first.
 */
#include "platform/sim/SimSerialLines.h"

#include <sys/ioctl.h>
#include <termios.h>
#include <cerrno>

SimSerialLines& SimSerialLines::Instance()
{
    static SimSerialLines lines;
    return lines;
}

int SimSerialLines::ModemRequest(const std::string& boardPath, unsigned long request, int* bits)
{
    if (bits == nullptr) {
        errno = EINVAL;
        return -1;
    }
    std::lock_guard<std::mutex> lock(m_lock);
    SimSerialLineState& s = m_ports[boardPath];
    const int value = *bits;
    switch (request) {
    case TIOCMGET:
        *bits = (s.dtr ? TIOCM_DTR : 0) | (s.rts ? TIOCM_RTS : 0) | (s.dsr ? TIOCM_DSR : 0) |
                (s.dcd ? TIOCM_CAR : 0);
        return 0;
    // TIOCMSET replaces both output lines: a value with only TIOCM_RTS raises RTS and drops DTR.
    // Input bits in the value are ignored.
    case TIOCMSET:
        s.dtr = (value & TIOCM_DTR) != 0;
        s.rts = (value & TIOCM_RTS) != 0;
        return 0;
    // Unlike TIOCMSET, this request and TIOCMBIC leave a line alone when its bit is not given.
    case TIOCMBIS:
        if (value & TIOCM_DTR)
            s.dtr = true;
        if (value & TIOCM_RTS)
            s.rts = true;
        return 0;
    case TIOCMBIC:
        if (value & TIOCM_DTR)
            s.dtr = false;
        if (value & TIOCM_RTS)
            s.rts = false;
        return 0;
    default:
        errno = EINVAL;
        return -1;
    }
}

void SimSerialLines::RecordBaudRate(const std::string& boardPath, uint32_t baud)
{
    std::lock_guard<std::mutex> lock(m_lock);
    SimSerialLineState& s = m_ports[boardPath];
    s.baudRate = baud;
    ++s.setups;
}

void SimSerialLines::RecordSignalTarget(const std::string& boardPath, pid_t pid)
{
    std::lock_guard<std::mutex> lock(m_lock);
    m_ports[boardPath].signalTarget = pid;
}

void SimSerialLines::SetDsr(const std::string& boardPath, bool on)
{
    std::lock_guard<std::mutex> lock(m_lock);
    m_ports[boardPath].dsr = on;
}

void SimSerialLines::SetDcd(const std::string& boardPath, bool on)
{
    std::lock_guard<std::mutex> lock(m_lock);
    m_ports[boardPath].dcd = on;
}

SimSerialLineState SimSerialLines::State(const std::string& boardPath)
{
    std::lock_guard<std::mutex> lock(m_lock);
    // The caller gets a copy, which it can read without the lock and which later changes don't
    // reach.
    return m_ports[boardPath];
}

void SimSerialLines::Reset()
{
    std::lock_guard<std::mutex> lock(m_lock);
    m_ports.clear();
}
