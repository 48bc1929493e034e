/*
 * Gives a shared tick to one or two timer lists and a clock watch, either from its own thread in
 * Run or, in manual mode, through AdvanceTicks and AdvanceTime. Callers count in periods, which
 * are multiplied by m_divisor into ticks on the way in and divided again in GetRemainingTime.
 * m_first lives as long as the service, while m_second and m_watch are created on request, so
 * their atomic pointers are tested for null at each use.
 */
#include "platform/CTimerService.h"

#include <cerrno>
#include "platform/DebugLog.h"
#include "platform/MonotonicTime.h"
#include "platform/MutexLocker.h"

namespace {
std::atomic<bool> g_manualTicksDefault(false);
}

void CTimerService::SetManualTicksDefault(bool manual)
{
    g_manualTicksDefault = manual;
}

bool CTimerService::ManualTicksDefault()
{
    return g_manualTicksDefault;
}

CTimerService::CTimerService(void* owner, TimerFireCallback callback, unsigned periodMs, unsigned divisor,
                             bool manualTicks)
    : m_callback(callback), m_first(nullptr), m_second(nullptr), m_watch(nullptr),
      m_tickMs(divisor != 0 ? periodMs / divisor : 1), m_divisor(divisor), m_owner(owner), m_manual(manualTicks),
      m_threadStarted(false), m_carryMs(0), m_wakeLock(false), m_stop(false), m_advanceLock(false)
{
    // A period of 100 ms with divisor 10 gives a 10 ms tick; 10 ms with divisor 8 gives 1 and is
    // raised. Run waits one millisecond less than the tick, so below 2 it would not wait at all.
    if (m_tickMs < 2) {
        ZR5_LOG(2, "timer service: tick of %u ms raised to 2 ms", m_tickMs);
        m_tickMs = 2;
    }
    // Must exist before Start, because the tick thread reads m_first, which is a plain pointer.
    m_first = new CTimerList(owner, callback);
    if (!m_manual) {
        m_threadStarted = Start();
        if (!m_threadStarted)
            ZR5_LOG(3, "timer service: tick thread not started");
    }
}

CTimerService::~CTimerService()
{
    // Comes before the deletes, since Run hands its ticks to these objects.
    Stop();
    delete m_watch.exchange(nullptr);
    delete m_second.exchange(nullptr);
    delete m_first;
    m_first = nullptr;
}

bool CTimerService::IsStarted() const
{
    return m_first->Started() && (m_manual || m_threadStarted);
}

bool CTimerService::Start()
{
    if (!CreateThread(RunEntry, static_cast<ThreadControl*>(this)))
        return false;
    SetRunning();
    return true;
}

void CTimerService::Cancel()
{
    MutexLocker lock(m_wakeLock);
    m_stop = true;
    m_wakeCondition.Signal();
}

// A stepped tick works off the lists and the watch one after the other, so
// that what fires in one tick reaches the callback in a fixed order.
void CTimerService::TickOnce(bool waitIdle)
{
    // The pointers are read anew for each tick, so a list or watch created later joins at the next
    // one.
    CTickThread* workers[] = {m_first, m_second.load(), m_watch.load()};
    for (CTickThread* w : workers) {
        if (w == nullptr)
            continue;
        w->Wake();
        if (waitIdle)
            w->WaitIdle();
    }
}

// Waits tick - 1 ms on the monotonic clock, then gives every list and the
// clock watch one tick.
void CTimerService::Run()
{
    m_wakeLock.Lock();
    while (!m_stop) {
        timespec deadline;
        GetMonotonicTime(deadline);
        // Each deadline is counted from the present, not from the last deadline, so a late round
        // is not followed by a burst of ticks.
        AddMilliseconds(deadline, m_tickMs - 1);
        int rc = 0;
        // A return for any reason but the timeout or a stop waits again for the same deadline.
        while (!m_stop && rc != ETIMEDOUT)
            rc = m_wakeCondition.TimedWaitUntil(m_wakeLock, deadline);
        if (m_stop)
            break;
        m_wakeLock.Unlock();
        TickOnce(false);
        m_wakeLock.Lock();
    }
    m_wakeLock.Unlock();
}

