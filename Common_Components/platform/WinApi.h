// The Win32-style call layer over Linux. Handles are file descriptors,
// errors are errno, times are local SYSTEMTIME records.
#pragma once
#include <cstdint>
#include "platform/WinTypes.h"

// The block a driver receives for every DeviceIoControl request: input
// buffer address, input size, output buffer address, output size. Each is
// one machine word (32 bits on the board) so that the addresses stay whole
// for the in-process device models of a 64-bit build.
struct DeviceIoBlock {
    uintptr_t inBuffer;
    uintptr_t inSize;
    uintptr_t outBuffer;
    uintptr_t outSize;
};
static_assert(sizeof(DeviceIoBlock) == 4 * sizeof(void*), "four machine words");
static_assert(offsetof(DeviceIoBlock, inSize) == sizeof(void*), "input size is word 1");
static_assert(offsetof(DeviceIoBlock, outBuffer) == 2 * sizeof(void*), "output buffer is word 2");
static_assert(offsetof(DeviceIoBlock, outSize) == 3 * sizeof(void*), "output size is word 3");

// Power-off flag of SetSystemPowerState.
#define POWER_STATE_OFF 0x20000u

void Sleep(int ms);
// nanosleep, resumed with the remaining time after a signal.
void NanoSleep(long seconds, long nanoseconds);
// Milliseconds of the platform clock (monotonic), wrapping at 32 bits.
DWORD GetTickCount();
DWORD GetLastError();
HANDLE CreateFile(const char* path, DWORD desiredAccess, DWORD shareMode, void* security,
                  DWORD creationDisposition, DWORD flags = 0, HANDLE templateFile = 0);
BOOL ReadFile(HANDLE handle, void* buffer, DWORD length, DWORD* bytesRead, void* overlapped = nullptr);
BOOL WriteFile(HANDLE handle, const void* buffer, DWORD length, DWORD* bytesWritten, void* overlapped = nullptr);
BOOL DeviceIoControl(HANDLE handle, DWORD request, void* inBuffer, DWORD inSize, void* outBuffer, DWORD outSize,
                     DWORD* bytesReturned, void* overlapped);
BOOL CloseHandle(HANDLE handle);
// The board's local time (see PlatformClock).
void GetLocalTime(SYSTEMTIME* time);
// Sets the board's clock from a local time; the day of week is not used.
// False for a record that is no valid time.
BOOL SetLocalTime(const SYSTEMTIME* time);
int SetSystemPowerState(const char* name, DWORD flags, DWORD options = 0);
