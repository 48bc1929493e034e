// One of the panel's 16 doors: its stored definition, its lock, contact and
// request-to-exit logic, and the door events it reports.
//
// Threads: every operation expects the caller to hold the controller's
// component lock (the Execute thread holds it while it runs a timer or an
// event; host and web requests take it around their call).
#pragma once
#include <array>
#include <cstdint>
#include <memory>
#include "access/DoorDefinition.h"
#include "access/DoorServices.h"
#include "access/IDoor.h"
#include "access/RelayOutputServices.h"

class CController;
class CTimerService;
struct CardRecord;
struct TimerMessage;

class CDoor : public IDoor {
public:
    static const uint8_t kFloorsOnly = 252;     // SetManualLockState param: act on the floors only
    static const uint8_t kNoRexIndex = 0xFF;

    // The door of that number (0..15); null for any other number.
    static CDoor* Create(unsigned number);
    ~CDoor() override;
    CDoor(const CDoor&) = delete;
    CDoor& operator=(const CDoor&) = delete;

    // Process-wide parts the start-up sets before the doors run.
    static void SetServices(const DoorServices& services);
    static DoorServices& Services();
    static void SetTimerService(CTimerService* service);
    static CTimerService* TimerService();
    static void SetController(CController* controller);
    static CController* Controller();
    // The table of the 16 doors (paired doors, interlocks, the file).
    static void SetDoorTable(CDoor* const doors[kDoorCount]);
    static CDoor* GetDoor(unsigned number);
    // The table as it stands (entries may be null).
    static std::array<CDoor*, kDoorCount> AllDoors();

    // A fired door timer (owner handle, message) reaches its door; false
    // when the owner is no door or the kind is none of a door's.
    static bool OnTimer(uint32_t owner, const TimerMessage& message);

    // IDoor
    uint8_t GetDoorNumber() const override { return m_number; }
    void StartTimer(uint8_t kind, uint32_t time) override;
    void SetManualLockState(bool unlock, uint8_t param) override;
    void ReportUnlockStatus() override;
    bool HasElevator() const override { return m_elevator != nullptr && m_definition.elevatorEnabled != 0; }
    uint8_t GetPhysicalFloor(uint8_t logicalFloor) const override;
    void SetEventUnlock(bool unlock, uint32_t time, uint16_t source, uint8_t floorFlag,
                        const uint8_t* extraFloorGroups) override;
    bool CompleteFloorSelection(bool selected) override;
    void ReportDisabledStatus(bool doorPart, bool floorPart, bool contactPart) override;
    void SetSelectedPhysicalFloor(uint16_t floor) override { m_selectedPhysicalFloor = floor; }
    void SetSelectedFloor(uint8_t floor) override { m_selectedFloor = floor; }
    uint8_t GetSelectedFloor() const override { return m_selectedFloor; }
    void SetWaitingForFloor(bool waiting) override { m_waitingForFloor = waiting; }
    bool IsWaitingForFloor() const { return m_waitingForFloor; }
    uint16_t GetUnlockSource() const override { return m_unlockSource; }
    bool IsUnlocked() const override { return m_unlocked; }
    CElevator* GetElevator() const override { return m_elevator.get(); }
    uint16_t GetSelectedPhysicalFloor() const { return m_selectedPhysicalFloor; }

    // Definition.
    void GetDefinition(DoorDefinition* out) const;
    const DoorDefinition& Definition() const { return m_definition; }
    bool IsDefined() const { return m_definition.defined != 0; }
    // False (nothing changed) for a record naming an input above 255.
    bool SetDefinition(const DoorDefinition& definition, bool apply);
    static bool IsDefinitionAcceptable(const DoorDefinition& definition);
    void SetDefaultDefinition();
    void ApplyDefinition();
    static bool SaveDoors();
    static bool LoadDoors();
    static void SetDefaultDefinitions();

