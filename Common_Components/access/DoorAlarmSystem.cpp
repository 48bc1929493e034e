// The door's interface to an intrusion alarm system: the armed state from
// a status input or from the partitions of an integrated panel, the exit
// and entry delays, the door alarm inputs, the readiness and alarm relays,
// and the arming, postpone and disarming requests.
#include "access/CDoor.h"

#include "access/CardRecord.h"
#include "core/CController.h"
#include "platform/DebugLog.h"

namespace {
// Keeps each door's armed flag in step with its alarm system and derives shunts, delays, the
// unlock schedule and relays from it. The flag follows a status input through SetArmed, or
// partition reports through UpdateArmedFromPartitions; both set it first and finish in
// OnArmedChanged. The request methods do not set it: they send a command, switch a relay or post
// an event, and the flag changes once the input or panel reports back. The delay flags are changed
// before their shunts, because AlarmShuntSource reads them to find the reason for a shunt.
const uint16_t kRuntimeVariablesType = 20;
// These three name the reason for a shunt, both to the inputs and in the answer of
// AlarmShuntSource, where 0 means no reason.
const uint16_t kShuntDisarmed = 258;
const uint16_t kShuntExitDelay = 259;
const uint16_t kShuntEntryDelay = 260;
// Links count as in alarm in this state alone, while the not-ready checks accept any nonzero
// state.
const uint8_t kInputAlarm = 2;
const unsigned kLevelGroupCount = 100;
const unsigned kLevelsPerGroup = 250;
const uint8_t kResetWarm = 3;
const uint8_t kResetPushButton = 5;

// Integration commands of the panel library.
enum PanelCommand : uint32_t {
    PANEL_ARM_AWAY = 2,
    PANEL_DISARM = 5,
    PANEL_ARM_PARTITIONS = 6,
    PANEL_DISARM_PARTITIONS = 7,
    PANEL_ARM_PARTITIONS_DEFAULT_CODE = 8,
    PANEL_DISARM_PARTITIONS_DEFAULT_CODE = 9,
};

bool LinkDefined(const DoorInputLink& link)
{
    return link.inputFlag != 0 || link.groupFlag != 0;
}

void SendToPanels(uint32_t component, uint32_t code, uint32_t value)
{
    // Without a controller or its panel callback the command is dropped and logged; the caller is
    // not told.
    CController* controller = CDoor::Controller();
    if (controller != nullptr && controller->sendToPanels)
        controller->sendToPanels(component, code, value);
    else
        ZR5_LOG(5, "no integration panel for command %u\n", code);
}
}  // namespace

// ---------------------------------------------------------------------------
// Links and inputs

bool CDoor::LinkCovers(const DoorInputLink& link, uint16_t input)
{
    // A single input wins over a group when both flags are set, and an undefined link covers
    // nothing.
    if (link.inputFlag)
        return input == link.number;
    if (link.groupFlag && Services().inputs != nullptr)
        return Services().inputs->IsInInputGroup(input, link.number);
    return false;
}

void CDoor::ShuntLink(const DoorInputLink& link, bool shunt, uint16_t source)
{
    IDoorInputs* inputs = Services().inputs;
    if (inputs == nullptr)
        return;
    if (link.inputFlag)
        inputs->ShuntByDoor(link.number, shunt, source);
    else if (link.groupFlag)
        inputs->ShuntGroupByDoor(link.number, shunt, source);
}

bool CDoor::LinkInAlarm(const DoorInputLink& link) const
{
    IDoorInputs* inputs = Services().inputs;
    if (inputs == nullptr || !LinkDefined(link))
        return false;
    if (link.inputFlag)
        return inputs->GetState(link.number) == kInputAlarm;
    for (uint16_t i = 0; i < IDoorInputs::kInputCount; ++i)
        if (inputs->IsInInputGroup(i, link.number) && inputs->GetState(i) == kInputAlarm)
            return true;
    return false;
}

bool CDoor::IsAlarmInput(uint16_t input) const
{
    return LinkDefined(m_definition.doorAlarmInput) && LinkCovers(m_definition.doorAlarmInput, input);
}

// The latched state while a door shunts the input; an operator shunt keeps
// the input out of the count.
bool CDoor::CountsInAlarm(uint16_t input) const
{
    IDoorInputs* inputs = Services().inputs;
    if (inputs == nullptr || inputs->IsOperatorShunted(input))
        return false;
    uint8_t state = inputs->GetDoorShuntMask(input) != 0 ? inputs->GetLatchedState(input) : inputs->GetState(input);
    return state != 0;
}

