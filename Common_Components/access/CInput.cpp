/*
 * Follows an input from a hardware report, schedule change or shunt request to its records,
 * events, door calls and relay links. ProcessInputEvent leads to SetState, and state, supervision
 * and shunt changes meet in ProcessStateChange, which writes the record first and then drives
 * links from the effective state. One input's zone-shunt link can shunt others, so shunts are
 * worked out by scanning the controller's input table. Services are shared by the whole process.
 * Callers must update the stored flags before reporting, because the reporting code reads them
 * back from the object.
 */
#include "access/CInput.h"

#include <vector>
#include "access/CDoor.h"
#include "core/CController.h"
#include "core/ComponentFile.h"
#include "platform/BoundedMemory.h"
#include "platform/CHandleTable.h"
#include "platform/CTimerService.h"
#include "platform/DebugLog.h"
#include "platform/TimerMessage.h"

// IsInInputGroup indexes this table as group * kInputCount + input number. A table of another size
// would make that index run past the end or read the wrong group, so the build stops instead.
static_assert(sizeof(CController::inputGroups) == CInput::kGroupCount * CInput::kInputCount,
              "one row of membership bytes per input group");
static_assert(CInput::kInputCount == CController::kInputCount, "the controller's table holds every input");

namespace {
InputServices s_services;

const uint16_t kCodeActivateLink = 1;
const uint16_t kCodeEventLink = 271;
const uint16_t kCodeTamperLink = 512;
const uint16_t kCodeTroubleLink = 768;
const uint8_t kHostLinkModeModules = 6;
const uint16_t kRelayCount = 256;

// Low byte first, whatever the machine's own byte order: 0x0102 is stored as 02 01.
void PutU16(uint8_t* p, uint16_t v)
{
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}
}  // namespace

// ---------------------------------------------------------------------------
// Process-wide parts

void CInput::SetServices(const InputServices& services)
{
    s_services = services;
}

InputServices& CInput::Services()
{
    return s_services;
}

// A controller set in the services takes precedence over the global one. The result is null when
// neither exists, so callers test it.
CController* CInput::Controller()
{
    return s_services.controller != nullptr ? s_services.controller : g_Controller;
}

CInput* CInput::GetInput(unsigned number)
{
    CController* controller = Controller();
    return controller != nullptr ? controller->Input(number) : nullptr;
}

// With no controller at all the input counts as deciding locally, so its shunts and relay links
// keep working.
bool CInput::DecidesLocally()
{
    CController* controller = Controller();
    return controller == nullptr || controller->DecidesLocally();
}

bool CInput::ScheduleValid(uint8_t schedule)
{
    // 0 never, 1 always, others as the controller's schedule records say.
    CController* controller = Controller();
    return controller != nullptr ? controller->ScheduleState(schedule) : schedule == 1;
}

// ---------------------------------------------------------------------------
// Construction and timer 4

CInput::CInput(uint16_t number) : m_number(number)
{
    // A zeroed definition has defined == 0, so a new input counts as undefined and its effective
    // state stays normal until a definition is set or loaded.
    kmemset_s(&m_definition, sizeof(m_definition), 0, sizeof(m_definition));
    m_handle = CHandleTable::Instance().Register(this);
}

// The timer is stopped while m_handle is still registered, since the handle is the timer's owner.
// The controller's slot is cleared only if it still points here, so an input that has already
// taken over the number keeps its place.
CInput::~CInput()
{
    StopShuntTimer();
    CController* controller = Controller();
    if (controller != nullptr && controller->Input(m_number) == this)
        controller->SetInput(m_number, nullptr);
    CHandleTable::Instance().Unregister(m_handle);
}

CTimerService* CInput::Timers() const
{
    if (s_services.timers != nullptr)
        return s_services.timers;
    CController* controller = Controller();
    return controller != nullptr ? controller->TimerService() : nullptr;
}

// Does nothing for zero seconds or without a timer service. A failed start is only logged, and the
// caller gets no result.
void CInput::StartShuntTimer(uint32_t seconds)
{
    CTimerService* timers = Timers();
    if (timers == nullptr || seconds == 0)
        return;
    TimerMessage message = {m_handle, kTimerShunt, 0, 0, seconds, kTimerFireAndStay};
    if (timers->StartTimer(&message) == 0)
        ZR5_LOG(3, "input %u: shunt timer could not be started\n", m_number);
}

