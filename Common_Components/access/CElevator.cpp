/*
 * Keeps a mode, a timer id and a disabled flag for each of 64 logical floors, and turns commands,
 * schedules, access events and timer expiries into changes of them. A request typically resolves a
 * selector or the stored selection into a set of floors, sets their modes, then posts an event for
 * the door's outputs and answers whether a floor is unlocked. The selection array is shared
 * working state: several requests act on what an earlier call left in it. Cabin arrivals and floor
 * inputs take another path, through the door, the output events and the records.
 */
#include "access/CElevator.h"

#include "access/CDoor.h"
#include "core/CController.h"
#include "platform/BoundedMemory.h"
#include "platform/CTimerService.h"
#include "platform/DebugLog.h"
#include "platform/TimerMessage.h"

namespace {
// One set of hooks serves all elevators. Each hook is tested before its call because it may be
// unset.
ElevatorServices s_services;

const unsigned kGroupRow = 256;
const unsigned kInputFloorSchedule = 44;
const unsigned kInputFloor = 45;
// Base offset of one byte per door in an input's definition: door 3 reads byte 49.
const unsigned kInputFloorOfDoor = 46;

// The door services' hook takes precedence over the controller. With neither present no schedule
// is valid, so scheduled floors stay out of a set.
bool ScheduleIsValid(uint8_t schedule)
{
    const DoorServices& services = CDoor::Services();
    if (services.scheduleValid)
        return services.scheduleValid(schedule);
    CController* controller = CDoor::Controller();
    return controller != nullptr && controller->ScheduleState(schedule);
}

void PutU16(uint8_t* p, uint16_t v)
{
    // Low byte first, whatever the processor's own byte order.
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}
}  // namespace

CElevator::CElevator(IDoor* door, uint32_t doorHandle) : m_door(door), m_doorHandle(doorHandle)
{
    for (ElevatorFloor& f : m_floors)
        f = ElevatorFloor{FLOOR_LOCKED, 0, 0};
    kmemset_s(m_selection, sizeof(m_selection), 0, sizeof(m_selection));
}

CElevator::~CElevator() = default;

void CElevator::SetServices(const ElevatorServices& services)
{
    s_services = services;
}

ElevatorServices& CElevator::Services()
{
    return s_services;
}

// ---------------------------------------------------------------------------
// State

bool CElevator::FloorExists(unsigned floor) const
{
    // The range test must come before the cast to 8 bits, which would turn 256 into floor 0.
    // Physical floor 0 means the logical floor is not mapped.
    return floor < kFloorCount && m_door->GetPhysicalFloor(static_cast<uint8_t>(floor)) != 0;
}

uint64_t CElevator::GetFloorMask(uint32_t mode) const
{
    uint64_t mask = 0;
    for (unsigned i = 0; i < kFloorCount; ++i)
        if (m_floors[i].mode == mode)
            mask |= 1ull << i;
    return mask;
}

uint64_t CElevator::GetDisabledFloorMask() const
{
    uint64_t mask = 0;
    for (unsigned i = 0; i < kFloorCount; ++i)
        if (m_floors[i].disabled)
            mask |= 1ull << i;
    return mask;
}

bool CElevator::IsFloorUnlocked(unsigned floor) const
{
    return floor < kFloorCount && m_floors[floor].mode != FLOOR_LOCKED && !m_floors[floor].disabled &&
           FloorExists(floor);
}

bool CElevator::AnyFloorUnlocked() const
{
    for (unsigned i = 0; i < kFloorCount; ++i)
        if (IsFloorUnlocked(i))
            return true;
    return false;
}

// The floor is not range-checked, so callers must stay below kFloorCount. Leaving out the timer id
// stores 0, which cuts the floor's tie to a running timer.
void CElevator::SetMode(unsigned floor, uint32_t mode, uint32_t timerId)
{
    m_floors[floor].mode = mode;
    m_floors[floor].timerId = timerId;
}

void CElevator::ClearModes(uint32_t mode)
{
    for (unsigned i = 0; i < kFloorCount; ++i)
        if (m_floors[i].mode == mode)
            SetMode(i, FLOOR_LOCKED);
}

// Call this after the modes are changed, because the answer is worked out from them. Without a
// controller nothing is posted, but the answer still holds.
bool CElevator::PublishFloorOutputs()
{
    if (CController* controller = CDoor::Controller())
        controller->PostControllerEvent(CONTROLLER_EVENT_FLOOR_OUTPUTS, m_door->GetDoorNumber(), 0, nullptr);
    return AnyFloorUnlocked();
}

