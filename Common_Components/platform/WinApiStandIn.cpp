// Temporary local-time calls until the Win32-style call layer is in place.
// It reads the system's local time and never sets any clock.
#include <ctime>
#include "platform/DebugLog.h"
#include "platform/WinApi.h"

void GetLocalTime(SYSTEMTIME* time)
{
    if (time == nullptr)
        return;
    timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    tm local;
    localtime_r(&now.tv_sec, &local);
    time->wYear = static_cast<WORD>(local.tm_year + 1900);
    time->wMonth = static_cast<WORD>(local.tm_mon + 1);
    time->wDayOfWeek = static_cast<WORD>(local.tm_wday);
    time->wDay = static_cast<WORD>(local.tm_mday);
    time->wHour = static_cast<WORD>(local.tm_hour);
    time->wMinute = static_cast<WORD>(local.tm_min);
    time->wSecond = static_cast<WORD>(local.tm_sec);
    time->wMilliseconds = static_cast<WORD>(now.tv_nsec / 1000000);
}

BOOL SetLocalTime(const SYSTEMTIME* /*time*/)
{
    ZR5_LOG(3, "SetLocalTime: no clock can be set here");
    return FALSE;
}
