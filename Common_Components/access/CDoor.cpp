/*
 * Keeps each door's lock in step with three independent requests (manual, schedule and event) and
 * follows its contact through closed, open and alarm states. Input changes arrive through
 * OnInputChanged and timer expiries through OnTimer. Their handlers set request flags and then
 * call ApplyLockState, which works out the lock state, drives the output, reports the change and
 * starts or ends input shunting. The services, timer service, controller and door table are shared
 * by all doors. The timer service must be set before doors are created, and the table filled
 * before timers can reach them.
 */
#include "access/CDoor.h"

#include <cstring>
#include "access/CElevator.h"
#include "core/CController.h"
#include "core/ComponentFile.h"
#include "platform/BoardPath.h"
#include "platform/BoundedMemory.h"
#include "platform/CHandleTable.h"
#include "platform/CTimerService.h"
#include "platform/DebugLog.h"
#include "platform/TFileStreamParity.h"
#include "platform/TimerMessage.h"

namespace {
// Parts of this may be unset. Code that uses a service tests it first and otherwise does nothing
// or takes a default, so a door can run with some services absent.
DoorServices s_services;
CTimerService* s_timerService = nullptr;
CController* s_controller = nullptr;
// Holds plain pointers and owns no door. A null entry means that number has no door, so loops over
// the table must test for it.
CDoor* s_doors[kDoorCount] = {};

// Selects the path of the door file, is written into its header, and is the number posted when a
// door definition changes. LoadDoors refuses a file with another value here.
const uint32_t kDoorsFileType = 7;
const uint16_t kIntegrationStatusBase = 512;
// Tested against the controller's 64-bit status. While it is set, PostDoorEvent leaves ordinary
// opened and closed events out of the records.
const uint64_t kHostLostBit = 1ull << 15;
const uint32_t kSupervisionPeriod = 5;
const uint32_t kLockDeviceReadDelay = 5;

// Relies on the alarm states having consecutive values between these two.
// UpdateContactDisableState indexes an array with the same order, so inserting or moving a state
// affects both places.
bool IsAlarmState(uint32_t state)
{
    return state >= DOOR_STATE_FORCED_OPEN && state <= DOOR_STATE_ALARM_ON_RELOCK;
}

// Splits a time into two stages when no pre-alarm time is set: 30 gives 15 and 15, while 5 gives 3
// and 3, so an odd time runs one unit longer in total.
uint32_t HalfRoundedUp(uint32_t value)
{
    return (value + 1) / 2;
}

// One row per relay function. The code identifies the action to the relay service, and the mode
// applies unless ActivateRelayFunction overrides it.
struct RelayFunctionEntry {
    uint16_t code;
    uint16_t remoteCode;   // while the host decides
    uint8_t mode;
};
// The position in this table is the function number passed to ActivateRelayFunction, so rows must
// not be reordered. Only rows 7 and 9 change their code while the host decides: 265 becomes 281
// and 280 becomes 282.
const RelayFunctionEntry kRelayFunctions[kDoorRelayFunctionCount] = {
    {262, 262, DOOR_RELAY_MODE_FOLLOW}, {263, 263, DOOR_RELAY_MODE_FOLLOW}, {264, 264, DOOR_RELAY_MODE_FOLLOW},
    {267, 267, DOOR_RELAY_MODE_PULSE},  {268, 268, DOOR_RELAY_MODE_PULSE},  {269, 269, DOOR_RELAY_MODE_PULSE},
    {270, 270, DOOR_RELAY_MODE_PULSE},  {265, 281, DOOR_RELAY_MODE_PULSE},  {266, 266, DOOR_RELAY_MODE_PULSE},
    {280, 282, DOOR_RELAY_MODE_PULSE},  {292, 292, DOOR_RELAY_MODE_FOLLOW}, {290, 290, DOOR_RELAY_MODE_FOLLOW},
    {274, 274, DOOR_RELAY_MODE_FOLLOW}, {275, 275, DOOR_RELAY_MODE_FOLLOW}, {276, 276, DOOR_RELAY_MODE_FOLLOW},
    {277, 277, DOOR_RELAY_MODE_PULSE},  {278, 278, DOOR_RELAY_MODE_PULSE},  {279, 279, DOOR_RELAY_MODE_PULSE},
    {0, 0, DOOR_RELAY_MODE_PULSE},      {0, 0, DOOR_RELAY_MODE_PULSE},
};

// Writes the low byte first whatever the byte order of the processor. For example, 300 (0x012C)
// becomes 2C 01 00 00.
void PutU32(uint8_t* p, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<uint8_t>(v >> (8 * i));
}

uint32_t GetU32(const uint8_t* p)
{
    // The casts come before the shifts because a uint8_t is promoted to signed int, and shifting a
    // top byte of 128 or more by 24 would reach the sign bit.
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
           (static_cast<uint32_t>(p[3]) << 24);
}
}  // namespace

// ---------------------------------------------------------------------------
// Process-wide parts

void CDoor::SetServices(const DoorServices& services)
{
    s_services = services;
}

// Returns the shared object itself, so changing one service through this reference affects all
// doors at once.
DoorServices& CDoor::Services()
{
    return s_services;
}

// Set this before creating doors. The constructor starts the supervision timer only when a service
// is present, and setting one later does not start it for existing doors.
void CDoor::SetTimerService(CTimerService* service)
{
    s_timerService = service;
}

CTimerService* CDoor::TimerService()
{
    return s_timerService;
}

void CDoor::SetController(CController* controller)
{
    s_controller = controller;
}

// A controller set explicitly wins over the global one. The result can still be null, so callers
// test it.
CController* CDoor::Controller()
{
    return s_controller != nullptr ? s_controller : g_Controller;
}

// Copies the pointers, not the doors. A null array empties the table, and doors that drop out of
// it are not deleted.
void CDoor::SetDoorTable(CDoor* const doors[kDoorCount])
{
    for (unsigned i = 0; i < kDoorCount; ++i)
        s_doors[i] = doors != nullptr ? doors[i] : nullptr;
}

// An empty entry and a number outside the table give the same null result.
CDoor* CDoor::GetDoor(unsigned number)
{
    return number < kDoorCount ? s_doors[number] : nullptr;
}

// Returns a copy of the table, null entries included, so later table changes do not show in an
// array already handed out.
std::array<CDoor*, kDoorCount> CDoor::AllDoors()
{
    std::array<CDoor*, kDoorCount> doors;
    for (unsigned i = 0; i < kDoorCount; ++i)
        doors[i] = s_doors[i];
    return doors;
}

// ---------------------------------------------------------------------------
// Construction

CDoor* CDoor::Create(unsigned number)
{
    // The check must come before the cast to uint8_t, which would turn 256 into door 0.
    if (number >= kDoorCount) {
        ZR5_LOG(3, "door %u refused: doors are 0 to %u\n", number, kDoorCount - 1);
        return nullptr;
    }
    // The caller receives the new object. It is not entered in the table here, and until
    // SetDoorTable lists it OnTimer rejects its timers.
    return new CDoor(static_cast<uint8_t>(number));
}

CDoor::CDoor(uint8_t number) : m_number(number)
{
    kmemset_s(&m_definition, sizeof(m_definition), 0, sizeof(m_definition));
    kmemset_s(&m_previous, sizeof(m_previous), 0, sizeof(m_previous));
    // Timer messages name the door by this handle rather than by its address, so it must exist
    // before the supervision timer is started.
    m_handle = CHandleTable::Instance().Register(this);
    if (s_timerService != nullptr) {
        TimerMessage message = {m_handle, DOOR_TIMER_SUPERVISION, 0, 0, kSupervisionPeriod, kTimerPeriodic};
        s_timerService->StartTimer(&message);
    }
}

// The order matters. ForceRelock may still stop a timer and drive the lock, and StopTimer needs
// the handle, so the handle is released last.
CDoor::~CDoor()
{
    // A door timer kind added with a number not listed here must be stopped in this destructor
    // too, or it keeps running under a released handle.
    static const uint8_t kKinds[] = {DOOR_TIMER_SUPERVISION, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23};
    for (uint8_t kind : kKinds)
        StopTimer(kind);
    ForceRelock();
    StopTimer(DOOR_TIMER_SECOND_CARD);
    // Clears the entry so that OnTimer, FindPairedDoor and the loops over all doors cannot reach a
    // deleted object.
    for (unsigned i = 0; i < kDoorCount; ++i)
        if (s_doors[i] == this)
            s_doors[i] = nullptr;
    CHandleTable::Instance().Unregister(m_handle);
}

// ---------------------------------------------------------------------------
// Timers

void CDoor::StartTimer(uint8_t kind, uint32_t time)
{
    if (s_timerService == nullptr)
        return;
    // A door timer always ends: a time of 0 runs for one unit.
    if (time == 0)
        time = 1;
    // Supervision is the one kind that repeats. Any other timer that must run again has to be
    // started again by its handler or by the next event.
    uint32_t mode = kind == DOOR_TIMER_SUPERVISION ? kTimerPeriodic : kTimerFireAndStay;
    TimerMessage message = {m_handle, kind, 0, 0, time, mode};
    if (s_timerService->StartTimer(&message) == 0)
        ZR5_LOG(3, "door %u: timer %u could not be started\n", m_number, kind);
}

void CDoor::StopTimer(uint8_t kind)
{
    if (s_timerService != nullptr)
        s_timerService->StopTimer(m_handle, kind);
}

// An entry that exists with 0 ticks left counts as not running, and so does a missing service or
// list.
bool CDoor::IsTimerRunning(uint8_t kind) const
{
    if (s_timerService == nullptr)
        return false;
    CTimerList* list = s_timerService->GetTimerList(kind);
    uint32_t ticks = 0;
    return list != nullptr && list->GetRemaining(m_handle, kind, &ticks) && ticks > 0;
}