bool CDoor::ComputeAlarmInputsNotReady() const
{
    const DoorInputLink& link = m_definition.doorAlarmInput;
    if (!LinkDefined(link))
        return false;
    if (link.inputFlag)
        return CountsInAlarm(link.number);
    for (uint16_t i = 0; i < IDoorInputs::kInputCount; ++i)
        if (IsAlarmInput(i) && CountsInAlarm(i))
            return true;
    return false;
}

uint16_t CDoor::AlarmShuntSource(uint16_t input)
{
    // Answers why an input should be shunted right now, from the first door that has a reason.
    // When one door releases an input that a second, disarmed door also shunts while disarmed, the
    // answer is still 258.
    for (CDoor* door : AllDoors()) {
        if (door == nullptr || !door->IsDefined())
            continue;
        const DoorDefinition& d = door->m_definition;
        if (!door->m_armed && LinkDefined(d.shuntedWhileDisarmed) && LinkCovers(d.shuntedWhileDisarmed, input))
            return kShuntDisarmed;
        if (door->m_exitDelay && LinkDefined(d.shuntedDuringExitDelay) && LinkCovers(d.shuntedDuringExitDelay, input))
            return kShuntExitDelay;
        if (door->m_entryDelay && LinkDefined(d.shuntedDuringEntryDelay) &&
            LinkCovers(d.shuntedDuringEntryDelay, input))
            return kShuntEntryDelay;
    }
    return 0;
}

void CDoor::AlarmInputReport(uint16_t input)
{
    for (CDoor* door : AllDoors())
        if (door != nullptr && door->IsDefined())
            door->OnAlarmInputReport(input);
}

void CDoor::OnAlarmInputReport(uint16_t input)
{
    const DoorDefinition& d = m_definition;
    IDoorInputs* inputs = Services().inputs;
    if (inputs == nullptr)
        return;
    // The status input goes first, so that the door alarm check below already works with the new
    // armed flag.
    if (LinkDefined(d.AlarmSystemStatusZoneOrGroupNumber) && LinkCovers(d.AlarmSystemStatusZoneOrGroupNumber, input))
        OnAlarmStatusInput(input, LinkInAlarm(d.AlarmSystemStatusZoneOrGroupNumber));
    OnDoorAlarmInput(input);
    if (LinkDefined(d.armingRequestInput) && LinkCovers(d.armingRequestInput, input)) {
        bool active = LinkInAlarm(d.armingRequestInput);
        // Only the change to active makes a request. With a group link, a second member going into
        // alarm while the first still is changes nothing.
        if (active && !m_armingInputActive)
            ArmRequestFromReader();
        m_armingInputActive = active;
    }
    if (LinkDefined(d.postponeRequestInput) && LinkCovers(d.postponeRequestInput, input)) {
        bool active = LinkInAlarm(d.postponeRequestInput);
        if (active && !m_postponeInputActive)
            PostponeRequestFromReader();
        m_postponeInputActive = active;
    }
}

// ---------------------------------------------------------------------------
// Armed state

void CDoor::AlarmEvent(uint8_t event, uint8_t outputEvent, bool on)
{
    PostDoorEvent(event, kNoRexIndex);
    SwitchOutputEvent(outputEvent, on);
}

void CDoor::SaveArmedState()
{
    CController* controller = Controller();
    if (controller == nullptr)
        return;
    controller->doorStates[m_number] = m_armed ? 1 : 0;
    controller->PostControllerEvent(CONTROLLER_EVENT_COMPONENT_MODIFIED, kRuntimeVariablesType, 0, nullptr);
}

void CDoor::RestoreArmedStates()
{
    CController* controller = Controller();
    if (controller == nullptr)
        return;
    // Sets the flag alone, without events, shunts or relays; UpdateArmedOutputs drives the armed
    // relay and output.
    for (CDoor* door : AllDoors())
        if (door != nullptr)
            door->m_armed = controller->doorStates[door->m_number] != 0;
}

void CDoor::ApplyFirstAccessRuleOnArming()
{
    // When the schedule may run on through the exit delay, the wait for a first access is set by
    // EndArmingDelays instead.
    if (m_definition.UnlockScheduleAfterValidAccessOnly && !m_definition.unlockScheduleDuringExitDelay)
        m_waitingForFirstAccess = true;
}

