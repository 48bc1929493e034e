#include "platform/sim/SimClock.h"

#include <cerrno>
#include <cstdlib>
#include <string>
#include "platform/DebugLog.h"
#include "platform/sim/SimFiles.h"

namespace {
const char kClockFile[] = "clock";
}

int64_t SimClockOffsetMs()
{
    std::string text;
    if (!ReadSimFile(kClockFile, text) || text.empty())
        return 0;
    errno = 0;
    char* end = nullptr;
    long long value = std::strtoll(text.c_str(), &end, 10);
    if (errno != 0 || end == text.c_str() || (*end != '\0' && *end != '\n')) {
        ZR5_LOG(3, "sim/clock holds no offset, using 0\n");
        return 0;
    }
    return static_cast<int64_t>(value);
}

bool SetSimClockOffsetMs(int64_t offsetMs)
{
    return ReplaceSimFile(kClockFile, std::to_string(static_cast<long long>(offsetMs)) + "\n");
}