// Returns false when the owner is not a door in the table or the kind is not a door timer, so the
// caller can tell that nothing was handled.
bool CDoor::OnTimer(uint32_t owner, const TimerMessage& message)
{
    void* object = CHandleTable::Instance().Lookup(owner);
    CDoor* door = nullptr;
    // The handle lookup yields an untyped pointer. It is compared with the known doors and not
    // cast, so a handle belonging to another kind of object finds no door.
    for (unsigned i = 0; i < kDoorCount && object != nullptr; ++i)
        if (s_doors[i] == object)
            door = s_doors[i];
    if (door == nullptr)
        return false;
    switch (message.kind) {
    case DOOR_TIMER_SECOND_CARD:
        door->EndAccessSequence();
        return true;
    case DOOR_TIMER_SUPERVISION:
        door->OnPeriodicTimer();
        return true;
    case DOOR_TIMER_MULTI_SWIPE:
        door->OnAccessSequenceTimer();
        return true;
    case DOOR_TIMER_DELAY:
        door->OnArmingDelayTimer();
        return true;
    case DOOR_TIMER_ARMING_WINDOW:
        // The window closes; a later request with a card is ignored.
        return true;
    case DOOR_TIMER_TIMED_UNLOCK:
        door->OnTimedUnlockTimer(true);
        return true;
    case DOOR_TIMER_TEMPORARY_MANUAL:
        door->OnTemporaryManualUnlockTimer();
        return true;
    case DOOR_TIMER_DOOR_OPEN:
        door->OnDoorOpenTimer();
        return true;
    case DOOR_TIMER_REX:
        door->OnRexTimer();
        return true;
    case DOOR_TIMER_SHUNT:
        door->EndInputShunting();
        return true;
    case DOOR_TIMER_INTERLOCK:
        door->OnInterlockTimer();
        return true;
    case DOOR_TIMER_LOCK_DEVICE:
        door->PollLockDeviceStatus();
        return true;
    default:
        return false;
    }
}

// ---------------------------------------------------------------------------
// Helpers

bool CDoor::ScheduleValid(uint8_t schedule) const
{
    // When the callback is set it decides for every number, including 0 and 1. Otherwise 0 is
    // never valid, 1 is always valid, and the rest need a controller to be valid.
    if (s_services.scheduleValid)
        return s_services.scheduleValid(schedule);
    if (schedule == 0)
        return false;
    if (schedule == 1)
        return true;
    CController* controller = Controller();
    return controller != nullptr && controller->ScheduleState(schedule);
}

bool CDoor::DecidesLocally() const
{
    // Without a controller there is no host to ask, so the door decides for itself.
    CController* controller = Controller();
    return controller == nullptr || controller->DecidesLocally();
}

bool CDoor::HasContact() const
{
    return m_definition.contactIsInput != 0 || m_definition.contactIsGroup != 0;
}

// A single contact counts as open in any nonzero state, while a group is open as soon as one
// member is in state 2. The input flag takes precedence if both flags are set, and without an
// input service the door counts as closed.
bool CDoor::IsContactOpen() const
{
    IDoorInputs* inputs = s_services.inputs;
    if (inputs == nullptr)
        return false;
    if (m_definition.contactIsInput)
        return m_definition.contactNumber < IDoorInputs::kInputCount && inputs->GetState(m_definition.contactNumber) != 0;
    if (m_definition.contactIsGroup) {
        for (uint16_t i = 0; i < IDoorInputs::kInputCount; ++i)
            if (inputs->IsInInputGroup(i, m_definition.contactNumber) && inputs->GetState(i) == 2)
                return true;
    }
    return false;
}

// Uses the same precedence as IsContactOpen, single input before group, so both methods agree on
// which inputs form the contact.
bool CDoor::InputIsContact(uint16_t input) const
{
    if (m_definition.contactIsInput)
        return input == m_definition.contactNumber;
    if (m_definition.contactIsGroup && s_services.inputs != nullptr)
        return s_services.inputs->IsInInputGroup(input, m_definition.contactNumber);
    return false;
}

// The number alone is not enough: input 5 and group 5 are different contacts. The other door must
// also be defined, but this door's own flag is not looked at.
bool CDoor::SharesContactWith(const CDoor& other) const
{
    const DoorDefinition& a = m_definition;
    const DoorDefinition& b = other.m_definition;
    if (!b.defined || a.contactNumber != b.contactNumber)
        return false;
    return (a.contactIsInput && b.contactIsInput) || (!a.contactIsInput && a.contactIsGroup && !b.contactIsInput &&
                                                      b.contactIsGroup);
}

// Two doors on one contact have their locks driven together by DriveLockOutput. If several doors
// share it, the one with the lowest table index is taken.
CDoor* CDoor::FindPairedDoor() const
{
    if (!HasContact())
        return nullptr;
    for (unsigned i = 0; i < kDoorCount; ++i) {
        CDoor* other = s_doors[i];
        if (other != nullptr && other != this && SharesContactWith(*other))
            return other;
    }
    return nullptr;
}

// The choice is remembered from StartDoorOpenTimer, so the second stage in OnDoorOpenTimer uses
// the same opening time as the first.
uint32_t CDoor::OpeningTime() const
{
    return m_extendedOpenTime ? m_definition.DoorOpeningTimeExtended : m_definition.DoorOpeningTime;
}

// Forgetting the event when it is switched off stops ReportDoorEventWithOutputs from switching it
// off a second time before the next one goes on.
void CDoor::SwitchOutputEvent(uint8_t outputEvent, bool on)
{
    if (!on && m_lastOutputEvent == outputEvent)
        m_lastOutputEvent = DOOR_OUTPUT_NONE;
    if (s_services.outputs != nullptr)
        s_services.outputs->ProcessOutputEvents(m_number, outputEvent, on);
}

// Each door has its own status number, 512 plus the door number, so door 3 posts 515.
void CDoor::PostIntegrationStatus(uint32_t value)
{
    if (CController* controller = Controller())
        controller->PostControllerEvent(CONTROLLER_EVENT_INTEGRATION_STATUS,
                                        static_cast<uint16_t>(kIntegrationStatusBase + m_number), value, nullptr);
}

void CDoor::WriteRecord(uint8_t code, uint16_t word1, uint16_t word2)
{
    if (!s_services.record)
        return;
    // Byte 0 is the door, bytes 2-3 and 4-5 are the two words with the low byte first, and the
    // rest stay 0. The buffer lives on the stack, so the callback must copy whatever it keeps.
    uint8_t data[16] = {};
    data[0] = m_number;
    data[2] = static_cast<uint8_t>(word1);
    data[3] = static_cast<uint8_t>(word1 >> 8);
    data[4] = static_cast<uint8_t>(word2);
    data[5] = static_cast<uint8_t>(word2 >> 8);
    s_services.record(code, m_number, data);
}

// ---------------------------------------------------------------------------
// Definition

void CDoor::GetDefinition(DoorDefinition* out) const
{
    if (out != nullptr)
        kmemcpy_s(out, sizeof(*out), &m_definition, sizeof(m_definition));
}

// Used both for new definitions and for records read from the file, so neither path can bring in
// an out-of-range contact or request input. A disabled request input may hold any number.
bool CDoor::IsDefinitionAcceptable(const DoorDefinition& d)
{
    // Input numbers index the table of 256 inputs.
    if (d.contactIsInput && d.contactNumber >= IDoorInputs::kInputCount)
        return false;
    for (const RexDefinition& rex : d.rex)
        if (rex.enabled && rex.input >= IDoorInputs::kInputCount)
            return false;
    return true;
}

bool CDoor::SetDefinition(const DoorDefinition& definition, bool apply)
{
    if (!IsDefinitionAcceptable(definition)) {
        ZR5_LOG(3, "door %u: definition refused (input number out of range)\n", m_number);
        return false;
    }
    // The copy is taken first because the argument may refer to m_previous, which the next
    // assignment overwrites.
    DoorDefinition incoming = definition;
    m_previous = m_definition;
    m_definition = incoming;
    if (CController* controller = Controller())
        controller->PostControllerEvent(CONTROLLER_EVENT_COMPONENT_MODIFIED, kDoorsFileType, 0, nullptr);
    if (s_services.pointDefinitionChanged)
        s_services.pointDefinitionChanged(m_number);
    if (apply)
        ApplyDefinition();
    // Once both copies are equal, later comparisons find no change. This also happens when apply
    // is false, so a later ApplyDefinition cannot tell what this call altered.
    m_previous = m_definition;
    return true;
}

// Changes the stored definition alone: nothing is applied, posted or saved here. Doors above
// number 3 are left zeroed and therefore undefined.
void CDoor::SetDefaultDefinition()
{
    kmemset_s(&m_definition, sizeof(m_definition), 0, sizeof(m_definition));
    if (m_number > 3)
        return;
    DoorDefinition& d = m_definition;
    d.defined = 1;
    d.contactIsInput = 1;
    // Each default door takes a block of four inputs. Door 2 gets input 8 as its contact and input
    // 9 for its first request to exit.
    d.contactNumber = static_cast<uint16_t>(4 * m_number);
    d.DoorOpeningTime = 30;
    d.DoorOpeningTimeExtended = 120;
    d.DoorUnlockTime = 10;
    d.DoorUnlockTimeExtended = 40;
    d.shuntTime = 30;
    d.requestsWhileOpen = 1;
    d.cardsWhileUnlocked = 1;
    d.rex[0].enabled = 1;
    d.rex[0].input = static_cast<uint16_t>(4 * m_number + 1);
    d.rex[0].schedule = 1;
    d.rex[0].unlocksDoor = 1;
}

void CDoor::SetDefaultDefinitions()
{
    for (CDoor* door : s_doors)
        if (door != nullptr)
            door->SetDefaultDefinition();
}

bool CDoor::SaveDoors()
{
    // The file stores no door numbers, and a record's position tells which door it belongs to. A
    // missing door would shift the records after it, so nothing is written unless the table is
    // full.
    for (CDoor* door : s_doors)
        if (door == nullptr) {
            ZR5_LOG(3, "Doors.DAT not written: a door is missing\n");
            return false;
        }
    TFileStreamParity file(AnsiString(BoardPath(ComponentFile::PathOf(kDoorsFileType))), TFileStreamParity::modeCreate,
                           false);
    if (!file.IsValidFile())
        return false;
    uint8_t header[8];
    PutU32(header, kDoorsFileType);
    PutU32(header + 4, sizeof(DoorDefinition));
    bool ok = file.Write(header, sizeof(header)) == sizeof(header);
    for (CDoor* door : s_doors) {
        // LoadDoors rejects a record without this marker, so it is set just before writing.
        door->m_definition.validityMarker = kDoorValidityMarker;
        ok = ok && file.Write(&door->m_definition, sizeof(DoorDefinition)) == sizeof(DoorDefinition);
    }
    // Close stands first so that it runs even when a write has failed, and its own result still
    // counts.
    return file.Close() && ok;
}

