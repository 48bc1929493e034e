// Monotonic-clock helpers on which every timed wait rests.
#pragma once
#include <ctime>
#include <cstdint>

void GetMonotonicTime(timespec& ts);
// Adds ms to ts, keeping the nanoseconds below one second.
void AddMilliseconds(timespec& ts, uint64_t ms);