// ---------------------------------------------------------------------------
// Selection and floor sets

void CElevator::SetFloorSelection(uint64_t mask)
{
    // Replaces the whole selection: 0x5 selects floors 0 and 2 and drops the rest.
    for (unsigned i = 0; i < kFloorCount; ++i)
        m_selection[i] = (mask >> i) & 1;
}

void CElevator::ClearFloorSelection()
{
    kmemset_s(m_selection, sizeof(m_selection), 0, sizeof(m_selection));
}

uint64_t CElevator::GetFloorSelection() const
{
    uint64_t mask = 0;
    for (unsigned i = 0; i < kFloorCount; ++i)
        if (m_selection[i])
            mask |= 1ull << i;
    return mask;
}

bool CElevator::IsFloorInGroup(uint8_t physicalFloor, uint8_t group, uint32_t mode) const
{
    // Groups run from 1 to 249 here, which keeps the special selectors from 250 up from being used
    // as table rows.
    if (physicalFloor == 0 || group == 0 || group >= kGroupCount)
        return false;
    if (group == kSelectAll)
        return true;
    CController* controller = CDoor::Controller();
    if (controller == nullptr)
        return false;
    unsigned column = physicalFloor - 1u;
    // The schedule table starts with one flag byte per group, followed by rows of 256 schedule
    // numbers. For group 2 and physical floor 5 the column is 4, so the schedule is at 250 + 512 +
    // 4 = 766 and the plain membership byte at 512 + 4 = 516.
    bool usesSchedules = controller->floorSchedules[group] != 0;
    bool operatorEvent = mode == FLOOR_EVENT && m_door->GetUnlockSource() == UNLOCK_SOURCE_OPERATOR;
    // In a group with schedules, a floor belongs while its own schedule is valid. Manual modes and
    // events started by an operator bypass this and use the fixed membership table.
    if (mode != FLOOR_MANUAL && mode != FLOOR_MANUAL_TEMPORARY && usesSchedules && !operatorEvent)
        return ScheduleIsValid(controller->floorSchedules[kGroupCount + group * kGroupRow + column]);
    return controller->floorGroups[group * kGroupRow + column] != 0;
}

// The mode has two uses: with kSelectCurrent it picks the floors now in that mode, and with a
// group number it decides whether schedules count. The set is cleared first, so a door without an
// elevator yields an empty one.
void CElevator::BuildFloorSet(uint8_t* set, uint32_t mode, uint8_t selector, const uint8_t* extraGroups) const
{
    kmemset_s(set, kFloorCount, 0, kFloorCount);
    if (!m_door->HasElevator())
        return;
    switch (selector) {
    case kSelectCurrent:
        for (unsigned i = 0; i < kFloorCount; ++i)
            set[i] = m_floors[i].mode == mode;
        return;
    case kSelectAll:
        for (unsigned i = 0; i < kFloorCount; ++i)
            set[i] = FloorExists(i);
        return;
    case kSelectSelection:
    case kSelectDefined:
        kmemcpy_s(set, kFloorCount, m_selection, kFloorCount);
        return;
    case kSelectNone:
        return;
    default:
        break;
    }
    for (unsigned i = 0; i < kFloorCount; ++i) {
        uint8_t physical = m_door->GetPhysicalFloor(static_cast<uint8_t>(i));
        bool in = IsFloorInGroup(physical, selector, mode);
        // Extra groups can only add floors, and the search stops at the first match. Zero entries
        // are empty slots, and the selector itself was already tested.
        for (unsigned k = 0; !in && extraGroups != nullptr && k < kExtraGroupCount; ++k)
            if (extraGroups[k] != 0 && extraGroups[k] != selector)
                in = IsFloorInGroup(physical, extraGroups[k], mode);
        set[i] = in;
    }
}

void CElevator::SetFloorGroupDisabled(bool disabled, uint8_t group)
{
    uint8_t set[kFloorCount];
    BuildFloorSet(set, FLOOR_LOCKED, group, nullptr);
    for (unsigned i = 0; i < kFloorCount; ++i)
        if (set[i])
            m_floors[i].disabled = disabled ? 1 : 0;
    PublishFloorOutputs();
    m_door->ReportDisabledStatus(false, true, false);
}

// ---------------------------------------------------------------------------
// Manual requests