void CInput::StopShuntTimer()
{
    if (CTimerService* timers = Timers())
        timers->StopTimer(m_handle, kTimerShunt);
}

bool CInput::OnTimer(uint32_t owner, const TimerMessage& message)
{
    if (message.kind != kTimerShunt)
        return false;
    // The handle table also holds objects of other types, so the looked-up pointer is not cast. It
    // is compared with each input in the controller's table, and only a match is called; an
    // unknown owner or an input no longer in the table gives false.
    void* object = CHandleTable::Instance().Lookup(owner);
    for (unsigned i = 0; i < kInputCount && object != nullptr; ++i) {
        CInput* input = GetInput(i);
        if (input == object) {
            input->OnShuntTimer();
            return true;
        }
    }
    return false;
}

// ---------------------------------------------------------------------------
// Definition

void CInput::GetDefinition(InputDefinition* out) const
{
    if (out != nullptr)
        kmemcpy_s(out, sizeof(*out), &m_definition, sizeof(m_definition));
}

// Link input 255 is accepted and 256 is refused. Group links pass unchecked here because
// IsInInputGroup answers false for group numbers outside its table.
bool CInput::IsDefinitionAcceptable(const InputDefinition& d)
{
    // A zone-shunt link to an input indexes the table of 256 inputs.
    return !(d.shuntLinkInput && d.shuntLinkNumber >= kInputCount);
}

// The check comes before the copy, so a refused definition leaves the old one in force. After the
// copy the change is announced even when apply is false. With apply, Refresh(true) configures the
// hardware and supervision but does not re-evaluate the shunts of other inputs.
bool CInput::SetDefinition(const InputDefinition& definition, bool apply)
{
    if (!IsDefinitionAcceptable(definition)) {
        ZR5_LOG(3, "input %u: definition refused (zone-shunt input %u out of range)\n", m_number,
                definition.shuntLinkNumber);
        return false;
    }
    kmemcpy_s(&m_definition, sizeof(m_definition), &definition, sizeof(definition));
    if (CController* controller = Controller())
        controller->PostControllerEvent(CONTROLLER_EVENT_COMPONENT_MODIFIED, kInputsFileType, 0, nullptr);
    if (s_services.pointDefinitionChanged)
        s_services.pointDefinitionChanged(m_number);
    if (apply)
        Refresh(true);
    return true;
}

// The defined flag stays 0, so the defaults alone do not make the input defined. Nothing is
// announced or refreshed from here.
void CInput::SetDefaultDefinition()
{
    kmemset_s(&m_definition, sizeof(m_definition), 0, sizeof(m_definition));
    m_definition.Configuration = 1;
    m_definition.hardwareTime1 = 50;
    m_definition.hardwareTime2 = 50;
    m_definition.temporaryShuntTime = 15;
}

void CInput::SetDefaultDefinitions()
{
    for (unsigned i = 0; i < kInputCount; ++i)
        if (CInput* input = GetInput(i))
            input->SetDefaultDefinition();
}

// The records are gathered before anything is written, so one missing input leaves the existing
// file untouched. A record's position is its input number.
bool CInput::SaveInputs()
{
    std::vector<InputDefinition> records(kInputCount);
    for (unsigned i = 0; i < kInputCount; ++i) {
        CInput* input = GetInput(i);
        if (input == nullptr) {
            ZR5_LOG(3, "Inputs.DAT not written: input %u is missing\n", i);
            return false;
        }
        records[i] = input->m_definition;
    }
    return ComponentFile::WriteRecords(ComponentFile::PathOf(kInputsFileType), kInputsFileType,
                                       sizeof(InputDefinition), kInputCount, records.data());
}

bool CInput::LoadInputs()
{
    // The whole file is checked before any input takes a record from it.
    std::vector<InputDefinition> records(kInputCount);
    if (!ComponentFile::ReadRecords(ComponentFile::PathOf(kInputsFileType), kInputsFileType,
                                    sizeof(InputDefinition), kInputCount, records.data()))
        return false;
    for (unsigned i = 0; i < kInputCount; ++i)
        if (!IsDefinitionAcceptable(records[i])) {
            ZR5_LOG(3, "Inputs.DAT refused: input %u links to input %u\n", i, records[i].shuntLinkNumber);
            return false;
        }
    // Records are assigned directly, bypassing SetDefinition: no events, hardware configuration or
    // supervision update follow from here. Unlike saving, loading skips missing inputs.
    for (unsigned i = 0; i < kInputCount; ++i)
        if (CInput* input = GetInput(i))
            input->m_definition = records[i];
    return true;
}

