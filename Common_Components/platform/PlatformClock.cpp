/*
 * Supplies the monotonic tick and the wall clock, both of which manual mode can move. g_lock
 * guards the manual tick, the advance total and the listener table, while the atomic g_manual
 * spares MonotonicMs the lock in normal running. WallClock adds the advance total and the
 * simulated board's offset to the machine's time; SetWallClock solves the same sum for the offset.
 */
#include "platform/PlatformClock.h"

#include <sys/time.h>
#include <atomic>
#include <cerrno>
#include <map>
#include <mutex>
#include <vector>
#include "platform/BoardPath.h"
#include "platform/sim/SimClock.h"

namespace {
std::mutex g_lock;
std::atomic<bool> g_manual(false);
uint64_t g_manualMs = 0;      // the manual tick
int64_t g_advancedMs = 0;     // all manual advances, added to the wall clock
int g_nextListener = 1;

// Built on first use, so a listener can be registered even during static initialization. Callers
// hold g_lock.
std::map<int, std::function<void()>>& Listeners()
{
    static std::map<int, std::function<void()>> listeners;
    return listeners;
}

uint64_t MachineMonotonicMs()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

int64_t AdvancedMs()
{
    std::lock_guard<std::mutex> lock(g_lock);
    return g_advancedMs;
}

void AddMs(timespec& ts, int64_t ms)
{
    // The remainder keeps the sign of ms, so ns can turn negative. Example: 5 s 200000000 ns plus
    // -1500 ms gives s = 4 and ns = -300000000, which the borrow below turns into 3 s 700000000
    // ns.
    int64_t ns = static_cast<int64_t>(ts.tv_nsec) + (ms % 1000) * 1000000;
    int64_t s = static_cast<int64_t>(ts.tv_sec) + ms / 1000;
    while (ns < 0) {
        ns += 1000000000;
        --s;
    }
    while (ns >= 1000000000) {
        ns -= 1000000000;
        ++s;
    }
    ts.tv_sec = static_cast<time_t>(s);
    ts.tv_nsec = static_cast<long>(ns);
}

int64_t ToMs(const timespec& ts)
{
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}
}  // namespace

uint64_t PlatformClock::MonotonicMs()
{
    if (g_manual.load(std::memory_order_acquire)) {
        std::lock_guard<std::mutex> lock(g_lock);
        // Asked again under the lock, because Reset may have ended manual mode since the first
        // look.
        if (g_manual.load(std::memory_order_relaxed))
            return g_manualMs;
    }
    return MachineMonotonicMs();
}

void PlatformClock::WallClock(timespec& ts)
{
    clock_gettime(CLOCK_REALTIME, &ts);
    int64_t add = AdvancedMs();
    // Every event's time stamp reads the clock: one look at the board root
    // serves both the question and the offset.
    const std::string root = BoardRoot();
    if (!root.empty())
        add += SimClockOffsetMs(root);
    if (add != 0)
        AddMs(ts, add);
}

bool PlatformClock::SetWallClock(const timespec& ts)
{
    if (ts.tv_nsec < 0 || ts.tv_nsec >= 1000000000L) {
        errno = EINVAL;
        return false;
    }
    if (IsSimulatedBoard()) {
        // The battery clock of the simulated board; the machine's clock is
        // never touched.
        timespec machine;
        clock_gettime(CLOCK_REALTIME, &machine);
        // Example: with the machine at 10000 ms, 500 ms advanced and a target of 12000 ms, the
        // offset becomes 1500, and WallClock then adds 1500 + 500 to reach 12000.
        int64_t offset = ToMs(ts) - ToMs(machine) - AdvancedMs();
        if (!SetSimClockOffsetMs(offset)) {
            if (errno == 0)
                errno = EIO;
            return false;
        }
        return true;
    }
    timeval tv;
    tv.tv_sec = ts.tv_sec;
    tv.tv_usec = static_cast<suseconds_t>(ts.tv_nsec / 1000);
    return ::settimeofday(&tv, nullptr) == 0;
}

void PlatformClock::StartManual()
{
    std::lock_guard<std::mutex> lock(g_lock);
    // A repeated call keeps the manual tick already reached.
    if (!g_manual.load(std::memory_order_relaxed))
        g_manualMs = MachineMonotonicMs();
    g_manual.store(true, std::memory_order_release);
}

void PlatformClock::StartManual(uint64_t startMs)
{
    std::lock_guard<std::mutex> lock(g_lock);
    g_manualMs = startMs;
    g_manual.store(true, std::memory_order_release);
}

bool PlatformClock::IsManual()
{
    return g_manual.load(std::memory_order_acquire);
}

void PlatformClock::Advance(uint64_t ms)
{
    // The listeners are copied under the lock and called after its release, so they can read the
    // clock or add and remove listeners without deadlocking on g_lock. A removal made during the
    // calls takes effect with the next Advance.
    std::vector<std::function<void()>> wake;
    {
        std::lock_guard<std::mutex> lock(g_lock);
        if (!g_manual.load(std::memory_order_relaxed))
            return;
        g_manualMs += ms;
        g_advancedMs += static_cast<int64_t>(ms);
        for (auto& entry : Listeners())
            wake.push_back(entry.second);
    }
    for (auto& listener : wake)
        listener();
}

void PlatformClock::Reset()
{
    std::lock_guard<std::mutex> lock(g_lock);
    // Registered listeners stay in the table.
    g_manual.store(false, std::memory_order_release);
    g_manualMs = 0;
    g_advancedMs = 0;
}

int PlatformClock::AddAdvanceListener(std::function<void()> listener)
{
    std::lock_guard<std::mutex> lock(g_lock);
    int id = g_nextListener++;
    Listeners()[id] = std::move(listener);
    return id;
}

void PlatformClock::RemoveAdvanceListener(int id)
{
    std::lock_guard<std::mutex> lock(g_lock);
    Listeners().erase(id);
}
