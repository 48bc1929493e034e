/*
 * Decides what each panel output shows and tells the driver, the module poller and the event log
 * about it. A door event enters through ProcessOutputEvents, passes the filter of each output's
 * definition and reaches Activate when it starts. When it ends, or when a timed activation runs
 * out, EvaluateDoorEvents works out from the present door states what the output must show next.
 * State changes go out as an 8-byte message through the services shared with CRelay. The
 * controller, the timer service and the output table are process-wide pointers that have to be set
 * first; without them events find no settings, no timer or no output.
 */
#include "access/COutput.h"

#include <algorithm>
#include "access/CDoor.h"
#include "access/CRelay.h"
#include "access/ComponentTableFile.h"
#include "core/CController.h"
#include "platform/BoundedMemory.h"
#include "platform/CHandleTable.h"
#include "platform/CTimerList.h"
#include "platform/CTimerService.h"
#include "platform/DebugLog.h"
#include "platform/TimerMessage.h"

namespace {
CController* s_controller = nullptr;
CTimerService* s_timerService = nullptr;
COutput* s_outputs[COutput::kOutputCount] = {};

const uint64_t kStatusFailSoft = 1ull << 15;
// Byte offset into the controller definition; a non-zero byte there keeps WriteRecord silent.
const size_t kRecordSuppressByte = 516;

// The events re-derived from the doors' states, in the order they are tried.
const uint8_t kHeldEvents[] = {23, 22, 21, 20, 19, 18, 17, 16, 28, 29};

// Factory default modes of output events 0..39.
const uint8_t kDefaultModes[kOutputEventCount] = {
    1, 3, 3, 3, 3, 3, 1, 3, 3, 0,   // 0..9
    3, 1, 3, 1, 3, 0, 0, 0, 2, 0,   // 10..19
    0, 0, 2, 2, 3, 3, 3, 3, 2, 2,   // 20..29
    3, 0, 0, 0, 0, 0, 0, 3, 3, 1,   // 30..39
};
// Factory default followed events of the LED (k = 2) and buzzer (k = 3) outputs.
const uint8_t kLedEvents[] = {0, 1, 3, 4, 5, 6, 7, 8, 10, 12, 13, 14, 21, 23, 24, 25, 26, 27};
const uint8_t kBuzzerEvents[] = {4, 5, 17, 18, 19, 20, 27, 28, 29, 30, 37, 38, 39};
const uint8_t kOtherEvent = 30;

// Stores the low byte first on any host: 300 (0x012C) becomes 0x2C, 0x01.
void PutU16(uint8_t* p, uint16_t v)
{
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}

// Returns five bytes and never null: bytes 0 to 2 describe the pattern, byte 3 its repeat, byte 4
// the time. A missing controller or an event outside 0..39 yields a shared block of zeros, which
// HasPeriod then reports as having no period. Otherwise the pointer leads into the live
// definition, so a changed setting counts at the next activation.
const uint8_t* EventSettings(uint8_t outputEvent)
{
    static const uint8_t none[5] = {};
    if (s_controller == nullptr || outputEvent >= kOutputEventCount)
        return none;
    return s_controller->definition.outputEvents[outputEvent].bytes;
}

// A pattern whose values are all 0 has no period.
bool HasPeriod(const uint8_t* settings)
{
    return settings[0] != 0 || settings[1] != 0 || settings[2] != 0;
}
}  // namespace

// A new output is defined but follows no door and no event, so it stays idle until a definition is
// set or loaded. The handle registered here is the owner under which its timers run.
COutput::COutput(uint8_t number) : m_number(number)
{
    kmemset_s(&m_definition, sizeof(m_definition), 0, sizeof(m_definition));
    m_definition.defined = 1;
    kmemset_s(m_stateMessage, sizeof(m_stateMessage), 0, sizeof(m_stateMessage));
    m_handle = CHandleTable::Instance().Register(this);
}

COutput::~COutput()
{
    // The timer is stopped while the handle is still registered, because the handle is the timer's
    // key.
    StopTimer();
    m_control.reset();
    CHandleTable::Instance().Unregister(m_handle);
    // The slot is emptied only if it still holds this object, so a successor already placed there
    // stays reachable.
    if (m_number < kOutputCount && s_outputs[m_number] == this)
        s_outputs[m_number] = nullptr;
}