bool CDoor::LoadDoors()
{
    TFileStreamParity file(AnsiString(BoardPath(ComponentFile::PathOf(kDoorsFileType))), TFileStreamParity::modeRead,
                           false);
    if (!file.IsValidFile())
        return false;
    // The exact length is checked before any record is read. SaveDoors writes just the header and
    // the records itself, so the last 4 bytes must come from the stream class.
    if (file.GetFileLength() != 8ull + kDoorCount * sizeof(DoorDefinition) + 4ull)
        return false;
    uint8_t header[8];
    if (file.Read(header, sizeof(header)) != static_cast<int>(sizeof(header)))
        return false;
    // The stored record size catches files written with a different DoorDefinition layout size,
    // whose bytes would otherwise land in the wrong fields.
    if (GetU32(header) != kDoorsFileType || GetU32(header + 4) != sizeof(DoorDefinition))
        return false;
    // A record is read even where the table has no door, to keep the position in step. If a later
    // record fails, the result is false but the doors before it already hold their loaded
    // definitions.
    for (CDoor* door : s_doors) {
        DoorDefinition record;
        if (file.Read(&record, sizeof(record)) != static_cast<int>(sizeof(record)))
            return false;
        if (record.validityMarker != kDoorValidityMarker || !IsDefinitionAcceptable(record))
            return false;
        if (door != nullptr)
            door->m_definition = record;
    }
    return true;
}

namespace {
// Levels 0..124 (bank 0) or 125..249 (bank 1) of a 250-entry table; bank 0
// always keeps level 0 -> 0 (never) and level 1 -> 1 (always).
bool CopyLevelBank(uint8_t* table, const uint8_t* values125, uint8_t bank, uint16_t modifiedType)
{
    if (values125 == nullptr || bank > 1)
        return false;
    // Bank 1 starts at entry 125, so the first value of the caller's array sets level 125 and the
    // last sets level 249.
    kmemcpy_s(table + 125 * bank, 125, values125, 125);
    if (bank == 0) {
        // Whatever the caller passed for the first two levels is overwritten here.
        table[0] = 0;
        table[1] = 1;
    }
    if (CController* controller = CDoor::Controller())
        controller->PostControllerEvent(CONTROLLER_EVENT_COMPONENT_MODIFIED, modifiedType, 0, nullptr);
    return true;
}

bool SetLevelEntry(uint8_t* table, uint8_t value, uint8_t level, uint16_t modifiedType)
{
    // Levels run from 0 to 249. Unlike the bank copy, this accepts a new value for levels 0 and 1
    // too, but IsAccessLevelValidNow does not read those two entries.
    if (level >= 250)
        return false;
    table[level] = value;
    if (CController* controller = CDoor::Controller())
        controller->PostControllerEvent(CONTROLLER_EVENT_COMPONENT_MODIFIED, modifiedType, 0, nullptr);
    return true;
}

// These numbers tell the controller which table was modified. They differ from the door file's
// type, although both tables are part of the door definition.
const uint16_t kLevelSchedulesType = 13;
const uint16_t kLevelFloorGroupsType = 14;
}  // namespace

bool CDoor::SetAccessLevelSchedules(const uint8_t* schedules125, uint8_t bank)
{
    return CopyLevelBank(m_definition.accessLevelSchedules, schedules125, bank, kLevelSchedulesType);
}

bool CDoor::SetAccessLevelFloorGroups(const uint8_t* groups125, uint8_t bank)
{
    return CopyLevelBank(m_definition.accessLevelFloorGroups, groups125, bank, kLevelFloorGroupsType);
}

bool CDoor::SetAccessLevelSchedule(uint8_t schedule, uint8_t level)
{
    return SetLevelEntry(m_definition.accessLevelSchedules, schedule, level, kLevelSchedulesType);
}

bool CDoor::SetAccessLevelFloorGroup(uint8_t group, uint8_t level)
{
    return SetLevelEntry(m_definition.accessLevelFloorGroups, group, level, kLevelFloorGroupsType);
}

void CDoor::ClearAccessLevelSchedules()
{
    kmemset_s(m_definition.accessLevelSchedules, sizeof(m_definition.accessLevelSchedules), 0,
              sizeof(m_definition.accessLevelSchedules));
}

void CDoor::ClearAccessLevelFloorGroups()
{
    kmemset_s(m_definition.accessLevelFloorGroups, sizeof(m_definition.accessLevelFloorGroups), 0,
              sizeof(m_definition.accessLevelFloorGroups));
}

uint8_t CDoor::IsAccessLevelValidNow(unsigned level) const
{
    // Levels 0 and 1 are answered without the table: 0 is refused and 1 is accepted whatever
    // schedules are stored.
    if (level <= 1)
        return static_cast<uint8_t>(level);
    if (level < sizeof(m_definition.accessLevelSchedules))
        return ScheduleValid(m_definition.accessLevelSchedules[level]) ? 1 : 0;
    return 0;
}

uint8_t CDoor::GetPhysicalFloor(uint8_t logicalFloor) const
{
    return logicalFloor < sizeof(m_definition.physicalFloors) ? m_definition.physicalFloors[logicalFloor] : 0;
}

void CDoor::ApplyDefinition()
{
    // Most steps below compare the new definition with m_previous and act on a difference.
    // SetDefinition must therefore call this before it makes the two copies equal.
    const DoorDefinition& d = m_definition;
    const DoorDefinition& p = m_previous;
    IDoorInputs* inputs = s_services.inputs;
    // Comes first because later steps ask HasElevator, which must already reflect the new
    // definition.
    UpdateElevator();
    if (d.contactIsInput != p.contactIsInput || d.contactIsGroup != p.contactIsGroup ||
        d.contactNumber != p.contactNumber || d.contactDisableSchedule != p.contactDisableSchedule || !HasContact())
        EvaluateDoorContact();
    for (uint8_t i = 0; i < 2; ++i) {
        // An unchanged request input is skipped, so applying a definition while its button is held
        // does not start a new request to exit.
        if (d.rex[i].input == p.rex[i].input && d.rex[i].enabled == p.rex[i].enabled)
            continue;
        if (d.rex[i].enabled && inputs != nullptr)
            OnRexInput(i, inputs->GetState(d.rex[i].input) != 0);
    }
    // The interlock is read again only after its input or enable flag changed. Otherwise the
    // present value stays, including a hold set by StartInterlockHold.
    if (d.interlockEnabled != p.interlockEnabled || d.interlockInput != p.interlockInput)
        m_interlock = d.interlockEnabled && inputs != nullptr && inputs->GetState(d.interlockInput) == 2;
    if (!m_schedule || m_scheduleSuppressed)
        m_waitingForFirstAccess = d.UnlockScheduleAfterValidAccessOnly != 0;
    InitializeLockOutput();
    // Needs the old definition to find inputs that are no longer shunted. It has to run before
    // anything ends the shunting, because EndInputShunting looks at the new definition alone.
    ReapplyInputShunting(p);
    EndAccessSequence();
    // Passing the door's own schedule number makes the matching branch run. If the number is 0,
    // both reasons for disabling the contact are cleared instead.
    OnContactDisableSchedule(d.contactDisableSchedule, ScheduleValid(d.contactDisableSchedule));
    ApplyAlarmDefinition(p);
    ReevaluateUnlockSchedule(false);
}

// ---------------------------------------------------------------------------
// Lock state

uint8_t CDoor::UpdateLockState(bool keepOutput)
{
    // An undefined door keeps its lock locked whatever is asked.
    bool wanted = IsDefined() && (m_manual || m_event || (m_schedule && !m_scheduleSuppressed));
    // Names the cause of the change, one bit at a time: event before schedule before manual. Bit
    // 0x80 means the lock state changed and bit 1 means it is now unlocked, so a manual unlock
    // gives 0x83, a relock by event 0x88, and an event on an already unlocked door 0x09.
    uint8_t bits = 0;
    if (m_eventChanged)
        bits = 8;
    else if (m_scheduleChanged)
        bits = 4;
    else if (m_manualChanged)
        bits = 2;
    // The change flags last for one call, so a method must set its flag again before each new
    // request.
    m_manualChanged = m_scheduleChanged = m_eventChanged = false;
    uint8_t result = bits;
    if (m_unlocked != wanted) {
        // A timed unlock that is still counting would otherwise expire later and end an unlock it
        // does not belong to.
        if (!wanted)
            StopTimer(DOOR_TIMER_TIMED_UNLOCK);
        m_unlocked = wanted;
        // With keepOutput the door's own state changes while the physical output stays as it is.
        if (!keepOutput)
            DriveLockOutput(wanted, bits);
        result |= 0x80;
    }
    if (m_unlocked)
        result |= 1;
    return result;
}

void CDoor::ApplyLockState(bool keepOutput)
{
    // Any earlier closing and any running relock lead belong to the previous request, so they are
    // forgotten first. EndTimedUnlock saves the closing flag beforehand for this reason.
    m_closedSinceLockChange = false;
    m_relockLead = false;
    uint8_t result = UpdateLockState(keepOutput);
    // No change in the lock state. A further request on an unlocked door is still reported, as
    // with 0x09, but a locked door that stays locked is silent.
    if ((result & 0x80) == 0) {
        if (m_unlocked)
            ReportUnlockStatusChange(result & 0x7F);
        return;
    }
    ReportUnlockStatusChange(result & 0x7F);
    bool byEvent = (result & 8) != 0;
    if (m_unlocked) {
        if (!byEvent) {
            // An unlock by schedule or by hand lets the door stand open. The open timer is stopped
            // and a pre-alarm goes back to plain open, or the door would run on into the
            // open-too-long alarm.
            StopTimer(DOOR_TIMER_DOOR_OPEN);
            if (m_state == DOOR_STATE_PRE_ALARM) {
                m_state = DOOR_STATE_OPEN;
                SwitchOutputEvent(DOOR_OUTPUT_PRE_ALARM, false);
                ReportDoorEventWithOutputs(DOOR_EVENT_OPENED, DOOR_OUTPUT_OPEN, true, 0);
            }
        }
        StartInputShunting();
        if (!keepOutput)
            SwitchOutputEvent(DOOR_OUTPUT_UNLOCKED, true);
    } else {
        if (!byEvent) {
            if (m_definition.UnlockScheduleAfterValidAccessOnly)
                m_waitingForFirstAccess = true;
            // A schedule or manual relock with the door standing open raises this alarm. A relock
            // by event does not, because after a timed access the door-open timer watches the door
            // instead.
            if (m_state == DOOR_STATE_OPEN || m_state == DOOR_STATE_FORCED_OPEN) {
                m_state = DOOR_STATE_ALARM_ON_RELOCK;
                ReportDoorEventWithOutputs(DOOR_EVENT_ALARM_ON_RELOCK, DOOR_OUTPUT_ALARM_ON_RELOCK, true, 0);
                CheckContactAlarm();
            }
        }
        // Works here because m_unlocked is already false. While the door is unlocked this call
        // returns without doing anything.
        ScheduleShuntEnd();
        if (!keepOutput)
            SwitchOutputEvent(DOOR_OUTPUT_UNLOCKED, false);
    }
}