void CDoor::StartExitDelay(bool timed)
{
    // An untimed delay is the panel's: it ends through OnDelayStop, not through the door's own
    // timer. Exit and entry delay share that one timer.
    if (timed)
        StartTimer(DOOR_TIMER_DELAY, m_definition.ExitDelay);
    // The flag goes up before the shunt, since AlarmShuntSource looks at it to name the reason.
    m_exitDelay = true;
    AlarmEvent(DOOR_EVENT_EXIT_DELAY_START, DOOR_OUTPUT_EXIT_DELAY, true);
    ShuntLink(m_definition.shuntedDuringExitDelay, true, kShuntExitDelay);
}

void CDoor::StartEntryDelay(bool timed)
{
    if (timed)
        StartTimer(DOOR_TIMER_DELAY, m_definition.EntryDelay);
    m_entryDelay = true;
    AlarmEvent(DOOR_EVENT_ENTRY_DELAY_START, DOOR_OUTPUT_ENTRY_DELAY, true);
    ShuntLink(m_definition.shuntedDuringEntryDelay, true, kShuntEntryDelay);
}

void CDoor::OnAlarmStatusInput(uint16_t input, bool active)
{
    if (!LinkCovers(m_definition.AlarmSystemStatusZoneOrGroupNumber, input) || m_armed == active)
        return;
    SetArmed(active);
}

// The status input's view of arming and disarming.
void CDoor::SetArmed(bool armed)
{
    if (armed) {
        m_armed = true;
        ApplyFirstAccessRuleOnArming();
        // The delay has to be running before OnArmedChanged, or the schedule would be suppressed
        // at once even where it may run during the exit delay.
        if (m_definition.ExitDelay != 0 && !UsesPanelInterface())
            StartExitDelay(true);
        AlarmEvent(DOOR_EVENT_ARMED, DOOR_OUTPUT_ARMED, true);
    } else {
        // Cleared before the delays end, because EndArmingDelays applies the armed flag to the
        // schedule.
        m_armed = false;
        // The result is ignored: disarming during the entry delay raises no alarm.
        EndArmingDelays();
        AlarmEvent(DOOR_EVENT_DISARMED, DOOR_OUTPUT_ARMED, false);
    }
    OnArmedChanged();
}

void CDoor::UpdateArmedFromPartitions()
{
    // Unlike SetArmed this starts no exit delay: a panel times its own and announces it to
    // OnExitDelayStart.
    bool armed = IsPartitionArmed();
    if (armed == m_armed)
        return;
    m_armed = armed;
    if (armed) {
        ApplyFirstAccessRuleOnArming();
        AlarmEvent(DOOR_EVENT_ARMED, DOOR_OUTPUT_ARMED, true);
    } else {
        EndArmingDelays();
        AlarmEvent(DOOR_EVENT_DISARMED, DOOR_OUTPUT_ARMED, false);
    }
    OnArmedChanged();
}

void CDoor::OnArmedChanged()
{
    const DoorDefinition& d = m_definition;
    SaveArmedState();
    // The disarmed-shunt link follows the new state; its release asks the
    // doors again, so the state is set first.
    ShuntLink(d.shuntedWhileDisarmed, !m_armed, kShuntDisarmed);
    ActivateRelayFunction(DOOR_RELAY_DOOR_ARMED, m_armed, 0, false);
    if (!m_armed && (d.relayLinks[DOOR_RELAY_DOOR_ALARM].relayFlag || d.relayLinks[DOOR_RELAY_DOOR_ALARM].groupFlag))
        ActivateRelayFunction(DOOR_RELAY_DOOR_ALARM, false, 0, true);
    const RelayLink& ready = d.relayLinks[DOOR_RELAY_ALARM_NOT_READY];
    // UpdateReadyRelay does nothing for an armed door without this option, so the relay must be
    // switched off here or it would stay on.
    if (m_armed && (ready.relayFlag || ready.groupFlag) && !d.notReadyRelayWhileArmed)
        ActivateRelayFunction(DOOR_RELAY_ALARM_NOT_READY, false, 0, false);
    m_doorAlarm = false;
    // After an arming request granted by card the door may still be in its timed unlock, so the
    // schedule is not touched yet.
    if (DecidesLocally() && !m_armingGranted)
        ApplyArmedToSchedule();
    m_contactForcedEnabled = m_armed;
    UpdateContactDisableState();
}

void CDoor::ApplyArmedToSchedule()
{
    const DoorDefinition& d = m_definition;
    // With the door armed, the exit delay running and the schedule allowed during it, the first
    // term is true && !true, so the schedule keeps working. When the delay ends the term becomes
    // true and the schedule is suppressed. A wait for the first access suppresses it even on a
    // disarmed door.
    m_scheduleSuppressed = (m_armed && !(m_exitDelay && d.unlockScheduleDuringExitDelay)) || m_waitingForFirstAccess;
    if (!m_scheduleSuppressed) {
        ReevaluateUnlockSchedule(false);
        return;
    }
    if (m_unlocked && (m_manual || m_schedule)) {
        m_manual = false;
        m_schedule = false;
        m_manualChanged = true;
        m_scheduleChanged = true;
        RelockByEvent(UNLOCK_SOURCE_ALARM_ARMED);
    }
}