bool CElevator::ManualFloors(bool unlock, uint8_t selector)
{
    uint8_t set[kFloorCount];
    BuildFloorSet(set, FLOOR_MANUAL, selector, nullptr);
    for (unsigned i = 0; i < kFloorCount; ++i)
        if (set[i])
            SetMode(i, unlock ? FLOOR_MANUAL : FLOOR_LOCKED);
    // A manual command ends scheduled and event unlocks on floors outside the set too. The set is
    // built beforehand, from the modes as they were.
    ClearModes(FLOOR_SCHEDULE);
    ClearModes(FLOOR_EVENT);
    return PublishFloorOutputs();
}

// Floors outside the selection keep their modes, unlike in ManualFloors. EventFloors relies on
// this when it puts manual floors back after the scheduled ones.
bool CElevator::ManualSelectedFloors(bool unlock)
{
    for (unsigned i = 0; i < kFloorCount; ++i)
        if (m_selection[i])
            SetMode(i, unlock ? FLOOR_MANUAL : FLOOR_LOCKED);
    return PublishFloorOutputs();
}

bool CElevator::TemporaryManualFloors(uint8_t selector, uint32_t time)
{
    uint32_t id = m_nextTimerId++;
    // Id 0 marks a floor without a timer, so the counter skips it when it wraps: after 0xFFFFFFFF
    // comes 1.
    if (m_nextTimerId == 0)
        m_nextTimerId = 1;
    // A group-based temporary unlock ends every running one first.
    ClearModes(FLOOR_MANUAL_TEMPORARY);
    uint8_t set[kFloorCount];
    BuildFloorSet(set, FLOOR_MANUAL_TEMPORARY, selector, nullptr);
    for (unsigned i = 0; i < kFloorCount; ++i)
        if (set[i])
            SetMode(i, FLOOR_MANUAL_TEMPORARY, id);
    ClearModes(FLOOR_SCHEDULE);
    ClearModes(FLOOR_EVENT);
    StartFloorTimer(kTimerElevatorFloorAlt, id, time);
    return PublishFloorOutputs();
}

bool CElevator::TemporaryManualSelectedFloors(uint32_t time)
{
    // Running temporary unlocks are not ended here. Each request has its own id, so several can
    // overlap and expire one by one; a floor selected again follows the newest id.
    uint32_t id = m_nextTimerId++;
    if (m_nextTimerId == 0)
        m_nextTimerId = 1;
    for (unsigned i = 0; i < kFloorCount; ++i)
        if (m_selection[i])
            SetMode(i, FLOOR_MANUAL_TEMPORARY, id);
    StartFloorTimer(kTimerElevatorFloor, id, time);
    return PublishFloorOutputs();
}

void CElevator::StartFloorTimer(uint8_t kind, uint32_t id, uint32_t time)
{
    CTimerService* service = CDoor::TimerService();
    if (service == nullptr)
        return;
    // A floor timer always ends: a time of 0 runs for one unit.
    TimerMessage message = {m_doorHandle + id, kind, 0, id, time == 0 ? 1 : time, kTimerOneShot};
    if (service->StartTimer(&message) == 0)
        ZR5_LOG(3, "door %u: floor timer %u could not be started\n", m_door->GetDoorNumber(), id);
}

void CElevator::TemporaryUnlockEnded(uint32_t timerId)
{
    for (unsigned i = 0; i < kFloorCount; ++i)
        if (m_floors[i].mode == FLOOR_MANUAL_TEMPORARY && m_floors[i].timerId == timerId)
            SetMode(i, FLOOR_LOCKED);
    // The door's manual lock state is reset only when no floor remains unlocked for whatever
    // reason; otherwise the door reports its unlock status.
    if (PublishFloorOutputs()) {
        m_door->ReportUnlockStatus();
        ZR5_LOG(5, "NotifyActualUnlockStatus\n");
    } else {
        ZR5_LOG(5, "Final status is lock\n");
        m_door->SetManualLockState(false, 1);
    }
}

IDoor* CElevator::GetTimerDoor(const TimerMessage& message)
{
    // Unsigned subtraction undoes the addition made at the start of the timer, even if that sum
    // wrapped.
    uint32_t base = message.owner - message.param;
    for (unsigned n = 0; n < kDoorCount; ++n) {
        CDoor* door = CDoor::GetDoor(n);
        if (door != nullptr && door->GetHandle() == base)
            return door;
    }
    return nullptr;
}

void CElevator::OnFloorTimer(IDoor* door, const TimerMessage& message)
{
    // A null door is accepted, so the result of GetTimerDoor can be passed on directly.
    if (door != nullptr && door->HasElevator() && door->GetElevator() != nullptr)
        door->GetElevator()->TemporaryUnlockEnded(message.param);
}

