// The door's unlock schedule: the schedule request, the elevator's schedule
// floors, the first-valid-access rule and the reaction to schedule changes.
#include "access/CDoor.h"

#include "access/CElevator.h"
#include "core/CController.h"
#include "platform/WinApi.h"

namespace {
// Modes for the elevator's ScheduleFloors, telling it which floors a schedule request covers.
const uint8_t kScheduleModeDoor = 1;      // the door's own schedule: every floor
const uint8_t kScheduleModeFloors = 250;  // the floors the floor schedules unlock
const uint8_t kScheduleModeNone = 251;
// Highest schedule number for which the controller is asked about remaining time or a coming
// start.
const uint8_t kLastNamedSchedule = 127;
}  // namespace

// The door's own schedule wins over the floor schedules, and the first over the second. With own
// schedule 4 invalid and first floor schedule 6 valid the result is 6; 0 means none is valid.
uint8_t CDoor::GetActiveUnlockSchedule() const
{
    const DoorDefinition& d = m_definition;
    if (ScheduleValid(d.UnlockScheduleNumber))
        return d.UnlockScheduleNumber;
    if (HasElevator()) {
        if (ScheduleValid(d.firstFloorSchedule))
            return d.firstFloorSchedule;
        if (ScheduleValid(d.secondFloorSchedule))
            return d.secondFloorSchedule;
    }
    return 0;
}

// Works out whether the schedule should hold the door unlocked and acts only on a difference from
// the current request, a changed floor set or a pending re-evaluation.
void CDoor::EvaluateUnlockSchedule(uint16_t source, bool force)
{
    const DoorDefinition& d = m_definition;
    bool valid = ScheduleValid(d.UnlockScheduleNumber);
    // An armed door with a running exit delay and the exception set gives true and not true, so it
    // is not suppressed. Waiting for the first access suppresses the schedule in either case.
    m_scheduleSuppressed = (m_armed && !(m_exitDelay && d.unlockScheduleDuringExitDelay)) || m_waitingForFirstAccess;
    bool floorPart = false;
    bool floorsChanged = false;
    uint8_t mode = kScheduleModeNone;
    if (HasElevator()) {
        if (valid) {
            mode = kScheduleModeDoor;
        } else {
            // The two floor masks are combined: 0011 and 0110 give 0111. If the last set was 0011,
            // the request is repeated although the door was already unlocked by schedule, because
            // the floors differ.
            uint64_t floors = m_elevator->GetScheduledFloors(d.firstFloorSchedule, d.firstFloorGroup) |
                              m_elevator->GetScheduledFloors(d.secondFloorSchedule, d.secondFloorGroup);
            m_elevator->SetFloorSelection(floors);
            floorPart = floors != 0;
            mode = floorPart ? kScheduleModeFloors : kScheduleModeNone;
            floorsChanged = floors != m_scheduleFloors;
            m_scheduleFloors = floors;
        }
    }
    bool wanted = (valid || floorPart) && !m_scheduleSuppressed;
    // With force the schedule counts as not yet requested, so a wanted unlock is applied again.
    bool requested = force ? false : m_schedule;
    if (requested != wanted || floorsChanged || m_forceReevaluation) {
        // A forced re-evaluation is used up here, so the next evaluation
        // of an unchanged schedule reports nothing again.
        m_forceReevaluation = false;
        SetScheduleUnlock(wanted, mode, source);
    }
}

void CDoor::SetScheduleUnlock(bool unlock, uint8_t param, uint16_t source)
{
    bool floorsOnly = param == kFloorsOnly && HasElevator();
    // A floors-only request leaves a timed unlock running. Otherwise the timer is stopped first,
    // so it can't expire for an unlock that has already ended.
    if (!floorsOnly && m_event) {
        StopTimer(DOOR_TIMER_TIMED_UNLOCK);
        EndTimedUnlock(true);
    }
    m_schedule = unlock;
    m_scheduleChanged = true;
    // The end of a schedule for the whole door also drops manual and event unlocks, so neither
    // outlives it.
    if (!unlock && !floorsOnly) {
        m_manual = false;
        m_event = false;
    }
    if (source != UNLOCK_SOURCE_KEEP)
        m_unlockSource = source;
    // With an elevator the floors decide: a floors-only request takes the schedule state from the
    // elevator's answer, and an unlock counts as a change only if scheduled floors exist.
    if (HasElevator()) {
        bool any = m_elevator->ScheduleFloors(unlock, param, m_scheduleSuppressed);
        if (floorsOnly)
            m_schedule = any;
        else if (unlock)
            m_scheduleChanged = m_elevator->GetFloorMask(FLOOR_SCHEDULE) != 0;
    }
    // The range limits this to schedule numbers 2 to 127, which leaves out the named sources from
    // 256 up.
    if (m_definition.lockIntegration == 1 && unlock && source >= 2 && source <= kLastNamedSchedule) {
        CController* controller = Controller();
        m_integrationSource = source;
        m_integrationTime = controller != nullptr ? controller->GetScheduleSecondsLeft(static_cast<uint8_t>(source)) : 0;
    }
    ApplyLockState(false);
    // The integration values apply to this one lock update and are cleared so a later one can't
    // carry them. The unlock source is cleared only after the update, which can still read it.
    m_integrationSource = 0;
    m_integrationTime = 0;
    if (!m_schedule)
        m_unlockSource = UNLOCK_SOURCE_NONE;
}