// Must not be called from a timer callback: WaitIdle would wait for the very tick that the
// callback is part of. m_advanceLock keeps the ticks of one call together.
void CTimerService::AdvanceTicks(unsigned ticks)
{
    MutexLocker lock(m_advanceLock);
    for (unsigned i = 0; i < ticks; ++i)
        TickOnce(true);
}

void CTimerService::AdvanceTime(unsigned ms)
{
    unsigned ticks = 0;
    {
        // The remainder carries over: with a 10 ms tick, 25 ms gives 2 ticks and keeps 5, and 5 ms
        // more gives the third. The block ends the lock before AdvanceTicks takes it again.
        MutexLocker lock(m_advanceLock);
        uint64_t total = static_cast<uint64_t>(m_carryMs) + ms;
        ticks = static_cast<unsigned>(total / m_tickMs);
        m_carryMs = static_cast<unsigned>(total % m_tickMs);
    }
    AdvanceTicks(ticks);
}

bool CTimerService::CreateSecondaryList(uint8_t kind)
{
    if (kind != kTimerRelay)
        return false;
    // Test and creation share the lock, so two callers cannot both make a list. A repeated call
    // succeeds and keeps the first one.
    MutexLocker lock(m_wakeLock);
    if (m_second.load() == nullptr)
        m_second = new CTimerList(m_owner, m_callback);
    return true;
}

bool CTimerService::CreateClockWatch(ClockCallback callback, LocalClock clock)
{
    MutexLocker lock(m_wakeLock);
    // An existing watch keeps its callback and clock; those of a later call are not used.
    if (m_watch.load() == nullptr)
        m_watch = new CClockWatch(m_owner, callback, std::move(clock));
    return true;
}

CTimerList* CTimerService::GetTimerList(uint8_t kind)
{
    return kind == kTimerRelay ? m_second.load() : m_first;
}

int CTimerService::StartTimer(TimerMessage* message)
{
    if (message == nullptr)
        return 0;
    // Multiplied in 64 bits and capped rather than wrapped. The result is written into the
    // caller's message, so count must be set afresh before each start: with divisor 10, a 3
    // becomes 30, and reusing the message would give 300.
    uint64_t ticks = static_cast<uint64_t>(message->count) * m_divisor;
    message->count = ticks > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(ticks);
    CTimerList* list = GetTimerList(message->kind);
    if (list == nullptr)
        return 0;
    return list->Add(*message) ? 1 : 0;
}

bool CTimerService::StopTimer(uint32_t owner, uint8_t kind)
{
    CTimerList* list = GetTimerList(kind);
    return list != nullptr && list->Remove(owner, kind);
}

bool CTimerService::RestartTimer(uint32_t owner, uint32_t count, uint8_t kind)
{
    CTimerList* list = GetTimerList(kind);
    if (list == nullptr)
        return false;
    uint64_t ticks = static_cast<uint64_t>(count) * m_divisor;
    // A count of 0 stays 0 ticks, which tells the list to use the timer's own period.
    return list->Restart(owner, ticks > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(ticks), kind);
}

uint32_t CTimerService::GetRemainingTime(uint32_t owner, uint8_t kind)
{
    CTimerList* list = GetTimerList(kind);
    uint32_t ticks = 0;
    if (m_divisor == 0 || list == nullptr || !list->GetRemaining(owner, kind, &ticks))
        return 0;
    // Rounds down: 25 ticks with divisor 10 give 2. Less than one whole period gives 0, the same
    // answer as for a timer that is not found.
    return ticks / m_divisor;
}

void CTimerService::SetTimerCallback(uint8_t kind, TimerFireCallback callback)
{
    // Reaches only a list that exists now; a secondary list created later starts with the callback
    // given to the constructor.
    CTimerList* list = GetTimerList(kind);
    if (list != nullptr)
        list->SetCallback(callback);
}

void CTimerService::ClearTimers()
{
    m_first->Clear();
    if (CTimerList* second = m_second.load())
        second->Clear();
}

void CTimerService::SetDstChangeDates(int backMonth, int backDay, int forwardMonth, int forwardDay)
{
    // Dates given while there is no watch are not kept, so CreateClockWatch has to come first.
    if (CClockWatch* watch = m_watch.load())
        watch->SetDstChangeDates(backMonth, backDay, forwardMonth, forwardDay);
}