    // Access-level tables (bank 0: levels 0..124, bank 1: 125..249).
    bool SetAccessLevelSchedules(const uint8_t* schedules125, uint8_t bank);
    bool SetAccessLevelFloorGroups(const uint8_t* groups125, uint8_t bank);
    bool SetAccessLevelSchedule(uint8_t schedule, uint8_t level);
    bool SetAccessLevelFloorGroup(uint8_t group, uint8_t level);
    void ClearAccessLevelSchedules();
    void ClearAccessLevelFloorGroups();
    uint8_t IsAccessLevelValidNow(unsigned level) const;
    // Schedule validity as the door sees it (0 never, 1 always).
    bool ScheduleValid(uint8_t schedule) const;

    // Lock operations for the host, the web, actions and the access decision.
    uint8_t GetLockStatus() const;
    void PermanentAction(bool unlock, uint8_t activationMode, uint8_t param, uint16_t source);
    void TemporaryAction(uint32_t time, bool manual, uint16_t source, uint8_t floorFlag);
    void SetScheduleUnlock(bool unlock, uint8_t param, uint16_t source);
    void ReturnToDefinition();
    void ForceRelock();
    void InitializeLockOutput();
    static void InitializeAllLockOutputs();
    // Host communication lost while the host decides: every door takes its
    // local state (closed, lock output from its own state, elevator floors
    // relocked) and its unlock schedule decides again.
    static void StartLocalDecisions();
    static void ClearAllInterlocks();

    // Access decision, keypads and readers.
    bool AcceptsCredential(uint16_t controllerEventType) const;
    bool IsInterlocked() const;
    void StartInterlockHold();
    void ClearInterlock();
    void StartDoorOpenTimer(bool extended);
    void ClearRexState();
    void ActivateRelayFunction(uint8_t function, bool on, uint32_t time, bool restart);
    // The card the door's access sequence now holds (its pending card).
    void RecordCardPresented(uint32_t cardHandle, uint64_t cardNumber);
    uint32_t GetPendingCard() const;
    bool IsMultiSwipeCounting() const { return m_multiSwipeCount != 0; }
    // Ends the sequence; the pending card stays when clearPending is false.
    void EndAccessSequence(bool clearPending = true);
    // A card within a multi-swipe: true when a double or triple swipe
    // action took it (the access decision then grants nothing).
    bool RecordCardPresented(uint32_t cardHandle, uint64_t cardNumber, bool granted, bool keypadWait);
    void EvaluateMultiSwipe(uint8_t count);
    void OnAccessSequenceTimer();
    void ExecuteMultiSwipeAction();
    void RelockAfterSwipeAction(bool relock);
    // Relay function 18 or 19: state 0 off, 1 on, 2 toggle, or temporary for time.
    void DriveRelayLinkAction(uint8_t function, uint8_t state, bool temporary, uint32_t time, uint16_t code);
    uint8_t GetMultiSwipeCount() const { return m_multiSwipeCount; }
    bool IsMultiSwipeSuppressed() const { return m_multiSwipeSuppressed; }
    // Every door whose sequence holds that card number ends it.
    static void ForgetCard(uint64_t cardNumber);
    // Timer 7: stale sequences and keypad waits end on the second tick.
    void OnPeriodicTimer();
    // Timer 21: an arming or postpone request with a card is taken only
    // while it runs; 0 ends it.
    void StartArmingWindow(uint32_t time);
    bool IsArmingWindowOpen() const { return IsTimerRunning(DOOR_TIMER_ARMING_WINDOW); }

    // Unlock schedule and the first-valid-access rule.
    void EvaluateUnlockSchedule(uint16_t source, bool force);
    void ReevaluateUnlockSchedule(bool force);
    uint8_t GetActiveUnlockSchedule() const;
    void OnScheduleChanged(uint8_t schedule, bool valid);
    bool IsUnlockScheduleDue() const;
    // A valid access at the door: true when it ended the first-access wait.
    bool OnFirstValidAccess();
    bool IsWaitingForFirstAccess() const { return m_waitingForFirstAccess; }
    bool IsScheduleSuppressed() const { return m_scheduleSuppressed; }
    // Controller event 36: every door with an elevator evaluates its schedule.
    static void EvaluateElevatorSchedules();
    static void ScheduleChanged(uint8_t schedule, bool valid);