// ---------------------------------------------------------------------------
// Schedules

bool CElevator::SelectScheduleFloors(uint8_t schedule, uint8_t group)
{
    // The group's floors are added to the selection already present, so a caller wanting just the
    // group must clear it first. With group 0 or an invalid schedule nothing is added, but the
    // existing selection is still applied below.
    if (group != 0 && ScheduleIsValid(schedule)) {
        for (unsigned i = 0; i < kFloorCount; ++i) {
            bool in = group == kSelectAll ? FloorExists(i)
                                          : IsFloorInGroup(m_door->GetPhysicalFloor(static_cast<uint8_t>(i)), group,
                                                           FLOOR_SCHEDULE);
            if (in)
                m_selection[i] = 1;
        }
    }
    for (unsigned i = 0; i < kFloorCount; ++i) {
        if (m_selection[i])
            SetMode(i, FLOOR_SCHEDULE);
        else if (m_floors[i].mode == FLOOR_SCHEDULE)
            SetMode(i, FLOOR_LOCKED);
    }
    return PublishFloorOutputs();
}

// Applies the same test as SelectScheduleFloors but only answers with a mask, changing neither
// selection nor modes.
uint64_t CElevator::GetScheduledFloors(uint8_t schedule, uint8_t group) const
{
    if (group == 0 || !ScheduleIsValid(schedule))
        return 0;
    uint64_t mask = 0;
    for (unsigned i = 0; i < kFloorCount; ++i) {
        bool in = group == kSelectAll
                      ? FloorExists(i)
                      : IsFloorInGroup(m_door->GetPhysicalFloor(static_cast<uint8_t>(i)), group, FLOOR_SCHEDULE);
        if (in)
            mask |= 1ull << i;
    }
    return mask;
}

bool CElevator::ScheduleFloors(bool unlock, uint8_t scheduleMode, bool suppressed)
{
    uint8_t set[kFloorCount];
    // Suppression empties the set, so no floor changes by schedule, yet event unlocks are still
    // ended and the outputs published.
    BuildFloorSet(set, FLOOR_SCHEDULE, suppressed ? kSelectNone : scheduleMode, nullptr);
    for (unsigned i = 0; i < kFloorCount; ++i)
        if (set[i])
            SetMode(i, unlock ? FLOOR_SCHEDULE : FLOOR_LOCKED);
    ClearModes(FLOOR_EVENT);
    return PublishFloorOutputs();
}

bool CElevator::ScheduleFloorsByMask(bool unlock, uint64_t mask)
{
    for (unsigned i = 0; i < kFloorCount; ++i)
        if (m_selection[i])
            SetMode(i, unlock && ((mask >> i) & 1) ? FLOOR_SCHEDULE : FLOOR_LOCKED);
    return PublishFloorOutputs();
}

bool CElevator::IsScheduleUsed(uint8_t schedule) const
{
    CController* controller = CDoor::Controller();
    if (controller == nullptr || schedule == 0)
        return false;
    for (unsigned g = 0; g < kGroupCount; ++g) {
        // Rows of groups whose flag is 0 are skipped, since IsFloorInGroup does not read them
        // either.
        if (controller->floorSchedules[g] == 0)
            continue;
        const uint8_t* row = controller->floorSchedules + kGroupCount + g * kGroupRow;
        for (unsigned p = 0; p < kGroupRow; ++p)
            if (row[p] == schedule)
                return true;
    }
    return false;
}

// ---------------------------------------------------------------------------
// Event unlocks

bool CElevator::EventFloors(bool unlock, uint8_t selector, uint64_t scheduledMask, const uint8_t* extraGroups)
{
    if (unlock) {
        // The masks must be taken before the event overwrites the modes, as a floor holds just one
        // mode at a time.
        m_savedScheduleFloors = GetFloorMask(FLOOR_SCHEDULE);
        m_savedManualFloors = GetFloorMask(FLOOR_MANUAL);
        uint8_t set[kFloorCount];
        BuildFloorSet(set, FLOOR_EVENT, selector, extraGroups);
        for (unsigned i = 0; i < kFloorCount; ++i)
            if (set[i])
                SetMode(i, FLOOR_EVENT);
        return PublishFloorOutputs();
    }
    // Event floors are locked first, then the saved ones return. Saved scheduled floors come back
    // only where scheduledMask still has them: saved 0x6 with mask 0x2 restores floor 1 and locks
    // floor 2. Both steps work through the selection, which therefore ends up holding the saved
    // manual floors.
    ClearModes(FLOOR_EVENT);
    SetFloorSelection(m_savedScheduleFloors);
    ScheduleFloorsByMask(true, scheduledMask);
    SetFloorSelection(m_savedManualFloors);
    bool unlocked = ManualSelectedFloors(true);
    m_savedScheduleFloors = 0;
    m_savedManualFloors = 0;
    return unlocked;
}

