/*
 * Works out whether each relay is active from three sources, manual, schedule and event, and posts
 * the resulting output level to the controller. The actions and schedule notices only set source
 * and change flags in m_status and then call Update, which evaluates them, writes one record and
 * posts the output if the active state changed. ComputeEventActivation searches inputs, sectors,
 * controller troubles and doors for a cause that still targets the relay, so that ending one event
 * does not drop a relay another one needs. A temporary activation runs on a timer and shields the
 * relay from other event actions until OnTimer ends it. The controller, timer service, hooks and
 * relay table are process-wide and have to be set first.
 */
#include "access/CRelay.h"

#include <cstring>
#include "access/CDoor.h"
#include "access/ComponentTableFile.h"
#include "core/CController.h"
#include "core/ScheduleRecords.h"
#include "platform/BoundedMemory.h"
#include "platform/CHandleTable.h"
#include "platform/CTimerService.h"
#include "platform/DebugLog.h"
#include "platform/TimerMessage.h"

namespace {
CController* s_controller = nullptr;
CTimerService* s_timerService = nullptr;
// Shared with the outputs, which reach these hooks through CRelay::Services.
RelayOutputServices s_services;
CRelay* s_relays[CRelay::kRelayCount] = {};

const uint16_t kDefaultTemporaryTime = 10;
const uint8_t kAlwaysDecidesLocally = 1;

// ControllerStatus bits behind the controller relay functions.
const uint64_t kStatus70Percent = 1ull << 1;
const uint64_t kStatusTamper = 1ull << 2;
const uint64_t kStatusLockPower = 1ull << 3;
const uint64_t kStatusAcFailure = 1ull << 8;
const uint64_t kStatusSlaveFailure = 1ull << 16;
const uint64_t kStatusBit29 = 1ull << 29;
const uint64_t kStatusBit31 = 1ull << 31;

// Controller relay functions (links in the controller definition).
enum ControllerRelayFunction : uint8_t {
    FUNCTION_AC_FAILURE = 0,
    FUNCTION_LOCK_POWER = 4,
    FUNCTION_BUFFER_70 = 5,
    FUNCTION_SLAVE_FAILURE = 6,
    FUNCTION_TAMPER = 8,
    FUNCTION_BIT29 = 9,
    FUNCTION_SECTOR_FULL = 10,   // + sector 1..8
};

// Low byte first, as the record data expects: 259 (0x0103) is stored as 3, 1.
void PutU16(uint8_t* p, uint16_t v)
{
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}
}  // namespace

// ---------------------------------------------------------------------------
// Construction and process-wide parts

CRelay::CRelay(uint16_t number) : m_number(number)
{
    // A new relay is left undefined by the default definition, so Evaluate ignores it until a
    // definition arrives.
    kmemset_s(&m_status, sizeof(m_status), 0, sizeof(m_status));
    SetDefaultDefinition();
    m_handle = CHandleTable::Instance().Register(this);
}

CRelay::~CRelay()
{
    // The handle is the timer's key, so the timer is stopped before the handle is given up.
    if (s_timerService != nullptr)
        s_timerService->StopTimer(m_handle, kTimerRelay);
    CHandleTable::Instance().Unregister(m_handle);
    // A relay that has already taken over this slot must not be removed with the old one.
    if (m_number < kRelayCount && s_relays[m_number] == this)
        s_relays[m_number] = nullptr;
}

void CRelay::SetController(CController* controller) { s_controller = controller; }
void CRelay::SetTimerService(CTimerService* service) { s_timerService = service; }
void CRelay::SetServices(const RelayOutputServices& services) { s_services = services; }
RelayOutputServices& CRelay::Services() { return s_services; }

// The relays are borrowed, not owned; a null table empties every slot.
void CRelay::SetRelayTable(CRelay* const relays[kRelayCount])
{
    for (unsigned n = 0; n < kRelayCount; ++n)
        s_relays[n] = relays != nullptr ? relays[n] : nullptr;
}

CRelay* CRelay::Get(unsigned number)
{
    return number < kRelayCount ? s_relays[number] : nullptr;
}

// ---------------------------------------------------------------------------
// Definition and file

void CRelay::GetDefinition(RelayDefinition* out) const
{
    if (out != nullptr)
        *out = m_definition;
}