void COutput::SetController(CController* controller) { s_controller = controller; }
void COutput::SetTimerService(CTimerService* service) { s_timerService = service; }

// The table borrows its outputs and does not own them. A null argument empties every slot.
void COutput::SetOutputTable(COutput* const outputs[kOutputCount])
{
    for (unsigned n = 0; n < kOutputCount; ++n)
        s_outputs[n] = outputs != nullptr ? outputs[n] : nullptr;
}

COutput* COutput::Get(unsigned number)
{
    return number < kOutputCount ? s_outputs[number] : nullptr;
}

void COutput::SetOutputControl(std::shared_ptr<IOutputControl> control)
{
    m_control = std::move(control);
}

// ---------------------------------------------------------------------------
// Definition and file

void COutput::GetDefinition(OutputDefinition* out) const
{
    if (out != nullptr)
        *out = m_definition;
}

void COutput::SetDefinition(const OutputDefinition& definition, bool apply)
{
    // The new definition is stored before anyone is notified, so a listener that reads it back
    // sees the new values. Nothing is range-checked here; Activate refuses a mode above 3. Without
    // apply the output keeps its present state until the next event.
    m_definition = definition;
    if (s_controller != nullptr)
        s_controller->PostControllerEvent(CONTROLLER_EVENT_COMPONENT_MODIFIED, kFileType, 0, nullptr);
    if (CRelay::Services().pointsChanged)
        CRelay::Services().pointsChanged(kPointKind, m_number);
    if (apply)
        ApplyDefinition();
}

void COutput::SetDefaultDefinition()
{
    kmemset_s(&m_definition, sizeof(m_definition), 0, sizeof(m_definition));
    m_definition.defined = 1;
    m_definition.idleOption = 0;
    // Four outputs belong to each door. Output 6 gives door 6 / 4 = 1 and k = 6 % 4 = 2, so it
    // takes the LED events of door 1. Outputs from 16 up get no door and therefore react to no
    // door event. Only memory changes here: no notice is posted and nothing is applied.
    unsigned k = m_number % 4;
    if (m_number < kDrivenCount) {
        m_definition.followsDoor[m_number / 4] = 1;
        if (k == 2) {
            for (uint8_t e : kLedEvents)
                m_definition.followsEvent[e] = 1;
        } else if (k == 3) {
            for (uint8_t e : kBuzzerEvents)
                m_definition.followsEvent[e] = 1;
        } else {
            m_definition.followsEvent[kOtherEvent] = 1;
        }
    } else {
        m_definition.followsEvent[kOtherEvent] = 1;
    }
    kmemcpy_s(m_definition.mode, sizeof(m_definition.mode), kDefaultModes, sizeof(kDefaultModes));
}

void COutput::SetDefaultDefinitions()
{
    for (COutput* output : s_outputs)
        if (output != nullptr)
            output->SetDefaultDefinition();
}

void COutput::ApplyDefinition()
{
    // The driver learns the idle state before the evaluation, which may switch the output off and
    // so return it to that state.
    if (m_number < kDrivenCount && m_control)
        m_control->SetIdleState(m_number, m_definition.defined, m_definition.idleOption);
    EvaluateDoorEvents();
}

bool COutput::SaveOutputs()
{
    OutputDefinition table[kOutputCount];
    for (unsigned n = 0; n < kOutputCount; ++n) {
        // One missing output cancels the whole save, since the file holds a record for every
        // number and a gap would have no valid content.
        if (s_outputs[n] == nullptr) {
            ZR5_LOG(3, "Outputs.DAT not written: output %u is missing\n", n);
            return false;
        }
        table[n] = s_outputs[n]->m_definition;
    }
    return ComponentTableFile::Write(kFileType, sizeof(OutputDefinition), kOutputCount, table);
}

bool COutput::LoadOutputs()
{
    OutputDefinition table[kOutputCount];
    if (!ComponentTableFile::Read(kFileType, sizeof(OutputDefinition), kOutputCount, table))
        return false;
    // Reached only after the whole table was read, so a failed read leaves the definitions as they
    // were. The outputs do not change state here; that takes ApplyDefinition.
    for (unsigned n = 0; n < kOutputCount; ++n)
        if (s_outputs[n] != nullptr)
            s_outputs[n]->m_definition = table[n];
    return true;
}

// ---------------------------------------------------------------------------
// Output events

