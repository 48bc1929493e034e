/*
 * Keeps time without a timer: the registers are stored together with the source's seconds at that
 * moment, and the present time is worked out from both whenever it is needed. Reads decode or copy
 * such a computed snapshot; register writes change a snapshot and store it back, which starts a
 * new count. One mutex guards the registers, the stamp and the source, so each transfer sees a
 * consistent set.
 */
#include "platform/sim/SimClockChip.h"

#include <cstring>

namespace {
uint8_t ToBcd(int value)
{
    // Holds for 0 to 99: 59 gives 5 << 4 | 9 = 0x59.
    return static_cast<uint8_t>(((value / 10) << 4) | (value % 10));
}

// -1 when the byte is no packed BCD number.
int FromBcd(uint8_t value)
{
    int high = value >> 4;
    int low = value & 0x0F;
    return high > 9 || low > 9 ? -1 : high * 10 + low;
}

bool InRange(int value, int low, int high)
{
    return value >= low && value <= high;
}

bool Decode(const uint8_t* regs, struct tm* time)
{
    // Both bits must be ruled out first, as the BCD conversion below would misread them as part of
    // the digits.
    if (regs[0] & 0x80 || regs[2] & 0x40)   // clock halted, or 12-hour mode
        return false;
    int second = FromBcd(regs[0]);
    int minute = FromBcd(regs[1]);
    int hour = FromBcd(regs[2] & 0x3F);
    int dayOfWeek = FromBcd(regs[3]);
    int day = FromBcd(regs[4]);
    int month = FromBcd(regs[5]);
    int year = FromBcd(regs[6]);
    if (!InRange(second, 0, 59) || !InRange(minute, 0, 59) || !InRange(hour, 0, 23) || !InRange(dayOfWeek, 1, 7) ||
        !InRange(day, 1, 31) || !InRange(month, 1, 12) || !InRange(year, 0, 99))
        return false;
    memset(time, 0, sizeof(*time));
    time->tm_sec = second;
    time->tm_min = minute;
    time->tm_hour = hour;
    time->tm_mday = day;
    time->tm_mon = month - 1;
    // Two-digit years count from 2000: 24 becomes tm_year 124.
    time->tm_year = year + 100;
    time->tm_wday = dayOfWeek - 1;
    return true;
}

void Encode(const struct tm& time, uint8_t* regs)
{
    regs[0] = ToBcd(time.tm_sec);
    regs[1] = ToBcd(time.tm_min);
    regs[2] = ToBcd(time.tm_hour);
    regs[3] = ToBcd(time.tm_wday + 1);
    regs[4] = ToBcd(time.tm_mday);
    regs[5] = ToBcd(time.tm_mon + 1);
    regs[6] = ToBcd(time.tm_year % 100);
}
}  // namespace

SimClockChip::SimClockChip() : m_setAt(0), m_source([] { return static_cast<int64_t>(::time(nullptr)); })
{
    memset(m_regs, 0, sizeof(m_regs));
    time_t now = ::time(nullptr);
    struct tm local;
    localtime_r(&now, &local);
    Encode(local, m_regs);
    m_setAt = m_source();
}

void SimClockChip::SetTimeSource(std::function<int64_t()> source)
{
    std::lock_guard<std::mutex> lock(m_lock);
    uint8_t regs[kRegisterCount];
    // The registers are brought up to date with the old source before the swap, and Store then
    // stamps them with the new one. Otherwise the elapsed time would be the difference of two
    // unrelated counts.
    CurrentRegisters(regs);
    m_source = std::move(source);
    Store(regs);
}

void SimClockChip::CurrentRegisters(uint8_t* regs)
{
    // This copy supplies the control byte, and is the whole result when the registers hold no
    // valid time or the count leaves 2000 to 2099.
    memcpy(regs, m_regs, kRegisterCount);
    struct tm time;
    if (!Decode(m_regs, &time))
        return;
    // Count on in UTC terms so that no daylight-saving rule shifts the chip.
    time_t then = timegm(&time);
    // Set at 23:59:50 with the source 15 seconds on, this gives 00:00:05 of the next day. The day
    // of week then comes from the date, not from the stored register.
    time_t now = then + static_cast<time_t>(m_source() - m_setAt);
    struct tm current;
    gmtime_r(&now, &current);
    if (current.tm_year >= 100 && current.tm_year < 200)
        Encode(current, regs);
}

void SimClockChip::Store(const uint8_t* regs)
{
    memcpy(m_regs, regs, kRegisterCount);
    m_setAt = m_source();
}

bool SimClockChip::ReadRegisters(uint8_t first, uint32_t count, uint8_t* out)
{
    if (first >= kRegisterCount || (count != 0 && out == nullptr))
        return false;
    std::lock_guard<std::mutex> lock(m_lock);
    uint8_t regs[kRegisterCount];
    CurrentRegisters(regs);
    // Starting at 6 with count 4 gives registers 6, 7, 0 and 1.
    for (uint32_t i = 0; i < count; ++i)
        out[i] = regs[(first + i) % kRegisterCount];
    return true;
}

bool SimClockChip::WriteRegisters(uint8_t first, uint32_t count, const uint8_t* in)
{
    if (first >= kRegisterCount || (count != 0 && in == nullptr))
        return false;
    std::lock_guard<std::mutex> lock(m_lock);
    uint8_t regs[kRegisterCount];
    CurrentRegisters(regs);
    for (uint32_t i = 0; i < count; ++i)
        regs[(first + i) % kRegisterCount] = in[i];
    // Writing even one register stores the whole snapshot, so the other calendar registers keep
    // the time reached so far. If the result is no valid time, counting stops until a valid one is
    // written.
    Store(regs);
    return true;
}

bool SimClockChip::GetTime(struct tm* time)
{
    if (time == nullptr)
        return false;
    std::lock_guard<std::mutex> lock(m_lock);
    uint8_t regs[kRegisterCount];
    CurrentRegisters(regs);
    return Decode(regs, time);
}

bool SimClockChip::SetTime(const struct tm& time)
{
    struct tm normal = time;
    normal.tm_isdst = 0;
    // For example, 31 April becomes 1 May here, and the changed day and month give it away below.
    // The caller's day of week is ignored.
    time_t seconds = timegm(&normal);   // fills the day of week
    // A field out of range would be carried into the next one: refuse it.
    if (seconds == static_cast<time_t>(-1) || normal.tm_year < 100 || normal.tm_year >= 200 ||
        normal.tm_sec != time.tm_sec || normal.tm_min != time.tm_min || normal.tm_hour != time.tm_hour ||
        normal.tm_mday != time.tm_mday || normal.tm_mon != time.tm_mon || normal.tm_year != time.tm_year)
        return false;
    std::lock_guard<std::mutex> lock(m_lock);
    uint8_t regs[kRegisterCount];
    // The old registers are copied only for the control byte; Encode overwrites the other seven,
    // so they need not be brought up to date.
    memcpy(regs, m_regs, kRegisterCount);
    Encode(normal, regs);
    Store(regs);
    return true;
}
