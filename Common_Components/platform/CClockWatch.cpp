/*
 * Turns polled local time into event codes by comparing each reading with the previous one. The
 * constructor takes the first reading before it starts the ticks, so OnTick always has something
 * to compare with. A daylight-saving change is applied before the other reports, so they see the
 * corrected time. m_lock guards the change dates, which SetDstChangeDates may alter while ticks
 * run.
 */
#include "platform/CClockWatch.h"

#include "platform/DebugLog.h"
#include "platform/MutexLocker.h"
#include "platform/WinApi.h"

LocalClock LocalClock::Platform()
{
    return LocalClock{[](SYSTEMTIME* t) { GetLocalTime(t); }, [](const SYSTEMTIME* t) { return SetLocalTime(t); }};
}

CClockWatch::CClockWatch(void* owner, ClockCallback callback, LocalClock clock)
    : m_owner(owner), m_callback(callback), m_clock(std::move(clock)), m_previous(), m_back(), m_forward(),
      m_lock(false), m_started(false)
{
    m_clock.get(&m_previous);
    m_started = StartTicks();
    if (!m_started)
        ZR5_LOG(3, "clock watch: thread not started");
}

CClockWatch::~CClockWatch()
{
    // Stopped here, because OnTick belongs to this class and uses members that are gone once this
    // destructor ends.
    StopTicks();
}

void CClockWatch::SetDstChangeDates(int backMonth, int backDay, int forwardMonth, int forwardDay)
{
    MutexLocker lock(m_lock);
    m_back = ChangeDate{static_cast<WORD>(backMonth), static_cast<WORD>(backDay), backMonth != 0 && backDay != 0};
    m_forward = ChangeDate{static_cast<WORD>(forwardMonth), static_cast<WORD>(forwardDay),
                           forwardMonth != 0 && forwardDay != 0};
}

void CClockWatch::Report(int code)
{
    if (m_callback != nullptr)
        m_callback(m_owner, code);
}

// Each date applies once: it is disarmed when it is used, so the hour that
// repeats after going back does not go back again.
void CClockWatch::ApplyDstChange(SYSTEMTIME& now)
{
    int code = -1;
    SYSTEMTIME changed = now;
    {
        MutexLocker lock(m_lock);
        if (m_forward.Today(now)) {
            m_forward.armed = false;
            // OnTick calls this only in hour 2, so adding or subtracting one gives 3 or 1 and
            // never crosses midnight.
            changed.wHour = static_cast<WORD>(now.wHour + 1);
            code = kClockWentForward;
        } else if (m_back.Today(now)) {
            m_back.armed = false;
            changed.wHour = static_cast<WORD>(now.wHour - 1);
            code = kClockWentBack;
        }
    }
    if (code < 0)
        return;
    // The clock is set and the callback runs after the lock is released, so the callback may call
    // SetDstChangeDates.
    if (!m_clock.set(&changed)) {
        ZR5_LOG(3, "daylight-saving change: the clock could not be set");
        return;
    }
    // Passes the new time back to OnTick, which stores it as m_previous. After going back that is
    // 01:00, so the next new minute is 01:01.
    now = changed;
    Report(code);
}

void CClockWatch::OnTick()
{
    SYSTEMTIME now = {};
    m_clock.get(&now);
    // The hour is compared as well, so a clock moved from 10:15 to 11:15 still counts as a new
    // minute.
    if (now.wMinute != m_previous.wMinute || now.wHour != m_previous.wHour) {
        if (now.wHour == 2 && now.wMinute == 0)
            ApplyDstChange(now);
        Report(kClockNewMinute);
        if (now.wMinute == 47) {
            Report(kClockHourlyCheck);
            if (now.wHour == 5 || now.wHour == 13 || now.wHour == 19)
                Report(kClockDailyCheck);
        }
    }
    if (now.wDay != m_previous.wDay || now.wMonth != m_previous.wMonth || now.wYear != m_previous.wYear)
        Report(kClockNewDate);
    m_previous = now;
}
