// The one clock of the program. GetTickCount, GetLocalTime and SetLocalTime
// rest on it. Tests switch it to manual mode and advance it by hand so that
// no test waits for real seconds.
//
//   tick (monotonic) = the machine's monotonic clock, or in manual mode a
//                      value that moves only with Advance;
//   wall clock       = the machine's real-time clock + on the simulated
//                      board the battery-clock offset (sim/clock) + the
//                      total of all manual advances.
#pragma once
#include <cstdint>
#include <ctime>
#include <functional>

class PlatformClock {
public:
    // Milliseconds of the monotonic clock as a 64-bit count.
    static uint64_t MonotonicMs();
    // The board's wall clock (UTC seconds and nanoseconds since 1970).
    static void WallClock(timespec& ts);
    // Sets the board's wall clock. Simulated board: moves the offset in
    // sim/clock; board: settimeofday. False on failure (errno set).
    static bool SetWallClock(const timespec& ts);

    // Manual mode: the tick stops following the machine and starts from the
    // current value, or from startMs (to test the 32-bit wrap).
    static void StartManual();
    static void StartManual(uint64_t startMs);
    static bool IsManual();
    // Moves the manual tick and the wall clock forward; wakes the listeners.
    // Ignored outside manual mode.
    static void Advance(uint64_t ms);
    // Back to the machine's clock with no manual advance (test teardown).
    static void Reset();

    // Called (on the advancing thread) after each Advance, so that timer
    // services waiting on the tick re-evaluate. Returns an id for removal.
    static int AddAdvanceListener(std::function<void()> listener);
    static void RemoveAdvanceListener(int id);
};
