// One list of running timers counted down by its own thread, one step per
// tick of the timer service.
#pragma once
#include <cstdint>
#include <list>
#include "platform/CTickThread.h"
#include "platform/PThreadMutex.h"
#include "platform/TimerMessage.h"

struct TimerEntry {
    uint32_t owner;
    uint8_t kind;
    uint32_t period;      // ticks
    uint32_t remaining;   // ticks
    uint8_t subKind;
    uint32_t param;
    uint32_t mode;
    bool owed;            // fired, but the callback could not take it yet
};

// Called on the list's thread with the list lock held; it must not start or
// stop timers of the same list. Returns false when it could not take the
// fired timer: the list then offers it again at every following tick.
typedef bool (*TimerFireCallback)(void* owner, const TimerMessage* fired, const TimerEntry* entry);

class CTimerList : public CTickThread {
public:
    CTimerList(void* owner, TimerFireCallback callback);
    ~CTimerList() override;

    bool Started() const { return m_started; }
    // Adds the timer, or restarts the one of the same owner and kind with the
    // new fields; false for owner 0 or count 0.
    bool Add(const TimerMessage& message);
    bool Remove(uint32_t owner, uint8_t kind);
    // remaining = ticks when above 0, else the timer's period.
    bool Restart(uint32_t owner, uint32_t ticks, uint8_t kind);
    bool GetRemaining(uint32_t owner, uint8_t kind, uint32_t* ticks);
    void SetCallback(TimerFireCallback callback);
    void Clear();
    uint32_t Count();

private:
    void OnTick() override;
    bool Deliver(const TimerEntry& entry);
    TimerEntry* FindLocked(uint32_t owner, uint8_t kind);

    void* m_owner;
    TimerFireCallback m_callback;
    std::list<TimerEntry> m_entries;
    PThreadMutex m_lock;
    bool m_started;
};
