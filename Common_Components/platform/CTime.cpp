/*
 * Turns calendar fields or a raw value into a 32-bit seconds count and back. The constructor goes
 * through local time and the getters through UTC: in a zone two hours ahead, local midnight on 1
 * January 2024 gives GetYear 2023.
 */
#include "platform/CTime.h"

#include <ctime>
#include "platform/TimeConversion.h"

CTime CTime::GetCurrentTime()
{
    return CTime(static_cast<unsigned long long>(RealTimeSeconds()));
}

CTime::CTime(unsigned long long value) : m_time(static_cast<int32_t>(static_cast<uint32_t>(value))) {}

CTime::CTime(int year, int month, int day, int hour, int minute, int second, int dst)
{
    struct tm t = {};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_sec = second;
    t.tm_isdst = dst;
    // mktime normalises fields, so 32 January becomes 1 February; its failure value -1 is stored
    // as such.
    m_time = static_cast<int32_t>(mktime(&t));
}

CTime::CTime(const SYSTEMTIME& time, int dst)
    : CTime(time.wYear, time.wMonth, time.wDay, time.wHour, time.wMinute, time.wSecond, dst)
{
}

static struct tm UtcFields(int32_t seconds)
{
    time_t t = seconds;
    struct tm out = {};
    gmtime_r(&t, &out);
    return out;
}

int CTime::GetYear() const { return UtcFields(m_time).tm_year + 1900; }
int CTime::GetMonth() const { return UtcFields(m_time).tm_mon + 1; }
int CTime::GetDay() const { return UtcFields(m_time).tm_mday; }