// Only the two schedule numbers are checked, because they are later used to ask for a schedule's
// state. Other fields are accepted as they come.
bool CRelay::IsDefinitionAcceptable(const RelayDefinition& definition)
{
    return definition.ActivationSchedule < kScheduleCount && definition.DeactivationSchedule < kScheduleCount;
}

// A refused definition leaves the old one in force and posts nothing. With apply the relay is
// brought in line at once; otherwise at the next refresh or event.
bool CRelay::SetDefinition(const RelayDefinition& definition, bool apply)
{
    if (!IsDefinitionAcceptable(definition)) {
        ZR5_LOG(4, "relay %u: definition refused (schedule out of range)\n", m_number);
        return false;
    }
    m_definition = definition;
    if (s_controller != nullptr)
        s_controller->PostControllerEvent(CONTROLLER_EVENT_COMPONENT_MODIFIED, kFileType, 0, nullptr);
    if (apply)
        Refresh();
    return true;
}

// Leaves the relay undefined, with a pulse time of 10 seconds. Nothing is posted and the output
// does not move here.
void CRelay::SetDefaultDefinition()
{
    kmemset_s(&m_definition, sizeof(m_definition), 0, sizeof(m_definition));
    m_definition.TemporaryActivationTime = kDefaultTemporaryTime;
}

void CRelay::SetDefaultDefinitions()
{
    for (CRelay* relay : s_relays)
        if (relay != nullptr)
            relay->SetDefaultDefinition();
}

bool CRelay::SaveRelays()
{
    RelayDefinition table[kRelayCount];
    for (unsigned n = 0; n < kRelayCount; ++n) {
        // A single missing relay cancels the save, as the file has a record for every number.
        if (s_relays[n] == nullptr) {
            ZR5_LOG(3, "Relays.DAT not written: relay %u is missing\n", n);
            return false;
        }
        table[n] = s_relays[n]->m_definition;
    }
    return ComponentTableFile::Write(kFileType, sizeof(RelayDefinition), kRelayCount, table);
}

bool CRelay::LoadRelays()
{
    // The whole file is checked before any relay takes a record, so a
    // damaged file leaves every relay as it was.
    RelayDefinition table[kRelayCount];
    if (!ComponentTableFile::Read(kFileType, sizeof(RelayDefinition), kRelayCount, table))
        return false;
    for (const RelayDefinition& d : table)
        if (!IsDefinitionAcceptable(d))
            return false;
    // Only the definitions are replaced; the outputs follow at the next Refresh.
    for (unsigned n = 0; n < kRelayCount; ++n)
        if (s_relays[n] != nullptr)
            s_relays[n]->m_definition = table[n];
    return true;
}

// ---------------------------------------------------------------------------
// State

void CRelay::GetStatus(RelayStatus* out) const
{
    if (out != nullptr)
        kmemcpy_s(out, sizeof(*out), &m_status, sizeof(m_status));
}

uint8_t CRelay::GetActivationMode() const
{
    // Manual outranks schedule, and schedule outranks event. The numbers are those PermanentAction
    // takes; 2 is also the answer for a relay that no source holds.
    if (m_status.manualActivation)
        return 0;
    if (m_status.scheduleActivation)
        return 1;
    return 2;
}

bool CRelay::ScheduleValid(uint8_t schedule)
{
    // Schedule 0 stands for no schedule and is never valid, 1 is always valid. Only the others
    // depend on the controller, and without one they count as not valid.
    if (schedule == 0)
        return false;
    if (schedule == 1)
        return true;
    return s_controller != nullptr && s_controller->ScheduleState(schedule);
}

