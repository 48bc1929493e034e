// The registry the component code asks for board facts. Two keys exist: the
// product key, always, and the KickCount key, whose existence is a marker in
// the part of the board data window that survives a warm restart.
#include <cstdio>
#include <cstring>
#include "platform/BoardDataWindow.h"
#include "platform/BoardServices.h"

namespace {
const char kProductKey[] = "\\SOFTWARE\\Brevane\\ZR900";
const char kKickCountKey[] = "\\SOFTWARE\\Brevane\\KickCount";
// The KickCount key exists exactly while USBCableEvent holds this value.
const uint8_t kKickCountMarker = '{';
const DWORD kImageVersionSize = sizeof(UNINIT_MISC_GLOBALS::VersionZRFIVE);

// The comparison is exact and case-sensitive; a null key matches nothing.
bool IsKey(const char* key, const char* name)
{
    return key != nullptr && strcmp(key, name) == 0;
}

// Shared by the 32-bit values. *size must be exactly 4 on entry; otherwise data and type stay
// untouched.
LONG StoreDword(uint32_t value, DWORD* type, BYTE* data, DWORD* size)
{
    if (*size != sizeof(uint32_t))
        return kRegErrorBadSize;
    memcpy(data, &value, sizeof(value));
    if (type != nullptr)
        *type = REG_DWORD;
    return ERROR_SUCCESS;
}
}  // namespace

// Compares names only and hands out a zero handle, which suffices because the query, close and
// flush calls ignore it. The product key opens without the board data window, while KickCount
// needs both the window and its marker.
LONG RegOpenKeyEx(HKEY root, const char* key, DWORD options, DWORD sam, HKEY* result)
{
    (void)root;
    (void)options;
    (void)sam;
    if (result != nullptr)
        *result = 0;
    if (IsKey(key, kProductKey))
        return ERROR_SUCCESS;
    if (!IsKey(key, kKickCountKey))
        return kRegErrorNotFound;
    CBoardDataWindow window;
    if (window.Get() == nullptr)
        return kRegErrorNotFound;
    uint8_t marker = window.Get()->uninit_misc.USBCableEvent;
    printf("read USBCableEvent:%d\n", marker);
    return marker == kKickCountMarker ? ERROR_SUCCESS : kRegErrorNotFound;
}

// Storing the marker is what makes RegOpenKeyEx find KickCount afterwards. Creating the key again
// succeeds and rewrites the same marker; other names, the product key included, are refused.
LONG RegCreateKeyEx(HKEY root, const char* key, DWORD reserved, char* keyClass, DWORD options, DWORD sam,
                    void* security, HKEY* result, DWORD* disposition)
{
    (void)root;
    (void)reserved;
    (void)keyClass;
    (void)options;
    (void)sam;
    (void)security;
    (void)disposition;
    if (result != nullptr)
        *result = 0;
    if (!IsKey(key, kKickCountKey))
        return kRegErrorInvalidFunction;
    CBoardDataWindow window;
    if (window.Get() == nullptr)
        return kRegErrorInvalidFunction;
    printf("create USBCableEvent:%d\n", window.Get()->uninit_misc.USBCableEvent);
    window.Get()->uninit_misc.USBCableEvent = kKickCountMarker;
    return ERROR_SUCCESS;
}

// The name is settled before the window is opened, so an unknown name gives not-found even when
// there is no window. The type pointer is optional, data and size are not.
LONG RegQueryValueEx(HKEY key, const char* valueName, DWORD* reserved, DWORD* type, BYTE* data, DWORD* size)
{
    (void)key;
    (void)reserved;
    if (data == nullptr || size == nullptr)
        return kRegErrorInvalidParameter;
    enum { HardwareType, JumperJP2, JumperJP3, NorFlashId, ImageVersion } which;
    if (IsKey(valueName, "HardwareType"))
        which = HardwareType;
    else if (IsKey(valueName, "JumperJP2"))
        which = JumperJP2;
    else if (IsKey(valueName, "JumperJP3"))
        which = JumperJP3;
    else if (IsKey(valueName, "NOR Flash Identification pushed by UBoot"))
        which = NorFlashId;
    else if (IsKey(valueName, "ImageVersion"))
        which = ImageVersion;
    else
        return kRegErrorNotFound;

    CBoardDataWindow window;
    if (window.Get() == nullptr)
        return kRegErrorInvalidFunction;
    const UNINIT_MISC_GLOBALS& uninit = window.Get()->uninit_misc;
    switch (which) {
    case HardwareType:
        return StoreDword(uninit.HardwareType, type, data, size);
    case JumperJP2:
        return StoreDword(uninit.JumperJP2, type, data, size);
    case JumperJP3:
        return StoreDword(uninit.JumperJP3, type, data, size);
    case NorFlashId: {
        uint32_t id;
        // The id lies in the first four bytes of Pad0; memcpy reads it whatever the alignment of
        // that array.
        memcpy(&id, uninit.Pad0, sizeof(id));
        return StoreDword(id, type, data, size);
    }
    case ImageVersion:
    default: {
        // Unlike the 32-bit values, a larger buffer is accepted, and *size comes back as the
        // field's size.
        if (*size < kImageVersionSize)
            return kRegErrorBadSize;
        // The text up to its first NUL, zero-filled to the field's size.
        size_t length = strnlen(reinterpret_cast<const char*>(uninit.VersionZRFIVE), kImageVersionSize);
        // A three-character text is copied as 3 bytes and the rest stays zero. A text that fills
        // the whole field has no terminating NUL, so the caller must bound its reading by *size.
        memset(data, 0, kImageVersionSize);
        memcpy(data, uninit.VersionZRFIVE, length);
        *size = kImageVersionSize;
        if (type != nullptr)
            *type = REG_SZ;
        return ERROR_SUCCESS;
    }
    }
}

// Opening a key allocates nothing, so there is nothing to release here.
LONG RegCloseKey(HKEY key)
{
    (void)key;
    return ERROR_SUCCESS;
}

// RegCreateKeyEx writes its marker straight into the window, so no buffered change waits here.
LONG RegFlushKey(HKEY key)
{
    (void)key;
    return ERROR_SUCCESS;
}
