// Schedules and holidays: today's day and holiday mask, the minute-by-minute
// evaluation and the propagation of schedule changes.
#include <ctime>
#include "core/CController.h"
#include "platform/WinApi.h"

namespace {
// Shares a byte with the weekday bits: bits 0 to 6 are Sunday to Saturday, bit 7 says that today
// is a holiday.
const uint8_t kHolidayBit = 0x80;

// OR of the holiday types of a date; types of another year only through
// their recurring mask.
uint8_t HolidayTypesOn(const HolidayRecord* holidays, unsigned year, unsigned month, unsigned day)
{
    uint8_t types = 0;
    for (unsigned i = 0; i < kHolidayCount; ++i) {
        const HolidayRecord& h = holidays[i];
        if (h.month != month || h.day != day)
            continue;
        // The stored year counts from 2000, so 24 means 2024. With types 0x06 and recurring mask
        // 0x02, the entry gives 0x06 in its own year and 0x02 in every other year.
        if (static_cast<unsigned>(h.year) + 2000u == year)
            types |= h.types;
        else
            types |= static_cast<uint8_t>(h.types & h.recurringMask);
    }
    return types;
}
}  // namespace

void CController::UpdateTimeOfDay()
{
    SYSTEMTIME now;
    GetLocalTime(&now);
    // Minutes since midnight, 0 to 1439, the unit in which the schedule intervals are compared.
    m_timeOfDay = static_cast<uint16_t>(now.wHour * 60u + now.wMinute);
    // The holiday bit belongs to the Execute thread's holiday evaluation.
    const uint8_t day = static_cast<uint8_t>((1u << (now.wDayOfWeek % 7)) & 0x7F);
    // The weekday is replaced in a compare-and-swap loop because another thread may change the
    // holiday bit meanwhile. A failed exchange reloads mask, so the next try carries the fresh
    // holiday bit; a plain store could undo it.
    uint8_t mask = m_dayMask.load();
    while (!m_dayMask.compare_exchange_weak(mask, static_cast<uint8_t>((mask & kHolidayBit) | day))) {
    }
}

void CController::EvaluateTodayHolidays()
{
    SYSTEMTIME now;
    GetLocalTime(&now);
    m_todayHolidays = HolidayTypesOn(holidays, now.wYear, now.wMonth, now.wDay);
    // Atomic set and clear touch the holiday bit only, leaving the weekday that UpdateTimeOfDay
    // wrote.
    if (m_todayHolidays != 0)
        m_dayMask.fetch_or(kHolidayBit);
    else
        m_dayMask.fetch_and(static_cast<uint8_t>(~kHolidayBit));
}

uint8_t CController::GetHolidayTypesTomorrow()
{
    SYSTEMTIME now;
    GetLocalTime(&now);
    struct tm t = {};
    t.tm_year = now.wYear - 1900;
    t.tm_mon = now.wMonth - 1;
    t.tm_mday = now.wDay;
    t.tm_hour = 12;   // noon keeps a daylight-saving hour from moving the date
    t.tm_isdst = -1;
    // Going through time_t carries over month and year ends: 31 December becomes 1 January of the
    // next year, which matters for holidays that don't recur.
    time_t tomorrow = mktime(&t) + 86400;
    struct tm tt;
    localtime_r(&tomorrow, &tt);
    return HolidayTypesOn(holidays, static_cast<unsigned>(tt.tm_year + 1900), static_cast<unsigned>(tt.tm_mon + 1),
                          static_cast<unsigned>(tt.tm_mday));
}

bool CController::IntervalAllows(unsigned schedule, unsigned interval, uint8_t dayMask, uint8_t holidayTypes) const
{
    if (schedule >= kScheduleCount || interval >= 20)
        return false;
    const ScheduleInterval& iv = schedules[schedule].intervals[interval];
    // On a holiday the weekday no longer counts. On a holiday Monday the mask is 0x82, and an
    // interval marked for Monday but for none of today's holiday types doesn't apply.
    if (dayMask & kHolidayBit)
        return (iv.holidayMask & holidayTypes) != 0;
    return (iv.dayMask & dayMask) != 0;
}

