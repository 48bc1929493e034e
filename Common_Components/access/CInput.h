// One of the panel's 256 inputs (zones): its definition, its electrical
// state as the hardware reports it, supervision, operator and link shunts,
// the doors' shunt mask, and the input records, integration statuses, door
// notifications and relay links of every reportable change.
//
// Threads: every operation expects the caller to hold the controller's
// component lock (the Execute thread holds it for controller event 2 and
// timer 4; host and web requests take it around their call).
#pragma once
#include <cstdint>
#include <functional>
#include "access/InputDefinition.h"

class CController;
class CTimerService;
struct TimerMessage;

// The relays as the input links drive them. Unset hooks are skipped; the
// side that sets them skips relay numbers without a relay object. Relay
// numbers are 0..255 and group numbers 0..199 when they get here.
struct InputRelayHooks {
    // CRelay::EventAction on the relay (time: the input number).
    std::function<void(uint16_t relay, bool on, bool pulse, uint16_t code, uint32_t time)> eventAction;
    // CRelay::GroupEventAction on every defined relay of the group.
    std::function<void(uint16_t group, bool on, bool pulse, uint16_t code, uint32_t time)> groupEventAction;
    // CRelay::LinkAction; nothing happens there when enabled is false.
    std::function<void(uint16_t relay, bool on, bool pulse, uint16_t code, uint32_t time, uint8_t option,
                       bool enabled)>
        linkAction;
    // CRelay::GroupLinkAction.
    std::function<void(uint16_t group, bool on, bool pulse, uint16_t code, uint32_t time, uint8_t option)>
        groupLinkAction;
};

// What the inputs reach outside themselves; set by the start-up.
struct InputServices {
    // The controller whose tables, definition and event bus the inputs use
    // (unset: the process's controller).
    CController* controller = nullptr;
    // Timer 4 runs here (unset: the controller's timer service).
    CTimerService* timers = nullptr;
    // The input record's 16 data bytes (unset: the controller's event buffer).
    std::function<void(const uint8_t* data16)> record;
    InputRelayHooks relays;
    // Sends the input's hardware configuration to the hardware that has it.
    std::function<bool(uint16_t input)> configureHardware;
    // The module poller: the input's points changed (kind 0).
    std::function<void(uint16_t input)> pointDefinitionChanged;
    // Every door re-evaluates its door alarm inputs after a report.
    std::function<void(uint16_t input)> doorAlarmInputs;
    // The doors' alarm-system links: 258 (a disarmed door shunts the input),
    // 259 (exit delay), 260 (entry delay) or 0.
    std::function<uint16_t(uint16_t input)> doorShuntSource;
};

class CInput {
public:
    static constexpr unsigned kInputCount = 256;
    static constexpr unsigned kGroupCount = 200;
    static constexpr uint8_t kStateNormal = 0;
    static constexpr uint8_t kStateAlarm = 2;
    static constexpr uint8_t kTimerShunt = 4;

    explicit CInput(uint16_t number);
    ~CInput();
    CInput(const CInput&) = delete;
    CInput& operator=(const CInput&) = delete;

    static void SetServices(const InputServices& services);
    static InputServices& Services();
    static CController* Controller();
    // The input of that number from the controller's table; null for any
    // number above 255 or a missing input.
    static CInput* GetInput(unsigned number);
    // A fired timer 4 reaches its input; false when the owner is no input.
    static bool OnTimer(uint32_t owner, const TimerMessage& message);

    // Definition.
    void GetDefinition(InputDefinition* out) const;
    const InputDefinition& Definition() const { return m_definition; }
    // False (nothing changed) for a record whose zone-shunt link names an
    // input above 255.
    bool SetDefinition(const InputDefinition& definition, bool apply);
    static bool IsDefinitionAcceptable(const InputDefinition& definition);
    void SetDefaultDefinition();
    static void SetDefaultDefinitions();
    static bool SaveInputs();
    static bool LoadInputs();

