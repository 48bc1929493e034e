/*
 * Reads the monotonic clock and moves a timestamp forward by milliseconds, carrying full seconds
 * out of the nanoseconds.
 */
#include "platform/MonotonicTime.h"

void GetMonotonicTime(timespec& ts)
{
    clock_gettime(CLOCK_MONOTONIC, &ts);
}

void AddMilliseconds(timespec& ts, uint64_t ms)
{
    ts.tv_sec += static_cast<time_t>(ms / 1000);
    ts.tv_nsec += static_cast<long>((ms % 1000) * 1000000ull);
    // Adding 1250 ms to 5 s 900000000 ns gives 6 s 1150000000 ns, which becomes 7 s 150000000 ns.
    while (ts.tv_nsec >= 1000000000L) {
        ts.tv_nsec -= 1000000000L;
        ts.tv_sec += 1;
    }
}