bool CDoor::EndArmingDelays()
{
    const DoorDefinition& d = m_definition;
    // Flag before shunt here too: with the flag still set, AlarmShuntSource would go on giving the
    // exit delay as a reason.
    if (m_exitDelay) {
        m_exitDelay = false;
        ShuntLink(d.shuntedDuringExitDelay, false, kShuntExitDelay);
        AlarmEvent(DOOR_EVENT_EXIT_DELAY_END, DOOR_OUTPUT_EXIT_DELAY, false);
    }
    // Set before the schedule is applied, so that the schedule stays suppressed from here until a
    // first access.
    if (d.UnlockScheduleAfterValidAccessOnly && d.unlockScheduleDuringExitDelay)
        m_waitingForFirstAccess = true;
    ApplyArmedToSchedule();
    // Tells the caller whether an entry delay ended; OnArmingDelayTimer needs this because both
    // delays share the timer.
    bool entry = m_entryDelay;
    if (entry) {
        m_entryDelay = false;
        ShuntLink(d.shuntedDuringEntryDelay, false, kShuntEntryDelay);
        AlarmEvent(DOOR_EVENT_ENTRY_DELAY_END, DOOR_OUTPUT_ENTRY_DELAY, false);
    }
    StopTimer(DOOR_TIMER_DELAY);
    return entry;
}

void CDoor::OnArmingDelayTimer()
{
    // An entry delay that runs out means no disarming was reported in time, so the door alarm
    // starts. The end of an exit delay needs nothing more.
    if (EndArmingDelays()) {
        m_doorAlarm = true;
        UpdateAlarmRelay();
    }
}

void CDoor::UpdateArmedOutputs(uint8_t resetCause)
{
    const DoorDefinition& d = m_definition;
    bool before = m_armed;
    bool statusInput = LinkDefined(d.AlarmSystemStatusZoneOrGroupNumber);
    // After these resets the flag can only fall: an armed door stays armed if its status input is
    // still in alarm or it uses a panel interface, and a disarmed door is not armed here.
    if (resetCause == kResetWarm || resetCause == kResetPushButton) {
        if (m_armed) {
            m_armed = (statusInput && LinkInAlarm(d.AlarmSystemStatusZoneOrGroupNumber)) || UsesPanelInterface();
            if (m_armed) {
                ApplyFirstAccessRuleOnArming();
                if (DecidesLocally() && !m_armingGranted)
                    ApplyArmedToSchedule();
            }
        }
    } else if (statusInput) {
        // After any other cause the input alone decides; a door without one keeps the flag it has.
        m_armed = LinkInAlarm(d.AlarmSystemStatusZoneOrGroupNumber);
    }
    ActivateRelayFunction(DOOR_RELAY_DOOR_ARMED, m_armed, 0, false);
    SwitchOutputEvent(DOOR_OUTPUT_ARMED, m_armed);
    if (before != m_armed)
        SaveArmedState();
}

void CDoor::ApplyAlarmDefinition(const DoorDefinition& before)
{
    const DoorDefinition& d = m_definition;
    m_alarmInputsNotReady = ComputeAlarmInputsNotReady();
    // At start-up (nothing applied before) the armed flag restored from the
    // runtime variables waits for the output refresh.
    if (!before.defined)
        return;
    const DoorInputLink& now = d.AlarmSystemStatusZoneOrGroupNumber;
    const DoorInputLink& was = before.AlarmSystemStatusZoneOrGroupNumber;
    // A link that was removed reads as not in alarm, so taking it away from an armed door disarms
    // it.
    bool changed = now.inputFlag != was.inputFlag || now.groupFlag != was.groupFlag || now.number != was.number;
    if (changed) {
        bool inAlarm = LinkDefined(now) && LinkInAlarm(now);
        if (m_armed && !inAlarm)
            SetArmed(false);
        else if (!m_armed && inAlarm)
            SetArmed(true);
    }
    if (UsesPanelInterface())
        UpdateArmedFromPartitions();
}