bool CDoor::WriteBoardLock(uint8_t state)
{
    // Locks are numbered from 1 on the board, so door 0 uses lock 1. A door past the last lock is
    // logged and refused, while its other functions carry on.
    unsigned lock = m_number + 1u;
    if (lock > IDoorLockDevice::kLockCount) {
        ZR5_LOG(5, "door %u: lock %u is not on the board\n", m_number, lock);
        return false;
    }
    if (s_services.lockDevice == nullptr)
        return false;
    return s_services.lockDevice->SetLockOutput(static_cast<uint8_t>(lock), state);
}

void CDoor::WriteLockOutput(bool unlocked)
{
    // Acts as an exclusive or. A normal device is energised to unlock, and a reversed one is
    // energised to stay locked.
    bool energise = unlocked != (m_definition.LockingDeviceReversedAction != 0);
    WriteBoardLock(energise ? 1 : 3);
    m_lockEnergised = energise;
}

void CDoor::DriveLockOutput(bool unlocked, uint8_t reason)
{
    CDoor* paired = FindPairedDoor();
    bool effective = unlocked;
    // Paired doors share one physical state. If doors 0 and 1 are paired and door 0 relocks while
    // door 1 is still unlocked, both outputs stay unlocked; an unlock of either one opens both.
    if (!unlocked && paired != nullptr)
        effective = paired->m_unlocked;
    WriteLockOutput(effective);
    ActivateRelayFunction(DOOR_RELAY_DOOR_UNLOCKED, effective, 0, false);
    // The block carries the door number counted from 1, the change bit as reason, the time in
    // bytes 3 to 6 and the source in bytes 7 and 8. Both stay 0 for a lock.
    if (m_definition.lockIntegration == 1 && s_services.sendToPanels) {
        uint8_t block[10] = {};
        block[0] = 10;
        block[1] = static_cast<uint8_t>(m_number + 1);
        block[2] = reason;
        if (effective) {
            PutU32(block + 3, m_integrationTime);
            block[7] = static_cast<uint8_t>(m_integrationSource);
            block[8] = static_cast<uint8_t>(m_integrationSource >> 8);
        }
        // Time and source are used for one message, so a later unlock without values of its own
        // does not send old ones.
        m_integrationTime = 0;
        m_integrationSource = 0;
        s_services.sendToPanels(effective ? 11 : 10, block, sizeof(block));
    }
    if (paired != nullptr) {
        paired->WriteLockOutput(effective);
        paired->ActivateRelayFunction(DOOR_RELAY_DOOR_UNLOCKED, effective, 0, false);
    }
}

void CDoor::ReportUnlockStatusChange(uint8_t changeBits)
{
    // Builds the flags from the state and one cause. A timed unlock by event gives 0x20 + 0x08 +
    // 0x40 = 0x68. The timer is queried here, so it must be started before ApplyLockState is
    // called.
    uint16_t flags = m_unlocked ? 0x20 : 0;
    if (changeBits & 8) {
        flags |= 0x08;
        if (m_unlocked && IsTimerRunning(DOOR_TIMER_TIMED_UNLOCK))
            flags |= 0x40;
    } else if (changeBits & 4) {
        flags |= 0x04;
        if (!m_unlocked && m_scheduleSuppressed)
            flags |= 0x10;
    } else if (changeBits & 2) {
        flags |= 0x02;
        if (m_unlocked && (IsTimerRunning(DOOR_TIMER_TEMPORARY_MANUAL) ||
                           (HasElevator() && m_elevator->GetFloorMask(FLOOR_MANUAL_TEMPORARY) != 0)))
            flags |= 0x80;
    }
    // While the host decides, a change is written only if the action asked for it through
    // m_reportWhileHostDecides. The flag survives the unlock and is cleared at the relock, so both
    // ends of one action are recorded.
    bool write = true;
    if (!DecidesLocally()) {
        write = m_reportWhileHostDecides;
        if (!m_unlocked)
            m_reportWhileHostDecides = false;
    }
    if (m_skipNextUnlockReport)
        write = false;
    // Cleared even if no record was due anyway, so the skip applies to the very next report and no
    // later one.
    m_skipNextUnlockReport = false;
    if (write)
        WriteRecord(DOOR_RECORD_UNLOCK_STATUS, flags, m_unlockSource);
}

void CDoor::ReportUnlockStatus()
{
    if (m_skipNextUnlockReport) {
        m_skipNextUnlockReport = false;
        return;
    }
    // 34 is 0x22, the unlocked and manual flags used by ReportUnlockStatusChange. It is written
    // whatever the present state is.
    WriteRecord(DOOR_RECORD_UNLOCK_STATUS, 34, m_unlockSource);
}

void CDoor::ReportDisabledStatus(bool doorPart, bool floorPart, bool contactPart)
{
    // Each part has one bit that says it is included and another for its state. A disabled door
    // with its contact enabled, reported without the floor part, gives 0x10 + 0x40 + 0x02 = 0x52.
    uint16_t flags = 0;
    if (doorPart)
        flags |= 0x10 | (m_disabled ? 0x40 : 0);
    if (floorPart)
        flags |= 0x20 | (HasElevator() && m_elevator->HasDisabledFloor() ? 0x80 : 0);
    if (contactPart)
        flags |= 0x02 | (m_contactDisableState != 0 ? 0x01 : 0);
    WriteRecord(DOOR_RECORD_DISABLED_STATUS, flags, 0);
}

// Looks at the requests and not at m_unlocked, with manual first. A schedule request therefore
// counts even while it is suppressed.
uint8_t CDoor::GetLockStatus() const
{
    if (m_manual)
        return ACTIVATION_MODE_MANUAL;
    if (m_schedule)
        return ACTIVATION_MODE_SCHEDULE;
    if (m_event)
        return ACTIVATION_MODE_EVENT;
    return kLockStatusLocked;
}

// Changes the request flags and the floors but does not itself act on the new manual request. The
// caller must follow with ApplyLockState or TimedUnlock.
void CDoor::SetManualUnlock(bool unlock, uint8_t param, uint32_t time)
{
    const bool floorsOnly = param == kFloorsOnly && HasElevator();
    // A running event unlock is ended completely first, which also finishes a request to exit in
    // progress. A selection limited to floors leaves it running.
    if (m_event && !floorsOnly) {
        StopTimer(DOOR_TIMER_TIMED_UNLOCK);
        EndTimedUnlock(true);
    }
    m_manual = unlock;
    m_manualChanged = true;
    m_scheduleSuppressed = false;
    // Locking by hand also withdraws the schedule and event requests, or one of them would keep
    // the door unlocked.
    if (!unlock && !floorsOnly) {
        m_schedule = false;
        m_event = false;
    }
    if (!HasElevator())
        return;
    // The floors follow: a timed unlock of the floors when a time is given,
    // else a lock or unlock of the floors the parameter selects.
    bool any;
    if (time != 0)
        any = floorsOnly ? m_elevator->TemporaryManualSelectedFloors(time) : m_elevator->TemporaryManualFloors(param, time);
    else
        any = floorsOnly ? m_elevator->ManualSelectedFloors(unlock) : m_elevator->ManualFloors(unlock, param);
    if (floorsOnly)
        m_manual = any;
    // With an elevator the floors are the authority: the door's event and schedule requests stand
    // as long as some floor has them.
    m_event = m_elevator->GetFloorMask(FLOOR_EVENT) != 0;
    m_schedule = m_elevator->GetFloorMask(FLOOR_SCHEDULE) != 0;
}

void CDoor::SetManualLockState(bool unlock, uint8_t param)
{
    // An earlier temporary unlock must not expire later and undo this new manual state.
    StopTimer(DOOR_TIMER_TEMPORARY_MANUAL);
    SetManualUnlock(unlock, param, 0);
    ApplyLockState(false);
}

void CDoor::TemporaryAction(uint32_t time, bool manual, uint16_t source, uint8_t floorFlag)
{
    // The manual form sets a request that its own timer withdraws. The other form removes manual
    // and schedule requests and continues as a timed event unlock.
    if (manual) {
        if (source != UNLOCK_SOURCE_KEEP)
            m_unlockSource = source;
        // An elevator's floors end their temporary unlock by their own timers.
        if (!HasElevator())
            StartTimer(DOOR_TIMER_TEMPORARY_MANUAL, time);
        SetManualUnlock(true, floorFlag, time);
        // Set after SetManualUnlock, because ending a running event there can relock the door, and
        // that report clears this flag while the host decides.
        m_reportWhileHostDecides = true;
        if (m_definition.lockIntegration == 1) {
            // DriveLockOutput sends these two values when the lock changes, so they must be filled
            // in before ApplyLockState.
            m_integrationSource = m_unlockSource;
            m_integrationTime = time;
        }
        ApplyLockState(false);
    } else {
        SetManualUnlock(false, 0, 0);
        m_reportWhileHostDecides = true;
        TimedUnlock(time, source, floorFlag, nullptr);
    }
}

void CDoor::OnTemporaryManualUnlockTimer()
{
    SetManualLockState(false, 0);
}

void CDoor::SetEventUnlock(bool unlock, uint32_t time, uint16_t source, uint8_t floorFlag,
                           const uint8_t* extraFloorGroups)
{
    if (unlock) {
        // An elevator door already unlocked still releases the floors of
        // this access.
        if (m_unlocked && !HasElevator())
            return;
        // An ordinary open door ignores the request unless the definition allows it. Forced open
        // and the other alarm states are not covered by this test and go on to unlock.
        if ((m_state == DOOR_STATE_OPEN || m_state == DOOR_STATE_PRE_ALARM) && !m_definition.unlockWhileOpen)
            return;
        m_reportWhileHostDecides = true;
        TimedUnlock(time, source, floorFlag, extraFloorGroups);
    } else {
        RelockByEvent(source);
    }
}

void CDoor::RelockByEvent(uint16_t source)
{
    if (source != UNLOCK_SOURCE_KEEP)
        m_unlockSource = source;
    // Withdraws the event alone. The door stays unlocked if a manual or unsuppressed schedule
    // request still stands.
    m_event = false;
    m_eventChanged = true;
    if (HasElevator()) {
        // The event floors lock; the schedule and manual floors they
        // covered come back, and the door's requests follow the floors.
        m_elevator->EventFloors(false, CElevator::kSelectNone, ScheduledFloorMask(), nullptr);
        m_schedule = m_elevator->GetFloorMask(FLOOR_SCHEDULE) != 0;
        m_manual = (m_elevator->GetFloorMask(FLOOR_MANUAL) | m_elevator->GetFloorMask(FLOOR_MANUAL_TEMPORARY)) != 0;
    }
    ApplyLockState(false);
}

