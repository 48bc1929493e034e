/*
 * Time is copied in both directions, one step per Iterate pass. A clock-set signal leads to
 * OnClockSet, which writes the real-time clock; a timeout leads to OnDeadline, which sets the
 * system clock when hour and minute match the schedule. m_ownChangePending joins the two, so that
 * the signal caused by a correction is swallowed once. Only m_signalled is guarded by m_lock; the
 * schedule fields have no lock and must stay with the thread that runs Iterate.
 */
#include "rtcsync/CRtcSync.h"

#include <fcntl.h>
#include <linux/rtc.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include "platform/BoardDataWindow.h"
#include "platform/BoardDevice.h"
#include "platform/MonotonicTime.h"
#include "platform/MutexLocker.h"
#include "platform/PlatformClock.h"

namespace {
const char kRtcDevice[] = "/dev/rtc0";

// The calendar fields that the real-time clock's record and a broken-down
// time share; the rest of the destination stays zero.
template <typename To, typename From>
To CalendarFields(const From& from)
{
    To to;
    memset(&to, 0, sizeof(to));
    // Plain copies are enough because both structures count months from 0 and years from 1900.
    to.tm_sec = from.tm_sec;
    to.tm_min = from.tm_min;
    to.tm_hour = from.tm_hour;
    to.tm_mday = from.tm_mday;
    to.tm_mon = from.tm_mon;
    to.tm_year = from.tm_year;
    to.tm_wday = from.tm_wday;
    return to;
}
}  // namespace

RtcSyncClock RtcSyncClock::Platform()
{
    RtcSyncClock clock;
    clock.get = [](timespec& ts) { PlatformClock::WallClock(ts); };
    clock.set = [](const timespec& ts) { return PlatformClock::SetWallClock(ts); };
    return clock;
}

CRtcSync::CRtcSync(RtcSyncClock clock)
    : m_clock(std::move(clock)),
      m_scheduled(false),
      m_syncHourPeriod(0),
      m_syncMinute(0),
      m_nextHour(0),
      m_ownChangePending(false),
      m_lock(false),
      m_signalled(false)
{
}

bool CRtcSync::LoadSchedule()
{
    uint32_t period;
    {
        CBoardDataWindow window;
        if (window.Get() == nullptr) {
            puts("rtcsync: no board data, clock corrections are off");
            m_scheduled = false;
            return false;
        }
        period = window.Get()->pcb.RTCRefreshPeriod;
    }
    SetSchedule(period);
    return true;
}

void CRtcSync::SetSchedule(uint32_t refreshPeriod)
{
    // For example, 0x180F gives minute 15 and a period of 24 hours. A minute of 60 or more matches
    // no time, so no correction would run.
    m_syncMinute = refreshPeriod & 0xFF;
    m_syncHourPeriod = (refreshPeriod >> 8) & 0xFFFF;
    m_scheduled = true;
    printf("wSyncHour:%d, wSyncMin:%d\n", static_cast<int>(m_syncHourPeriod), static_cast<int>(m_syncMinute));
    RestartSchedule();
}

struct tm CRtcSync::UtcNow() const
{
    timespec now;
    m_clock.get(now);
    time_t seconds = now.tv_sec;
    struct tm utc;
    gmtime_r(&seconds, &utc);
    return utc;
}

void CRtcSync::RestartSchedule()
{
    // The hour wraps at midnight: 22 with a period of 5 gives 27 % 24 = 3. Whole days drop out, so
    // a period of 24 gives the current hour again.
    m_nextHour = static_cast<int>((static_cast<unsigned>(UtcNow().tm_hour) + m_syncHourPeriod) % 24);
}

void CRtcSync::SignalClockSet()
{
    // Setting the flag under the lock keeps the signal from slipping between the waiter's test and
    // its sleep. Signals that pile up before a wait count as one.
    MutexLocker lock(m_lock);
    m_signalled = true;
    m_wake.Signal();
}

CRtcSync::WakeReason CRtcSync::WaitForWake(unsigned seconds)
{
    timespec deadline;
    GetMonotonicTime(deadline);
    // The deadline is absolute, so a wake-up without a signal does not lengthen the wait.
    AddMilliseconds(deadline, static_cast<uint64_t>(seconds) * 1000u);
    MutexLocker lock(m_lock);
    while (!m_signalled) {
        if (m_wake.TimedWaitUntil(m_lock, deadline) == ETIMEDOUT)
            break;
    }
    // The flag decides, not the timeout, so a signal that arrives just as the time runs out is
    // still reported.
    bool signalled = m_signalled;
    m_signalled = false;
    return signalled ? kClockSet : kDeadline;
}

void CRtcSync::Iterate()
{
    Iterate([this](unsigned seconds) { return WaitForWake(seconds); });
}

void CRtcSync::Iterate(const Waiter& wait)
{
    if (wait(kWaitSeconds) == kClockSet)
        OnClockSet();
    else
        OnDeadline();
}

void CRtcSync::OnDeadline()
{
    if (!m_scheduled)
        return;
    struct tm utc = UtcNow();
    // The wait of 55 s is shorter than a minute, so an undisturbed loop looks at the clock at
    // least once in the sync minute.
    if (utc.tm_hour != m_nextHour || static_cast<unsigned>(utc.tm_min) != m_syncMinute)
        return;
    // Moved on before the attempt: a second wake-up in the same minute no longer matches, unless
    // the period is a multiple of 24. A failed correction therefore waits for the next slot as
    // well.
    m_nextHour = static_cast<int>((static_cast<unsigned>(utc.tm_hour) + m_syncHourPeriod) % 24);
    // Setting the clock signals a change of its own, which must not be
    // copied back; only a setting that happened signals.
    if (UpdateIntRTC())
        m_ownChangePending = true;
}

void CRtcSync::OnClockSet()
{
    // Without this the corrected time would be written straight back to the real-time clock and
    // the schedule would start anew.
    if (m_ownChangePending) {
        m_ownChangePending = false;
        return;
    }
    UpdateExtRTC();
    // The planned hour was worked out from the old time, so it is counted again from the new one,
    // whether or not the copy succeeded.
    if (m_scheduled)
        RestartSchedule();
}

bool CRtcSync::UpdateExtRTC()
{
    int fd = BoardOpen(kRtcDevice, O_RDWR);
    if (fd < 0) {
        printf("UpdateExtRTC open error:%d\n", errno);
        return false;
    }
    // Day of the year and the daylight flag stay 0: the clock holds UTC.
    rtc_time rtc = CalendarFields<rtc_time>(UtcNow());
    bool ok = BoardIoctl(fd, RTC_SET_TIME, &rtc) == 0;
    BoardClose(fd);
    return ok;
}

bool CRtcSync::UpdateIntRTC()
{
    int fd = BoardOpen(kRtcDevice, O_RDWR);
    if (fd < 0)
        return false;
    rtc_time rtc;
    memset(&rtc, 0, sizeof(rtc));
    if (BoardIoctl(fd, RTC_RD_TIME, &rtc) != 0) {
        printf("RTC_RD_TIME ioctl error:%d\n", errno);
        BoardClose(fd);
        return false;
    }
    BoardClose(fd);
    struct tm utc = CalendarFields<struct tm>(rtc);
    // timegm reads the fields as UTC, where mktime would apply the local time zone. Its error
    // value -1 also stands for the last second before 1970, which is refused with it.
    time_t seconds = timegm(&utc);
    if (seconds == static_cast<time_t>(-1))
        return false;
    timespec ts;
    ts.tv_sec = seconds;
    ts.tv_nsec = 0;
    return m_clock.set(ts);
}
