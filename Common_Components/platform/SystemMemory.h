// Memory and uptime figures of the kernel.
#pragma once
#include <cstdint>

struct sysinfo;

struct SystemMemoryInfo {
    uint32_t usedPercent;   // 0-100
    uint64_t total;         // RAM and swap, in the kernel's memory units
    uint64_t free;          // free RAM, buffers and free swap
};

// From sysinfo; false (record cleared, one trace line) when it fails,
// false when the total is 0.
bool GetSystemMemoryInfo(SystemMemoryInfo& out);
// The figures of one sysinfo answer.
bool ComputeSystemMemoryInfo(const struct sysinfo& info, SystemMemoryInfo& out);
// Seconds since boot; 0 when sysinfo fails.
uint32_t GetUptimeSeconds();
