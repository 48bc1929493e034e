/*
 * Keeps a fixed table of timed and event actions and drives doors, relays and arming from it. A
 * minute tick compares each timed entry with the clock: a due entry is executed and, if it recurs,
 * moved on, while a past one is only moved on. An event call instead executes the entries whose
 * key and target match. Changes made through SetAction and Advance go out as a component-modified
 * event, and Advance also reports the remaining repeats to the registered callback. The table is
 * saved and loaded as one memory image.
 */
#include "access/CActions.h"

#include "access/CDoor.h"
#include "core/CController.h"
#include "core/ComponentFile.h"
#include "platform/BoundedMemory.h"
#include "platform/DebugLog.h"
#include "platform/WinApi.h"

namespace {
const uint32_t kTableBytes = CActions::kActionCount * sizeof(ActionDefinition);
// The table goes to its file as raw memory, so the 19 bytes of each entry (28,500 / 1,500) are
// part of the file layout.
static_assert(kTableBytes == 28500, "the action table is 28,500 bytes");

// A number that orders entries and clock readings by minute.
uint64_t MinuteKey(unsigned year, unsigned month, unsigned day, unsigned hour, unsigned minute)
{
    // Each field has its own range of bits: minute under 64, hour and day under 32, month under
    // 16. 5 March 2024 14:30 gives 2122525598. Keys serve for ordering only; their difference is
    // not a number of minutes.
    return ((((static_cast<uint64_t>(year) * 16 + month) * 32 + day) * 32 + hour) * 64) + minute;
}

unsigned ReadDay(const ActionDefinition& e)
{
    // An entry for day 31 counts as day 30 in April and as 28 or 29 in February. Only the reading
    // is lowered, not the entry.
    unsigned length = CActions::DaysInMonth(e.Month(), e.Year());
    return e.Day() > length ? length : e.Day();
}

uint64_t EntryKey(const ActionDefinition& e)
{
    return MinuteKey(2000 + e.Year(), e.Month(), ReadDay(e), e.Hour(), e.Minute());
}
}  // namespace

CActions::CActions(CController* controller) : m_controller(controller)
{
    ClearAll();
}

unsigned CActions::DaysInMonth(unsigned month, unsigned year)
{
    static const uint8_t kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (month < 1 || month > 12)
        return 31;
    // Year 24 gives 29 days for February; 2000 is a leap year through the 400 rule.
    unsigned full = 2000 + year;
    bool leap = (full % 4 == 0 && full % 100 != 0) || full % 400 == 0;
    return month == 2 && leap ? 29 : kDays[month - 1];
}

void CActions::ClearAll()
{
    kmemset_s(m_entries, sizeof(m_entries), 0, sizeof(m_entries));
}

uint32_t CActions::FindFreeSlot() const
{
    for (uint32_t i = 0; i < kActionCount; ++i)
        if (m_entries[i].trigger == ACTION_TRIGGER_FREE)
            return i;
    return kActionCount;
}

bool CActions::IsSlotUsed(uint32_t index) const
{
    return index < kActionCount && m_entries[index].trigger != ACTION_TRIGGER_FREE;
}

void CActions::GetAction(ActionDefinition* out, uint32_t index) const
{
    if (out == nullptr)
        return;
    if (index >= kActionCount) {
        kmemset_s(out, sizeof(*out), 0, sizeof(*out));
        return;
    }
    *out = m_entries[index];
    // Lowers the day in the caller's copy only; the table keeps the day as stored.
    out->SetDate(out->Year(), out->Month(), ReadDay(*out));
}

bool CActions::SetAction(const ActionDefinition& entry, uint32_t index, bool catchUp)
{
    if (index >= kActionCount) {
        ZR5_LOG(3, "action %u refused: actions are 0 to %u\n", index, kActionCount - 1);
        return false;
    }
    m_entries[index] = entry;
    PostModified();
    if (catchUp)
        CatchUpAction(index);
    return true;
}