bool CDoor::GetAlarmState(DoorAlarmState* out) const
{
    if (out == nullptr || !IsDefined())
        return false;
    out->armed = m_armed;
    out->exitDelay = m_exitDelay;
    out->entryDelay = m_entryDelay;
    out->alarmInputsNotReady = m_alarmInputsNotReady;
    out->partitionsNotReady = PartitionsNotReady();
    out->doorAlarm = m_doorAlarm;
    out->partitionsInAlarm = PartitionsInAlarm();
    return true;
}

// ---------------------------------------------------------------------------
// Partitions

bool CDoor::UsesPartitionReport(uint32_t panel, uint32_t mask) const
{
    // Mask reports match on any shared bit: a door with mask 0x06 takes a report for 0x04 but not
    // one for 0x08. Panel number 0 does not match as a panel.
    return (panel != 0 && panel == m_definition.panel) || (mask & m_definition.partitionMask) != 0;
}

bool CDoor::IsPartitionArmed() const
{
    // A panel number takes precedence over the mask in these state checks. By mask, the door is
    // armed only with all its partitions: for mask 0x06, armed bits 0x02 are not enough. The
    // not-ready, alarm and delay checks need just one partition.
    if (m_definition.panel != 0)
        return m_panelArmed;
    uint32_t mask = m_definition.partitionMask;
    return mask != 0 && (m_maskArmed & mask) == mask;
}

bool CDoor::PartitionsNotReady() const
{
    return m_definition.panel != 0 ? m_panelNotReady : (m_maskNotReady & m_definition.partitionMask) != 0;
}

bool CDoor::PartitionsInAlarm() const
{
    return m_definition.panel != 0 ? m_panelAlarm : (m_maskAlarm & m_definition.partitionMask) != 0;
}

bool CDoor::PartitionDelayRunning() const
{
    return m_definition.panel != 0 ? m_panelDelay : (m_maskDelay & m_definition.partitionMask) != 0;
}

bool CDoor::IsAlarmSystemIntegrated() const
{
    return UsesPanelInterface() || m_panelArmed || m_maskArmed != 0;
}

namespace {
void SetMaskBits(uint32_t& bits, uint32_t mask, bool on)
{
    bits = on ? (bits | mask) : (bits & ~mask);
}
}  // namespace

void CDoor::SetPartitionNotReady(uint32_t panel, uint32_t mask, bool notReady)
{
    if (!UsesPartitionReport(panel, mask))
        return;
    bool before = PartitionsNotReady();
    if (m_definition.panel != 0)
        m_panelNotReady = notReady;
    else
        SetMaskBits(m_maskNotReady, mask, notReady);
    // With mask 0x06, a second partition turning not ready changes nothing for the door, so the
    // relay is not driven again.
    if (PartitionsNotReady() != before && (!m_armed || m_definition.notReadyRelayWhileArmed))
        UpdateReadyRelay();
}

void CDoor::SetPartitionAlarm(uint32_t panel, uint32_t mask, bool alarm)
{
    if (!UsesPartitionReport(panel, mask))
        return;
    bool before = PartitionsInAlarm();
    if (m_definition.panel != 0)
        m_panelAlarm = alarm;
    else
        SetMaskBits(m_maskAlarm, mask, alarm);
    bool now = PartitionsInAlarm();
    if (now == before)
        return;
    if (m_definition.notReadyRelayWhileArmed)
        UpdateReadyRelay();
    if (!m_armed && m_definition.partitionAlarmRefreshesNotReady)
        UpdateReadyRelay();
    if (m_armed && now) {
        // The alarm relay is left alone until all defined doors that use these partitions are
        // armed. The end of an alarm does not reach this block.
        for (CDoor* other : AllDoors())
            if (other != nullptr && other->IsDefined() && other->UsesPartitionReport(panel, mask) && !other->m_armed)
                return;
        UpdateAlarmRelay();
    }
}

void CDoor::SetPartitionArmed(uint32_t panel, uint32_t mask, bool armed)
{
    if (!UsesPartitionReport(panel, mask))
        return;
    if (m_definition.panel != 0) {
        m_panelArmed = armed;
        // A disarm ends the delay as well. A flag left set would tell RequestDisarming that a
        // delay is still running.
        if (!armed)
            m_panelDelay = false;
    } else {
        SetMaskBits(m_maskArmed, mask, armed);
        if (!armed)
            SetMaskBits(m_maskDelay, mask, false);
    }
    UpdateArmedFromPartitions();
}