bool CRelay::Evaluate(uint8_t* changeKind)
{
    if (!m_definition.defined)
        return false;
    // A deactivation blocks the schedule and event sources but not the manual one. Schedule 1 with
    // deactivation 1 gives inactive; with manual 1 added the relay is active.
    bool active = ((m_status.scheduleActivation || m_status.eventActivation) && !m_status.deactivation) ||
                  m_status.manualActivation;
    // The later tests overwrite the earlier ones, so if several sources changed at once the event
    // is reported before the schedule and the schedule before manual.
    uint8_t kind = RELAY_CHANGE_MANUAL;
    if (m_status.manualChanged)
        kind = RELAY_CHANGE_MANUAL;
    if (m_status.scheduleChanged)
        kind = RELAY_CHANGE_SCHEDULE;
    if (m_status.eventChanged)
        kind = RELAY_CHANGE_EVENT;
    // Cleared even if the state turns out unchanged; a leftover flag would name the wrong cause
    // for a later change.
    m_status.manualChanged = m_status.scheduleChanged = m_status.eventChanged = 0;
    if (changeKind != nullptr)
        *changeKind = kind;
    if ((active ? 1 : 0) == m_status.active)
        return false;
    m_status.active = active ? 1 : 0;
    // The level differs from the active state only on an inverted relay: active 1 with invert set
    // drives 0.
    m_output = (active != (m_definition.RelayInvert != 0)) ? 1 : 0;
    return true;
}

void CRelay::Update()
{
    uint8_t kind = 0;
    // No change of the active state means no record and no output event, so callers may call
    // Update freely after setting flags.
    if (!Evaluate(&kind))
        return;
    WriteRecord(kind);
    PostOutput();
}

// Recomputes the level from the stored active state, for example after the invert setting changed,
// and writes no record. An undefined relay is driven to 0 even if it is inverted.
void CRelay::UpdateOutput()
{
    uint8_t output = 0;
    if (m_definition.defined)
        output = (m_status.active != 0) != (m_definition.RelayInvert != 0) ? 1 : 0;
    bool changed = output != m_output;
    m_output = output;
    // Board relays are posted again even if the level is the same, which restores hardware that
    // has lost its state. The others are posted only on a change.
    if (changed || m_number < kBoardRelayCount)
        PostOutput();
}

void CRelay::PostOutput()
{
    if (s_controller != nullptr)
        s_controller->PostControllerEvent(CONTROLLER_EVENT_RELAY_OUTPUT, m_number, m_output, nullptr);
}

void CRelay::WriteRecord(uint8_t changeKind)
{
    uint8_t data[16] = {};
    PutU16(data, m_number);
    // Bit 4 is a deactivation reported by a schedule change, bit 5 active, bits 6 and 7 the change
    // kind, bit 8 temporary. An active, temporary relay with a kind value of 2 gives 0x20 + 0x80 +
    // 0x100 = 0x1A0.
    uint16_t flags = 0;
    if (changeKind == RELAY_CHANGE_SCHEDULE && m_status.deactivation)
        flags |= 1u << 4;
    if (m_status.active)
        flags |= 1u << 5;
    flags |= static_cast<uint16_t>((changeKind & 3u) << 6);
    if (m_status.temporary)
        flags |= 1u << 8;
    PutU16(data + 2, flags);
    PutU16(data + 4, m_status.RelayActivationCode);
    // The record hook, if set, replaces the controller's event log.
    if (s_services.record)
        s_services.record(kRecordCode, data);
    else if (s_controller != nullptr)
        s_controller->AddEventRecord(kRecordCode, data);
}

void CRelay::StartTemporaryTimer(uint32_t seconds)
{
    if (s_timerService == nullptr || seconds == 0)
        return;
    TimerMessage message = {m_handle, kTimerRelay, 0, 0, seconds, kTimerFireAndStay};
    if (s_timerService->StartTimer(&message) == 0) {
        ZR5_LOG(3, "relay %u: temporary activation timer could not be started\n", m_number);
        return;
    }
    // Set only once the timer runs. With the flag set and no timer, nothing would end the
    // activation and EventAction would keep turning events away.
    m_status.temporary = 1;
}

void CRelay::StopTemporaryTimer()
{
    if (s_timerService != nullptr)
        s_timerService->StopTimer(m_handle, kTimerRelay);
    m_status.temporary = 0;
}

// ---------------------------------------------------------------------------
// Actions

void CRelay::PermanentAction(uint8_t activationMode, bool on)
{
    // An unknown mode does nothing.
    switch (activationMode) {
    case 0:
        ManualAction(on ? 1 : 0, RELAY_CODE_OPERATOR);
        break;
    case 1:
        SetScheduleActivation(on);
        break;
    case 2:
        SetEventActivation(on, false, RELAY_CODE_OPERATOR, 0);
        break;
    default:
        break;
    }
}