void CActions::SetChangeCallback(ChangeCallback callback, void* argument)
{
    m_callback = callback;
    m_argument = argument;
}

CActions::When CActions::Compare(const ActionDefinition& entry, const SYSTEMTIME& now) const
{
    uint64_t at = EntryKey(entry);
    uint64_t current = MinuteKey(now.wYear, now.wMonth, now.wDay, now.wHour, now.wMinute);
    if (at < current)
        return PAST;
    return at == current ? THIS_MINUTE : FUTURE;
}

void CActions::Run(uint8_t mode, uint8_t target, uint64_t key)
{
    if (mode == 1) {
        // One clock reading serves the whole pass, so entries late in the table are not missed
        // when the minute changes meanwhile. The tick has to come once in each minute: a skipped
        // minute turns a due entry into a past one that is not run, and a second tick in the same
        // minute runs a non-recurring entry again.
        SYSTEMTIME now;
        GetLocalTime(&now);
        now.wSecond = 0;
        now.wMilliseconds = 0;
        for (uint32_t i = 0; i < kActionCount; ++i) {
            ActionDefinition& e = m_entries[i];
            if (e.trigger != ACTION_TRIGGER_TIME)
                continue;
            switch (Compare(e, now)) {
            case PAST:
                // Missed times are caught up without running the action.
                CatchUp(i);
                break;
            case THIS_MINUTE:
                ExecuteAction(i);
                // A non-recurring entry keeps its time; from the next minute on it compares as
                // past and CatchUp leaves it alone.
                if (e.Recurs())
                    AdvanceAction(i);
                break;
            default:
                break;
            }
        }
    } else if (mode == 2) {
        for (uint32_t i = 0; i < kActionCount; ++i) {
            const ActionDefinition& e = m_entries[i];
            if (e.trigger == ACTION_TRIGGER_EVENT && e.eventKey == key && e.target == target)
                ExecuteAction(i);
        }
    }
}

void CActions::CatchUpAction(uint32_t index)
{
    if (index < kActionCount && m_entries[index].trigger == ACTION_TRIGGER_TIME)
        CatchUp(index);
}

void CActions::CatchUpAll()
{
    for (uint32_t i = 0; i < kActionCount; ++i)
        CatchUpAction(i);
}

void CActions::CatchUp(uint32_t index)
{
    // Many missed times (a long power-off) are reported to the table's
    // owner as one change, so that they do not crowd the event ring.
    bool advanced = false;
    SYSTEMTIME now;
    GetLocalTime(&now);
    now.wSecond = 0;
    now.wMilliseconds = 0;
    // The loop ends because each Advance either moves the time later or ends the recurrence.
    // Missed times use up repeats too: a repeatCount above 0 falls by one per step.
    while (m_entries[index].Recurs() && Compare(m_entries[index], now) == PAST) {
        Advance(index, false);
        advanced = true;
    }
    if (advanced)
        PostModified();
}

void CActions::AdvanceAction(uint32_t index)
{
    if (index < kActionCount)
        Advance(index, true);
}