// Works in two ways. With lookAhead 0 it updates the state of the record and returns its changed
// flag, not whether the schedule is on. With lookAhead above 0 it tells whether an applicable
// interval starts within that many minutes, and leaves state and changed alone.
bool CController::IsScheduleActiveAt(unsigned s, unsigned m, unsigned lookAhead)
{
    if (s >= kScheduleCount)
        return false;
    ScheduleRecord& rec = schedules[s];
    const uint8_t D = m_dayMask;
    const uint8_t H = m_todayHolidays;
    uint8_t newState = 0;
    bool tomorrowKnown = false;
    uint8_t tomorrowMask = 0;
    uint8_t tomorrowTypes = 0;

    for (unsigned i = 0; i < 20; ++i) {
        const ScheduleInterval& iv = rec.intervals[i];
        bool covered = false;
        if (IntervalAllows(s, i, D, H)) {
            unsigned start = iv.startHour * 60u + iv.startMinute;
            if (m < start) {
                if (lookAhead > 0 && start - m <= lookAhead)
                    return true;
            } else {
                // The end minute is exclusive: 08:00 to 17:00 covers minutes 480 to 1019. An
                // interval that ends before it starts covers nothing, so a span over midnight
                // takes two intervals.
                unsigned end = iv.endHour * 60u + iv.endMinute;
                // Equal start and end make a pulse: it is marked for that one minute, and the
                // state is not switched on by it.
                if (m == start && m == end) {
                    rec.momentary = 1;
                } else if (m < end) {
                    newState = 1;
                    covered = true;
                }
            }
        }
        if (lookAhead > 0) {
            // Tomorrow's date is worked out at most once per call, on the first interval that
            // needs it.
            if (!tomorrowKnown) {
                tomorrowTypes = GetHolidayTypesTomorrow();
                uint8_t week = static_cast<uint8_t>(D & 0x7F);
                // Rotates the weekday within seven bits, so Saturday 0x40 becomes Sunday 0x01.
                week = static_cast<uint8_t>(((week << 1) | (week >> 6)) & 0x7F);
                tomorrowMask = static_cast<uint8_t>(week | (tomorrowTypes ? kHolidayBit : 0));
                tomorrowKnown = true;
            }
            unsigned start = iv.startHour * 60u + iv.startMinute;
            // Looks across midnight. At 23:45 (1425) with lookAhead 30, a start at 00:10 gives 20
            // + 1425 = 1445, which reaches 1440 and counts; a start at 00:20 gives 1435 and
            // doesn't.
            if (IntervalAllows(s, i, tomorrowMask, tomorrowTypes) && start < lookAhead &&
                ((lookAhead - start) % 256u) + m >= 1440u)
                return true;
        }
        if (covered)
            break;
    }
    if (lookAhead > 0)
        return false;
    // A pulse raises changed even though the state is the same. The flag stays up until
    // PropagateScheduleChanges clears it, so repeated evaluations keep returning true until then.
    if (newState != rec.state || rec.momentary) {
        rec.state = newState;
        rec.changed = 1;
    }
    return rec.changed != 0;
}

void CController::EvaluateSchedules()
{
    unsigned m = m_timeOfDay.load();
    bool any = false;
    // Schedules 0 and 1 are fixed, never and always on, and are skipped. The loop doesn't stop at
    // the first change, since each call also updates its record; one event then serves them all.
    for (unsigned s = 2; s < kScheduleCount; ++s)
        if (IsScheduleActiveAt(s, m, 0))
            any = true;
    if (any)
        PostControllerEvent(CONTROLLER_EVENT_SCHEDULES_CHANGED, 0, 0, nullptr);
}

bool CController::ScheduleState(uint8_t schedule) const
{
    if (schedule == 0 || (schedule & 0x80))
        return false;
    if (schedule == 1)
        return true;
    return schedules[schedule].state != 0;
}

bool CController::IsScheduleValid(uint8_t schedule)
{
    // Schedule 1 is on even before a controller exists; every other number needs the global
    // controller.
    if (schedule == 1)
        return true;
    if (g_Controller == nullptr)
        return false;
    return g_Controller->ScheduleState(schedule);
}