void CRelay::ManualAction(uint8_t state, uint16_t code)
{
    // State 2 toggles, judged by whether the relay is active and not by who activated it: a relay
    // held by a schedule is switched off.
    bool on = state == 2 ? m_status.active == 0 : state != 0;
    m_status.manualActivation = on ? 1 : 0;
    m_status.manualChanged = 1;
    m_status.RelayActivationCode = code;
    // The other two sources are dropped so that switching off takes effect at once instead of
    // falling back to them.
    m_status.scheduleActivation = 0;
    m_status.eventActivation = 0;
    if (!on)
        StopTemporaryTimer();
    Update();
}

// Takes the relay over from the manual and event sources, as ManualAction does from its
// counterparts. The activation code stays that of the earlier action.
void CRelay::SetScheduleActivation(bool on)
{
    m_status.scheduleActivation = on ? 1 : 0;
    m_status.scheduleChanged = 1;
    m_status.manualActivation = 0;
    m_status.eventActivation = 0;
    if (!on)
        StopTemporaryTimer();
    Update();
}

// The manual and schedule flags are left alone, so a relay they hold stays active when the event
// ends. The timer is handled before Update because the record contains the temporary flag.
void CRelay::SetEventActivation(bool on, bool pulse, uint16_t code, uint32_t time)
{
    m_status.eventActivation = on ? 1 : 0;
    m_status.eventChanged = 1;
    m_status.inputLink = 0;
    m_status.codeAbove258 = 0;
    // A running temporary activation ends here; an activation that pulses
    // starts its own.
    StopTemporaryTimer();
    if (on) {
        // For these three codes time is the duration in seconds. For other codes a pulse runs for
        // the definition's own time; if that is 0 no timer starts and the relay stays on until it
        // is released.
        if (code == RELAY_CODE_TEMPORARY_OPERATOR || code == RELAY_CODE_DOUBLE_SWIPE ||
            code == RELAY_CODE_TRIPLE_SWIPE)
            StartTemporaryTimer(time);
        else if (pulse && m_definition.TemporaryActivationTime != 0)
            StartTemporaryTimer(m_definition.TemporaryActivationTime);
    }
    uint16_t recorded = code;
    if (code == 1 || code == 512 || code == 768) {
        // Input links pass the input number as the time.
        m_status.inputLink = 1;
        // The sum is recorded in 16 bits: code 512 with a time of 3 is recorded as 515. For these
        // codes time is not a duration.
        recorded = static_cast<uint16_t>(code + time);
    } else if (code > RELAY_CODE_TEMPORARY_OPERATOR) {
        m_status.codeAbove258 = 1;
    }
    // When a temporary activation ends, the code that started it is kept, so the closing record
    // still names its cause.
    if (code != RELAY_CODE_END_OF_TEMPORARY)
        m_status.RelayActivationCode = recorded;
    Update();
}

// Returns the code in force afterwards, which may belong to an earlier action. While a temporary
// activation runs, other events are turned away unless restart is set, which ends it first.
uint16_t CRelay::EventAction(bool on, bool pulse, uint16_t code, uint32_t time, bool restart)
{
    if (restart && m_status.temporary)
        StopTemporaryTimer();
    if (m_status.temporary)
        return m_status.RelayActivationCode;
    if (on) {
        SetEventActivation(true, pulse, code, time);
    } else {
        bool held = false;
        // An event that ends releases the relay only if no other cause still targets it; otherwise
        // nothing changes and nothing is recorded.
        ComputeEventActivation(&held);
        if (!held)
            SetEventActivation(false, false, code, time);
    }
    return m_status.RelayActivationCode;
}

void CRelay::ActivateTemporarily(uint32_t time, uint16_t code)
{
    // All three flags have to go: manual or schedule would keep the relay on after the timer, and
    // a deactivation would stop it from coming on. OnTimer puts the deactivation back if its
    // schedule is still valid.
    m_status.manualActivation = 0;
    m_status.scheduleActivation = 0;
    m_status.deactivation = 0;
    SetEventActivation(true, true, code, time);
}

void CRelay::ReturnToDefinition()
{
    m_status.manualActivation = 0;
    m_status.manualChanged = 1;
    // The forced evaluation sets the schedule source anew even where its flag already matches, so
    // the relay is evaluated without the manual hold.
    EvaluateSchedules(true);
}