void CActions::Advance(uint32_t index, bool post)
{
    ActionDefinition& e = m_entries[index];
    uint64_t before = EntryKey(e);
    // A count of 0 sets no limit. A count of 1 falls to 0 here, which ends the recurrence.
    if (e.repeatCount > 0) {
        if (--e.repeatCount == 0)
            e.SetRecurrence(static_cast<uint8_t>(e.Recurrence() & ~kActionRecurring));
    }
    unsigned year = e.Year(), month = e.Month(), day = e.Day();
    uint8_t bits = e.Recurrence();
    if (bits & kActionYearly) {
        // The year offset has six bits: 63 wraps to 0, and the key test below then ends the
        // recurrence.
        year = (year + 1) & 0x3F;
    } else {
        if (bits & kActionWeekly)
            day += 7;
        else if (bits & kActionDaily)
            day += 1;
        // A weekly entry on 27 February 2023 gives day 34; less the month's 28 days that is 6
        // March. A daily entry on 31 December gives day 1 of month 13, which becomes January of
        // the next year.
        unsigned length = DaysInMonth(month, year);
        if ((bits & (kActionWeekly | kActionDaily)) != 0 && day > length) {
            day -= length;
            ++month;
        }
        if (bits & kActionMonthly)
            ++month;
        if (month > 12) {
            month = 1;
            year = (year + 1) & 0x3F;
        }
    }
    e.SetDate(year, month, day);
    // An entry that no step moves later (no period, or the year wrapped)
    // can never catch up with the clock: its recurrence ends here.
    if (e.Recurs() && EntryKey(e) <= before) {
        ZR5_LOG(4, "action %u: recurrence does not move the time on; it ends\n", index);
        e.SetRecurrence(static_cast<uint8_t>(e.Recurrence() & ~kActionRecurring));
    }
    if (post)
        PostModified();
    // Each pointer is loaded once, so the value tested is the value used even if SetChangeCallback
    // runs meanwhile on another thread. A null argument switches the call off just as a null
    // callback does.
    const ChangeCallback callback = m_callback.load();
    void* const argument = m_argument.load();
    if (callback != nullptr && argument != nullptr)
        callback(argument, index, e.repeatCount);
}

void CActions::PostModified() const
{
    if (m_controller != nullptr)
        m_controller->PostControllerEvent(CONTROLLER_EVENT_COMPONENT_MODIFIED, kComponentType, 0, nullptr);
}

void CActions::ExecuteAction(uint32_t index)
{
    // Where the controller does not decide locally nothing is executed, yet Run still moves a
    // recurring entry on.
    if (index >= kActionCount || m_controller == nullptr || !m_controller->DecidesLocally())
        return;
    const ActionDefinition& e = m_entries[index];
    CDoor* door = m_controller->Door(e.target);
    switch (e.type) {
    case ACTION_ARM_DOOR:
        if (door != nullptr && m_services.requestArming)
            m_services.requestArming(e.target);
        break;
    case ACTION_TOGGLE_DOOR:
        if (door != nullptr)
            door->PermanentAction(!door->IsUnlocked(), ACTIVATION_MODE_MANUAL, 1, kUnlockSourceAction);
        break;
    case ACTION_UNLOCK_DOOR_FOR_TIME:
        if (door != nullptr)
            door->TemporaryAction(e.parameter, true, kUnlockSourceAction, 0);
        break;
    case ACTION_LOCK_DOOR:
    case ACTION_UNLOCK_DOOR:
        if (door != nullptr)
            door->PermanentAction(e.type == ACTION_UNLOCK_DOOR, ACTIVATION_MODE_MANUAL, 1, kUnlockSourceAction);
        break;
    case ACTION_TOGGLE_RELAY:
    case ACTION_RELAY_ON:
    case ACTION_RELAY_OFF:
        if (m_services.relayManualAction) {
            uint8_t state = e.type == ACTION_TOGGLE_RELAY ? 2 : e.type == ACTION_RELAY_ON ? 1 : 0;
            m_services.relayManualAction(e.target, state, kRelayCodeAction);
        }
        break;
    case ACTION_RELAY_FOR_TIME:
        if (m_services.relayActivateTemporarily)
            m_services.relayActivateTemporarily(e.target, e.parameter, kRelayCodeAction);
        break;
    default:
        break;
    }
}

bool CActions::SaveActionDefs() const
{
    return ComponentFile::Write(ComponentFile::PathOf(kComponentType), kComponentType, kTableBytes, m_entries);
}

bool CActions::LoadActionDefs()
{
    // The table changes only when the whole file is good.
    return ComponentFile::Read(ComponentFile::PathOf(kComponentType), kComponentType, kTableBytes, m_entries);
}
