// Notices every setting of the system clock. On the board: a timer on the
// wall clock, armed for the last second a signed 32-bit time holds, that is
// cancelled whenever the wall clock is set. On the simulated board the system
// clock is the board's own clock, kept as an offset in sim/clock: a setting
// shows as a new clock file.
#pragma once

class CClockSetWatch {
public:
    CClockSetWatch();
    ~CClockSetWatch();
    CClockSetWatch(const CClockSetWatch&) = delete;
    CClockSetWatch& operator=(const CClockSetWatch&) = delete;

    // True when the watch could be set up.
    bool IsOpen() const { return m_fd >= 0; }
    // Waits at most timeoutMs (< 0: without limit): 1 the clock was set,
    // 0 nothing happened, -1 the watch failed (errno set).
    int Wait(int timeoutMs);

private:
    int m_fd;
    bool m_simulated;
};
