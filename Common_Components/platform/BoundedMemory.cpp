/*
 * Wraps memcpy and memset in a test of the destination size. An unfit copy is refused whole, while
 * an oversized fill is cut to the destination; both notify one shared atomic hook.
 */
#include "platform/BoundedMemory.h"

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>

static const unsigned kTooLarge = 0x80000000u;

namespace {
std::atomic<void (*)()> g_refusalHook{nullptr};

void Refused()
{
    if (void (*hook)() = g_refusalHook.load())
        hook();
}
}  // namespace

void SetBoundedMemoryRefusalHook(void (*hook)())
{
    g_refusalHook = hook;
}

int kmemcpy_s(void* dest, unsigned destMax, const void* src, unsigned count)
{
    if (dest == nullptr || destMax >= kTooLarge) {
        puts("\nkmemcpy_s: Error: destination is null or maxsize is too large!\r");
        Refused();
        return -1;
    }
    uintptr_t d = reinterpret_cast<uintptr_t>(dest);
    uintptr_t s = reinterpret_cast<uintptr_t>(src);
    // The whole destination counts, not just the bytes to be written. With 16 bytes at 100, a
    // source of 4 bytes at 110 is refused (110 < 116 and 100 < 114), although the copy would only
    // write 100 to 103.
    bool overlap = src != nullptr && s < d + destMax && d < s + count;
    if (src == nullptr || count > destMax || count >= kTooLarge || overlap) {
        puts("\nkmemcpy_s: Error: Clearing buffer\r");
        Refused();
        return -1;
    }
    if (count != 0)
        memcpy(dest, src, count);
    return 0;
}

int kmemset_s(void* dest, unsigned destMax, int value, unsigned count)
{
    bool badDest = dest == nullptr || destMax >= kTooLarge;
    if (badDest)
        puts("\nkmemset_s: Error: Destination is null or maxsize is too large!\r");
    if (count > destMax || count >= kTooLarge)
        puts("\nkmemset_s: Error: n is greater than the maximum size\r");
    // One call to the hook, even when both messages were printed.
    if (badDest || count > destMax || count >= kTooLarge)
        Refused();
    if (!badDest) {
        unsigned n = count < destMax ? count : destMax;
        if (n != 0)
            memset(dest, value, n);
    }
    return 0;
}
