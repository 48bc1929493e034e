/*
 * Maps Win32-style calls for sleeping, files, devices and the clock onto POSIX calls, the Board
 * functions and PlatformClock. Failures travel through errno, which GetLastError returns, so
 * functions that print or clean up after an error put errno back before returning. File handles
 * come from CreateFile and pass unchanged to the read, write, control and close calls.
 */
#include "platform/WinApi.h"

#include <fcntl.h>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include "platform/BoardDevice.h"
#include "platform/PlatformClock.h"
#include "platform/RunCommand.h"

void Sleep(int ms)
{
    if (ms <= 0)
        return;
    // nanosleep wants less than a full second in the nanosecond part: 1500 ms becomes 1 s and
    // 500000000 ns.
    NanoSleep(ms / 1000, static_cast<long>(ms % 1000) * 1000000L);
}

void NanoSleep(long seconds, long nanoseconds)
{
    timespec want;
    want.tv_sec = seconds;
    want.tv_nsec = nanoseconds;
    timespec left;
    while (nanosleep(&want, &left) != 0) {
        // Errors other than a signal end the wait, since repeating the same request would fail
        // again.
        if (errno != EINTR)
            return;
        want = left;
    }
}

DWORD GetTickCount()
{
    return static_cast<DWORD>(PlatformClock::MonotonicMs());
}

DWORD GetLastError()
{
    return static_cast<DWORD>(errno);
}

HANDLE CreateFile(const char* path, DWORD desiredAccess, DWORD shareMode, void* security,
                  DWORD creationDisposition, DWORD flags, HANDLE templateFile)
{
    (void)shareMode;
    (void)security;
    (void)flags;
    (void)templateFile;
    // These are equality tests, not bit tests: read and write requested together match neither and
    // lead to O_RDWR.
    bool exactRead = desiredAccess == GENERIC_READ;
    bool exactWrite = desiredAccess == GENERIC_WRITE;
    int openFlags;
    if (creationDisposition == CREATE_ALWAYS)
        openFlags = ((exactRead || exactWrite) ? O_WRONLY : O_RDWR) | O_CREAT | O_TRUNC;
    else if (exactRead)
        openFlags = O_RDONLY;
    else if (exactWrite)
        openFlags = O_WRONLY;
    else
        openFlags = O_RDWR;
#ifdef O_LARGEFILE
    openFlags |= O_LARGEFILE;
#endif
    // A null path keeps fd at -1 and so shares the failure path below, with EINVAL as its error.
    int fd = -1;
    if (path == nullptr)
        errno = EINVAL;
    else
        fd = BoardOpen(path, openFlags, 0644);
    if (fd < 0) {
        // printf may change errno, so the open error is kept across it for GetLastError.
        int error = errno;
        printf("open Errno:%d (%s) (%08X)\n", error, path ? path : "", static_cast<unsigned>(openFlags));
        errno = error;
        return INVALID_HANDLE_VALUE;
    }
    return fd;
}

BOOL ReadFile(HANDLE handle, void* buffer, DWORD length, DWORD* bytesRead, void* overlapped)
{
    (void)overlapped;
    // A short read still counts as success; at end of file the result is TRUE with a count of 0,
    // so callers must look at bytesRead.
    ssize_t n = BoardRead(handle, buffer, length);
    if (n < 0) {
        int error = errno;
        printf("read error:%d\n", error);
        errno = error;
        if (bytesRead != nullptr)
            *bytesRead = 0;
        return FALSE;
    }
    if (bytesRead != nullptr)
        *bytesRead = static_cast<DWORD>(n);
    return TRUE;
}

BOOL WriteFile(HANDLE handle, const void* buffer, DWORD length, DWORD* bytesWritten, void* overlapped)
{
    (void)overlapped;
    // A partial write also returns TRUE, and only bytesWritten shows how much was taken.
    ssize_t n = BoardWrite(handle, buffer, length);
    if (n < 0) {
        int error = errno;
        printf("write error:%d\n", error);
        errno = error;
        if (bytesWritten != nullptr)
            *bytesWritten = 0;
        return FALSE;
    }
    if (bytesWritten != nullptr)
        *bytesWritten = static_cast<DWORD>(n);
    return TRUE;
}