uint32_t CController::GetScheduleSecondsLeft(uint8_t schedule)
{
    if (schedule >= kScheduleCount)
        return 0;
    SYSTEMTIME now;
    GetLocalTime(&now);
    unsigned m = now.wHour * 60u + now.wMinute;
    const ScheduleRecord& rec = schedules[schedule];
    for (unsigned i = 0; i < 20; ++i) {
        if (!IntervalAllows(schedule, i, m_dayMask, m_todayHolidays))
            continue;
        const ScheduleInterval& iv = rec.intervals[i];
        unsigned start = iv.startHour * 60u + iv.startMinute;
        unsigned end = iv.endHour * 60u + iv.endMinute;
        if (start <= m && m < end) {
            // At 16:59:30 with an end at 17:00 this is 61200 - 61170 + 1 = 31. The first interval
            // that covers the minute decides, even if a later one runs longer.
            long left = static_cast<long>(end) * 60 - (static_cast<long>(m) * 60 + now.wSecond) + 1;
            return left > 0 ? static_cast<uint32_t>(left) : 0;
        }
    }
    return 0;
}

bool CController::SetSchedule(uint32_t number, const ScheduleRecord& record)
{
    if (number >= kScheduleCount)
        return false;
    // The running state outlives the new record, so the evaluation below compares against what was
    // last in force. If the schedule was on and the new intervals don't cover this minute, the
    // change to off is noticed.
    uint8_t state = schedules[number].state;
    schedules[number] = record;
    schedules[number].state = state;
    if (number >= 2 && IsScheduleActiveAt(number, m_timeOfDay.load(), 0))
        PostControllerEvent(CONTROLLER_EVENT_SCHEDULES_CHANGED, 0, 0, nullptr);
    return true;
}

void CController::PropagateScheduleChanges()
{
    for (unsigned s = 2; s < kScheduleCount; ++s) {
        ScheduleRecord& rec = schedules[s];
        if (!rec.changed)
            continue;
        bool momentary = rec.momentary != 0;
        // Both flags are cleared before the callbacks run, so a change raised during a callback is
        // kept for the next pass.
        rec.momentary = 0;
        rec.changed = 0;
        bool state = rec.state != 0;
        if (state)
            RestoreGatedReports(static_cast<uint8_t>(s));
        if (onScheduleChanged)
            onScheduleChanged(static_cast<uint8_t>(s), state, momentary);
    }
}

void CController::RestoreGatedReports(uint8_t schedule)
{
    if (onRestoreGatedReports)
        onRestoreGatedReports(schedule);
}

void CController::OnClockEvent(int code)
{
    switch (code) {
    case 0:
        UpdateTimeOfDay();
        PostControllerEvent(CONTROLLER_EVENT_SCHEDULE_CHECK, 0, 0, nullptr);
        break;
    case 3:
        UpdateTimeOfDay();
        // The day change is queued ahead of the schedule check.
        PostControllerEvent(CONTROLLER_EVENT_DAY_CHANGE, 0, 0, nullptr);
        PostControllerEvent(CONTROLLER_EVENT_SCHEDULE_CHECK, 0, 0, nullptr);
        break;
    case 5:
    case 6:
        if (definition.hostLinkMode == 4 && onApplyDaylightSavingDates) {
            onApplyDaylightSavingDates(true);
        } else {
            // The date just used is cleared so that it doesn't apply again: code 5 clears the
            // forward date, code 6 the back date. SetControllerDefinition compares old with new,
            // hence the edit on a copy; false skips the apply hook.
            ControllerDefinition copy = definition;
            if (code == 5) {
                copy.dstForwardDay = 0;
                copy.dstForwardMonth = 0;
            } else {
                copy.dstBackDay = 0;
                copy.dstBackMonth = 0;
            }
            SetControllerDefinition(copy, false);
        }
        break;
    default:
        break;
    }
}

void CController::ClockCallback(void* owner, int code)
{
    (void)owner;
    // The owner argument is ignored; events go to the global controller and are dropped while
    // there is none.
    if (g_Controller != nullptr)
        g_Controller->OnClockEvent(code);
}
