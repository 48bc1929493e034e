// Win32-style scalar types and the time records the component code speaks in.
#pragma once
#include <cstdint>
#include <cstddef>

typedef int BOOL;
typedef uint8_t BYTE;
typedef uint16_t WORD;
typedef uint32_t DWORD;
typedef uint32_t UINT;
typedef int32_t LONG;
typedef uint64_t ULONGLONG;
typedef void* LPVOID;
typedef DWORD* LPDWORD;
typedef int HANDLE;   // a plain file descriptor
typedef int HKEY;     // registry emulation: the handle is not used

#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif

#define INVALID_HANDLE_VALUE (-1)
#define GENERIC_READ 0x80000000u
#define GENERIC_WRITE 0x40000000u
#define CREATE_NEW 1
#define CREATE_ALWAYS 2
#define OPEN_EXISTING 3
#define OPEN_ALWAYS 4
#define HKEY_LOCAL_MACHINE 0
#define ERROR_SUCCESS 0

// Local calendar time: eight unsigned 16-bit fields.
struct SYSTEMTIME {
    WORD wYear;
    WORD wMonth;
    WORD wDayOfWeek;
    WORD wDay;
    WORD wHour;
    WORD wMinute;
    WORD wSecond;
    WORD wMilliseconds;
};
static_assert(sizeof(SYSTEMTIME) == 16, "SYSTEMTIME is 16 bytes");

// 100-ns ticks since 1601-01-01 UTC, low half first.
struct FILETIME {
    DWORD dwLowDateTime;
    DWORD dwHighDateTime;
};
static_assert(sizeof(FILETIME) == 8, "FILETIME is 8 bytes");