void CDoor::OnExitDelayStart(uint32_t panel, uint32_t mask)
{
    if (!UsesPartitionReport(panel, mask))
        return;
    // Taken before the flags change: the delay starts once, when the last of the door's partitions
    // arms. For mask 0x06, a report for 0x02 alone starts nothing and one for 0x04 after it does.
    bool armedBefore = IsPartitionArmed();
    if (m_definition.panel != 0) {
        m_panelDelay = true;
        m_panelArmed = true;
    } else {
        SetMaskBits(m_maskDelay, mask, true);
        SetMaskBits(m_maskArmed, mask, true);
    }
    // Started ahead of UpdateArmedFromPartitions, which would otherwise suppress an unlock
    // schedule allowed during the exit delay.
    if (!armedBefore && IsPartitionArmed())
        StartExitDelay(false);
    UpdateArmedFromPartitions();
}

void CDoor::OnEntryDelayStart(uint32_t panel, uint32_t mask)
{
    if (!UsesPartitionReport(panel, mask) || !IsPartitionArmed())
        return;
    StartEntryDelay(false);
}

void CDoor::OnDelayStop(uint32_t panel, uint32_t mask)
{
    if (!UsesPartitionReport(panel, mask))
        return;
    if (m_definition.panel != 0)
        m_panelDelay = false;
    else
        SetMaskBits(m_maskDelay, mask, false);
    // Waits for the last partition. If the disarming was reported first, the entry delay flag is
    // already clear and no alarm follows.
    if (!PartitionDelayRunning())
        OnArmingDelayTimer();
}

// ---------------------------------------------------------------------------
// Door alarm inputs and the relays

void CDoor::OnDoorAlarmInput(uint16_t input)
{
    if (!IsAlarmInput(input))
        return;
    const DoorDefinition& d = m_definition;
    IDoorInputs* inputs = Services().inputs;
    // The live state of the reporting input counts at once; the full check then covers the other
    // inputs and the latched states.
    bool candidate = inputs != nullptr && inputs->GetState(input) != 0 && !inputs->IsOperatorShunted(input);
    m_alarmInputsNotReady = candidate || ComputeAlarmInputsNotReady();
    const RelayLink& alarmLink = d.relayLinks[DOOR_RELAY_DOOR_ALARM];
    const RelayLink& readyLink = d.relayLinks[DOOR_RELAY_ALARM_NOT_READY];
    bool alarmRelay = alarmLink.relayFlag || alarmLink.groupFlag;
    bool readyRelay = (readyLink.relayFlag || readyLink.groupFlag) && d.notReadyRelayWhileArmed;
    if (alarmRelay || readyRelay) {
        // The alarm needs the doors to agree: each one that has this as an alarm input must be
        // armed, and each one that has it as its contact must itself be forced open, open too long
        // or in alarm on relock. Opening a door in normal use is therefore no alarm. This door
        // takes part in the loop too.
        bool all = candidate;
        for (CDoor* other : AllDoors()) {
            if (!all)
                break;
            if (other == nullptr || !other->IsDefined())
                continue;
            if (other->IsAlarmInput(input) && !other->m_armed)
                all = false;
            if (other->HasContact() && other->InputIsContact(input) && other->m_state != DOOR_STATE_FORCED_OPEN &&
                other->m_state != DOOR_STATE_OPEN_TOO_LONG && other->m_state != DOOR_STATE_ALARM_ON_RELOCK)
                all = false;
        }
        // When the input goes quiet, the alarm holds as long as this door is armed and another of
        // its inputs is still not ready.
        if (candidate)
            m_doorAlarm = all;
        else
            m_doorAlarm = m_armed && m_alarmInputsNotReady;
        UpdateAlarmRelay();
    }
    if (!(m_armed && !d.notReadyRelayWhileArmed))
        UpdateReadyRelay();
}

// A door whose own contact is one of its alarm inputs raises the door alarm
// when it is held open too long or left open at relock.
void CDoor::CheckContactAlarm()
{
    const RelayLink& alarmLink = m_definition.relayLinks[DOOR_RELAY_DOOR_ALARM];
    if (!HasContact() || !(alarmLink.relayFlag || alarmLink.groupFlag) || Services().inputs == nullptr)
        return;
    for (uint16_t i = 0; i < IDoorInputs::kInputCount; ++i) {
        if (!InputIsContact(i) || !IsAlarmInput(i))
            continue;
        // One door that has this alarm input and is disarmed, or shares the contact without being
        // in an alarm state, ends the whole check.
        for (CDoor* other : AllDoors()) {
            if (other == nullptr || !other->IsDefined())
                continue;
            if (other->IsAlarmInput(i) && !other->m_armed)
                return;
            if (other != this && SharesContactWith(*other) && other->m_state != DOOR_STATE_FORCED_OPEN &&
                other->m_state != DOOR_STATE_OPEN_TOO_LONG && other->m_state != DOOR_STATE_ALARM_ON_RELOCK)
                return;
        }
        m_doorAlarm = true;
        UpdateAlarmRelay();
        return;
    }
}