uint8_t COutput::EventTime(uint8_t outputEvent)
{
    if (s_controller == nullptr || outputEvent >= kOutputEventCount)
        return 0;
    // Events 3 and 24 share their times with the PIN entry and the second-card wait, so the
    // indication lasts as long as the wait itself. Their own time byte is not used.
    if (outputEvent == 3)
        return s_controller->definition.pinEntryTime;
    if (outputEvent == 24)
        return s_controller->definition.secondCardWait;
    return s_controller->definition.outputEvents[outputEvent].bytes[4];
}

void COutput::ProcessOutputEvents(uint8_t door, uint8_t outputEvent, bool on)
{
    if (door >= kDoorCount || outputEvent >= kOutputEventCount) {
        ZR5_LOG(4, "output event %u of door %u refused\n", outputEvent, door);
        return;
    }
    // Every output sees the event and decides for itself, so one event can drive several outputs.
    for (COutput* output : s_outputs)
        if (output != nullptr)
            output->OnDoorEvent(door, outputEvent, on);
}

void COutput::OnDoorEvent(uint8_t door, uint8_t outputEvent, bool on)
{
    if (door >= kDoorCount || outputEvent >= kOutputEventCount)
        return;
    if (!m_definition.defined || !m_definition.followsDoor[door] || !m_definition.followsEvent[outputEvent])
        return;
    // A starting event is shown at once and replaces whatever was shown, without comparing
    // priorities. An ending event does not simply switch off, because another event may still hold
    // the output.
    if (on)
        Activate(m_definition.mode[outputEvent], outputEvent);
    else
        EvaluateDoorEvents();
}

void COutput::Activate(uint8_t mode, uint8_t outputEvent)
{
    // Without a driver control the call ends here, with neither a state message nor a record.
    if (!m_control || outputEvent >= kOutputEventCount || mode > OUTPUT_MODE_PATTERN_TIMED)
        return;
    const uint8_t* p = EventSettings(outputEvent);
    const uint8_t repeat = p[3];
    // The sum is formed in a wider type and capped at 255: 200 + 100 gives 255, where a plain byte
    // would wrap to 44.
    const uint8_t tail = static_cast<uint8_t>(std::min(static_cast<unsigned>(p[1]) + p[2], 255u));
    uint8_t time = EventTime(outputEvent);
    uint8_t state = OUTPUT_POINT_OFF;
    if (m_number < kDrivenCount) {
        // A timed activation always ends: a time of 0 runs for one second.
        if ((mode == OUTPUT_MODE_STEADY_TIMED || mode == OUTPUT_MODE_PATTERN_TIMED) && time == 0)
            time = 1;
        // A pattern without a period is shown steady.
        if (!HasPeriod(p) && mode == OUTPUT_MODE_PATTERN)
            mode = OUTPUT_MODE_STEADY;
        // Has to follow the time correction above: mode 3 with an empty pattern and time 0 ends up
        // as steady for 1 second.
        if (!HasPeriod(p) && mode == OUTPUT_MODE_PATTERN_TIMED)
            mode = OUTPUT_MODE_STEADY_TIMED;
        switch (mode) {
        case OUTPUT_MODE_STEADY:
            // A timer left from an earlier timed activation would otherwise fire later and
            // re-evaluate this untimed state.
            StopTimer();
            m_control->Activate(m_number, 0, 0, 0);
            state = OUTPUT_POINT_ON;
            break;
        case OUTPUT_MODE_STEADY_TIMED:
            StartTimer(time);
            m_control->Activate(m_number, 0, 0, 0);
            state = OUTPUT_POINT_ON;
            break;
        case OUTPUT_MODE_PATTERN:
            StopTimer();
            m_control->ActivatePattern(m_number, 0, repeat, p[0], p[1], tail);
            state = OUTPUT_POINT_PATTERN;
            break;
        // Only the timed pattern arrives here, as higher modes were refused at the top.
        default:
            // With a repeat of 1 the output's own timer ends the pattern, so the driver is given
            // time 0.
            if (repeat == 1) {
                m_control->ActivatePattern(m_number, 0, 1, p[0], p[1], tail);
                StartTimer(time);
            } else {
                // The co-processor ends the pattern after the time.
                StopTimer();
                m_control->ActivatePattern(m_number, time, repeat, p[0], p[1], tail);
            }
            state = OUTPUT_POINT_PATTERN;
            break;
        }
    }
    // The time is reported only for a pattern whose repeat is not 1; steady states and timer-ended
    // patterns report 0.
    SendStateMessage(state, state == OUTPUT_POINT_PATTERN && repeat != 1 ? time : 0, p);
    // Comes after the timer calls because the record's flags include whether the timer is running.
    WriteRecord(true, outputEvent);
}