BOOL DeviceIoControl(HANDLE handle, DWORD request, void* inBuffer, DWORD inSize, void* outBuffer, DWORD outSize,
                     DWORD* bytesReturned, void* overlapped)
{
    (void)bytesReturned;
    (void)overlapped;
    // The request number goes to the driver unchanged; both buffers travel as addresses inside
    // this one block.
    DeviceIoBlock block;
    block.inBuffer = reinterpret_cast<uintptr_t>(inBuffer);
    block.inSize = inSize;
    block.outBuffer = reinterpret_cast<uintptr_t>(outBuffer);
    block.outSize = outSize;
    return BoardIoctl(handle, request, &block) >= 0 ? TRUE : FALSE;
}

BOOL CloseHandle(HANDLE handle)
{
    // Closing often happens while handling an earlier error, and this keeps that error readable
    // afterwards. The result is TRUE whatever the close gives.
    int error = errno;
    BoardClose(handle);
    errno = error;
    return TRUE;
}

void GetLocalTime(SYSTEMTIME* time)
{
    if (time == nullptr)
        return;
    // Seconds and milliseconds come from one clock reading, so they cannot straddle a second
    // boundary.
    timespec now;
    PlatformClock::WallClock(now);
    struct tm local;
    time_t seconds = now.tv_sec;
    // A time that cannot be converted yields an all-zero record, which SetLocalTime would refuse.
    if (localtime_r(&seconds, &local) == nullptr) {
        *time = SYSTEMTIME();
        return;
    }
    time->wYear = static_cast<WORD>(local.tm_year + 1900);
    time->wMonth = static_cast<WORD>(local.tm_mon + 1);
    time->wDayOfWeek = static_cast<WORD>(local.tm_wday);
    time->wDay = static_cast<WORD>(local.tm_mday);
    time->wHour = static_cast<WORD>(local.tm_hour);
    time->wMinute = static_cast<WORD>(local.tm_min);
    time->wSecond = static_cast<WORD>(local.tm_sec);
    time->wMilliseconds = static_cast<WORD>(now.tv_nsec / 1000000L);
}

BOOL SetLocalTime(const SYSTEMTIME* time)
{
    // A record that names no time is refused rather than normalised into
    // some other date.
    if (time == nullptr || time->wYear < 1970 || time->wMonth < 1 || time->wMonth > 12 || time->wDay < 1 ||
        time->wDay > 31 || time->wHour > 23 || time->wMinute > 59 || time->wSecond > 59 ||
        time->wMilliseconds > 999) {
        errno = EINVAL;
        return FALSE;
    }
    struct tm local = {};
    local.tm_year = time->wYear - 1900;
    local.tm_mon = time->wMonth - 1;
    local.tm_mday = time->wDay;
    local.tm_hour = time->wHour;
    local.tm_min = time->wMinute;
    local.tm_sec = time->wSecond;
    local.tm_isdst = -1;
    // One second before the epoch is a legal -1 here too: 1970-01-01 00:59:59 in a zone one hour
    // ahead of UTC.
    errno = 0;
    time_t seconds = mktime(&local);
    if (seconds == static_cast<time_t>(-1) && errno != 0)
        return FALSE;
    // mktime normalises impossible dates, turning 30 February 2023 into 2 March, so a changed day
    // exposes them.
    if (local.tm_mday != time->wDay) {   // 31 April and the like
        errno = EINVAL;
        return FALSE;
    }
    timespec ts;
    ts.tv_sec = seconds;
    ts.tv_nsec = static_cast<long>(time->wMilliseconds) * 1000000L;
    return PlatformClock::SetWallClock(ts) ? TRUE : FALSE;
}

int SetSystemPowerState(const char* name, DWORD flags, DWORD options)
{
    (void)name;
    (void)options;
    // The flags must equal the power-off value exactly; the caller then gets the shell command's
    // result.
    if (flags == POWER_STATE_OFF)
        return RunShellCommand("poweroff");
    printf("kvx$$$ SetSystemPowerState undefined flags\n");
    return -1;
}