    // Alarm-system interface.
    bool IsArmed() const { return m_armed; }
    bool IsExitDelayRunning() const { return m_exitDelay; }
    bool IsEntryDelayRunning() const { return m_entryDelay; }
    bool HasDoorAlarm() const { return m_doorAlarm; }
    bool IsArmingGranted() const { return m_armingGranted; }
    bool AreAlarmInputsNotReady() const { return m_alarmInputsNotReady; }
    bool GetAlarmState(DoorAlarmState* out) const;
    bool UsesPanelInterface() const { return m_definition.panel != 0 || m_definition.partitionMask != 0; }
    bool IsAlarmSystemIntegrated() const;
    bool UsesPartitionReport(uint32_t panel, uint32_t mask) const;
    bool IsPartitionArmed() const;
    bool PartitionsNotReady() const;
    bool PartitionsInAlarm() const;
    bool PartitionDelayRunning() const;
    // An input report: status, alarm, arming and postpone request inputs.
    void OnAlarmInputReport(uint16_t input);
    static void AlarmInputReport(uint16_t input);
    void OnAlarmStatusInput(uint16_t input, bool active);
    void OnDoorAlarmInput(uint16_t input);
    // The door source (258 disarmed, 259 exit delay, 260 entry delay) that
    // shunts the input, 0 for none.
    static uint16_t AlarmShuntSource(uint16_t input);
    void SetPartitionNotReady(uint32_t panel, uint32_t mask, bool notReady);
    void SetPartitionAlarm(uint32_t panel, uint32_t mask, bool alarm);
    void SetPartitionArmed(uint32_t panel, uint32_t mask, bool armed);
    void OnExitDelayStart(uint32_t panel, uint32_t mask);
    void OnEntryDelayStart(uint32_t panel, uint32_t mask);
    void OnDelayStop(uint32_t panel, uint32_t mask);
    void UpdateArmedFromPartitions();
    void OnArmingDelayTimer();
    bool EndArmingDelays();
    void ApplyArmedToSchedule();
    // The controller's output refresh after start-up (reset cause 1..6).
    void UpdateArmedOutputs(uint8_t resetCause);
    // The armed flags kept with the controller's runtime variables.
    static void RestoreArmedStates();
    void RequestArming();
    int ArmRequestFromReader();
    int PostponeRequestFromReader();
    void RequestDisarming(bool byHost);
    void SendArmCommand(uint32_t userCode, bool defaultUserCode);
    void SendDisarmCommand(uint32_t userCode, bool byHost);
    void UpdateReadyRelay();
    void UpdateAlarmRelay();
    static bool CardHasLevel(const CController* controller, const CardRecord& record, bool group, uint8_t level);
    void PostDoorEvent(uint8_t event, uint8_t rexIndex);
    void ReportDoorEvent(uint8_t event, bool active, uint8_t param);
    void ReportDoorEventWithOutputs(uint8_t event, uint8_t outputEvent, bool active, uint8_t param);
    bool EventCarriesContactState(uint8_t event) const;
    bool StateCarriesContactState(uint32_t state) const;

    // Contact disable.
    void EnableDisableDoorContact(bool disable);
    void OnContactDisableSchedule(uint8_t schedule, bool valid);
    uint8_t GetContactDisableState() const { return m_contactDisableState; }

    // Inputs, lock device.
    void OnInputChanged(uint16_t input, uint8_t state);
    void EvaluateDoorContact();
    void OnRexInput(uint8_t index, bool active);
    void RequestExit(uint8_t index, bool reportDenial);
    void ProcessLockDeviceStatus(bool failed);

