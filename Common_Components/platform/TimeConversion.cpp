/*
 * Converts local calendar records to FILETIME and back through the C library's struct tm and a
 * seconds-plus-ticks pair, and turns time-of-day text into seconds. Both directions use the
 * process's time zone, and the fraction of a second bypasses struct tm, which has no field for it.
 */
#include "platform/TimeConversion.h"

#include <cerrno>
#include <cstdio>
#include "platform/DateTime.h"

time_t RealTimeSeconds()
{
    return time(nullptr);
}

BOOL SystemTimeToFileTime(const SYSTEMTIME* systemTime, FILETIME* fileTime)
{
    if (systemTime == nullptr || fileTime == nullptr)
        return FALSE;
    struct tm t = {};
    t.tm_year = systemTime->wYear - 1900;
    t.tm_mon = systemTime->wMonth - 1;
    t.tm_mday = systemTime->wDay;
    t.tm_wday = systemTime->wDayOfWeek;
    t.tm_hour = systemTime->wHour;
    t.tm_min = systemTime->wMinute;
    t.tm_sec = systemTime->wSecond;
    t.tm_isdst = -1;
    // -1 is also the valid result for the last second before 1970 UTC, so errno, cleared here,
    // tells the two apart.
    errno = 0;
    time_t seconds = mktime(&t);
    if (seconds == static_cast<time_t>(-1) && errno != 0)
        return FALSE;
    SecondsAndTicks value;
    value.seconds = static_cast<int32_t>(seconds);
    // A tick is 100 ns, so 250 ms becomes 2500000 ticks.
    value.ticks = static_cast<int32_t>(systemTime->wMilliseconds) * 10000;
    *fileTime = DateTime::ToFileTime(value);
    return TRUE;
}

BOOL FileTimeToSystemTime(const FILETIME* fileTime, SYSTEMTIME* systemTime)
{
    if (fileTime == nullptr || systemTime == nullptr)
        return FALSE;
    SecondsAndTicks value = DateTime::FromFileTime(*fileTime);
    time_t seconds = value.seconds;
    struct tm t;
    if (localtime_r(&seconds, &t) == nullptr)
        return FALSE;
    systemTime->wYear = static_cast<WORD>(t.tm_year + 1900);
    systemTime->wMonth = static_cast<WORD>(t.tm_mon + 1);
    systemTime->wDayOfWeek = static_cast<WORD>(t.tm_wday);
    systemTime->wDay = static_cast<WORD>(t.tm_mday);
    systemTime->wHour = static_cast<WORD>(t.tm_hour);
    systemTime->wMinute = static_cast<WORD>(t.tm_min);
    systemTime->wSecond = static_cast<WORD>(t.tm_sec);
    // Ticks below a whole millisecond are dropped: 2509999 gives 250.
    systemTime->wMilliseconds = static_cast<WORD>(value.ticks / 10000);
    return TRUE;
}

unsigned ParseTimeOfDay(const char* text, int formatId)
{
    if (text == nullptr || *text == '\0')
        return 0;
    unsigned a = 0, b = 0, c = 0;
    // The count of fields read must fit the id exactly: "05:30" gives 330 for id 0 and 19800 for
    // id 1, but 0 for id 2.
    int fields = sscanf(text, "%2u:%2u:%2u", &a, &b, &c);
    switch (formatId) {
    case 0:
        return fields == 2 ? a * 60 + b : 0;
    case 1:
        return fields == 2 ? a * 3600 + b * 60 : 0;
    case 2:
        return fields == 3 ? a * 3600 + b * 60 + c : 0;
    default:
        return 0;
    }
}
