// The one timing service of the controller's components. A component starts
// a timer with a TimerMessage naming itself (owner handle) and a kind; when
// its count runs out the service hands the message back through the fire
// callback on the list's thread.
//
// Time: normally the service's own thread ticks every period / divisor ms.
// A service built with manual ticks has no tick thread; AdvanceTicks and
// AdvanceTime step it, and return once every list and the clock watch have
// worked off those ticks, so tests run door, save and schedule times at once.
#pragma once
#include <atomic>
#include <cstdint>
#include "platform/CClockWatch.h"
#include "platform/CTimerList.h"
#include "platform/PThreadCondition.h"
#include "platform/PThreadControl.h"
#include "platform/PThreadMutex.h"
#include "platform/TimerMessage.h"

class CTimerService : private PThreadControl {
public:
    CTimerService(void* owner, TimerFireCallback callback, unsigned periodMs, unsigned divisor,
                  bool manualTicks = ManualTicksDefault());
    ~CTimerService() override;
    CTimerService(const CTimerService&) = delete;
    CTimerService& operator=(const CTimerService&) = delete;

    // Services constructed afterwards without an explicit choice tick
    // manually (tests set this before they build the controller).
    static void SetManualTicksDefault(bool manual);
    static bool ManualTicksDefault();

    bool IsStarted() const;
    unsigned TickMs() const { return m_tickMs; }

    // Only for kind 8 (relays), and only once; true when the list exists.
    bool CreateSecondaryList(uint8_t kind);
    // Creates the clock watch once; true when it exists.
    bool CreateClockWatch(ClockCallback callback, LocalClock clock = LocalClock::Platform());

    // The count is turned into ticks (times the divisor) and written back
    // into the message. 0 for no message, owner 0, count 0 or no list for the kind.
    int StartTimer(TimerMessage* message);
    bool StopTimer(uint32_t owner, uint8_t kind);
    // A count of 0 restarts from the timer's period.
    bool RestartTimer(uint32_t owner, uint32_t count, uint8_t kind);
    // Remaining whole service units; 0 for no such timer.
    uint32_t GetRemainingTime(uint32_t owner, uint8_t kind);
    void SetTimerCallback(uint8_t kind, TimerFireCallback callback);
    void ClearTimers();
    void SetDstChangeDates(int backMonth, int backDay, int forwardMonth, int forwardDay);
    CTimerList* GetTimerList(uint8_t kind);

    // Steps time by whole ticks, or by milliseconds (the part below one tick
    // is carried to the next call). Each tick is worked off by the first
    // list, the second list and the clock watch in that order before the
    // next one starts.
    void AdvanceTicks(unsigned ticks);
    void AdvanceTime(unsigned ms);

private:
    bool Start() override;
    void Run() override;
    void Cancel() override;
    void TickOnce(bool waitIdle);

    TimerFireCallback m_callback;
    CTimerList* m_first;
    std::atomic<CTimerList*> m_second;
    std::atomic<CClockWatch*> m_watch;
    unsigned m_tickMs;
    unsigned m_divisor;
    void* m_owner;
    bool m_manual;
    bool m_threadStarted;
    unsigned m_carryMs;
    PThreadMutex m_wakeLock;   // the tick thread's wake-up and creation of the second list and watch
    PThreadCondition m_wakeCondition;
    bool m_stop;
    PThreadMutex m_advanceLock;
};