    // Timer expiries.
    void OnTimedUnlockTimer(bool report);
    void OnTemporaryManualUnlockTimer();
    void OnDoorOpenTimer();
    void OnRexTimer();
    void EndInputShunting();
    void OnInterlockTimer();
    void PollLockDeviceStatus();

    // Run-time state.
    uint32_t GetState() const { return m_state; }
    // The door event that stands for the state (closed 0, forced open 1,
    // pre-alarm 2, open too long 3, alarm on relock 4, open 5).
    uint8_t GetStateEvent() const;
    bool IsDisabled() const { return m_disabled; }
    void SetDisabled(bool disabled) { m_disabled = disabled; }
    bool IsLockOutputEnergised() const { return m_lockEnergised; }
    bool IsLockDeviceFailed() const { return m_lockFailed; }
    void SetLockDeviceFailed(bool failed) { m_lockFailed = failed; }
    uint8_t GetLastOutputEvent() const { return m_lastOutputEvent; }
    bool IsShunting() const { return m_shunting; }
    bool IsRexInProgress() const { return m_rexInProgress; }
    bool IsTimerRunning(uint8_t kind) const;
    uint32_t GetHandle() const { return m_handle; }
    uint32_t GetHostHeldOutputEvent() const { return m_hostHeldOutputEvent; }
    void SetHostHeldOutputEvent(uint32_t event) { m_hostHeldOutputEvent = event; }

private:
    explicit CDoor(uint8_t number);

    // Alarm-system helpers.
    static bool LinkCovers(const DoorInputLink& link, uint16_t input);
    void ShuntLink(const DoorInputLink& link, bool shunt, uint16_t source);
    bool LinkInAlarm(const DoorInputLink& link) const;
    bool IsAlarmInput(uint16_t input) const;
    bool CountsInAlarm(uint16_t input) const;
    bool ComputeAlarmInputsNotReady() const;
    void AlarmEvent(uint8_t event, uint8_t outputEvent, bool on);
    void SetArmed(bool armed);
    void StartExitDelay(bool timed);
    void StartEntryDelay(bool timed);
    void ApplyFirstAccessRuleOnArming();
    void OnArmedChanged();
    void SaveArmedState();
    bool ArmingRefused() const;
    bool PendingCardRecord(CardRecord* out) const;
    // Ends the arming window and tells whether its card has the level;
    // -1 when no window ran or the card left the database.
    int WindowCardHasLevel(bool group, uint8_t level);
    void CheckContactAlarm();
    bool LaterStepPending() const;
    void RefusePanelRequest(uint16_t source);
    void ApplyAlarmDefinition(const DoorDefinition& before);

    void StopTimer(uint8_t kind);
    bool DecidesLocally() const;
    bool HasContact() const;
    bool IsContactOpen() const;
    bool InputIsContact(uint16_t input) const;
    bool SharesContactWith(const CDoor& other) const;
    CDoor* FindPairedDoor() const;
    uint32_t OpeningTime() const;

    uint8_t UpdateLockState(bool keepOutput);
    void ApplyLockState(bool keepOutput);
    void DriveLockOutput(bool unlocked, uint8_t reason);
    void WriteLockOutput(bool unlocked);
    bool WriteBoardLock(uint8_t state);
    void ReportUnlockStatusChange(uint8_t changeBits);
    void WriteRecord(uint8_t code, uint16_t word1, uint16_t word2);
    void SetManualUnlock(bool unlock, uint8_t param, uint32_t time);
    void TimedUnlock(uint32_t time, uint16_t source, uint8_t floorFlag, const uint8_t* extraFloorGroups);
    // The floors the door's schedules unlock now (every floor while its own
    // unlock schedule is valid).
    uint64_t ScheduledFloorMask() const;
    void StartRelockLead();
    void EndTimedUnlock(bool report);
    void EndEventUnlock();
    void RelockByEvent(uint16_t source);

