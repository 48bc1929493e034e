// The clock keeper's correction side: copies every setting of the system
// clock into the real-time clock (/dev/rtc0, UTC) and, on the schedule of the
// factory board data, corrects the system clock from the real-time clock.
//
// One loop pass is Iterate: a wait of at most 55 s for a clock-set signal,
// then the step for a signal or for the deadline. The wait and the system
// clock can be replaced, so the schedule can be driven without real waits.
#pragma once
#include <cstdint>
#include <ctime>
#include <functional>
#include "platform/PThreadCondition.h"
#include "platform/PThreadMutex.h"

// The system clock as the keeper reads and sets it; by default the
// platform clock (on the simulated board the board's own clock).
struct RtcSyncClock {
    std::function<void(timespec&)> get;
    std::function<bool(const timespec&)> set;
    static RtcSyncClock Platform();
};

class CRtcSync {
public:
    static const unsigned kWaitSeconds = 55;
    enum WakeReason { kDeadline, kClockSet };
    typedef std::function<WakeReason(unsigned seconds)> Waiter;

    explicit CRtcSync(RtcSyncClock clock = RtcSyncClock::Platform());
    CRtcSync(const CRtcSync&) = delete;
    CRtcSync& operator=(const CRtcSync&) = delete;

    // Reads RTCRefreshPeriod from the board data window and starts the
    // schedule from it; false when the window cannot be mapped, and then no
    // correction is scheduled (clock settings are still copied).
    bool LoadSchedule();
    // Bits 0-7: the sync minute; the bits above: the period in hours.
    void SetSchedule(uint32_t refreshPeriod);

    // From the clock watch: the system clock has been set. A signal given
    // while no one waits is kept for the next wait.
    void SignalClockSet();
    // Waits for a signal for at most the given seconds (monotonic clock).
    WakeReason WaitForWake(unsigned seconds);

    // One pass of the correction loop with WaitForWake or the given wait.
    void Iterate();
    void Iterate(const Waiter& wait);
    void OnDeadline();
    void OnClockSet();

    // System clock to the real-time clock; false when it was not set.
    bool UpdateExtRTC();
    // Real-time clock to the system clock (whole seconds); false when the
    // system clock was not set.
    bool UpdateIntRTC();

    bool Scheduled() const { return m_scheduled; }
    unsigned SyncHourPeriod() const { return m_syncHourPeriod; }
    unsigned SyncMinute() const { return m_syncMinute; }
    int NextHour() const { return m_nextHour; }
    bool OwnChangePending() const { return m_ownChangePending; }

private:
    struct tm UtcNow() const;
    void RestartSchedule();

    RtcSyncClock m_clock;
    bool m_scheduled;
    unsigned m_syncHourPeriod;
    unsigned m_syncMinute;
    int m_nextHour;
    bool m_ownChangePending;

    PThreadMutex m_lock;   // m_signalled
    PThreadCondition m_wake;
    bool m_signalled;
};