uint64_t CDoor::ScheduledFloorMask() const
{
    if (!HasElevator())
        return 0;
    const DoorDefinition& d = m_definition;
    // A valid door unlock schedule selects all 64 floors. Otherwise the result is the union of the
    // two floor groups whose own schedules are valid.
    if (ScheduleValid(d.UnlockScheduleNumber))
        return ~0ull;
    return m_elevator->GetScheduledFloors(d.firstFloorSchedule, d.firstFloorGroup) |
           m_elevator->GetScheduledFloors(d.secondFloorSchedule, d.secondFloorGroup);
}

void CDoor::TimedUnlock(uint32_t time, uint16_t source, uint8_t floorFlag, const uint8_t* extraFloorGroups)
{
    // With a lead time the unlock runs in two stages, and this is the first. Time 10 with lead 3
    // gives 7, followed by 3. Time 5 with lead 3 is too short to split, so it gives 3 and 3, 6 in
    // total.
    uint32_t lead = m_definition.relockLeadTime;
    uint32_t first = time;
    if (lead != 0)
        first = time > 2 * lead ? time - lead : lead;
    // Started before ApplyLockState, because the status report marks the unlock as timed only if
    // this timer is already running.
    StartTimer(DOOR_TIMER_TIMED_UNLOCK, first);
    if (source != UNLOCK_SOURCE_KEEP)
        m_unlockSource = source;
    m_event = true;
    m_eventChanged = true;
    if (HasElevator())
        m_elevator->EventFloors(true, floorFlag, 0, extraFloorGroups);
    m_integrationSource = m_unlockSource;
    m_integrationTime = time;
    ApplyLockState(false);
    // Cleared again for the case where the lock did not change and DriveLockOutput had no chance
    // to use them up.
    m_integrationSource = 0;
    m_integrationTime = 0;
}

// Sends the output to locked while the event request and m_unlocked stay set. For the rest of the
// program the door remains unlocked until this second stage expires.
void CDoor::StartRelockLead()
{
    m_relockLead = true;
    StartTimer(DOOR_TIMER_TIMED_UNLOCK, m_definition.relockLeadTime);
    DriveLockOutput(false, 8);
}

void CDoor::OnTimedUnlockTimer(bool report)
{
    // The same timer kind serves both stages. The first expiry starts the lead, and the flag makes
    // the second one end the unlock.
    if (m_definition.relockLeadTime != 0 && !m_relockLead) {
        StartRelockLead();
        return;
    }
    m_relockLead = false;
    EndTimedUnlock(report);
}

void CDoor::EndTimedUnlock(bool report)
{
    CController* controller = Controller();
    bool timeoutEvents = controller != nullptr && controller->definition.doorTimeoutEvents != 0;
    if (m_rexInProgress) {
        // Both values are saved because RelockByEvent replaces the source and EndRexRequest clears
        // the opened flag, yet the timeout event below depends on them.
        uint16_t source = m_unlockSource;
        bool openedDuring = m_openedDuringRex;
        RelockByEvent(UNLOCK_SOURCE_NONE);
        EndRexRequest();
        if (m_state != DOOR_STATE_OPEN && !openedDuring && timeoutEvents && HasContact() && report)
            ReportDoorEvent(DOOR_EVENT_REX_TIMEOUT, true, source == UNLOCK_SOURCE_FIRST_REX ? 0 : 1);
        return;
    }
    // Saved before the relock, since ApplyLockState resets this flag.
    bool closedSince = m_closedSinceLockChange;
    RelockByEvent(UNLOCK_SOURCE_KEEP);
    if (CompleteFloorSelection(false))
        return;
    // A closed door that has not closed since the unlock was never opened, so an unlock by the
    // operator that nobody used is reported as a timeout.
    if (m_state == DOOR_STATE_CLOSED && !closedSince && timeoutEvents && HasContact() &&
        m_unlockSource == UNLOCK_SOURCE_OPERATOR && report)
        ReportDoorEvent(DOOR_EVENT_MANUAL_UNLOCK_TIMEOUT, true, 0);
}

// The request state is cleared after the relock. ClearRexState then tries again to end the
// shunting, which ApplyLockState could not do while a request without unlock was marked.
void CDoor::EndEventUnlock()
{
    m_event = false;
    m_eventChanged = true;
    ApplyLockState(false);
    StopTimer(DOOR_TIMER_DOOR_OPEN);
    ClearRexState();
}

void CDoor::ForceRelock()
{
    // Pretending the door is unlocked makes UpdateLockState see a difference, so the output is
    // driven again even for a door already locked, provided no manual or schedule request stands.
    // No status is reported on this path.
    m_unlocked = true;
    m_event = false;
    m_eventChanged = true;
    UpdateLockState(false);
}

void CDoor::PermanentAction(bool unlock, uint8_t activationMode, uint8_t param, uint16_t source)
{
    switch (activationMode) {
    case ACTIVATION_MODE_MANUAL:
        if (source != UNLOCK_SOURCE_KEEP)
            m_unlockSource = source;
        SetManualLockState(unlock, param);
        break;
    case ACTIVATION_MODE_SCHEDULE:
        SetScheduleUnlock(unlock, param, source);
        break;
    case ACTIVATION_MODE_EVENT:
        // Unlocking in event mode is still timed: it lasts for the normal unlock time of the
        // definition.
        SetEventUnlock(unlock, m_definition.DoorUnlockTime, source, 1, 0);
        break;
    default:
        break;
    }
}

void CDoor::ReturnToDefinition()
{
    SetManualLockState(false, 1);
    // Applies the door's own definition again. Old and new are then equal, so steps that look for
    // differences do nothing, and what counts is the unconditional part, which ends by evaluating
    // the unlock schedule.
    DoorDefinition own = m_definition;
    SetDefinition(own, true);
    PostDoorEvent(DOOR_EVENT_BACK_TO_SCHEDULE, kNoRexIndex);
}

void CDoor::InitializeLockOutput()
{
    if (!IsDefined()) {
        // An undefined door is set to locked and its schedule is held back, which matches the rule
        // in UpdateLockState.
        m_unlocked = false;
        m_scheduleSuppressed = true;
    } else {
        m_scheduleSuppressed = false;
    }
    WriteBoardLock(m_definition.lockOutputMode != 0 ? 7 : 6);
    // Driven even without a change of state, because the output mode or the reversed action may be
    // new.
    DriveLockOutput(m_unlocked, 0);
    if (m_number < IDoorLockDevice::kLockStatusDoors)
        StartTimer(DOOR_TIMER_LOCK_DEVICE, kLockDeviceReadDelay);
}

void CDoor::InitializeAllLockOutputs()
{
    for (CDoor* door : s_doors)
        if (door != nullptr)
            door->InitializeLockOutput();
}

void CDoor::StartLocalDecisions()
{
    for (CDoor* door : s_doors) {
        if (door == nullptr)
            continue;
        door->m_state = DOOR_STATE_CLOSED;
        door->InitializeLockOutput();
        if (door->HasElevator())
            door->SetManualLockState(false, 1);
    }
    // Schedules are evaluated in a second pass, once the doors have their initial state and
    // output, so a door is not initialised after its paired door was already unlocked by schedule.
    for (CDoor* door : s_doors)
        if (door != nullptr)
            door->ReevaluateUnlockSchedule(false);
}

uint8_t CDoor::GetStateEvent() const
{
    switch (m_state) {
    case DOOR_STATE_OPEN: return DOOR_EVENT_OPENED;
    case DOOR_STATE_FORCED_OPEN: return DOOR_EVENT_FORCED_OPEN;
    case DOOR_STATE_PRE_ALARM: return DOOR_EVENT_PRE_ALARM;
    case DOOR_STATE_OPEN_TOO_LONG: return DOOR_EVENT_OPEN_TOO_LONG;
    case DOOR_STATE_ALARM_ON_RELOCK: return DOOR_EVENT_ALARM_ON_RELOCK;
    default: return DOOR_EVENT_CLOSED;
    }
}

void CDoor::ClearAllInterlocks()
{
    for (CDoor* door : s_doors)
        if (door != nullptr)
            door->ClearInterlock();
}

void CDoor::PollLockDeviceStatus()
{
    if (m_number >= IDoorLockDevice::kLockStatusDoors || s_services.lockDevice == nullptr)
        return;
    bool failed = s_services.lockDevice->ReadDoorStatus(static_cast<uint8_t>(m_number + 1)) == 2;
    // The first reading is posted whatever it is, and after that a change is needed. A steady
    // failure is therefore posted once and not at every poll.
    if (m_lockStatusReported && failed == m_lockFailed)
        return;
    m_lockStatusReported = true;
    m_lockFailed = failed;
    if (CController* controller = Controller())
        controller->PostControllerEvent(CONTROLLER_EVENT_LOCK_DEVICE_STATUS, m_number, failed ? 1 : 0, nullptr);
}

void CDoor::ProcessLockDeviceStatus(bool failed)
{
    // A nonzero lock output mode makes the door ignore device status, as does a door number
    // without status feedback.
    if (m_definition.lockOutputMode != 0 || m_number >= IDoorLockDevice::kLockStatusDoors)
        return;
    m_lockFailed = failed;
    PostDoorEvent(failed ? DOOR_EVENT_LOCK_DEVICE_FAILURE : DOOR_EVENT_LOCK_DEVICE_NORMAL, kNoRexIndex);
    ActivateRelayFunction(DOOR_RELAY_LOCK_FAILURE, failed, 0, false);
    PostIntegrationStatus(failed ? DOOR_EVENT_LOCK_DEVICE_FAILURE : DOOR_EVENT_LOCK_DEVICE_NORMAL);
}

// ---------------------------------------------------------------------------
// Relay functions and door events

void CDoor::ActivateRelayFunction(uint8_t function, bool on, uint32_t time, bool restart)
{
    if (function >= kDoorRelayFunctionCount || s_services.relays == nullptr)
        return;
    const RelayFunctionEntry& entry = kRelayFunctions[function];
    uint16_t code = DecidesLocally() ? entry.code : entry.remoteCode;
    uint8_t mode = entry.mode;
    // The door alarm relay replaces the table's mode: it follows the alarm when neither the call
    // nor the definition gives a time, and pulses otherwise.
    if (function == DOOR_RELAY_DOOR_ALARM)
        mode = (time != 0 || m_definition.alarmRelayTime != 0) ? DOOR_RELAY_MODE_PULSE : DOOR_RELAY_MODE_FOLLOW;
    const RelayLink& link = m_definition.relayLinks[function];
    // The unlocked relay takes no option from its link. One link number can address a group, a
    // single relay or both, depending on its two flags.
    uint8_t option = function == DOOR_RELAY_DOOR_UNLOCKED ? 0 : link.option;
    if (link.groupFlag)
        s_services.relays->GroupLinkAction(link.number, on, mode, code, 0, option, restart);
    if (link.relayFlag && s_services.relays->RelayExists(link.number))
        s_services.relays->LinkAction(link.number, on, mode, code, 0, option, restart);
}