void CDoor::UpdateReadyRelay()
{
    const DoorDefinition& d = m_definition;
    bool on;
    if (!m_armed)
        on = m_alarmInputsNotReady || (d.notReadyFollowsPartitions && PartitionsNotReady());
    else if (d.notReadyRelayWhileArmed)
        on = m_doorAlarm || (d.alarmFollowsPartitions && PartitionsInAlarm());
    else
        return;
    ActivateRelayFunction(DOOR_RELAY_ALARM_NOT_READY, on, 0, false);
}

void CDoor::UpdateAlarmRelay()
{
    bool on = m_doorAlarm || (m_definition.alarmFollowsPartitions && PartitionsInAlarm());
    ActivateRelayFunction(DOOR_RELAY_DOOR_ALARM, on, m_definition.alarmRelayTime, false);
}

// ---------------------------------------------------------------------------
// Requests

bool CDoor::CardHasLevel(const CController* controller, const CardRecord& record, bool group, uint8_t level)
{
    // A card level of 0 matches nothing, and group 1 takes any other. For the rest the table is
    // read by row: group 3 and card level 12 give entry 3 x 250 + 12 = 762.
    auto matches = [&](uint8_t cardLevel) {
        if (cardLevel == 0)
            return false;
        if (!group)
            return cardLevel == level;
        if (level >= kLevelGroupCount)
            return false;
        if (level == 1)
            return true;
        return controller != nullptr && controller->accessLevels[level * kLevelsPerGroup + cardLevel] != 0;
    };
    if (level == 0)
        return false;
    if (matches(record.accessLevel))
        return true;
    if (record.flags & kCardFlagExtended)
        for (uint8_t l : record.levels)
            if (matches(l))
                return true;
    return false;
}

bool CDoor::PendingCardRecord(CardRecord* out) const
{
    return m_pendingCard != 0 && Services().cardRecord && Services().cardRecord(m_pendingCard, out);
}

int CDoor::WindowCardHasLevel(bool group, uint8_t level)
{
    // -1 means there is no card to judge, while 0 and 1 are the verdict; the callers treat -1 as a
    // request not made.
    if (!IsArmingWindowOpen())
        return -1;
    // Closed before the record is read, so that a window serves one request even if the lookup
    // fails.
    StartArmingWindow(0);
    CardRecord card;
    if (!PendingCardRecord(&card))
        return -1;
    return CardHasLevel(Controller(), card, group, level) ? 1 : 0;
}

bool CDoor::ArmingRefused() const
{
    return (m_definition.refuseArmingWhenNotReady && m_alarmInputsNotReady) ||
           (m_definition.refuseArmingWhenPartitionNotReady && PartitionsNotReady());
}

void CDoor::RequestArming()
{
    if (m_armed)
        return;
    if (ArmingRefused()) {
        AlarmEvent(DOOR_EVENT_ARMING_DENIED, DOOR_OUTPUT_ARMING_DENIED, true);
        return;
    }
    AlarmEvent(DOOR_EVENT_ARMING_GRANTED, DOOR_OUTPUT_ARMING_GRANTED, true);
    SendArmCommand(0, true);
}

void CDoor::RefusePanelRequest(uint16_t source)
{
    // Also called for a granted request when the door is set to relock on it.
    m_armingGranted = false;
    SwitchOutputEvent(DOOR_OUTPUT_ACCESS, false);
    RelockByEvent(source);
}

int CDoor::ArmRequestFromReader()
{
    const DoorDefinition& d = m_definition;
    // 0 means the request was not taken up, 1 that it was, whether granted or denied.
    if (m_armed)
        return 0;
    CController* controller = Controller();
    // Without a card the door decides and sends the arm command itself. With a card it posts the
    // verdict to the controller and sends no command here.
    if (!d.armingRequestNeedsCard) {
        if (ScheduleValid(d.armingRequestSchedule) && !ArmingRefused()) {
            AlarmEvent(DOOR_EVENT_ARMING_GRANTED, DOOR_OUTPUT_ARMING_GRANTED, true);
            SendArmCommand(0, false);
        } else {
            AlarmEvent(DOOR_EVENT_ARMING_DENIED, DOOR_OUTPUT_ARMING_DENIED, true);
        }
        return 1;
    }
    int level = WindowCardHasLevel(d.armingLevelIsGroup != 0, d.armingLevel);
    if (level < 0)
        return 0;
    bool granted = level == 1 && ScheduleValid(d.armingRequestSchedule) && !ArmingRefused();
    if (controller != nullptr)
        controller->PostControllerEvent(CONTROLLER_EVENT_ARM_REQUEST, m_number, granted ? 1 : 0, nullptr);
    if (!granted || d.relockOnArmingRequest)
        RefusePanelRequest(UNLOCK_SOURCE_ALARM_ARMED);
    else
        m_armingGranted = true;   // the door relocks when its timed unlock ends
    return 1;
}

