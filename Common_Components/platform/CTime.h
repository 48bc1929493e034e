// A plain seconds count since 1970-01-01 UTC, kept in 32 bits.
#pragma once
#include <cstdint>
#include "platform/WinTypes.h"

class CTime {
public:
    static CTime GetCurrentTime();

    CTime() : m_time(0) {}
    // Keeps the low 32 bits of the value.
    CTime(unsigned long long value);
    // Local calendar time (month 1-12) with dst as the daylight-saving flag
    // handed to the C library (1, 0, or -1 to let it decide).
    CTime(int year, int month, int day, int hour, int minute, int second, int dst = -1);
    // The same from a record; day of week and milliseconds are not used.
    CTime(const SYSTEMTIME& time, int dst = -1);

    int64_t GetTime() const { return m_time; }
    // Calendar fields of the count taken as UTC.
    int GetYear() const;
    int GetMonth() const;
    int GetDay() const;

private:
    int32_t m_time;
};