bool CDoor::EventCarriesContactState(uint8_t event) const
{
    if (m_contactDisableState == 0)
        return false;
    // Must stay in step with StateCarriesContactState, which applies the same rule to states: one
    // group is affected by any disabled contact, the other only if the hold alarms are not
    // exempted.
    switch (event) {
    case 1: case 4: case 6: case 9:
        return true;
    case 2: case 3: case 7: case 8:
        return m_definition.holdAlarmsIgnoreContactDisable == 0;
    default:
        return false;
    }
}

bool CDoor::StateCarriesContactState(uint32_t state) const
{
    if (m_contactDisableState == 0)
        return false;
    switch (state) {
    case DOOR_STATE_FORCED_OPEN: case DOOR_STATE_ALARM_ON_RELOCK:
        return true;
    case DOOR_STATE_PRE_ALARM: case DOOR_STATE_OPEN_TOO_LONG:
        return m_definition.holdAlarmsIgnoreContactDisable == 0;
    default:
        return false;
    }
}

void CDoor::PostDoorEvent(uint8_t event, uint8_t rexIndex)
{
    CController* controller = Controller();
    bool failSoft = controller != nullptr && (controller->GetStatus() & kHostLostBit) != 0;
    // While the host is lost, everyday openings and closings are dropped from the records, but
    // alarms and their restoration still go in.
    if ((event == DOOR_EVENT_OPENED || event == DOOR_EVENT_CLOSED_NORMAL) && failSoft)
        return;
    // Applies when the caller passes a real request index. While that input's suppress schedule is
    // valid, its granted and timeout events are not recorded.
    if ((event == DOOR_EVENT_REX_GRANTED || event == DOOR_EVENT_REX_TIMEOUT) && rexIndex < 2 &&
        ScheduleValid(m_definition.rex[rexIndex].suppressSchedule))
        return;
    uint16_t code = event;
    // The contact state goes into the high byte: event 1 with the contact disabled by schedule
    // (state 2) is recorded as 0x0201.
    if (EventCarriesContactState(event))
        code = static_cast<uint16_t>(code | (m_contactDisableState << 8));
    WriteRecord(DOOR_RECORD_DOOR_EVENT, code, 0);
}

void CDoor::ReportDoorEvent(uint8_t event, bool active, uint8_t param)
{
    // Events 1, 3 and 4 drive relay functions 0, 1 and 2; while the event
    // carries the contact state the function is switched off.
    auto alarm = [&](uint8_t function, uint8_t restore) {
        if (active) {
            ActivateRelayFunction(function, !EventCarriesContactState(event), 0, false);
            PostDoorEvent(event, kNoRexIndex);
            PostIntegrationStatus(event);
        } else {
            ActivateRelayFunction(function, false, 0, false);
            PostDoorEvent(restore, kNoRexIndex);
            PostIntegrationStatus(restore);
        }
    };
    switch (event) {
    case DOOR_EVENT_CLOSED:
    case DOOR_EVENT_CLOSED_NORMAL:
    case DOOR_EVENT_DURESS:
        PostDoorEvent(event, kNoRexIndex);
        PostIntegrationStatus(event);
        break;
    case DOOR_EVENT_FORCED_OPEN:
        alarm(DOOR_RELAY_DOOR_FORCED_OPEN, DOOR_EVENT_FORCED_OPEN_RESTORED);
        break;
    case DOOR_EVENT_PRE_ALARM:
        PostDoorEvent(active ? DOOR_EVENT_PRE_ALARM : DOOR_EVENT_PRE_ALARM_RESTORED, kNoRexIndex);
        PostIntegrationStatus(active ? DOOR_EVENT_PRE_ALARM : DOOR_EVENT_PRE_ALARM_RESTORED);
        break;
    case DOOR_EVENT_OPEN_TOO_LONG:
        alarm(DOOR_RELAY_DOOR_ALARM_OPEN_TOO_LONG, DOOR_EVENT_OPEN_TOO_LONG_RESTORED);
        break;
    case DOOR_EVENT_ALARM_ON_RELOCK:
        alarm(DOOR_RELAY_DOOR_LEFT_OPEN, DOOR_EVENT_ALARM_ON_RELOCK_RESTORED);
        break;
    case DOOR_EVENT_OPENED:
        if (active) {
            PostDoorEvent(event, kNoRexIndex);
            PostIntegrationStatus(event);
        }
        break;
    // The parameter is the request input's index here, which PostDoorEvent needs in order to look
    // up the suppress schedule.
    case 11: case 12: case 13: case 14:
        if (active)
            PostDoorEvent(event, param);
        break;
    case DOOR_EVENT_MANUAL_UNLOCK_TIMEOUT:
        if (active)
            PostDoorEvent(event, kNoRexIndex);
        break;
    default:
        // Events 18 to 27 are recorded without relay or integration status. Any other number that
        // reaches this point is ignored.
        if (event >= 18 && event <= 27)
            PostDoorEvent(event, kNoRexIndex);
        break;
    }
}

void CDoor::ReportDoorEventWithOutputs(uint8_t event, uint8_t outputEvent, bool active, uint8_t param)
{
    // The output event is tested as if it were a door state, so the alarm states and their output
    // events must share the same numbers. UpdateContactDisableState relies on this as well.
    if (StateCarriesContactState(outputEvent) || !active) {
        SwitchOutputEvent(outputEvent, false);
        m_lastOutputEvent = DOOR_OUTPUT_NONE;
    } else {
        // One door event output is on at a time, so the previous one goes off before the new one
        // goes on.
        if (m_lastOutputEvent != DOOR_OUTPUT_NONE)
            SwitchOutputEvent(m_lastOutputEvent, false);
        SwitchOutputEvent(outputEvent, true);
        m_lastOutputEvent = outputEvent;
    }
    ReportDoorEvent(event, active, param);
}

// ---------------------------------------------------------------------------
// Door contact

void CDoor::EvaluateDoorContact()
{
    if (!HasContact())
        return;
    if (IsContactOpen()) {
        // A group contact stays open while further members change.
        if (m_state == DOOR_STATE_CLOSED)
            OnContactOpened();
    } else {
        OnContactClosed();
    }
}

void CDoor::OnContactOpened()
{
    // Set before anything else because ApplyLockState and ScheduleShuntEnd read it: shunting must
    // not end while the door is open.
    m_state = DOOR_STATE_OPEN;
    m_openedDuringRex = false;
    if (!m_unlocked) {
        // A request to exit that leaves the lock alone still permits the opening, so it is timed
        // like an access and not treated as forced.
        if (m_rexWithoutUnlock) {
            StartDoorOpenTimer(false);
            ReportDoorEventWithOutputs(DOOR_EVENT_OPENED, DOOR_OUTPUT_OPEN, true, 0);
            return;
        }
        CDoor* paired = FindPairedDoor();
        // The shared contact was opened through the other door, so this one raises no alarm. The
        // running timer counts as well, because the other door may have relocked the moment it
        // opened.
        if (paired != nullptr && (paired->m_unlocked || paired->m_rexWithoutUnlock ||
                                  paired->IsTimerRunning(DOOR_TIMER_DOOR_OPEN)))
            return;
        m_state = DOOR_STATE_FORCED_OPEN;
        ReportDoorEventWithOutputs(DOOR_EVENT_FORCED_OPEN, DOOR_OUTPUT_FORCED_OPEN, true, 0);
        return;
    }
    // Unlocked by schedule or by hand: the opening is reported but not timed, so the door may
    // stand open.
    if (!m_event) {
        ReportDoorEventWithOutputs(DOOR_EVENT_OPENED, DOOR_OUTPUT_OPEN, true, 0);
        return;
    }
    if (m_rexInProgress) {
        StartDoorOpenTimer(false);
        // Relocking here is a change by event, so the open door does not raise the relock alarm.
        if (m_definition.REXRelocksDoorAfterOpening) {
            m_event = false;
            m_eventChanged = true;
            ApplyLockState(false);
        }
        ReportDoorEventWithOutputs(DOOR_EVENT_OPENED, DOOR_OUTPUT_OPEN, true, 0);
        return;
    }
    uint32_t card = GetPendingCard();
    // The extended opening time belongs to the card that was presented. Without a pending card the
    // normal time applies.
    bool extended = card != 0 && s_services.cardHasExtendedUnlock && s_services.cardHasExtendedUnlock(card);
    StartDoorOpenTimer(extended);
    if (!CompleteFloorSelection(true))
        m_waitingForFirstAccess = false;
    // Withdraws the event as soon as the door opens. With the option set, OnContactClosed does
    // this after the door has closed.
    if (!m_definition.RelockDoorClosedAfterAccess) {
        m_event = false;
        m_eventChanged = true;
        // Keeps the physical output unlocked when the unlock schedule is valid but held back until
        // a first access, although the event request itself ends.
        bool keep = !m_armed && !m_schedule && m_scheduleSuppressed && m_waitingForFirstAccess &&
                    ScheduleValid(m_definition.UnlockScheduleNumber);
        ApplyLockState(keep);
    }
    ReportDoorEventWithOutputs(DOOR_EVENT_OPENED, DOOR_OUTPUT_OPEN, true, 0);
}

void CDoor::OnContactClosed()
{
    uint32_t before = m_state;
    uint32_t alarm = IsAlarmState(before) ? before : 0;
    m_state = DOOR_STATE_CLOSED;
    m_closedSinceLockChange = true;
    ScheduleShuntEnd();
    // Read before the timer is stopped, because it tells whether this opening was being timed as
    // an access or a request to exit.
    bool openTimer = IsTimerRunning(DOOR_TIMER_DOOR_OPEN);
    StopTimer(DOOR_TIMER_DOOR_OPEN);
    // A closing that ends an alarm or pre-alarm reports just the restoration and skips the steps
    // for a normal access.
    if (alarm != 0) {
        EndDoorAlarm(alarm);
        return;
    }
    if (!openTimer) {
        ReportDoorEventWithOutputs(DOOR_EVENT_CLOSED_NORMAL, DOOR_OUTPUT_OPEN, false, 0);
        return;
    }
    if (m_rexInProgress) {
        // The button is still held, so the request continues past this closing. m_openedDuringRex
        // tells OnRexInput to end it when the button is released.
        if (!m_definition.REXRelocksDoorAfterOpening && m_rexInputActive && (m_unlocked || m_rexWithoutUnlock)) {
            m_openedDuringRex = true;
            ReportDoorEvent(DOOR_EVENT_CLOSED_NORMAL, true, 0);
        } else if (m_definition.relockLeadTime != 0) {
            StartRelockLead();
            m_openedDuringRex = true;
        } else {
            EndEventUnlock();
            ReportDoorEventWithOutputs(DOOR_EVENT_CLOSED_NORMAL, DOOR_OUTPUT_REX, false, 0);
        }
        return;
    }
    ReportDoorEventWithOutputs(DOOR_EVENT_CLOSED_NORMAL, DOOR_OUTPUT_ACCESS, false, 0);
    if (m_definition.RelockDoorClosedAfterAccess) {
        // The lead time delays the relock only while the event still stands. Otherwise the request
        // is withdrawn at once.
        if (m_definition.relockLeadTime != 0 && m_event) {
            StartRelockLead();
        } else {
            m_event = false;
            m_eventChanged = true;
            ApplyLockState(false);
        }
        EndAccessSequence();
    }
}