// ---------------------------------------------------------------------------
// Arrival and floor inputs

void CElevator::OnCabinOpened()
{
    // Number 0 means that no particular floor was reached.
    FloorReached(true, 0);
}

void CElevator::OnFloorEvent(uint8_t floor)
{
    if (floor >= kFloorCount) {
        ZR5_LOG(3, "door %u: floor %u refused: floors are 0 to %u\n", m_door->GetDoorNumber(), floor, kFloorCount - 1);
        return;
    }
    // Numbers passed on are one-based, which keeps 0 free for the cabin: logical floor 4 travels
    // as 5.
    FloorReached(IsFloorUnlocked(floor), static_cast<uint8_t>(floor + 1));
}

void CElevator::FloorReached(bool unlocked, uint8_t number)
{
    if (m_door->IsUnlocked()) {
        // The number is turned back into a logical floor before the lookup: 5 gives the physical
        // floor of logical floor 4.
        m_door->SetSelectedPhysicalFloor(number == 0 ? 0 : m_door->GetPhysicalFloor(static_cast<uint8_t>(number - 1)));
        m_door->SetSelectedFloor(unlocked ? 1 : 0);
        // Reaching a floor uses up the access grant: the event unlock is ended and the selection
        // completed. Manual and scheduled unlocks alone do not lead here.
        if (GetFloorMask(FLOOR_EVENT) != 0) {
            m_door->SetEventUnlock(false, 0, UNLOCK_SOURCE_KEEP, 0, 0);
            m_door->CompleteFloorSelection(true);
        }
    }
    // Output events are processed even when the door is locked.
    if (IDoorOutputs* outputs = CDoor::Services().outputs)
        outputs->ProcessOutputEvents(m_door->GetDoorNumber(), unlocked ? kOutputFloorUnlocked : kOutputFloorLocked,
                                     true);
}

void CElevator::OnFloorInput(uint16_t input, uint8_t state)
{
    uint8_t door = m_door->GetDoorNumber();
    // Only state 2 of an input within range is handled. The door number is checked because it is
    // added to an offset in the definition.
    if (state != 2 || input >= IDoorInputs::kInputCount || door >= kDoorCount || !s_services.inputDefinition)
        return;
    const uint8_t* definition = s_services.inputDefinition(input);
    // Bit 0 of the door's byte ties the input to this door.
    if (definition == nullptr || (definition[kInputFloorOfDoor + door] & 1) == 0)
        return;
    uint8_t floor = definition[kInputFloor];
    bool deny = !ScheduleIsValid(definition[kInputFloorSchedule]);
    if (s_services.remoteDecision)
        s_services.remoteDecision(door, deny, floor, static_cast<uint16_t>(input + 1));
    // The wait ends on a denial as well as on a grant.
    m_door->SetWaitingForFloor(false);
    ReportFloorInputAccess(input, floor, deny);
}

void CElevator::WriteRecord(uint8_t code, const uint8_t* data16)
{
    const DoorServices& services = CDoor::Services();
    // The data must be 16 bytes long. Without a record hook it is dropped.
    if (services.record)
        services.record(code, m_door->GetDoorNumber(), data16);
}

void CElevator::ReportFloorSelection(uint16_t value, uint8_t status)
{
    uint8_t door = m_door->GetDoorNumber();
    uint8_t data[16] = {};
    data[0] = door;
    data[1] = status;
    PutU16(data + 2, value);
    uint64_t card = s_services.pendingCardNumber ? s_services.pendingCardNumber(door) : 0;
    for (unsigned i = 0; i < 8; ++i)
        data[4 + i] = static_cast<uint8_t>(card >> (8 * i));
    WriteRecord(kRecordFloorSelection, data);
}

void CElevator::ReportFloorInputAccess(uint16_t input, uint16_t floor, bool denied)
{
    // Bytes 0 to 3 and 12 to 15 stay zero; the four 16-bit values lie between them.
    uint8_t data[16] = {};
    PutU16(data + 4, m_door->GetDoorNumber());
    PutU16(data + 6, input);
    PutU16(data + 8, floor);
    PutU16(data + 10, denied ? 1 : 0);
    WriteRecord(kRecordFloorInput, data);
}
