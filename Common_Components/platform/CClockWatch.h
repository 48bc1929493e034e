// Watches the local clock once per tick: reports new minutes, the fixed
// checks at minute 47, date changes, and applies the two daylight-saving
// changes of the year at 02:00 on their dates.
#pragma once
#include <cstdint>
#include <functional>
#include "platform/CTickThread.h"
#include "platform/PThreadMutex.h"
#include "platform/WinTypes.h"

enum ClockChangeCodes {
    kClockNewMinute = 0,
    kClockDailyCheck = 1,    // minute 47 of hours 5, 13 and 19
    kClockHourlyCheck = 2,   // minute 47 of every hour
    kClockNewDate = 3,
    kClockWentBack = 5,      // daylight saving ended: 02:00 became 01:00
    kClockWentForward = 6    // daylight saving began: 02:00 became 03:00
};

typedef void (*ClockCallback)(void* owner, int code);

// Where the watch reads and sets the local time; by default the platform's
// GetLocalTime and SetLocalTime.
struct LocalClock {
    std::function<void(SYSTEMTIME*)> get;
    std::function<BOOL(const SYSTEMTIME*)> set;
    static LocalClock Platform();
};

class CClockWatch : public CTickThread {
public:
    CClockWatch(void* owner, ClockCallback callback, LocalClock clock = LocalClock::Platform());
    ~CClockWatch() override;

    bool Started() const { return m_started; }
    // A date with month or day 0 is not armed.
    void SetDstChangeDates(int backMonth, int backDay, int forwardMonth, int forwardDay);

private:
    struct ChangeDate {
        WORD month;
        WORD day;
        bool armed;
        bool Today(const SYSTEMTIME& t) const { return armed && t.wMonth == month && t.wDay == day; }
    };
    void OnTick() override;
    void ApplyDstChange(SYSTEMTIME& now);
    void Report(int code);

    void* m_owner;
    ClockCallback m_callback;
    LocalClock m_clock;
    SYSTEMTIME m_previous;
    ChangeDate m_back;
    ChangeDate m_forward;
    PThreadMutex m_lock;   // the change dates
    bool m_started;
};