void CDoor::EndDoorAlarm(uint32_t alarmState)
{
    switch (alarmState) {
    case DOOR_STATE_FORCED_OPEN:
        ReportDoorEventWithOutputs(DOOR_EVENT_FORCED_OPEN, DOOR_OUTPUT_FORCED_OPEN, false, 0);
        break;
    case DOOR_STATE_PRE_ALARM:
        ReportDoorEventWithOutputs(DOOR_EVENT_PRE_ALARM, DOOR_OUTPUT_PRE_ALARM, false, 0);
        break;
    case DOOR_STATE_OPEN_TOO_LONG:
        ReportDoorEventWithOutputs(DOOR_EVENT_OPEN_TOO_LONG, DOOR_OUTPUT_OPEN_TOO_LONG, false, 0);
        break;
    case DOOR_STATE_ALARM_ON_RELOCK:
        ReportDoorEventWithOutputs(DOOR_EVENT_ALARM_ON_RELOCK, DOOR_OUTPUT_ALARM_ON_RELOCK, false, 0);
        break;
    default:
        break;
    }
}

// Starts the stage before the pre-alarm. With an opening time of 30, a pre-alarm time of 10 gives
// 20, no pre-alarm time gives 15, and one of 30 or more gives the minimum of 1.
void CDoor::StartDoorOpenTimer(bool extended)
{
    m_extendedOpenTime = extended;
    uint32_t t = OpeningTime();
    uint32_t p = m_definition.preAlarmTime;
    uint32_t first;
    if (p == 0)
        first = HalfRoundedUp(t);
    else if (p < t)
        first = t - p;
    else
        first = 1;
    StartTimer(DOOR_TIMER_DOOR_OPEN, first);
}

void CDoor::OnDoorOpenTimer()
{
    if (m_state == DOOR_STATE_OPEN) {
        m_state = DOOR_STATE_PRE_ALARM;
        uint32_t t = OpeningTime();
        uint32_t p = m_definition.preAlarmTime;
        // The second stage, up to the alarm: 10 for the first example of StartDoorOpenTimer and 15
        // without a pre-alarm time. A pre-alarm time longer than the opening time is cut to the
        // opening time.
        StartTimer(DOOR_TIMER_DOOR_OPEN, p != 0 ? (p < t ? p : t) : HalfRoundedUp(t));
        // The pre-alarm state is entered even when it is not reported, since the next expiry
        // depends on it.
        if (m_definition.preAlarmReporting)
            ReportDoorEventWithOutputs(DOOR_EVENT_PRE_ALARM, DOOR_OUTPUT_PRE_ALARM, true, 0);
    } else if (m_state == DOOR_STATE_PRE_ALARM) {
        SwitchOutputEvent(DOOR_OUTPUT_PRE_ALARM, false);
        m_state = DOOR_STATE_OPEN_TOO_LONG;
        // Possible now that the state is no longer plain open, so the shunted inputs can report
        // again unless the lock is still unlocked.
        ScheduleShuntEnd();
        ReportDoorEventWithOutputs(DOOR_EVENT_OPEN_TOO_LONG, DOOR_OUTPUT_OPEN_TOO_LONG, true, 0);
        CheckContactAlarm();
    }
}

// ---------------------------------------------------------------------------
// Contact disable

void CDoor::EnableDisableDoorContact(bool disable)
{
    m_contactByCommand = disable;
    // Enabling by command also cancels a disable by schedule, until the schedule is next reported
    // as valid.
    if (!disable)
        m_contactBySchedule = false;
    m_contactLastSource = 1;
    UpdateContactDisableState();
}

void CDoor::OnContactDisableSchedule(uint8_t schedule, bool valid)
{
    if (m_definition.contactDisableSchedule == 0) {
        m_contactByCommand = false;
        m_contactBySchedule = false;
    } else if (schedule == m_definition.contactDisableSchedule) {
        m_contactBySchedule = valid;
        // The end of the schedule cancels a disable by command too, so whichever source acted last
        // decides.
        if (!valid)
            m_contactByCommand = false;
        m_contactLastSource = 2;
    } else {
        return;
    }
    UpdateContactDisableState();
}

void CDoor::UpdateContactDisableState()
{
    bool disabled = !m_contactForcedEnabled && (m_contactByCommand || m_contactBySchedule);
    // 0 means enabled, 1 disabled by command and 2 disabled by schedule. A forced enable overrides
    // both reasons.
    uint8_t state = disabled ? (m_contactLastSource == 1 ? 1 : 2) : 0;
    // A different hold alarm option counts as a change because it decides whether the contact
    // state applies to a present alarm. The difference is visible while a new definition is being
    // applied.
    bool changed = state != m_contactDisableState ||
                   m_definition.holdAlarmsIgnoreContactDisable != m_previous.holdAlarmsIgnoreContactDisable;
    m_contactDisableState = state;
    if (!changed)
        return;
    if (m_state == DOOR_STATE_CLOSED) {
        ReportDoorEvent(DOOR_EVENT_CLOSED, true, 0);
    } else if (IsAlarmState(m_state)) {
        static const uint8_t kEvents[] = {DOOR_EVENT_FORCED_OPEN, DOOR_EVENT_PRE_ALARM, DOOR_EVENT_OPEN_TOO_LONG,
                                          DOOR_EVENT_ALARM_ON_RELOCK};
        // Reports the present alarm again under the new contact state, so its relay and output
        // follow. The state doubles as index into the array and as output event number.
        ReportDoorEventWithOutputs(kEvents[m_state - DOOR_STATE_FORCED_OPEN], static_cast<uint8_t>(m_state),
                                   IsContactOpen(), 0);
    }
}

// ---------------------------------------------------------------------------
// Requests to exit

bool CDoor::GroupAuxiliaryFlag(uint16_t group) const
{
    IDoorInputs* inputs = s_services.inputs;
    for (uint16_t i = 0; inputs != nullptr && i < IDoorInputs::kInputCount; ++i)
        if (inputs->IsInInputGroup(i, group) && inputs->GetAuxiliaryFlag(i) != 0)
            return true;
    return false;
}

void CDoor::OnRexInput(uint8_t index, bool active)
{
    if (index > 1)
        return;
    const RexDefinition& rex = m_definition.rex[index];
    if (!active) {
        m_rexInputActive = false;
        // The door was opened and closed while the button was held, so releasing it ends the
        // request at once. In other cases the timers end it.
        if (m_rexInProgress && m_openedDuringRex) {
            EndEventUnlock();
            SwitchOutputEvent(DOOR_OUTPUT_REX, false);
        }
        return;
    }
    m_rexInputActive = true;
    if (m_rexInProgress) {
        // A second press during a request counts if the input is retriggerable, or if the door has
        // already relocked and closed, as happens with relocking on opening.
        if (rex.retriggerable || (!m_unlocked && rex.unlocksDoor && m_state == DOOR_STATE_CLOSED))
            RequestExit(index, true);
        return;
    }
    if (m_unlocked)
        return;
    if (m_state != DOOR_STATE_CLOSED) {
        if (!m_definition.requestsWhileOpen)
            return;
        // An open door needs requestsWhileOpen, and in the open or pre-alarm state also
        // unlockWhileOpen. Denials are not reported on this path.
        if (m_state == DOOR_STATE_FORCED_OPEN || m_state == DOOR_STATE_OPEN_TOO_LONG ||
            m_state == DOOR_STATE_ALARM_ON_RELOCK ||
            ((m_state == DOOR_STATE_OPEN || m_state == DOOR_STATE_PRE_ALARM) && m_definition.unlockWhileOpen))
            RequestExit(index, false);
        return;
    }
    if (!HasContact()) {
        RequestExit(index, true);
        return;
    }
    IDoorInputs* inputs = s_services.inputs;
    bool auxiliary;
    if (m_definition.contactIsInput)
        auxiliary = inputs != nullptr && inputs->GetAuxiliaryFlag(m_definition.contactNumber) != 0;
    else
        auxiliary = GroupAuxiliaryFlag(m_definition.contactNumber);
    // The contact's auxiliary flag blocks the request. The second input is exempt unless its own
    // option asks for the check.
    if ((index == 1 && m_definition.secondRexChecksContact == 0) || !auxiliary)
        RequestExit(index, true);
}

void CDoor::RequestExit(uint8_t index, bool reportDenial)
{
    if (index > 1)
        return;
    const RexDefinition& rex = m_definition.rex[index];
    // The interlock is tested before the schedule, so if both refuse, the interlock is the reason
    // reported.
    if (IsInterlocked()) {
        if (reportDenial)
            ReportDoorEventWithOutputs(DOOR_EVENT_REX_DENIED_INTERLOCK, DOOR_OUTPUT_REX_DENIED, true, index);
        return;
    }
    if (!ScheduleValid(rex.schedule)) {
        if (reportDenial)
            ReportDoorEventWithOutputs(DOOR_EVENT_REX_DENIED_SCHEDULE, DOOR_OUTPUT_REX_DENIED, true, index);
        return;
    }
    // Remembers whether a request was already running, so that just a repeated one restarts the
    // door-open time below.
    bool again = m_rexInProgress;
    m_rexInProgress = true;
    if (rex.unlocksDoor) {
        StopTimer(DOOR_TIMER_REX);
        TimedUnlock(m_definition.DoorUnlockTime,
                    index == 0 ? UNLOCK_SOURCE_FIRST_REX : UNLOCK_SOURCE_SECOND_REX, 1, 0);
    } else {
        // Stands in for the unlock: it permits opening and holds the shunting open until the
        // timer, as long as a normal unlock, runs out.
        m_rexWithoutUnlock = true;
        StartInputShunting();
        StartTimer(DOOR_TIMER_REX, m_definition.DoorUnlockTime);
    }
    ReportDoorEventWithOutputs(DOOR_EVENT_REX_GRANTED, DOOR_OUTPUT_REX, true, index);
    if (rex.retriggerable && again && IsTimerRunning(DOOR_TIMER_DOOR_OPEN))
        StartDoorOpenTimer(false);
}

