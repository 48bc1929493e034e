// Conversions between the Win32-style time records and the C library's time.
#pragma once
#include <cstdint>
#include <ctime>
#include "platform/WinTypes.h"

// 1601-01-01 to 1970-01-01 in seconds, and FILETIME ticks per second.
constexpr int64_t kFileTimeEpochSeconds = 11644473600LL;
constexpr int64_t kTicksPerSecond = 10000000LL;

// Seconds of the real-time clock; the one source behind CTime and DateTime.
time_t RealTimeSeconds();

// Local record to FILETIME (the C library decides daylight saving). False
// when the record cannot be converted; the output is then untouched.
BOOL SystemTimeToFileTime(const SYSTEMTIME* systemTime, FILETIME* fileTime);
// FILETIME to a local record, all eight fields. False when it cannot be converted.
BOOL FileTimeToSystemTime(const FILETIME* fileTime, SYSTEMTIME* systemTime);

// Time-of-day text to seconds: id 0 "mm:ss", id 1 "hh:mm", id 2 "hh:mm:ss".
// A text with another field count, an empty text or another id gives 0.
unsigned ParseTimeOfDay(const char* text, int formatId);