// ---------------------------------------------------------------------------
// Queries

uint8_t CInput::GetEffectiveState() const
{
    // An input in alarm that is shunted reads as normal here although m_state is still 2. Links
    // and shunt searches use this value, while the record's alarm flag comes from m_state.
    if (!IsDefined() || !m_supervised || m_shunted)
        return kStateNormal;
    return GetReportedState();
}

bool CInput::IsInInputGroup(uint16_t group) const
{
    if (group == 0 || group >= kGroupCount)
        return false;
    if (group == 1)
        return true;
    CController* controller = Controller();
    // Group 3 and input 5 read byte 3 * 256 + 5 = 773. Any nonzero byte means membership.
    return controller != nullptr && controller->inputGroups[group * kInputCount + m_number] != 0;
}

uint16_t CInput::StatusWord(uint8_t reportKind, bool linksApplied) const
{
    uint8_t flags = 0;
    if (m_temporarilyShunted)
        flags |= INPUT_FLAG_TEMPORARILY_SHUNTED;
    if (m_auxiliary)
        flags |= INPUT_FLAG_AUXILIARY;
    if (m_trouble)
        flags |= INPUT_FLAG_TROUBLE;
    if (m_tamper)
        flags |= INPUT_FLAG_TAMPER;
    if (linksApplied)
        flags |= INPUT_FLAG_LINKS_APPLIED;
    if (m_supervised)
        flags |= INPUT_FLAG_SUPERVISED;
    if (m_shunted)
        flags |= INPUT_FLAG_SHUNTED;
    if (m_state == kStateAlarm)
        flags |= INPUT_FLAG_ALARM;
    // The flags fill the low byte and the report kind the high byte, so flags 0x41 with kind 2
    // would give 0x0241.
    return static_cast<uint16_t>(flags | (reportKind << 8));
}

// ---------------------------------------------------------------------------
// Hardware reports and state changes

void CInput::ProcessInputEvent(uint8_t kind)
{
    // Kinds 3 to 6 only say that a flag changed; SetTamper or SetTrouble must have stored the new
    // value before this call, as the links and the new state are taken from the members.
    switch (kind) {
    case 0:
        m_rawAlarm = 0;
        SetState(kStateNormal);
        return;
    case 2:
        m_rawAlarm = 1;
        SetState(kStateAlarm);
        return;
    case 3:
    case 5:
        ApplyTamperLink();
        break;
    case 4:
    case 6:
        ApplyTroubleLink();
        break;
    default:
        return;
    }
    CController* controller = Controller();
    bool modulesMode = controller != nullptr && controller->definition.hostLinkMode == kHostLinkModeModules;
    // Kinds 5 and 6 change the state only in the modules link mode; otherwise they stop after the
    // relay link. With m_rawAlarm 0 and m_tamper true, kind 3 yields state 2, and once tamper
    // clears with no trouble, kind 3 yields 0.
    if (kind == 3 || kind == 4 || modulesMode)
        SetState(m_tamper || m_trouble || m_rawAlarm ? kStateAlarm : kStateNormal);
}

void CInput::SetState(uint8_t state)
{
    // A repeated state is still reported, but with notify false: the doors are not called and the
    // event link is not driven again.
    if (state == m_state) {
        ProcessStateChange(1, false);
        return;
    }
    m_state = state;
    // Values other than 0 and 2 are stored without telling the doors or writing a record.
    if (state != kStateNormal && state != kStateAlarm)
        return;
    // The doors are called before the report, so a door mask set during these calls already counts
    // when ProcessStateChange tests it.
    for (unsigned n = 0; n < kDoorCount; ++n)
        if (CDoor* door = CDoor::GetDoor(n))
            door->OnInputChanged(m_number, state);
    ProcessStateChange(1, true);
}