void CDoor::EndRexRequest()
{
    // In the open and pre-alarm states the timer keeps running, because the door still has to
    // close in time after the request ends.
    if (m_state == DOOR_STATE_CLOSED || m_state == DOOR_STATE_FORCED_OPEN || m_state == DOOR_STATE_OPEN_TOO_LONG ||
        m_state == DOOR_STATE_ALARM_ON_RELOCK)
        StopTimer(DOOR_TIMER_DOOR_OPEN);
    m_rexWithoutUnlock = false;
    m_openedDuringRex = false;
    m_rexInProgress = false;
    StopTimer(DOOR_TIMER_REX);
    SwitchOutputEvent(DOOR_OUTPUT_REX, false);
}

void CDoor::OnRexTimer()
{
    EndRexRequest();
    // The shunt of a request to exit without unlock ends with it, also when
    // nobody opened the door.
    ScheduleShuntEnd();
}

// Differs from EndRexRequest in leaving the request output and the door-open timer alone, so
// callers deal with those themselves.
void CDoor::ClearRexState()
{
    m_rexWithoutUnlock = false;
    m_openedDuringRex = false;
    m_rexInProgress = false;
    StopTimer(DOOR_TIMER_REX);
    ScheduleShuntEnd();
}

// ---------------------------------------------------------------------------
// Input shunting

bool CDoor::IsShuntTarget(const DoorDefinition& d, uint16_t input) const
{
    // The definition is a parameter so that ReapplyInputShunting can ask the same question about
    // the old one.
    if (d.shuntIsInput)
        return input == d.shuntNumber;
    if (d.shuntIsGroup && s_services.inputs != nullptr)
        return s_services.inputs->IsInInputGroup(input, d.shuntNumber);
    return false;
}

void CDoor::StartInputShunting()
{
    IDoorInputs* inputs = s_services.inputs;
    if (m_shunting || inputs == nullptr)
        return;
    m_shunting = true;
    // An input's mask has one bit per door, so several doors can shunt it at once. Door 3 uses
    // 0x0008.
    uint16_t bit = static_cast<uint16_t>(1u << m_number);
    for (uint16_t i = 0; i < IDoorInputs::kInputCount; ++i) {
        if (!IsShuntTarget(m_definition, i))
            continue;
        uint16_t mask = inputs->GetDoorShuntMask(i);
        // The first door to shunt an input saves its reported state. A later door must not, or the
        // state from before the shunting would be lost.
        if (mask == 0)
            inputs->LatchReportedState(i);
        inputs->SetDoorShuntMask(i, static_cast<uint16_t>(mask | bit));
    }
    // A new unlock during the closing delay keeps the shunting, so its pending end is cancelled.
    StopTimer(DOOR_TIMER_SHUNT);
}

void CDoor::ScheduleShuntEnd()
{
    // Called from many places and acts only when the door no longer needs the shunting. A delay
    // already running is not started again. A shunt time of 0 ends it at once.
    if (!m_shunting || m_state == DOOR_STATE_OPEN || m_unlocked || m_rexWithoutUnlock ||
        IsTimerRunning(DOOR_TIMER_SHUNT))
        return;
    if (m_definition.shuntTime != 0)
        StartTimer(DOOR_TIMER_SHUNT, m_definition.shuntTime);
    else
        EndInputShunting();
}

// With doors 0 and 3 shunting, the mask is 0x0009. Door 3 leaves 0x0001 and nothing happens; door
// 0 then leaves 0, and a state that differs from the saved one is processed as a change. Callers
// must have checked the input service.
void CDoor::ReleaseShunt(uint16_t input)
{
    IDoorInputs* inputs = s_services.inputs;
    uint16_t mask = static_cast<uint16_t>(inputs->GetDoorShuntMask(input) & ~(1u << m_number));
    inputs->SetDoorShuntMask(input, mask);
    if (mask == 0 && inputs->GetState(input) != inputs->GetLatchedState(input))
        inputs->ProcessStateChange(input, 1, 1);
}

void CDoor::EndInputShunting()
{
    m_shunting = false;
    if (s_services.inputs == nullptr)
        return;
    for (uint16_t i = 0; i < IDoorInputs::kInputCount; ++i)
        if (IsShuntTarget(m_definition, i))
            ReleaseShunt(i);
}

void CDoor::ReapplyInputShunting(const DoorDefinition& before)
{
    IDoorInputs* inputs = s_services.inputs;
    if (!m_shunting || inputs == nullptr)
        return;
    uint16_t bit = static_cast<uint16_t>(1u << m_number);
    for (uint16_t i = 0; i < IDoorInputs::kInputCount; ++i) {
        bool now = IsShuntTarget(m_definition, i);
        bool was = IsShuntTarget(before, i);
        // Covers inputs that joined or left the target during shunting. Without it, a departed
        // input would keep this door's bit after the shunting ends.
        if (now && !was) {
            uint16_t mask = inputs->GetDoorShuntMask(i);
            if (mask == 0)
                inputs->LatchReportedState(i);
            inputs->SetDoorShuntMask(i, static_cast<uint16_t>(mask | bit));
        } else if (was && !now) {
            ReleaseShunt(i);
        }
    }
}

// ---------------------------------------------------------------------------
// Interlock

void CDoor::StartInterlockHold()
{
    CController* controller = Controller();
    // Holds for half the host timeout. If that gives 0, for example without a controller,
    // StartTimer turns it into one unit.
    uint32_t hold = controller != nullptr ? controller->definition.hostTimeout / 2u : 0;
    m_interlock = true;
    StartTimer(DOOR_TIMER_INTERLOCK, hold);
}

void CDoor::ClearInterlock()
{
    m_interlock = false;
    StopTimer(DOOR_TIMER_INTERLOCK);
}

void CDoor::OnInterlockTimer()
{
    m_interlock = false;
}

bool CDoor::WatchesContactOf(const CDoor& other) const
{
    // This door's interlock input is the other door's contact.
    const DoorDefinition& o = other.m_definition;
    if (o.contactIsInput)
        return o.contactNumber == m_definition.interlockInput;
    if (o.contactIsGroup && s_services.inputs != nullptr)
        return s_services.inputs->IsInInputGroup(m_definition.interlockInput, o.contactNumber);
    return false;
}

bool CDoor::IsInterlocked() const
{
    // The interlock schedule governs both rules below: while it is not valid the door is not
    // interlocked, even with the flag set.
    if (!ScheduleValid(m_definition.interlockSchedule))
        return false;
    if (m_interlock)
        return true;
    if (!m_definition.interlockEnabled)
        return false;
    // Also looks the other way: a door that watches this contact and is already released by an
    // event or a request to exit blocks this one, before either has been opened. A disabled door
    // that watches it blocks too.
    for (CDoor* other : s_doors) {
        if (other == nullptr || other == this || !other->m_definition.interlockEnabled)
            continue;
        if (other->WatchesContactOf(*this) && (other->m_disabled || (other->m_event && other->m_unlocked) ||
                                               other->m_rexWithoutUnlock))
            return true;
    }
    return false;
}

// ---------------------------------------------------------------------------
// Inputs

void CDoor::OnInputChanged(uint16_t input, uint8_t state)
{
    // Comes first so that a request to exit on the same input change already sees the new
    // interlock. One input may serve several roles, so the checks do not exclude each other.
    if (m_definition.interlockEnabled && input == m_definition.interlockInput)
        m_interlock = state == 2;
    for (uint8_t i = 0; i < 2; ++i)
        if (m_definition.rex[i].enabled && m_definition.rex[i].input == input)
            OnRexInput(i, state != 0);
    if (HasContact() && InputIsContact(input))
        EvaluateDoorContact();
    if (HasElevator())
        m_elevator->OnFloorInput(input, state);
}

// ---------------------------------------------------------------------------
// Access sequence and credentials

bool CDoor::CompleteFloorSelection(bool selected)
{
    // False means no selection was pending and the caller goes on with its own steps. True means
    // the access has been dealt with or handed to the controller.
    if (!m_waitingForFloor)
        return false;
    m_waitingForFloor = false;
    // A door without contact that nobody passed has nothing to complete;
    // otherwise the access decision completes the access (event 9).
    if (!selected && !HasContact()) {
        EndAccessSequence();
        return true;
    }
    if (CController* controller = Controller())
        controller->PostControllerEvent(CONTROLLER_EVENT_FLOOR_SELECTION, m_number, selected ? 1 : 0, nullptr);
    return true;
}

void CDoor::RecordCardPresented(uint32_t cardHandle, uint64_t cardNumber)
{
    (void)cardNumber;
    // Only the handle is kept. OnContactOpened treats 0 as no card and uses it to pick the opening
    // time.
    m_pendingCard = cardHandle;
}

uint32_t CDoor::GetPendingCard() const
{
    return m_pendingCard;
}

bool CDoor::AcceptsCredential(uint16_t type) const
{
    if (!IsDefined())
        return false;
    // Event types other than cards and PINs pass without looking at the door's state.
    if (type != CONTROLLER_EVENT_CARD_READ && type != CONTROLLER_EVENT_PIN_ENTERED &&
        type != CONTROLLER_EVENT_CARD_READ_INVERTED)
        return true;
    if (HasElevator())
        return true;
    bool cardsWhileUnlocked = m_definition.cardsWhileUnlocked != 0;
    if (m_state == DOOR_STATE_CLOSED) {
        if (!m_unlocked)
            return true;
        // On a closed, unlocked door a card is taken only if a manual or active schedule request
        // holds it open. An unlock by event alone does not qualify.
        if (cardsWhileUnlocked && (m_manual || (m_schedule && !m_scheduleSuppressed)))
            return true;
    } else {
        if (m_definition.requestsWhileOpen)
            return true;
        if (m_unlocked && cardsWhileUnlocked)
            return true;
    }
    // A multi-swipe sequence already being counted must go on receiving cards even when the rules
    // above refuse them.
    return IsMultiSwipeCounting();
}

void CDoor::UpdateElevator()
{
    // An elevator that stays enabled keeps its object, so its floor state survives a new
    // definition. It is created once and dropped when the option is turned off.
    if (m_definition.elevatorEnabled == 0)
        m_elevator.reset();
    else if (m_elevator == nullptr)
        m_elevator.reset(new CElevator(this, m_handle));
}