    void OnContactOpened();
    void OnContactClosed();
    void EndDoorAlarm(uint32_t alarmState);
    void EndRexRequest();
    void SwitchOutputEvent(uint8_t outputEvent, bool on);
    void PostIntegrationStatus(uint32_t value);
    void UpdateContactDisableState();
    // Makes or deletes the elevator as the definition asks.
    void UpdateElevator();

    bool IsShuntTarget(const DoorDefinition& definition, uint16_t input) const;
    void StartInputShunting();
    void ScheduleShuntEnd();
    void ReleaseShunt(uint16_t input);
    void ReapplyInputShunting(const DoorDefinition& before);
    bool WatchesContactOf(const CDoor& other) const;
    bool GroupAuxiliaryFlag(uint16_t group) const;

    uint8_t m_number;
    uint32_t m_handle;
    bool m_disabled = false;
    // Alarm system.
    bool m_armed = false;
    bool m_exitDelay = false, m_entryDelay = false;
    bool m_armingGranted = false;
    bool m_alarmInputsNotReady = false;
    bool m_doorAlarm = false;
    bool m_panelNotReady = false, m_panelAlarm = false, m_panelArmed = false, m_panelDelay = false;
    uint32_t m_maskNotReady = 0, m_maskAlarm = 0, m_maskArmed = 0, m_maskDelay = 0;
    bool m_armingInputActive = false, m_postponeInputActive = false;
    // Unlock schedule.
    bool m_forceReevaluation = false;
    uint64_t m_scheduleFloors = 0;
    // Multi-swipe and periodic checks.
    bool m_multiSwipeSuppressed = false;
    uint32_t m_pendingCard = 0;
    bool m_sequenceMark = false, m_keypadMark = false;
    // Access sequence.
    bool m_closedSinceLockChange = false;
    bool m_waitingForFloor = false;
    uint8_t m_selectedFloor = 0;
    uint16_t m_selectedPhysicalFloor = 0;
    bool m_waitingForFirstAccess = false;
    bool m_extendedOpenTime = false;
    uint8_t m_multiSwipeCount = 0;
    // Lock.
    bool m_lockStatusReported = false;
    bool m_reportWhileHostDecides = false;
    bool m_skipNextUnlockReport = false;
    uint16_t m_unlockSource = 0;
    bool m_unlocked = false;
    bool m_manual = false, m_schedule = false, m_event = false;
    bool m_manualChanged = false, m_scheduleChanged = false, m_eventChanged = false;
    bool m_scheduleSuppressed = false;
    bool m_lockEnergised = false;
    bool m_lockFailed = false;
    uint32_t m_state = DOOR_STATE_CLOSED;
    uint32_t m_hostHeldOutputEvent = DOOR_OUTPUT_NONE_HELD;
    // The output event this door switched on last (DOOR_OUTPUT_NONE for none).
    uint8_t m_lastOutputEvent = DOOR_OUTPUT_NONE;
    DoorDefinition m_definition;
    struct CardSeen {
        bool present;
        uint32_t handle;
        uint64_t number;
    };
    CardSeen m_cards[3] = {};
    DoorDefinition m_previous;
    // Contact disable.
    uint8_t m_contactDisableState = 0;
    bool m_contactByCommand = false, m_contactBySchedule = false, m_contactForcedEnabled = false;
    uint8_t m_contactLastSource = 0;   // 1 command, 2 schedule or forced
    bool m_relockLead = false;
    bool m_interlock = false;
    bool m_shunting = false;
    // Request to exit.
    bool m_rexWithoutUnlock = false;
    bool m_openedDuringRex = false;
    bool m_rexInProgress = false;
    bool m_rexInputActive = false;
    // Data of the lock integration command.
    uint16_t m_integrationSource = 0;
    uint32_t m_integrationTime = 0;
    std::unique_ptr<CElevator> m_elevator;
};
