// Model of the hardware watchdog driver (/dev/watchdog0) of the simulated
// board. It never touches the machine's watchdog. Once enabled it counts
// down on the platform clock; a set-time-out request restarts the count.
// When the count runs out the board resets: the reset cause is kept in
// sim/resetcause under the root and the program ends at once with exit code
// 64, as a restart of the board does (a hard reset: no shut-down of the
// program runs and no log file is written).
//
// The reset cause the driver reports is read from sim/resetcause when the
// model is made and the file is removed, so it tells about the one reset
// that started this program: warm after a watchdog reset, push button after
// the reset button, power on for a fresh root, a power-up or any other end
// of the previous program.
#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>
#include "platform/BoardDevice.h"
#include "platform/CDeviceThread.h"
#include "platform/PThreadCondition.h"
#include "platform/PThreadMutex.h"

class SimWatchdog : public SimDevice {
public:
    static const uint32_t kDefaultTimeoutMs = 120000;
    // Real time the push-button reset waits so that the control socket's
    // answer still goes out.
    static const unsigned kButtonDelayMs = 20;

    struct Request {
        uint32_t request;
        uint32_t value;   // the time-out of a set-time-out request, else 0
    };

    SimWatchdog();
    ~SimWatchdog() override;
    SimWatchdog(const SimWatchdog&) = delete;
    SimWatchdog& operator=(const SimWatchdog&) = delete;

    int Open(int flags) override;
    int Ioctl(int fd, unsigned long request, void* arg) override;

    bool Enabled() const;
    uint32_t TimeoutMs() const;
    // Milliseconds left of the count (0 when disabled).
    uint64_t MsLeft() const;
    uint8_t ResetCause() const { return m_cause; }
    // Every request the driver took, oldest first.
    std::vector<Request> Requests() const;
    // Tests: waits until the driver has taken count requests or waitMs of
    // real time have passed; true when it has.
    bool WaitForRequests(size_t count, unsigned waitMs) const;
    // {"enabled":1,"timeout":120000,"left":119000,"cause":1}
    std::string StatusJson() const;

    // The board's reset button: resets the board with the push-button
    // cause, shortly after the call returns.
    void PressResetButton();

    // Wakes every model's count after a manual advance of the platform clock.
    static void ClockAdvanced();

private:
    static void* CountEntry(void* self);
    void CountLoop();
    void Restart(uint64_t now);

    uint8_t m_cause;
    mutable PThreadMutex m_lock;
    mutable PThreadCondition m_changed;
    PThreadCondition m_countWake;
    bool m_enabled;
    uint32_t m_timeoutMs;
    uint64_t m_deadlineMs;
    bool m_buttonPressed;
    std::atomic<bool> m_stop;
    std::vector<Request> m_requests;
    CDeviceThread m_counter;
};

// The reset of the simulated board: records the cause for the next start in
// sim/resetcause and ends the program with exit code 64 at once.
[[noreturn]] void SimBoardReset(uint8_t cause);
// Forgets a recorded reset cause (a power-up follows).
void ClearSimResetCause();

// Registers the model under /dev/watchdog0, the control-socket command
// "resetbutton" and the status part "watchdog". A later call replaces the
// model (the new one reads the recorded reset cause).
std::shared_ptr<SimWatchdog> RegisterWatchdogModel();
// Removes the model: /dev/watchdog0 then does not open.
void UnregisterWatchdogModel();
// The model last registered, or null.
std::shared_ptr<SimWatchdog> WatchdogModel();