int CDoor::PostponeRequestFromReader()
{
    const DoorDefinition& d = m_definition;
    if (!m_exitDelay)
        return 0;
    if (!d.postponeRequestNeedsCard) {
        if (ScheduleValid(d.postponeSchedule)) {
            AlarmEvent(DOOR_EVENT_POSTPONE_GRANTED, DOOR_OUTPUT_POSTPONE_GRANTED, true);
            ActivateRelayFunction(DOOR_RELAY_POSTPONE_GRANTED, true, 0, false);
        } else {
            AlarmEvent(DOOR_EVENT_POSTPONE_DENIED, DOOR_OUTPUT_POSTPONE_DENIED, true);
        }
        return 1;
    }
    int level = WindowCardHasLevel(d.postponeLevelIsGroup != 0, d.postponeLevel);
    if (level < 0)
        return 0;
    CController* controller = Controller();
    bool granted = level == 1 && ScheduleValid(d.postponeSchedule);
    if (controller != nullptr)
        controller->PostControllerEvent(CONTROLLER_EVENT_POSTPONE_REQUEST, m_number, granted ? 1 : 0, nullptr);
    if (!granted) {
        SwitchOutputEvent(DOOR_OUTPUT_ACCESS, false);
        RelockByEvent(UNLOCK_SOURCE_ARMING_POSTPONED);
    }
    return 1;
}

void CDoor::RequestDisarming(bool byHost)
{
    const DoorDefinition& d = m_definition;
    // A door in its exit delay is not disarmed unless a panel is running the delay and the door is
    // set to disarm then.
    bool panelDelay = UsesPanelInterface() && d.disarmWhilePanelDelay && PartitionDelayRunning();
    if (!panelDelay && !(m_armed && !m_exitDelay))
        return;
    // The user code stays 0 for the host, or when no record is found for the pending card.
    uint32_t userCode = 0;
    CardRecord card;
    if (!byHost && PendingCardRecord(&card))
        userCode = card.hostValue;
    SendDisarmCommand(userCode, byHost);
    // The entry delay gives the disarming time to take effect: if the status input does not report
    // it by then, OnArmingDelayTimer raises the door alarm. A delay already running is not
    // restarted, and a panel times its own.
    if (!m_doorAlarm && !m_entryDelay && d.EntryDelay != 0 && !UsesPanelInterface())
        StartEntryDelay(true);
}

void CDoor::SendArmCommand(uint32_t userCode, bool defaultUserCode)
{
    const DoorDefinition& d = m_definition;
    // For commands the partition mask goes before the panel number, the reverse of the state
    // checks.
    if (d.partitionMask != 0) {
        if (defaultUserCode)
            SendToPanels(0, PANEL_ARM_PARTITIONS_DEFAULT_CODE, d.partitionMask);
        else
            SendToPanels(userCode, PANEL_ARM_PARTITIONS, d.partitionMask);
    } else if (d.panel != 0) {
        SendToPanels(d.panel, PANEL_ARM_AWAY, 0);
    } else {
        ActivateRelayFunction(DOOR_RELAY_ARMING_REQUEST, true, 0, false);
    }
}

void CDoor::SendDisarmCommand(uint32_t userCode, bool defaultUserCode)
{
    const DoorDefinition& d = m_definition;
    if (d.partitionMask != 0) {
        // The default code command names the whole mask. With a user code only the partitions now
        // armed are named: mask 0x0E with bits 0x06 armed sends 0x06.
        if (defaultUserCode)
            SendToPanels(0, PANEL_DISARM_PARTITIONS_DEFAULT_CODE, d.partitionMask);
        else
            SendToPanels(userCode, PANEL_DISARM_PARTITIONS, m_maskArmed & d.partitionMask);
    } else if (d.panel != 0) {
        SendToPanels(d.panel, PANEL_DISARM, 0);
    } else {
        ActivateRelayFunction(DOOR_RELAY_DISARMING_REQUEST, true, 0, false);
    }
}