// ---------------------------------------------------------------------------
// Schedules

void CRelay::ApplyDeactivation(bool inForce)
{
    // Only flags and the code are set here; the caller runs Update afterwards.
    if (inForce) {
        m_status.deactivation = 1;
        m_status.scheduleChanged = 1;
        m_status.RelayActivationCode = m_definition.DeactivationSchedule;
        return;
    }
    // The release is reported as the change of whatever still holds the relay.
    m_status.deactivation = 0;
    if (m_status.scheduleActivation) {
        m_status.scheduleChanged = 1;
        m_status.RelayActivationCode = m_definition.ActivationSchedule;
    } else if (m_status.eventActivation) {
        m_status.eventChanged = 1;
    }
}

void CRelay::EvaluateSchedules(bool activationChanged)
{
    bool a = ScheduleValid(m_definition.ActivationSchedule);
    bool d = ScheduleValid(m_definition.DeactivationSchedule);
    bool changed = false;
    // Acts only on a difference unless forced. A relay without an activation schedule has both
    // sides false, so a plain evaluation leaves its event and manual activations alone.
    if (activationChanged || (m_status.scheduleActivation != 0) != a) {
        m_status.scheduleActivation = a ? 1 : 0;
        m_status.scheduleChanged = 1;
        m_status.RelayActivationCode = m_definition.ActivationSchedule;
        // The end of the activation schedule also ends what was switched on by hand or by an event
        // in the meantime.
        if (!a) {
            m_status.manualActivation = 0;
            m_status.eventActivation = 0;
            StopTemporaryTimer();
        }
        changed = true;
    }
    // Follows the activation part because ApplyDeactivation reads the schedule flag to decide
    // which change to report.
    if ((m_status.deactivation != 0) != d) {
        ApplyDeactivation(d);
        changed = true;
    }
    // One Update for both parts, so a relay whose two schedules change together yields at most one
    // record.
    if (changed)
        Update();
}

void CRelay::OnScheduleChanged(uint8_t schedule, bool valid)
{
    // Schedules 0 and 1 have fixed answers in ScheduleValid and cannot change.
    if (schedule < 2)
        return;
    bool changed = false;
    // A repeated notice is ignored for the deactivation, while the activation below is asserted
    // again each time. If both fields name the same schedule, both parts run and the deactivation
    // keeps the relay off unless it is held manually.
    if (schedule == m_definition.DeactivationSchedule && (m_status.deactivation != 0) != valid) {
        m_status.schedule = schedule;
        ApplyDeactivation(valid);
        changed = true;
    }
    if (schedule == m_definition.ActivationSchedule) {
        m_status.schedule = schedule;
        m_status.scheduleChanged = 1;
        if (valid) {
            m_status.scheduleActivation = 1;
            m_status.RelayActivationCode = schedule;
        } else {
            m_status.manualActivation = 0;
            m_status.scheduleActivation = 0;
            StopTemporaryTimer();
            m_status.RelayActivationCode = 0;
        }
        changed = true;
    }
    if (changed)
        Update();
}

// ---------------------------------------------------------------------------
// Event evaluation

bool CRelay::LinkTargets(uint8_t relayFlag, uint8_t groupFlag, unsigned number, unsigned relay)
{
    // The same number is read as a relay or as a group, depending on the flag. With both flags set
    // either match is enough.
    return (relayFlag && number == relay) || (groupFlag && IsInGroup(number, relay));
}

