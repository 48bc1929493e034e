// The Win32-style call layer over Linux. Handles are file descriptors,
// errors are errno, times are local SYSTEMTIME records.
#pragma once
#include "platform/WinTypes.h"

void Sleep(int ms);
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
void GetLocalTime(SYSTEMTIME* time);
BOOL SetLocalTime(const SYSTEMTIME* time);
int SetSystemPowerState(const char* name, DWORD flags, DWORD options = 0);