bool COutput::EventHolds(uint8_t doorNumber, uint8_t outputEvent) const
{
    const CDoor* door = CDoor::GetDoor(doorNumber);
    if (door == nullptr)
        return false;
    bool local = s_controller == nullptr || s_controller->DecidesLocally();
    // While the host decides, the event it holds on the door counts as present. The unlocked event
    // is excepted and is taken from the door's lock state in the switch below.
    if (!local && door->GetHostHeldOutputEvent() == outputEvent && outputEvent != DOOR_OUTPUT_UNLOCKED)
        return true;
    DoorAlarmState alarm;
    const RelayOutputServices& services = CRelay::Services();
    // The alarm data counts only if the hook exists and answered; the cases below test haveAlarm
    // before they read it.
    bool haveAlarm = services.doorAlarmState && services.doorAlarmState(doorNumber, &alarm);
    switch (outputEvent) {
    case DOOR_OUTPUT_UNLOCKED:
        return door->IsUnlocked();
    case DOOR_OUTPUT_ARMED:
        return haveAlarm && alarm.armed;
    case DOOR_OUTPUT_EXIT_DELAY:
        return haveAlarm && alarm.exitDelay;
    case DOOR_OUTPUT_ENTRY_DELAY:
        return haveAlarm && alarm.entryDelay;
    default:
        // For the remaining events the door's state number equals the event number. A state that
        // carries the contact state is no event and must not match.
        return door->GetState() == outputEvent && !door->StateCarriesContactState(outputEvent);
    }
}

void COutput::EvaluateDoorEvents()
{
    // The first hit wins, doors before events: any held event of door 0 beats every event of door
    // 1, and within a door 23 is tried first and 29 last.
    for (uint8_t d = 0; d < kDoorCount; ++d) {
        if (!m_definition.followsDoor[d])
            continue;
        for (uint8_t e : kHeldEvents) {
            uint8_t mode = m_definition.mode[e];
            // Timed modes are skipped, or an activation that has run out would start again for as
            // long as the door stays in that state.
            if (!m_definition.followsEvent[e] || (mode != OUTPUT_MODE_STEADY && mode != OUTPUT_MODE_PATTERN))
                continue;
            if (EventHolds(d, e)) {
                Activate(mode, e);
                return;
            }
        }
    }
    TurnOff();
    WriteRecord(false, kNoEvent);
}

// Does not touch the timer. The state message goes out for undriven outputs as well.
void COutput::TurnOff()
{
    if (m_number < kDrivenCount && m_control)
        m_control->Deactivate(m_number);
    SendStateMessage(OUTPUT_POINT_OFF, 0, nullptr);
}

// ---------------------------------------------------------------------------
// Host actions

void COutput::PermanentAction(uint8_t mode, bool on)
{
    switch (mode) {
    case 1:
        if (on) {
            // Activate writes its own record with event 31; the line below adds one that names no
            // event.
            Activate(OUTPUT_MODE_STEADY, kPermanentEvent);
            WriteRecord(true, kNoEvent);
        } else {
            TurnOff();
            WriteRecord(false, kNoEvent);
        }
        break;
    case 0:
    case 2: {
        // Stopped first, so that an earlier timed activation cannot overturn the host's choice
        // when it runs out. These two modes write no record.
        StopTimer();
        uint8_t state = OUTPUT_POINT_OFF;
        if (m_number < kDrivenCount) {
            if (on) {
                if (m_control)
                    m_control->Activate(m_number, 0, 0, 0);
                state = OUTPUT_POINT_ON;
            } else {
                TurnOff();
            }
        }
        SendStateMessage(state, 0, nullptr);
        break;
    }
    default:
        break;
    }
}

// When the timer fires, the output returns to whatever event the doors still hold, and goes off
// only if there is none.
void COutput::TemporaryAction(uint32_t time)
{
    if (m_number < kDrivenCount) {
        if (m_control)
            m_control->Activate(m_number, 0, 0, 0);
        // A temporary action always ends: a time of 0 runs for one second.
        StartTimer(time != 0 ? time : 1);
    }
    SendStateMessage(OUTPUT_POINT_ON, 0, nullptr);
}

