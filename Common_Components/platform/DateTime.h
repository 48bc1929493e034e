// FILETIME helpers and the one time text format of the program.
#pragma once
#include <cstdint>
#include <ctime>
#include "platform/AnsiString.h"
#include "platform/WinTypes.h"

// Seconds since 1970-01-01 UTC and the sub-second part in 100-ns ticks.
struct SecondsAndTicks {
    int32_t seconds;
    int32_t ticks;
};

class DateTime {
public:
    enum FormatId { YYYYMMDD_HHMMSS = 0 };

    virtual ~DateTime() {}

    static FILETIME ToFileTime(const SecondsAndTicks& value);
    static SecondsAndTicks FromFileTime(const FILETIME& value);
    // Id 0: the UTC time as "2024/01/31, 12:34:56"; any other id: empty.
    static AnsiString Format(const time_t* time, int formatId);
    // Seconds of the real-time clock.
    static time_t GetCurrentSeconds();
};
