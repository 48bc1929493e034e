// One of the panel's 16 doors: its stored definition, its lock, contact and
// request-to-exit logic, and the door events it reports.
//
// Threads: every operation expects the caller to hold the controller's
// component lock (the Execute thread holds it while it runs a timer or an
// event; host and web requests take it around their call).
#pragma once
#include <cstdint>
#include <memory>
#include "access/DoorDefinition.h"
#include "access/DoorServices.h"
#include "access/IDoor.h"

class CController;
class CTimerService;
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
    void SetEventUnlock(bool unlock, uint32_t time, uint16_t source, uint8_t floorFlag, uint8_t floorParam) override;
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

    // Access decision, keypads and readers.
    bool AcceptsCredential(uint16_t controllerEventType) const;
    bool IsInterlocked() const;
    void StartInterlockHold();
    void ClearInterlock();
    void StartDoorOpenTimer(bool extended);
    void ClearRexState();
    void ActivateRelayFunction(uint8_t function, bool on, uint32_t time, bool restart);
    void RecordCardPresented(uint32_t cardHandle, uint64_t cardNumber);
    uint32_t GetPendingCard() const;
    bool IsMultiSwipeCounting() const { return m_multiSwipeCount != 0; }
    void EndAccessSequence();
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
    void TimedUnlock(uint32_t time, uint16_t source, uint8_t floorFlag, uint8_t floorParam);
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
    bool m_armed = false;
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