// ---------------------------------------------------------------------------
// State message, record and timer

void COutput::SendStateMessage(uint8_t state, uint16_t time, const uint8_t* pattern)
{
    const RelayOutputServices& services = CRelay::Services();
    if (!services.setPointState)
        return;
    // Bytes: kind, state, time (low byte first), then four pattern bytes. Settings 5, 5, 10,
    // repeat 3 with time 20 give 2, 3, 20, 0, 5, 5, 15, 3. Other states leave bytes 2 to 7 at
    // zero.
    uint8_t message[8] = {kPointKind, state, 0, 0, 0, 0, 0, 0};
    if (state == OUTPUT_POINT_PATTERN && pattern != nullptr) {
        PutU16(message + 2, time);
        message[4] = pattern[0];
        message[5] = pattern[1];
        message[6] = static_cast<uint8_t>(std::min(static_cast<unsigned>(pattern[1]) + pattern[2], 255u));
        message[7] = pattern[3];
    }
    // The copy is stored before the hook runs, so a refresh through CopyStateMessage agrees with
    // what was sent.
    kmemcpy_s(m_stateMessage, sizeof(m_stateMessage), message, sizeof(message));
    services.setPointState(m_number, message);
}

// The destination needs room for 8 bytes. Before the first state message they are all zero.
void COutput::CopyStateMessage(uint8_t* destination) const
{
    if (destination != nullptr)
        kmemcpy_s(destination, sizeof(m_stateMessage), m_stateMessage, sizeof(m_stateMessage));
}

void COutput::WriteRecord(bool on, uint8_t outputEvent)
{
    if (s_controller == nullptr)
        return;
    const uint8_t* def = reinterpret_cast<const uint8_t*>(&s_controller->definition);
    // Nothing is recorded in the fail-soft status or while the suppress byte is set.
    if ((s_controller->GetStatus() & kStatusFailSoft) || def[kRecordSuppressByte] != 0)
        return;
    uint8_t data[16] = {};
    PutU16(data, m_number);
    // Bit 0 is set in every record, bit 2 means on and bit 3 a running timer: a timed activation
    // gives 1 + 4 + 8 = 13.
    uint16_t flags = 1u;
    if (on)
        flags |= 1u << 2;
    if (IsTimerRunning())
        flags |= 1u << 3;
    PutU16(data + 2, flags);
    PutU16(data + 4, outputEvent);
    const RelayOutputServices& services = CRelay::Services();
    // A record hook takes the place of the controller's own event log; a record never goes to
    // both.
    if (services.record)
        services.record(kRecordCode, data);
    else
        s_controller->AddEventRecord(kRecordCode, data);
}

void COutput::StartTimer(uint32_t seconds)
{
    if (s_timerService == nullptr || seconds == 0)
        return;
    TimerMessage message = {m_handle, kTimerOutput, 0, 0, seconds, kTimerFireAndStay};
    // A failed start is only logged. The output then stays as it is until another event or action
    // changes it.
    if (s_timerService->StartTimer(&message) == 0)
        ZR5_LOG(3, "output %u: event timer could not be started\n", m_number);
}

void COutput::StopTimer()
{
    if (s_timerService != nullptr)
        s_timerService->StopTimer(m_handle, kTimerOutput);
}

bool COutput::IsTimerRunning() const
{
    if (s_timerService == nullptr)
        return false;
    CTimerList* list = s_timerService->GetTimerList(kTimerOutput);
    uint32_t ticks = 0;
    // An entry with no ticks left counts as not running.
    return list != nullptr && list->GetRemaining(m_handle, kTimerOutput, &ticks) && ticks > 0;
}

void COutput::OnTimer()
{
    // Re-evaluating instead of switching off lets a door event that was covered by the timed one
    // show again.
    EvaluateDoorEvents();
}

bool COutput::OnTimerMessage(uint32_t owner, const TimerMessage& message)
{
    if (message.kind != kTimerOutput)
        return false;
    void* object = CHandleTable::Instance().Lookup(owner);
    if (object == nullptr)
        return false;
    // The looked-up pointer has no type, as other kinds of objects can own handles. It is
    // therefore compared with the table and never cast, and an output no longer in the table is
    // ignored.
    for (COutput* output : s_outputs)
        if (output == object) {
            output->OnTimer();
            return true;
        }
    return false;
}