void CInput::WriteRecord(uint8_t reportKind, bool linksApplied, uint16_t source)
{
    uint16_t word = StatusWord(reportKind, linksApplied);
    // Bytes 0 to 5 hold number, status word and shunt source; the other ten stay zero. For input 5
    // the record begins 05 00.
    uint8_t data[16] = {};
    PutU16(data, m_number);
    PutU16(data + 2, word);
    PutU16(data + 4, source);
    CController* controller = Controller();
    // A record hook replaces the controller's event buffer instead of adding to it. The
    // integration status is posted even if the record could not be stored.
    if (s_services.record) {
        s_services.record(data);
    } else if (controller == nullptr || !controller->AddEventRecord(kInputRecordCode, data)) {
        ZR5_LOG(3, "input %u: input record (kind %u) not stored\n", m_number, reportKind);
    }
    if (controller != nullptr)
        controller->PostControllerEvent(CONTROLLER_EVENT_INTEGRATION_STATUS, m_number, word, nullptr);
}

void CInput::ProcessStateChange(uint8_t kind, bool notify)
{
    // While any door shunts the input, nothing is recorded or driven, whatever the kind. The state
    // itself has already been updated by the caller.
    if (m_doorMask != 0)
        return;
    uint8_t reportKind;
    uint16_t source = INPUT_SHUNT_NONE;
    switch (kind) {
    case 1:
        reportKind = INPUT_REPORT_STATE;
        break;
    case 2:
        reportKind = m_temporarilyShunted ? INPUT_REPORT_TEMPORARY_SHUNT : INPUT_REPORT_SHUNT;
        source = m_shuntSource;
        break;
    case 3:
        reportKind = INPUT_REPORT_SUPERVISION;
        break;
    default:
        return;
    }
    bool linksApplied = notify && m_supervised && !m_shunted;
    // The definition can suppress state records of an unsupervised input. Only the record and its
    // integration status are dropped; the door hook and the links below still run.
    if (!(kind == 1 && !m_supervised && m_definition.reportOnlySupervised))
        WriteRecord(reportKind, linksApplied, source);
    if (s_services.doorAlarmInputs)
        s_services.doorAlarmInputs(m_number);

    // Taken from the effective state, so shunting an input in alarm or ending its supervision
    // switches its links off, and lifting the shunt switches them on again.
    bool on = GetEffectiveState() == kStateAlarm;
    if (notify)
        DriveEventLink(on);
    if (!DecidesLocally())
        return;
    // A shunt report does not drive the zone-shunt link, so a shunt applied through one input's
    // link is not passed straight on through the link of the input it hits.
    if (kind != 2)
        DriveZoneShuntLink(on);
    DriveRelayLink(m_definition.activateLink, on, kCodeActivateLink);
}

// ---------------------------------------------------------------------------
// Relay links

void CInput::DriveRelayLink(const InputRelayLink& link, bool on, uint16_t code)
{
    const InputRelayHooks& relays = s_services.relays;
    bool pulse = link.temporary != 0;
    uint16_t number = link.relayOrGroupNumber;
    // The relay flag wins when both flags are set. Numbers beyond the relay or group range are
    // dropped before they reach a hook.
    if (link.relayFlag) {
        if (number < kRelayCount && relays.eventAction)
            relays.eventAction(number, on, pulse, code, m_number);
    } else if (link.groupFlag) {
        if (number < kGroupCount && relays.groupEventAction)
            relays.groupEventAction(number, on, pulse, code, m_number);
    }
}

void CInput::DriveEventLink(bool on)
{
    const InputDefinition& d = m_definition;
    const InputRelayHooks& relays = s_services.relays;
    if (!d.eventLinkRelay && !d.eventLinkGroup && !d.eventLinkOption)
        return;
    uint16_t number = d.eventLinkNumber;
    // The group is used only without the relay flag. With the option alone, the call goes to
    // linkAction with enabled false. The event link is never pulsed.
    if (d.eventLinkGroup && !d.eventLinkRelay) {
        if (number < kGroupCount && relays.groupLinkAction)
            relays.groupLinkAction(number, on, false, kCodeEventLink, m_number, d.eventLinkOption);
    } else if (number < kRelayCount && relays.linkAction) {
        relays.linkAction(number, on, false, kCodeEventLink, m_number, d.eventLinkOption, d.eventLinkRelay != 0);
    }
}

void CInput::ApplyTamperLink()
{
    DriveRelayLink(m_definition.tamperLink, m_tamper, kCodeTamperLink);
}

