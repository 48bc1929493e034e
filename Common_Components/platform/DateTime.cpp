/*
 * Converts between seconds since 1970 with 100-ns ticks and FILETIME, which counts such ticks from
 * 1601, and formats UTC times as text.
 */
#include "platform/DateTime.h"

#include "platform/TimeConversion.h"

FILETIME DateTime::ToFileTime(const SecondsAndTicks& value)
{
    // The seconds are widened to 64 bits before the multiplication, which would overflow 32 bits.
    // Seconds 1 and ticks 5 become (epoch + 1) * 10000000 + 5.
    uint64_t ticks = static_cast<uint64_t>((static_cast<int64_t>(value.seconds) + kFileTimeEpochSeconds) * kTicksPerSecond +
                                           value.ticks);
    FILETIME out;
    out.dwLowDateTime = static_cast<DWORD>(ticks);
    out.dwHighDateTime = static_cast<DWORD>(ticks >> 32);
    return out;
}

SecondsAndTicks DateTime::FromFileTime(const FILETIME& value)
{
    uint64_t ticks = (static_cast<uint64_t>(value.dwHighDateTime) << 32) | value.dwLowDateTime;
    uint64_t since1970 = ticks - static_cast<uint64_t>(kFileTimeEpochSeconds * kTicksPerSecond);
    SecondsAndTicks out;
    out.seconds = static_cast<int32_t>(since1970 / kTicksPerSecond);
    out.ticks = static_cast<int32_t>(since1970 % kTicksPerSecond);
    return out;
}

AnsiString DateTime::Format(const time_t* time, int formatId)
{
    if (time == nullptr || formatId != YYYYMMDD_HHMMSS)
        return AnsiString();
    struct tm t;
    if (gmtime_r(time, &t) == nullptr)
        return AnsiString();
    // The text is 20 characters long, which leaves one byte for the terminating zero.
    char buffer[21] = {};
    if (strftime(buffer, sizeof(buffer), "%Y/%m/%d, %H:%M:%S", &t) == 0)
        return AnsiString();
    return AnsiString(buffer);
}

time_t DateTime::GetCurrentSeconds()
{
    return RealTimeSeconds();
}