    // Hardware reports (controller event 2): 0 restored, 2 alarm, 3/5 tamper
    // changed, 4/6 trouble changed.
    void ProcessInputEvent(uint8_t kind);
    void SetState(uint8_t state);
    void SetTamper(bool on) { m_tamper = on; }
    void SetTrouble(bool on) { m_trouble = on; }
    void SetAuxiliaryFlag(bool on) { m_auxiliary = on ? 1 : 0; }
    // Kinds 1 state, 2 shunt, 3 supervision.
    void ProcessStateChange(uint8_t kind, bool notify);

    // Supervision.
    void Refresh(bool definitionOnly);
    void RefreshDefinition();
    void OnScheduleChanged(uint8_t schedule, bool valid);
    void SetSupervised(bool supervised);

    // Shunts.
    void SetShunt(bool shunted, uint32_t time);
    void ApplyShunt(bool shunted, bool temporary, uint16_t source);
    void ShuntByLink(bool shunt, bool temporary, uint16_t source);
    static void ShuntGroupByLink(uint16_t group, bool shunt, bool temporary, uint16_t source);
    uint16_t FindShuntSource() const;
    void OnShuntTimer();
    static void ReevaluateAllShunts();

    // Door shunting (the door mask, bit d = door d).
    uint16_t GetDoorShuntMask() const { return m_doorMask; }
    void SetDoorShuntMask(uint16_t mask) { m_doorMask = mask; }
    void LatchReportedState() { m_latchedState = m_state; }
    uint8_t GetLatchedState() const { return m_latchedState; }

    // Queries.
    uint16_t GetNumber() const { return m_number; }
    uint8_t GetState() const { return m_state; }
    bool IsInAlarm() const { return m_rawAlarm != 0; }
    bool IsInTamper() const { return m_tamper; }
    bool IsInTrouble() const { return m_trouble; }
    uint8_t GetAuxiliaryFlag() const { return m_auxiliary; }
    bool IsSupervised() const { return m_supervised; }
    bool IsShunted() const { return m_shunted; }
    bool IsShuntedTemporarily() const { return m_temporarilyShunted; }
    uint16_t GetShuntSource() const { return m_shuntSource; }
    // The latched state while a door shunts the input, else the state.
    uint8_t GetReportedState() const { return m_doorMask != 0 ? m_latchedState : m_state; }
    // 0 when undefined, unsupervised or shunted; the reported state otherwise.
    uint8_t GetEffectiveState() const;
    bool IsShuntLinkTimed() const { return m_definition.shuntLinkTemporary != 0; }
    bool IsDefined() const { return m_definition.defined != 0; }
    uint8_t GetDefined() const { return m_definition.defined; }
    uint8_t GetConfiguration() const { return m_definition.Configuration; }
    // Group 0 and numbers above 199 never, 1 always, else the membership byte.
    bool IsInInputGroup(uint16_t group) const;
    // Bytes 12 (flags) and 13 (report kind) of the record for this input.
    uint16_t StatusWord(uint8_t reportKind, bool linksApplied) const;

    void ApplyTamperLink();
    void ApplyTroubleLink();

private:
    static bool DecidesLocally();
    static bool ScheduleValid(uint8_t schedule);
    CTimerService* Timers() const;
    void StartShuntTimer(uint32_t seconds);
    void StopShuntTimer();
    void ReportSupervisionChange();
    void WriteRecord(uint8_t reportKind, bool linksApplied, uint16_t source);
    void DriveEventLink(bool on);
    void DriveZoneShuntLink(bool on);
    void DriveRelayLink(const InputRelayLink& link, bool on, uint16_t code);
    bool ShuntLinkCovers(uint16_t input) const;

    // Layout as the input keeps it.
    uint16_t m_doorMask = 0;
    uint8_t m_state = kStateNormal;
    uint8_t m_auxiliary = 0;
    uint8_t m_rawAlarm = 0;
    bool m_tamper = false;
    bool m_trouble = false;
    uint16_t m_number;
    InputDefinition m_definition;
    bool m_supervised = false;
    bool m_shunted = false;
    bool m_temporarilyShunted = false;
    uint16_t m_shuntSource = INPUT_SHUNT_NONE;
    uint8_t m_latchedState = kStateNormal;
    uint32_t m_handle;
};