void CInput::ApplyTroubleLink()
{
    DriveRelayLink(m_definition.troubleLink, m_trouble, kCodeTroubleLink);
}

// ---------------------------------------------------------------------------
// Supervision

void CInput::Refresh(bool definitionOnly)
{
    RefreshDefinition();
    if (definitionOnly || !DecidesLocally())
        return;
    ReevaluateAllShunts();
    CController* controller = Controller();
    if (controller != nullptr && controller->relayHooks.evaluateAllEventActivations)
        controller->relayHooks.evaluateAllEventActivations();
}

void CInput::RefreshDefinition()
{
    if (s_services.configureHardware)
        s_services.configureHardware(m_number);
    bool valid = ScheduleValid(m_definition.ZoneMonitoringSchedule);
    if (valid != m_supervised) {
        // Stored before the report, since ProcessStateChange reads m_supervised for the record
        // flags and the effective state.
        m_supervised = valid;
        ReportSupervisionChange();
    }
}

void CInput::OnScheduleChanged(uint8_t schedule, bool valid)
{
    if (schedule != m_definition.ZoneMonitoringSchedule || valid == m_supervised)
        return;
    m_supervised = valid;
    ReportSupervisionChange();
}

void CInput::SetSupervised(bool supervised)
{
    if (supervised == m_supervised)
        return;
    m_supervised = supervised;
    ReportSupervisionChange();
}

void CInput::ReportSupervisionChange()
{
    // The event link needs driving only if the input is in alarm and not shunted. In other cases
    // the effective state is normal both before and after the change.
    if (DecidesLocally())
        ProcessStateChange(3, m_state == kStateAlarm && !m_shunted);
}

// ---------------------------------------------------------------------------
// Shunts

void CInput::ApplyShunt(bool shunted, bool temporary, uint16_t source)
{
    // Compared before the members are overwritten. Ending or renewing a temporary shunt counts as
    // a change even if the shunted flag keeps its value.
    bool changed = m_shunted != shunted || m_temporarilyShunted;
    if (m_temporarilyShunted)
        StopShuntTimer();
    m_temporarilyShunted = false;
    m_shunted = shunted;
    if (source != INPUT_SHUNT_KEEP_SOURCE && source != m_shuntSource) {
        m_shuntSource = source;
        changed = true;
    }
    // A temporary request with a configured time of 0 becomes a shunt without a time limit. With
    // 15, the timer is started for 15 seconds.
    if (shunted && temporary && m_definition.temporaryShuntTime != 0) {
        StartShuntTimer(m_definition.temporaryShuntTime);
        m_temporarilyShunted = true;
    }
    if (changed && DecidesLocally())
        ProcessStateChange(2, m_state == kStateAlarm && m_supervised);
}

void CInput::ShuntByLink(bool shunt, bool temporary, uint16_t source)
{
    // A release request is ignored during a temporary shunt; the timer ends it.
    if (m_temporarilyShunted) {
        // Only a new temporary shunt restarts a running one, and only when
        // this input allows it.
        if (shunt && temporary && m_definition.temporaryShuntRetrigger)
            ApplyShunt(true, true, source);
        return;
    }
    if (shunt) {
        ApplyShunt(true, temporary, source);
        return;
    }
    // Another input may still hold the shunt. If inputs 3 and 7 both link to input 9 and input 3
    // returns to normal while 7 stays in alarm, the search returns 8, that is 7 + 1, and input 9
    // stays shunted with that source.
    uint16_t holder = FindShuntSource();
    if (holder != INPUT_SHUNT_NONE)
        ApplyShunt(true, false, holder);
    else
        ApplyShunt(false, false, INPUT_SHUNT_KEEP_SOURCE);
}

void CInput::ShuntGroupByLink(uint16_t group, bool shunt, bool temporary, uint16_t source)
{
    for (unsigned i = 0; i < kInputCount; ++i) {
        CInput* input = GetInput(i);
        // The input that applies the shunt does not shunt itself.
        if (input == nullptr || !input->IsDefined() || i + 1 == source || !input->IsInInputGroup(group))
            continue;
        input->ShuntByLink(shunt, temporary, source);
    }
}