uint16_t CRelay::ComputeEventActivation(bool* found) const
{
    bool dummy = false;
    // Lets the code below set the result without asking each time whether the caller wants it.
    bool& hit = found != nullptr ? *found : dummy;
    hit = false;
    const unsigned me = m_number;
    const bool temporary = m_status.temporary != 0;
    auto take = [&hit](uint32_t code) {
        hit = true;
        return static_cast<uint16_t>(code & 0xFFFF);
    };
    // A link marked temporary does not hold the relay while its temporary activation runs. After
    // the timer has cleared the flag, the same link counts again.
    auto inputLinkHolds = [me, temporary](const RelayLinkOfInput& l) {
        return LinkTargets(l.relayFlag, l.groupFlag, l.number, me) && !(l.temporary && temporary);
    };

    // 1. Inputs. The codes are 16-bit: the highest inputs wrap, and a
    // wrapped code of 0 still holds the relay (found tells it from none).
    if (s_services.inputLinks) {
        for (unsigned n = 0; n < 256; ++n) {
            InputRelayLinks l;
            if (!s_services.inputLinks(n, &l))
                continue;
            // The first match ends the search, so the lowest input wins and within an input alarm
            // comes before trouble and tamper. Input 0 in alarm gives 271; input 255 gives 65551,
            // which wraps to 15.
            if (l.alarm && (inputLinkHolds(l.activate) ||
                            LinkTargets(l.inputEvent.relayFlag, l.inputEvent.groupFlag, l.inputEvent.number, me)))
                return take(271u + 256u * n);
            // Input 253 gives 768 + 64768 = 65536, which wraps to 0; this is why callers must test
            // found and not the code.
            if (l.trouble && inputLinkHolds(l.troubleLink))
                return take(768u + 256u * n);
            if (l.tamper && inputLinkHolds(l.tamperLink))
                return take(512u + 256u * n);
        }
    }
    if (s_controller == nullptr)
        return 0;
    const ControllerDefinition& def = s_controller->definition;
    auto functionTargets = [&def, me](unsigned function) {
        const uint8_t* link = def.relayLinks[function];
        // Bytes 4 and 5 hold the number, low byte first: 44 and 1 give 300. Bytes 1 and 2 are the
        // relay and group flags.
        unsigned number = static_cast<unsigned>(link[4]) | (static_cast<unsigned>(link[5]) << 8);
        return LinkTargets(link[1], link[2], number, me);
    };

    // 2. Sectors full.
    if (s_services.sectorFull) {
        // Sector 3 uses link 13 and reports code 296.
        for (unsigned sector = 1; sector <= 8; ++sector)
            if (s_services.sectorFull(sector) && functionTargets(FUNCTION_SECTOR_FULL + sector))
                return take(293u + sector);
    }

    // 3. Controller troubles.
    uint64_t status = s_controller->GetStatus();
    // Without the hook nothing counts as suppressed. Only the AC failure and the tamper ask it.
    auto suppressed = [](uint64_t bit) { return s_services.suppressed && s_services.suppressed(bit); };
    if ((status & kStatusAcFailure) && !suppressed(kStatusAcFailure) && functionTargets(FUNCTION_AC_FAILURE))
        return take(260);
    if ((status & kStatusTamper) && !suppressed(kStatusTamper) && functionTargets(FUNCTION_TAMPER))
        return take(259);
    if ((status & kStatusLockPower) && functionTargets(FUNCTION_LOCK_POWER))
        return take(291);
    // Bit 31 masks bit 29: while both are set this link does not hold the relay.
    if ((status & kStatusBit29) && !(status & kStatusBit31) && functionTargets(FUNCTION_BIT29))
        return take(285);
    if ((status & kStatus70Percent) && functionTargets(FUNCTION_BUFFER_70))
        return take(283);
    if ((status & kStatusSlaveFailure) && functionTargets(FUNCTION_SLAVE_FAILURE))
        return take(284);

    // 4. Doors.
    for (unsigned d = 0; d < kDoorCount; ++d) {
        const CDoor* door = CDoor::GetDoor(d);
        if (door == nullptr)
            continue;
        const DoorDefinition& dd = door->Definition();
        auto doorTargets = [&dd, me](unsigned function) {
            const RelayLink& l = dd.relayLinks[function];
            return LinkTargets(l.relayFlag, l.groupFlag, l.number, me);
        };
        uint32_t state = door->GetState();
        bool contactState = door->StateCarriesContactState(state);
        // A number that carries the contact state is no alarm, so it must not be compared with the
        // alarm states.
        if (!contactState) {
            if (state == DOOR_STATE_FORCED_OPEN && doorTargets(DOOR_RELAY_DOOR_FORCED_OPEN))
                return take(262);
            if (state == DOOR_STATE_OPEN_TOO_LONG && doorTargets(DOOR_RELAY_DOOR_ALARM_OPEN_TOO_LONG))
                return take(263);
            if (state == DOOR_STATE_ALARM_ON_RELOCK && doorTargets(DOOR_RELAY_DOOR_LEFT_OPEN))
                return take(264);
        }
        if (door->IsUnlocked() && doorTargets(DOOR_RELAY_DOOR_UNLOCKED))
            return take(290);
        if (door->IsLockDeviceFailed() && doorTargets(DOOR_RELAY_LOCK_FAILURE))
            return take(292);
        DoorAlarmState alarm;
        // The armed and alarm links below need this data; a door without it can hold a relay only
        // through the checks above.
        if (!s_services.doorAlarmState || !s_services.doorAlarmState(static_cast<uint8_t>(d), &alarm))
            continue;
        if (alarm.armed && doorTargets(DOOR_RELAY_DOOR_ARMED))
            return take(274);
        // Disarmed, the relay shows inputs, and if configured partitions, that are not ready.
        // Armed, it shows alarms instead, and only if notReadyRelayWhileArmed is set. Armed with
        // that option but notReadyFollowsPartitions 0, a partition in alarm alone gives false.
        bool notReady = (!alarm.armed && (alarm.alarmInputsNotReady ||
                                          (dd.notReadyFollowsPartitions && alarm.partitionsNotReady))) ||
                        (alarm.armed && dd.notReadyRelayWhileArmed &&
                         (alarm.doorAlarm || (dd.notReadyFollowsPartitions && alarm.partitionsInAlarm)));
        if (notReady && doorTargets(DOOR_RELAY_ALARM_NOT_READY))
            return take(275);
        bool doorAlarm = alarm.armed && (alarm.doorAlarm || (dd.alarmFollowsPartitions && alarm.partitionsInAlarm));
        // With an alarmRelayTime of 0 the alarm holds the relay for as long as it lasts. With any
        // other time it counts only while a temporary activation runs, so it cannot keep the relay
        // on once the time is over.
        if (doorAlarm && (dd.alarmRelayTime == 0 || temporary) && doorTargets(DOOR_RELAY_DOOR_ALARM))
            return take(276);
    }
    return 0;
}