void CDoor::ReevaluateUnlockSchedule(bool force)
{
    m_forceReevaluation = false;
    EvaluateUnlockSchedule(GetActiveUnlockSchedule(), force);
}

void CDoor::OnScheduleChanged(uint8_t schedule, bool valid)
{
    const DoorDefinition& d = m_definition;
    bool relevant = schedule != 0 && schedule == d.UnlockScheduleNumber;
    if (!relevant && HasElevator())
        relevant = schedule != 0 && (schedule == d.firstFloorSchedule || schedule == d.secondFloorSchedule ||
                                     m_elevator->IsScheduleUsed(schedule));
    if (!relevant)
        return;
    // A schedule that becomes valid is applied even if the door is already unlocked, so the source
    // moves to the new schedule. One that ends acts only if the result changes.
    m_forceReevaluation = valid;
    EvaluateUnlockSchedule(schedule, false);
}

void CDoor::ScheduleChanged(uint8_t schedule, bool valid)
{
    for (unsigned n = 0; n < kDoorCount; ++n)
        if (CDoor* door = GetDoor(n))
            door->OnScheduleChanged(schedule, valid);
}

// Doors without an elevator are left out. Without force, an elevator door whose floors and request
// are unchanged does nothing unless a re-evaluation is pending.
void CDoor::EvaluateElevatorSchedules()
{
    for (unsigned n = 0; n < kDoorCount; ++n) {
        CDoor* door = GetDoor(n);
        if (door != nullptr && door->HasElevator())
            door->EvaluateUnlockSchedule(door->GetActiveUnlockSchedule(), false);
    }
}

bool CDoor::IsUnlockScheduleDue() const
{
    const DoorDefinition& d = m_definition;
    uint8_t candidates[3] = {d.UnlockScheduleNumber, 0, 0};
    if (HasElevator()) {
        candidates[1] = d.firstFloorSchedule;
        candidates[2] = d.secondFloorSchedule;
    }
    CController* controller = Controller();
    SYSTEMTIME now;
    GetLocalTime(&now);
    // Minute of the day, 0 to 1439: 07:45 gives 7 * 60 + 45 = 465.
    unsigned minute = now.wHour * 60u + now.wMinute;
    for (uint8_t schedule : candidates) {
        if (schedule == 0)
            continue;
        if (ScheduleValid(schedule))
            return true;
        // The look-ahead test leaves the schedule's state as it is.
        if (d.FirstManInGracePeriodBeforeSchedule != 0 && controller != nullptr && schedule <= kLastNamedSchedule &&
            controller->IsScheduleActiveAt(schedule, minute, d.FirstManInGracePeriodBeforeSchedule))
            return true;
    }
    return false;
}

// True means that this access ended the waiting. If no schedule is valid or about to start, the
// door keeps waiting for a later access.
bool CDoor::OnFirstValidAccess()
{
    if (!m_waitingForFirstAccess)
        return false;
    uint8_t active = GetActiveUnlockSchedule();
    if (active != 0) {
        // Cleared before the evaluation, which would otherwise still find the schedule suppressed
        // and leave the door locked.
        m_waitingForFirstAccess = false;
        EvaluateUnlockSchedule(active, false);
        return true;
    }
    // The schedule has not started yet, so only the waiting ends here; the unlock follows when the
    // schedule change arrives.
    if (IsUnlockScheduleDue()) {
        m_waitingForFirstAccess = false;
        return true;
    }
    return false;
}