// Must choose targets as DriveZoneShuntLink does: an input link wins over a group link, and an
// input never covers itself. Otherwise the search would release shunts the link had set, or hold
// ones it had not.
bool CInput::ShuntLinkCovers(uint16_t input) const
{
    const InputDefinition& d = m_definition;
    if (input == m_number)
        return false;
    if (d.shuntLinkInput)
        return d.shuntLinkNumber == input;
    if (d.shuntLinkGroup) {
        CInput* target = GetInput(input);
        return target != nullptr && target->IsInInputGroup(d.shuntLinkNumber);
    }
    return false;
}

void CInput::DriveZoneShuntLink(bool on)
{
    const InputDefinition& d = m_definition;
    if ((!d.shuntLinkInput && !d.shuntLinkGroup) || d.ZoneMonitoringSchedule == 0)
        return;
    bool temporary = d.shuntLinkTemporary != 0;
    // Sources name inputs by number plus one, so input 0 is source 1.
    uint16_t source = static_cast<uint16_t>(m_number + 1);
    if (d.shuntLinkInput) {
        CInput* target = GetInput(d.shuntLinkNumber);
        if (target != nullptr && target != this)
            target->ShuntByLink(on, temporary, source);
    } else {
        ShuntGroupByLink(d.shuntLinkNumber, on, temporary, source);
    }
}

uint16_t CInput::FindShuntSource() const
{
    for (unsigned i = 0; i < kInputCount; ++i) {
        const CInput* other = GetInput(i);
        if (other == nullptr || !other->IsDefined() || other->GetEffectiveState() != kStateAlarm)
            continue;
        if (!other->ShuntLinkCovers(m_number))
            continue;
        // This input gives timed links a time limit, so they must not count as holders. Otherwise
        // the search made when the timer fires would find the same link still in alarm and turn
        // the temporary shunt into a lasting one.
        if (m_definition.temporaryShuntTime != 0 && other->m_definition.shuntLinkTemporary)
            continue;
        return static_cast<uint16_t>(i + 1);
    }
    // Doors are asked only when no input holds the shunt, so the lowest-numbered input with a
    // matching link comes first.
    if (s_services.doorShuntSource)
        return s_services.doorShuntSource(m_number);
    return INPUT_SHUNT_NONE;
}

void CInput::OnShuntTimer()
{
    // Cleared first, because ShuntByLink ignores a release while the flag is set. The shunt then
    // ends, or passes to whoever still holds it.
    m_temporarilyShunted = false;
    ShuntByLink(false, false, INPUT_SHUNT_KEEP_SOURCE);
}

void CInput::SetShunt(bool shunted, uint32_t time)
{
    StopShuntTimer();
    m_temporarilyShunted = false;
    // Kept before the operator source replaces it, to tell whether this call changed anything. The
    // operator becomes the source when a shunt is lifted, too.
    uint16_t previousSource = m_shuntSource;
    bool flagChanged = m_shunted != shunted;
    m_shuntSource = INPUT_SHUNT_OPERATOR;
    m_shunted = shunted;
    if (shunted && time != 0) {
        StartShuntTimer(time);
        m_temporarilyShunted = true;
    }
    bool othersChanged = previousSource != INPUT_SHUNT_OPERATOR || flagChanged;
    // Reported even if nothing changed. The time here comes from the caller, not from the
    // definition's temporaryShuntTime.
    ProcessStateChange(2, DecidesLocally() || othersChanged);
    // The changed input may have held or released others through its link. An operator's release
    // can also be undone here if a link or door still calls for the shunt.
    if (othersChanged)
        ReevaluateAllShunts();
}

void CInput::ReevaluateAllShunts()
{
    for (unsigned i = 0; i < kInputCount; ++i) {
        CInput* input = GetInput(i);
        // Temporary shunts are left to their timers.
        if (input == nullptr || input->m_temporarilyShunted)
            continue;
        if (!input->IsDefined()) {
            input->ApplyShunt(false, false, INPUT_SHUNT_NONE);
            continue;
        }
        uint16_t source = input->FindShuntSource();
        // A found source shunts the input. Without one, a link's or door's shunt is lifted, but an
        // operator's shunt stays.
        if (source != INPUT_SHUNT_NONE)
            input->ApplyShunt(true, false, source);
        else if (input->m_shunted && input->m_shuntSource != INPUT_SHUNT_OPERATOR)
            input->ApplyShunt(false, false, INPUT_SHUNT_NONE);
    }
}