void CRelay::ApplyEventActivation()
{
    if (!m_definition.defined || m_status.temporary)
        return;
    bool found = false;
    uint16_t code = ComputeEventActivation(&found);
    // Acts only when held and not held differ. If one cause replaces another the relay stays on,
    // and the code of the first cause remains.
    if (found && !m_status.eventActivation)
        SetEventActivation(true, false, code, 0);
    else if (!found && m_status.eventActivation)
        SetEventActivation(false, false, 0, 0);
}

void CRelay::Refresh()
{
    UpdateOutput();
    // While the host decides, only the output level is renewed; schedules and events are left to
    // it.
    if (s_controller != nullptr && s_controller->DecidesLocally()) {
        EvaluateSchedules(false);
        ApplyEventActivation();
    }
}

void CRelay::OnTimer()
{
    // Cleared first, or EventAction would turn the release away and ComputeEventActivation would
    // still skip the links marked temporary.
    m_status.temporary = 0;
    // Restores the deactivation that ActivateTemporarily lifted. It has to precede the choice
    // below, which depends on it.
    if (ScheduleValid(m_definition.DeactivationSchedule))
        m_status.deactivation = 1;
    bool always = s_controller != nullptr && s_controller->definition.localDecisionMode == kAlwaysDecidesLocally;
    // Only a controller that always decides locally checks for another cause before releasing. In
    // the other cases the event source ends at once; manual and schedule flags still count in
    // Update.
    if (!m_status.deactivation && always)
        EventAction(false, false, RELAY_CODE_END_OF_TEMPORARY, 0, false);
    else
        SetEventActivation(false, false, RELAY_CODE_END_OF_TEMPORARY, 0);
}

bool CRelay::OnTimerMessage(uint32_t owner, const TimerMessage& message)
{
    if (message.kind != kTimerRelay)
        return false;
    void* object = CHandleTable::Instance().Lookup(owner);
    if (object == nullptr)
        return false;
    // The handle may belong to another kind of object, so the pointer is compared with the table
    // instead of being cast.
    for (CRelay* relay : s_relays)
        if (relay == object) {
            relay->OnTimer();
            return true;
        }
    return false;
}

// ---------------------------------------------------------------------------
// Groups and links

