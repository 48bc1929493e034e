/*
 * Keeps timers in a list where owner and kind together name one timer. Each wake-up of the base
 * thread runs OnTick, which counts all timers down and hands those that run out to the callback
 * through Deliver. The other methods take the same m_lock, so they wait until a tick in progress,
 * callbacks included, is over.
 */
#include "platform/CTimerList.h"

#include "platform/DebugLog.h"
#include "platform/MutexLocker.h"

CTimerList::CTimerList(void* owner, TimerFireCallback callback)
    : m_owner(owner), m_callback(callback), m_lock(false), m_started(false)
{
    // If the thread does not start, timers can still be added but nothing counts them down;
    // Started tells the caller.
    m_started = StartTicks();
    if (!m_started)
        ZR5_LOG(3, "timer list: thread not started");
}

CTimerList::~CTimerList()
{
    StopTicks();
    Clear();
}

// The caller holds m_lock and must not use the pointer after releasing it, since OnTick or Remove
// may erase the entry.
TimerEntry* CTimerList::FindLocked(uint32_t owner, uint8_t kind)
{
    for (TimerEntry& e : m_entries)
        if (e.owner == owner && e.kind == kind)
            return &e;
    return nullptr;
}

bool CTimerList::Add(const TimerMessage& message)
{
    // A count of 0 could never fire, because OnTick counts down only what is above 0.
    if (message.owner == 0 || message.count == 0)
        return false;
    MutexLocker lock(m_lock);
    TimerEntry* e = FindLocked(message.owner, message.kind);
    if (e == nullptr) {
        m_entries.push_back(TimerEntry());
        e = &m_entries.back();
        e->owner = message.owner;
        e->kind = message.kind;
    }
    e->period = e->remaining = message.count;
    e->subKind = message.subKind;
    e->param = message.param;
    e->mode = message.mode;
    e->owed = false;
    return true;
}

bool CTimerList::Remove(uint32_t owner, uint8_t kind)
{
    MutexLocker lock(m_lock);
    for (auto it = m_entries.begin(); it != m_entries.end(); ++it) {
        if (it->owner == owner && it->kind == kind) {
            m_entries.erase(it);
            return true;
        }
    }
    return false;
}

bool CTimerList::Restart(uint32_t owner, uint32_t ticks, uint8_t kind)
{
    MutexLocker lock(m_lock);
    TimerEntry* e = FindLocked(owner, kind);
    if (e == nullptr)
        return false;
    // The given ticks hold for this run only: a periodic timer of 10 restarted with 3 fires after
    // 3 ticks, then every 10. A firing still owed is dropped.
    e->remaining = ticks > 0 ? ticks : e->period;
    e->owed = false;
    return true;
}

bool CTimerList::GetRemaining(uint32_t owner, uint8_t kind, uint32_t* ticks)
{
    MutexLocker lock(m_lock);
    TimerEntry* e = FindLocked(owner, kind);
    if (e == nullptr)
        return false;
    if (ticks != nullptr)
        *ticks = e->remaining;
    return true;
}

void CTimerList::SetCallback(TimerFireCallback callback)
{
    MutexLocker lock(m_lock);
    m_callback = callback;
}

void CTimerList::Clear()
{
    MutexLocker lock(m_lock);
    m_entries.clear();
}

uint32_t CTimerList::Count()
{
    MutexLocker lock(m_lock);
    return static_cast<uint32_t>(m_entries.size());
}

bool CTimerList::Deliver(const TimerEntry& entry)
{
    // Without a callback the firing counts as taken, so nothing stays owed.
    if (m_callback == nullptr)
        return true;
    TimerMessage fired = {entry.owner, entry.kind, entry.subKind, entry.param, 0, entry.mode};
    return m_callback(m_owner, &fired, &entry);
}

// One tick: count every timer down; a timer that runs out fires, then is
// deleted (one-shot), reloaded (periodic) or left stopped. A fired timer the
// callback could not take is offered again at each tick until it is taken,
// and only then deleted or reloaded.
void CTimerList::OnTick()
{
    MutexLocker lock(m_lock);
    for (auto it = m_entries.begin(); it != m_entries.end();) {
        TimerEntry& e = *it;
        bool fire = false;
        if (e.owed) {
            fire = true;
        } else if (e.remaining > 0) {
            // A count of 3 fires on the third tick.
            fire = --e.remaining == 0;
        } else if (e.mode == kTimerOneShot) {
            it = m_entries.erase(it);
            continue;
        }
        if (fire) {
            if (!Deliver(e)) {
                if (!e.owed)
                    ZR5_LOG(3, "timer %u/%u fired but not taken: offered again at the next tick", e.owner, e.kind);
                e.owed = true;
                ++it;
                continue;
            }
            e.owed = false;
            if (e.mode == kTimerOneShot) {
                it = m_entries.erase(it);
                continue;
            }
            // The new period begins when the firing is taken: with period 5, refused at ticks 5
            // and 6 and taken at 7, the next is due at 12. A timer of any other mode stays listed
            // at 0 until Restart or Add.
            if (e.mode == kTimerPeriodic)
                e.remaining = e.period;
        }
        ++it;
    }
}
