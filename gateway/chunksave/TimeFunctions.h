// The upload program's time layer. The upload code uses no time function;
// the calendar functions and CTime of the platform layer serve wherever a
// time is wanted. The file-time conversions are not provided on the board:
// they end the process through undefined_functions.
#pragma once
#include "platform/WinTypes.h"

namespace chunksave {

[[noreturn]] void To_FILETIME(const SYSTEMTIME& time, FILETIME* fileTime);
[[noreturn]] void FILETIME_Now(FILETIME* fileTime);
[[noreturn]] void Now();
[[noreturn]] void FileTimeToSystemTime(const FILETIME* fileTime, SYSTEMTIME* time);
[[noreturn]] void FileTimeToLocalFileTime(const FILETIME* fileTime, FILETIME* localTime);

}  // namespace chunksave