bool CRelay::IsInGroup(unsigned group, unsigned relay)
{
    // Group 0 has no members here, group 1 contains every relay, and the rest are looked up in a
    // flat table with one row of kRelayCount bytes per group.
    if (relay >= kRelayCount || group == 0 || group >= kGroupCount)
        return false;
    if (group == 1)
        return true;
    return s_controller != nullptr && s_controller->relayGroups[group * kRelayCount + relay] != 0;
}

bool CRelay::InOperationGroup(unsigned group, unsigned relay)
{
    // For operations row 0 is a usable set of relays, whereas IsInGroup answers no for group 0.
    if (group == 0)
        return relay < kRelayCount && s_controller != nullptr && s_controller->relayGroups[relay] != 0;
    return IsInGroup(group, relay);
}

// Undefined relays are skipped. A time of 0 starts no timer for the codes that bring their own
// duration.
void CRelay::GroupActivateTemporarily(unsigned group, uint32_t time, uint16_t code)
{
    for (unsigned n = 0; n < kRelayCount; ++n)
        if (s_relays[n] != nullptr && s_relays[n]->IsDefined() && InOperationGroup(group, n))
            s_relays[n]->ActivateTemporarily(time, code);
}

void CRelay::GroupManualAction(uint8_t state, unsigned group, uint16_t code)
{
    // With state 2 each member toggles from its own state, so a mixed group stays mixed.
    for (unsigned n = 0; n < kRelayCount; ++n)
        if (s_relays[n] != nullptr && s_relays[n]->IsDefined() && InOperationGroup(group, n))
            s_relays[n]->ManualAction(state, code);
}

void CRelay::LinkAction(unsigned relay, bool on, bool pulse, uint16_t code, uint32_t time, uint8_t option,
                        bool enabled, bool restart)
{
    (void)option;
    CRelay* r = Get(relay);
    // An unknown number, an empty slot or a disabled link ends here without an effect.
    if (r == nullptr || !enabled)
        return;
    r->EventAction(on, pulse, code, time, restart);
}

void CRelay::GroupEventAction(unsigned group, bool on, bool pulse, uint16_t code, uint32_t time, bool restart)
{
    // Membership is tested with IsInGroup, so group 0 addresses no relay.
    for (unsigned n = 0; n < kRelayCount; ++n)
        if (s_relays[n] != nullptr && s_relays[n]->IsDefined() && IsInGroup(group, n))
            s_relays[n]->EventAction(on, pulse, code, time, restart);
}

void CRelay::GroupLinkAction(unsigned group, bool on, bool pulse, uint16_t code, uint32_t time, uint8_t option,
                             bool restart)
{
    (void)option;
    // Unlike GroupEventAction this accepts group 0 and then acts on the relays marked in row 0.
    for (unsigned n = 0; n < kRelayCount; ++n)
        if (s_relays[n] != nullptr && s_relays[n]->IsDefined() && InOperationGroup(group, n))
            s_relays[n]->EventAction(on, pulse, code, time, restart);
}

// ---------------------------------------------------------------------------
// Every relay

void CRelay::EvaluateAllEventActivations()
{
    for (CRelay* relay : s_relays)
        if (relay != nullptr)
            relay->ApplyEventActivation();
}

void CRelay::RefreshAllOutputs()
{
    for (CRelay* relay : s_relays)
        if (relay != nullptr)
            relay->Refresh();
}

void CRelay::EvaluateAllSchedules()
{
    // Not forced, so relays whose flags already match their schedules produce no records.
    for (CRelay* relay : s_relays)
        if (relay != nullptr)
            relay->EvaluateSchedules(false);
}

void CRelay::ScheduleChanged(uint8_t schedule, bool valid)
{
    for (CRelay* relay : s_relays)
        if (relay != nullptr)
            relay->OnScheduleChanged(schedule, valid);
}

bool CRelay::SetBoardRelay(unsigned relay, uint8_t state)
{
    if (relay >= kBoardRelayCount || !s_services.setBoardRelay)
        return false;
    // The hook counts relays from 1 and takes 1 for on and 3 for off: relay 2 with state 0 becomes
    // the call (3, 3). A hook result of 0 is reported as failure.
    return s_services.setBoardRelay(static_cast<int>(relay) + 1, state != 0 ? 1 : 3) != 0;
}
