#include "platform/SystemMemory.h"

#include <sys/sysinfo.h>
#include <cstring>
#include "platform/TraceLine.h"

bool ComputeSystemMemoryInfo(const struct sysinfo& info, SystemMemoryInfo& out)
{
    memset(&out, 0, sizeof(out));
    // Summed in 64 bits: a board with more than 4 GiB free would wrap. The
    // sizes count units of mem_unit bytes (more than 1 where a 32-bit field
    // would not hold the size in bytes).
    const uint64_t unit = info.mem_unit ? info.mem_unit : 1;
    out.total = (static_cast<uint64_t>(info.totalram) + info.totalswap) * unit;
    out.free = (static_cast<uint64_t>(info.freeram) + info.bufferram + info.freeswap) * unit;
    if (out.total == 0)
        return false;
    uint64_t used = out.free < out.total ? out.total - out.free : 0;
    out.usedPercent = static_cast<uint32_t>(static_cast<double>(used) / static_cast<double>(out.total) * 100.0);
    return true;
}

bool GetSystemMemoryInfo(SystemMemoryInfo& out)
{
    memset(&out, 0, sizeof(out));
    struct sysinfo info;
    if (sysinfo(&info) != 0) {
        TraceLine("Error while reading system info");
        return false;
    }
    return ComputeSystemMemoryInfo(info, out);
}

uint32_t GetUptimeSeconds()
{
    struct sysinfo info;
    if (sysinfo(&info) != 0)
        return 0;
    return static_cast<uint32_t>(info.uptime);
}
