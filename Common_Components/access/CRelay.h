// One of the panel's 256 relays (0..3 on the board, the others on expansion
// modules): held manually, by its activation schedule or by events, kept off
// by its deactivation schedule; every change is recorded and posted as
// controller event 23.
//
// Threads: every operation expects the caller to hold the controller's
// component lock (the Execute thread holds it while it runs a timer or an
// event; host and web requests take it around their call).
#pragma once
#include <cstddef>
#include <cstdint>
#include "access/RelayOutputServices.h"

class CController;
class CTimerService;
struct TimerMessage;

#pragma pack(push, 1)
struct RelayDefinition {
    uint8_t defined;                    // 0
    uint8_t RelayInvert;                // 1
    uint8_t ActivationSchedule;         // 2
    uint8_t DeactivationSchedule;       // 3
    uint16_t TemporaryActivationTime;   // 4, seconds
};

struct RelayStatus {
    uint16_t RelayActivationCode;   // 0
    uint16_t schedule;              // 2: the schedule whose change was last applied
    uint8_t active;                 // 4: before inversion
    uint8_t deactivation;           // 5
    uint8_t scheduleActivation;     // 6
    uint8_t eventActivation;        // 7
    uint8_t manualActivation;       // 8
    uint8_t scheduleChanged;        // 9
    uint8_t eventChanged;           // 10
    uint8_t manualChanged;          // 11
    uint8_t temporary;              // 12: timer 8 runs
    uint8_t inputLink;              // 13
    uint8_t codeAbove258;           // 14
    uint8_t spare;                  // 15
};
#pragma pack(pop)
static_assert(sizeof(RelayDefinition) == 6, "RelayDefinition is 6 bytes");
static_assert(offsetof(RelayDefinition, TemporaryActivationTime) == 4, "time at 4");
static_assert(sizeof(RelayStatus) == 16, "RelayStatus is 16 bytes");
static_assert(offsetof(RelayStatus, active) == 4, "active at 4");
static_assert(offsetof(RelayStatus, temporary) == 12, "temporary at 12");

// Reasons of an activation.
enum RelayActivationCodes : uint16_t {
    RELAY_CODE_OPERATOR = 257,
    RELAY_CODE_TEMPORARY_OPERATOR = 258,
    RELAY_CODE_DOUBLE_SWIPE = 311,
    RELAY_CODE_TRIPLE_SWIPE = 312,
    RELAY_CODE_ACTION = 313,
    RELAY_CODE_END_OF_TEMPORARY = 511,
};

// Change kinds of the relay record.
enum RelayChangeKind : uint8_t {
    RELAY_CHANGE_MANUAL = 0,
    RELAY_CHANGE_SCHEDULE = 1,
    RELAY_CHANGE_EVENT = 2,
};

class CRelay {
public:
    static constexpr unsigned kRelayCount = 256;
    static constexpr unsigned kBoardRelayCount = 4;
    static constexpr unsigned kGroupCount = 200;
    static constexpr uint8_t kFileType = 10;
    static constexpr uint8_t kRecordCode = 17;

    explicit CRelay(uint16_t number);
    ~CRelay();
    CRelay(const CRelay&) = delete;
    CRelay& operator=(const CRelay&) = delete;

    // Process-wide parts the start-up sets.
    static void SetController(CController* controller);
    static void SetTimerService(CTimerService* service);
    static void SetServices(const RelayOutputServices& services);
    static RelayOutputServices& Services();
    // The table of the 256 relays (may hold nulls); null clears it.
    static void SetRelayTable(CRelay* const relays[kRelayCount]);
    static CRelay* Get(unsigned number);

    // Definition.
    void GetDefinition(RelayDefinition* out) const;
    const RelayDefinition& Definition() const { return m_definition; }
    // False (nothing changed) for a schedule number outside the schedule table.
    bool SetDefinition(const RelayDefinition& definition, bool apply);
    static bool IsDefinitionAcceptable(const RelayDefinition& definition);
    void SetDefaultDefinition();
    static void SetDefaultDefinitions();
    static bool SaveRelays();
    static bool LoadRelays();

    // State.
    uint16_t GetNumber() const { return m_number; }
    uint8_t IsDefined() const { return m_definition.defined != 0 ? 1 : 0; }
    uint8_t IsActive() const { return m_status.active; }
    uint8_t GetOutput() const { return m_output; }
    void GetStatus(RelayStatus* out) const;
    uint8_t GetActivationMode() const;
    uint16_t GetLastActivationCode() const { return m_status.RelayActivationCode; }
    bool IsTemporaryRunning() const { return m_status.temporary != 0; }

    // Actions.
    void PermanentAction(uint8_t activationMode, bool on);
    void ActivateTemporarily(uint32_t time, uint16_t code);
    // State 0 off, 1 on, 2 toggle.
    void ManualAction(uint8_t state, uint16_t code);
    void SetScheduleActivation(bool on);
    void SetEventActivation(bool on, bool pulse, uint16_t code, uint32_t time);
    // The code that holds the relay afterwards.
    uint16_t EventAction(bool on, bool pulse, uint16_t code, uint32_t time, bool restart);
    void ReturnToDefinition();

    // Schedules and re-evaluation.
    void EvaluateSchedules(bool activationChanged);
    void OnScheduleChanged(uint8_t schedule, bool valid);
    // The code of the first source that holds the relay; found tells a
    // source whose code is 0 from none.
    uint16_t ComputeEventActivation(bool* found) const;
    void ApplyEventActivation();
    void Refresh();
    void UpdateOutput();
    void OnTimer();

    // Group operations and links (every defined relay of the group).
    static bool IsInGroup(unsigned group, unsigned relay);
    static void GroupActivateTemporarily(unsigned group, uint32_t time, uint16_t code);
    static void GroupManualAction(uint8_t state, unsigned group, uint16_t code);
    static void LinkAction(unsigned relay, bool on, bool pulse, uint16_t code, uint32_t time, uint8_t option,
                           bool enabled, bool restart);
    static void GroupEventAction(unsigned group, bool on, bool pulse, uint16_t code, uint32_t time, bool restart);
    static void GroupLinkAction(unsigned group, bool on, bool pulse, uint16_t code, uint32_t time, uint8_t option,
                                bool restart);

    // Every relay.
    static void EvaluateAllEventActivations();
    static void RefreshAllOutputs();
    static void EvaluateAllSchedules();
    static void ScheduleChanged(uint8_t schedule, bool valid);

    // Controller event 23: board relay 0..3 follows the state (1 on, 3 off to the module).
    static bool SetBoardRelay(unsigned relay, uint8_t state);
    // A fired relay timer (owner handle); false when the owner is no relay.
    static bool OnTimerMessage(uint32_t owner, const TimerMessage& message);

private:
    // Group operations: group 0 is row 0 of the table.
    static bool InOperationGroup(unsigned group, unsigned relay);
    static bool ScheduleValid(uint8_t schedule);
    static bool LinkTargets(uint8_t relayFlag, uint8_t groupFlag, unsigned number, unsigned relay);

    // The deactivation schedule comes into force or ends.
    void ApplyDeactivation(bool inForce);
    bool Evaluate(uint8_t* changeKind);
    void Update();
    void WriteRecord(uint8_t changeKind);
    void PostOutput();
    void StartTemporaryTimer(uint32_t seconds);
    void StopTemporaryTimer();

    uint8_t m_output = 0;
    uint16_t m_number;
    RelayDefinition m_definition;
    RelayStatus m_status;
    uint32_t m_handle;
};
