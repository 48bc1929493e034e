#include "platform/sim/SimClock.h"

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <string>
#include "platform/BoardPath.h"
#include "platform/DebugLog.h"
#include "platform/sim/SimFiles.h"

namespace {
const char kClockFile[] = "clock";

// The offset of the board root last read or written: the clock is read on
// every time stamp, the file only when the root changes or the offset is set.
struct CachedOffset {
    std::mutex lock;
    std::string root;
    bool known = false;
    int64_t offsetMs = 0;
};

CachedOffset& Cache()
{
    static CachedOffset* cache = new CachedOffset;
    return *cache;
}

int64_t ReadOffsetFile()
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
}  // namespace

int64_t SimClockOffsetMs()
{
    return SimClockOffsetMs(BoardRoot());
}

int64_t SimClockOffsetMs(const std::string& root)
{
    CachedOffset& cache = Cache();
    std::lock_guard<std::mutex> lock(cache.lock);
    if (!cache.known || cache.root != root) {
        cache.offsetMs = ReadOffsetFile();
        cache.root = root;
        cache.known = true;
    }
    return cache.offsetMs;
}

bool SetSimClockOffsetMs(int64_t offsetMs)
{
    CachedOffset& cache = Cache();
    const std::string root = BoardRoot();
    std::lock_guard<std::mutex> lock(cache.lock);
    // Written even when the offset is the same: on the board every setting
    // of the clock is a setting (a clock-set watch sees it), also one to the
    // time the clock already shows.
    if (!ReplaceSimFile(kClockFile, std::to_string(static_cast<long long>(offsetMs)) + "\n")) {
        cache.known = false;
        return false;
    }
    cache.root = root;
    cache.offsetMs = offsetMs;
    cache.known = true;
    return true;
}

void ForgetSimClockOffset()
{
    CachedOffset& cache = Cache();
    std::lock_guard<std::mutex> lock(cache.lock);
    cache.known = false;
}
