// The one controller object: owns the controller state and every component,
// runs the Execute thread and serves the controller event bus.
#pragma once
#include <pthread.h>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include "core/ControllerDefinition.h"
#include "core/ControllerEvent.h"
#include "core/ScheduleRecords.h"
#include "platform/WinTypes.h"
#include "platform/AnsiString.h"
#include "platform/AtomicPointer.h"
#include "platform/MutexLocker.h"
#include "platform/PThreadCondition.h"
#include "platform/PThreadMutex.h"

class CLedPatternDevice;
class CWatchdog;
class CZR900ICM;
class CZR900PMM;
class CTimerService;
class CCoreProtocol;
class CCorvaneCommon;
class CCorvaneIP;
class CMQTT;
class CWebProtocol;
class CCardReader;
class COutput;
class CRelay;
class CInput;
class CDoor;
class CEventBuffer;
class CCardManager;
class CSupervision;
class CIntegration;
class CAccess;
class CSpiExpansionModules;
class CModulesPoll;
class CIpConfig;
class CRamdiskBackup;
class CActions;
class CAte;
class ControllerWrapper;
class RingQueue;
struct TimerMessage;
struct TimerEntry;

// Wake block shared by the controller and the link threads: a condition on
// the monotonic clock, its mutex and the waiting thread's handle.
struct WakeBlock {
    PThreadCondition cond;
    PThreadMutex mutex;
    pthread_t thread = 0;
    bool flags[2] = {false, false};
};

class CController {
public:
    static const uint32_t kRingASize = 2000;
    static const uint32_t kRingBSize = 512;
    static const unsigned kComponentTypeCount = 36;
    static const unsigned kReaderCount = 16;
    static const unsigned kOutputCount = 64;
    static const unsigned kRelayCount = 256;
    static const unsigned kInputCount = 256;
    static const unsigned kDoorCount = 16;

    // Normal mode: starts the Execute thread.
    CController();
    // Factory-test mode: no Execute thread; running is the factory-test start result.
    explicit CController(bool factoryTest);
    virtual ~CController();
    CController(const CController&) = delete;
    CController& operator=(const CController&) = delete;

    bool IsRunning() const { return running.load() != 0; }
    // The composition found an upward service missing while it built the
    // components (Execute thread): the controller does not start, its
    // Execute thread ends before the components start.
    void RefuseStart();
    bool StartRefused() const { return m_startRefused.load(); }
    // Waits until the start is decided: the Execute thread has entered its
    // event loop, or the start was refused (false), or the thread did not
    // start. Factory-test mode: decided once constructed.
    bool WaitUntilStarted();

    // Factory-test mode. The factory-test object belongs to the devices area;
    // the program sets these hooks (main/). Without a create hook, or
    // when it gives no object, the mode does not start.
    struct FactoryTestHooks {
        std::function<CAte*(CController*)> create;
        std::function<void(CAte*, const ControllerEvent&)> processEvent;
        std::function<void(CAte*)> destroy;
    };
    static FactoryTestHooks s_factoryTest;
    // Starts the test event thread and creates the factory-test object;
    // true when both run.
    bool InitializeAteMode();
    CAte* FactoryTest() const { return m_ate; }

    // Any thread: queue a controller event and wake the Execute thread.
    void PostControllerEvent(uint16_t type, uint16_t sub, uint64_t value, const uint8_t* payload);
    bool TakeControllerEvent(ControllerEvent* out);
    void Wake(int flag);

    // Queues a fired timer for the Execute thread; false when it could not
    // be queued (the timer service then offers it again).
    bool PostTimerMessage(const TimerMessage* message);
    static bool OnTimerFired(void* owner, const TimerMessage* message, const TimerEntry* entry);
    void StartSecondTick();
    void StopSecondTick();
    CTimerService* TimerService() const { return m_timerService; }
    // The controller's own timer-owner handle.
    uint32_t Handle() const { return m_handle; }

    static void InitWakeSignal(WakeBlock* block);
    static void TraceLine(const AnsiString& text);

    // Dispatch of one event and of the queued timer messages (Execute thread).
    void ProcessControllerEvent(ControllerEvent record);
    void ProcessTimerMessages();

    // The controller status and trouble word.
    uint64_t GetStatus() const { return m_status.load(); }
    void SetStatusBits(uint64_t mask, bool set);

    // The component lock: serialises component access between the Execute
    // thread, the host-link threads, the web thread and plug-in callbacks.
    PThreadMutex& ComponentLock() { return m_componentLock; }

    // Counts of records dropped because a ring was full (oldest first).
    uint32_t DroppedEvents() const { return m_droppedEvents.load(); }
    bool IsInEventLoop() const { return m_loopFlag.load(); }

    // Observers for tests and diagnostics: called on the Execute thread for
    // each dispatched event before its handler runs.
    void SetEventObserver(std::function<void(const ControllerEvent&)> observer);

    uint32_t Uptime() const { return m_uptime; }
    CEventBuffer* EventBuffer() const { return m_eventBuffer; }
    CCardManager* CardManager() const { return m_cardManager; }
    CRamdiskBackup* Backup() const { return m_backup; }
    CWatchdog* Watchdog() const { return m_watchdog; }
    CIpConfig* IpConfig() const { return m_ipConfig; }
    CLedPatternDevice* LedDevice() const { return m_led; }
    void SetCardManager(CCardManager* manager) { m_cardManager = manager; }
    // Creates the card database beside the event buffer (set by the program).
    static std::function<void(CController*)> s_createCardManager;
    // Creates the component tables and the single components once the
    // timer service exists, before the database is loaded (set by the program).
    static std::function<void(CController*)> s_createComponents;
    CDoor* Door(unsigned n) const { return n < kDoorCount ? m_doors[n] : nullptr; }
    void SetDoor(unsigned n, CDoor* door)
    {
        if (n < kDoorCount)
            m_doors[n] = door;
    }
    CInput* Input(unsigned n) const { return n < kInputCount ? m_inputs[n] : nullptr; }
    void SetInput(unsigned n, CInput* input)
    {
        if (n < kInputCount)
            m_inputs[n] = input;
    }
    // Appends one event record (code, 16 data bytes) to the event buffer;
    // false when it was not stored.
    bool AddEventRecord(uint8_t code, const uint8_t* data16);

    // The OSDP reader side is attached by the program through this hook
    // while the members are built; it hands back its listener object.
    static std::function<void(CController*)> s_attachOsdpSide;
    void SetOsdpListener(std::shared_ptr<ControllerWrapper> listener) { m_osdpListener = std::move(listener); }

    // Firmware and image checks.
    static const uint8_t* CheckImageBlock(const uint8_t* block, uint32_t size, const AnsiString& expectedKind);
    static uint8_t CheckOsImageHeader(const uint8_t* image);
    static AnsiString GetImageVersion();
    static AnsiString GetFirmwareVersion();
    static uint32_t VersionTextToBcd(const AnsiString& text);
    static bool TheSameVersion(uint32_t bcd);
    // Reports a controller event code to supervision (set by the higher layer).
    static void ReportControllerEvent(uint8_t code);
    static std::function<void(uint8_t)> s_reportControllerEvent;

    // Handlers that the component areas install for the event types and
    // timer kinds they own. A type or kind without a handler is ignored.
    typedef std::function<void(const ControllerEvent&)> EventHandler;
    typedef std::function<void(uint32_t owner, const TimerMessage& message)> TimerHandler;
    void SetEventHandler(uint16_t type, EventHandler handler);
    bool HasEventHandler(uint16_t type) const;
    void SetTimerHandler(uint8_t kind, TimerHandler handler);

    // The controller's one-second tick (timer kind 5).
    void OnSecondTick();

    // Controller event 3: the co-processor reported an event of its own (it
    // started again) or the supervision found it answering again. The link
    // is enabled and set up again, and the board inputs, the outputs and the
    // co-processor's reader channels are brought back to their definitions.
    void ProcessMcuStatus();
    // The co-processor link and the board components behind it (set by the
    // program). Without setEnabled there is no link and event 3 does nothing.
    struct CoProcessorHooks {
        std::function<void(bool on)> setEnabled;
        std::function<bool()> waitReady;
        std::function<bool()> communicationFailure;
        std::function<void(bool on)> setCommunicationFailure;
        std::function<bool()> reset;
        // Clears the link's note that a co-processor event was posted, so
        // that its next one is posted again.
        std::function<void()> clearRestartPending;
        std::function<bool()> sendConfiguration;
        // Board inputs 0-15 refreshed, every output applied again, the input
        // channel of each co-processor reader set up again.
        std::function<void()> refreshBoardComponents;
    } coProcessorHooks;
    // Hooks of the one-second tick that later components fill.
    std::function<void()> onWatchdogAlive;
    std::function<void()> onAccessTick;
    std::function<void()> onHostCommunicationLost;
    std::function<void()> onRefreshOutputs;
    std::function<void()> onStatusIndicator;
    std::function<void()> onIdentityExchangeTimer;

    // Countdowns of the one-second tick.
    uint32_t DelayedSaveCountdown() const { return m_delayedSaveCountdown; }
    uint8_t hostTimeoutCountdown = 0;
    uint8_t identityCountdown = 0;

    // Schedules and holidays.
    void UpdateTimeOfDay();
    void EvaluateTodayHolidays();
    uint8_t GetHolidayTypesTomorrow();
    bool IntervalAllows(unsigned schedule, unsigned interval, uint8_t dayMask, uint8_t holidayTypes) const;
    bool IsScheduleActiveAt(unsigned schedule, unsigned minuteOfDay, unsigned lookAhead);
    void EvaluateSchedules();
    static bool IsScheduleValid(uint8_t schedule);
    bool ScheduleState(uint8_t schedule) const;
    uint32_t GetScheduleSecondsLeft(uint8_t schedule);
    bool SetSchedule(uint32_t number, const ScheduleRecord& record);
    void PropagateScheduleChanges();
    void RestoreGatedReports(uint8_t schedule);
    void OnClockEvent(int code);
    static void ClockCallback(void* owner, int code);
    uint8_t DayMask() const { return m_dayMask; }
    uint8_t TodayHolidayTypes() const { return m_todayHolidays; }
    // Reached for each changed schedule: (schedule, state, momentary).
    std::function<void(uint8_t, bool, bool)> onScheduleChanged;
    std::function<void(uint8_t)> onRestoreGatedReports;
    std::function<void(bool now)> onApplyDaylightSavingDates;

    // Start-up initialisation and restart.
    void InitializeZrController();
    bool StartComponents();
    void RestartController(uint32_t reason);
    // At an orderly stop, after Stop and while the components still exist:
    // the definition changes not yet saved (the delayed save still counting,
    // or changes still queued) are saved now, so that the backup's last pass
    // takes them to NAND.
    void SavePendingDefinitions();
    // Ends the Execute thread (again: nothing); the destructor does it too.
    void Stop();
    uint8_t GetResetCause() const;
    static bool JumpersMatch(uint32_t which);
    void SetDefaultClock();
    // Says why the definitions did not load: a missing or a damaged file
    // (which is then kept beside the database under a new name).
    void ReportFailedDefinition(uint8_t failedType);
    // The board interface (see BoardNetInterface) has its running flag.
    static bool IsInterfaceRunning(const char* name);
    // Up to ten tests of eth0, 500 ms apart on the program's clock; true
    // when it came up.
    static bool WaitForEthernet();
    // Hooks of components that later areas provide; unset hooks are skipped.
    std::function<bool()> checkClockChip;                 // supervision: clock chip readable
    std::function<uint32_t()> watchdogResetFlags;         // watchdog: reset cause flags
    std::function<bool()> ipConfigured;                   // IP configuration not at factory settings
    std::function<void(uint64_t mask)> processStatusChange;
    std::function<bool()> onStartComponents;              // result of the web services' start
    std::function<void()> onStartLinks;
    std::function<void()> onDeleteCommLinks;
    // Ends the device threads that report to the controller's own members
    // (the power monitor to the watchdog and the backup): the orderly stop
    // runs it after the links went and before those members go.
    std::function<void()> onStopDeviceThreads;
    std::function<void(bool all)> onSwitchOutputsOff;
    std::function<void()> onRestartDone;                  // the board resets (watchdog or reboot)

    // Relay functions, host communication and identity exchange.
    static const unsigned kRelayFunctionCount = 19;
    // Relay activation code of each controller relay function (0: none).
    static uint16_t RelayFunctionCode(uint32_t function);
    void SetRelay(unsigned n, CRelay* relay)
    {
        if (n < kRelayCount)
            m_relays[n] = relay;
    }
    void ActivateControllerRelay(uint32_t function, uint32_t state);
    void ApplyControllerDefinition();
    void RestartHostTimeout();
    // Takes over an event buffer in place of the current one (which is deleted).
    void AdoptEventBuffer(CEventBuffer* buffer);
    void HostCommunicationLost();
    void HostCommunicationRestored();
    bool StartIdentityExchange(bool quiet);
    void EndIdentityExchange(bool accepted);
    void OnIdentityExchangeTimer();
    void RearmIdentityExchange();
    // Starts or ends the exchange as the definition and the IP link ask.
    void DecideIdentityExchange();
    uint8_t GetIdentityExchangeState() const { return identityState; }
    void ProcessIntegrationRequest(uint16_t request, uint64_t value);
    void ReportIntegrationStatus(const ControllerEvent& record);
    void ReportComponentStatus(uint16_t kind, uint16_t index);
    // Fills out from this controller, and with the peer's 128-byte identity
    // when peer is not null.
    void BuildNetworkIdentity(struct NetworkIdentityRecord* out, const void* peer);
    uint8_t GetDoorAvailability(uint32_t door) const;
    uint8_t GetEventBufferState() const;
    void SetStatusPattern(uint32_t pattern, uint32_t flag);
    void SetFlashPattern(uint32_t n);
    void SetBlinkPattern(uint32_t n);
    void FlashStatusLight();
    // The status light on the board's pattern device: a pattern of 32-bit
    // words (bit 31 set while lit), and one flash of the value (500 for a
    // card read, 2500 for a recognition).
    bool ShowStatusLight(const uint32_t* words, uint32_t count);
    void FlashStatusLight(uint32_t value);
    static constexpr uint32_t kCardReadFlash = 500;
    static constexpr uint32_t kIdentityFlash = 2500;
    void ResetReaderPower();
    bool HasElevatorOutputs() const;
    // Identity exchange: 0 idle, 1 starting, 2 through the IP link, 3 through
    // the slave poller (the countdown is identityCountdown). Changed on the
    // Execute thread and by host commands, read by the link threads.
    std::atomic<uint8_t> identityState{0};
    uint8_t identityNextState = 0;
    uint8_t identityRepeatCount = 0;

    // What the panel's partitions ask of every door (integration requests 0 to 9).
    enum class PartitionAction : uint8_t { EntryDelayStart, DelayStop, ExitDelayStart, NotReady, Armed, Alarm };
    // Addresses of one interface, IPv4 in network order.
    struct NetworkAddress {
        uint32_t address = 0, mask = 0, gateway = 0, dns = 0;
        bool dhcp = false;
    };
    // The IP host link's definition fields sent in the identity.
    struct IpLinkIdentity {
        uint8_t localPort[2] = {0, 0};
        uint8_t hostAddress[4] = {0, 0, 0, 0};
        uint8_t linkType = 0;
    };
    struct MemoryFigures {
        uint32_t usedPercent = 0;
        uint64_t total = 0, free = 0;
    };
    // Components of other areas reached from here. An unset hook is skipped;
    // an unset query answers false (no such component).
    struct RelayHooks {
        std::function<void(uint16_t relay, uint32_t state, uint16_t code, uint8_t option)> linkAction;
        std::function<void(uint16_t group, uint32_t state, uint16_t code, uint8_t option)> groupLinkAction;
        std::function<void()> evaluateAllEventActivations;
        std::function<void()> evaluateSchedules;      // every relay
        std::function<void()> refreshAllOutputs;
    } relayHooks;
    struct DoorHooks {
        // The door's 808-byte definition record; null when there is no door.
        std::function<const uint8_t*(unsigned door)> definition;
        std::function<bool(unsigned door)> isUnlocked;
        std::function<void(unsigned door, uint8_t event)> postDoorEvent;
        std::function<void(unsigned door, PartitionAction action, bool flag, uint64_t value)> partition;
        std::function<void()> clearInterlocks;         // every door
        // Every door: state 15, its lock output, the elevator's manual lock
        // and the unlock schedule evaluated again.
        std::function<void()> startLocalDecisions;
        std::function<void()> initializeAllLockOutputs;
    } doorHooks;
    struct HostLinkHooks {
        std::function<void(bool rs485)> serialLinkLost;   // the active serial link resets its state
        std::function<bool()> ipLinkExists;
        std::function<bool()> ipLinkHasHostAddress;
        std::function<bool()> ipLinkHasPoller;
        std::function<bool()> pollerIsOwnSerialNumber;
        std::function<bool()> pollerIsRunning;
        std::function<void(uint8_t state)> setSerialIdentityState;
        std::function<void(uint8_t state)> setUdpIdentityState;
        std::function<void(bool toHost)> sendNetworkIdentity;
        std::function<bool()> ethernetConnected;
        std::function<bool()> identityFlag;               // the IP configuration's identity flag
        std::function<bool(IpLinkIdentity* out)> ipLinkIdentity;
        std::function<bool(const char* interfaceName, NetworkAddress* out)> networkAddress;
    } hostLinkHooks;
    std::function<void()> recountSectors;                 // access
    std::function<void()> reevaluateAllShunts;            // inputs
    std::function<void()> evaluateOutputDoorEvents;       // every output
    std::function<void()> deleteEventBufferBackup;        // RAM-disk backup
    // The integration bridge's SendToPanels; unset when there is no integration.
    std::function<void(uint32_t component, uint32_t code, uint32_t value)> sendToPanels;
    // Current status value of an input (kind 0), door (1) or the controller (3).
    std::function<bool(uint16_t kind, uint16_t index, uint64_t* value)> componentStatus;
    // Stand-ins for the status-light device (unset: the controller's own
    // pattern device).
    std::function<bool(const uint32_t* words, uint32_t count)> ledSetPattern;
    std::function<void(uint32_t value)> ledFlash;
    std::function<void(bool on, uint8_t reason, bool restoreLater)> setReaderPower;  // supervision
    std::function<bool(MemoryFigures* out)> systemMemoryInfo;
    std::function<bool(uint8_t type)> spiHasModuleType;
    // Type of the RS-485 module at an address (0 none) and the kind byte of
    // its point n (false past its last point).
    std::function<uint8_t(uint8_t address)> rs485ModuleType;
    std::function<bool(uint8_t address, unsigned point, uint8_t* kind)> rs485PointKind;

    // Firmware and OS image installation.
    // The host's firmware receive buffer (hooks set by the host area): its
    // bytes and their count (null when there is none), and its release.
    struct FirmwareReceiveHooks {
        std::function<const uint8_t*(uint32_t* length)> buffer;
        std::function<void()> release;
    } firmwareReceive;
    // Writes the stored firmware image held in the receive buffer to the
    // NAND disk, releases the buffer and restarts the controller (reason 3).
    // False when the image was not written.
    bool UpdateApplication();
    // Writes an OS image lying inside the receive buffer to flash, releases
    // the buffer and restarts the controller (reason 3) whatever the outcome.
    bool UpdateOsImage(const uint8_t* image);
    // Removes the stored firmware image; true when it is gone.
    static bool DeleteOsImageFile();
    // An OS image of at most room bytes: its flash header and every part it
    // names lie inside those bytes.
    static bool OsImageFits(const uint8_t* image, uint32_t room);
    // A stored firmware image of at most room bytes: header and the length
    // it gives lie inside those bytes.
    static bool StoredImageFits(const uint8_t* image, uint32_t room);

    // Controller definition and settings.
    void SetDefaultControllerDefinition();
    void SetControllerDefinition(const ControllerDefinition& def, bool apply);
    // Fields of the definition for threads that do not hold the component
    // lock (the definition changes under it): read under the lock.
    uint8_t CurrentHostLinkMode() const;
    uint8_t CurrentAddress() const;
    bool DecidesLocally() const;
    std::function<void(const ControllerDefinition&)> onApplyDefinition;
    std::function<void(bool osdpOn)> onOsdpModeChange;
    std::function<void(uint32_t baud)> onOsdpBaudRate;
    std::function<void(uint16_t busSpeed)> onBusSpeedChange;
    std::function<uint8_t()> linkModeSource;
    // The host links take the host-link mode the definition settled (the
    // IP link takes host traffic or not); called after a reload, with the
    // factory definition and when a link fixes the mode.
    std::function<void(uint8_t linkMode)> onApplyLinkMode;

    // Host-link mode 0: the link the host used first fixes the mode (1 the
    // RS-485 link, 2 the RS-232 link, 3 the slave poller, 4 the web link
    // named "ZR5Web") and the links the mode excludes are removed.
    void SetActiveHostLink(const void* link, const AnsiString& name);
    // The mode a link stands for (set by the host links; 0 when unknown).
    std::function<uint8_t(const void* link)> hostLinkModeOf;
    // The host-link mode the loaded controller definition was saved with,
    // before the IP configuration's mode replaced it (a change of link mode
    // since the last start shows here).
    // kNoSavedHostLinkMode when no definition was saved.
    static const uint8_t kNoSavedHostLinkMode = 0xFF;
    uint8_t SavedHostLinkMode() const { return m_savedHostLinkMode; }
    // Removes the links a fixed mode excludes; true when an IP link remains.
    std::function<bool(uint8_t linkMode)> onRemoveExcludedLinks;

    // Component database.
    struct ComponentOwner {
        std::function<bool(uint8_t argument)> save;
        std::function<bool()> load;
        std::function<void()> setDefault;
    };
    void SetComponentOwner(uint32_t type, ComponentOwner owner);
    bool SaveComponentType(const void* data, uint32_t size, uint32_t type);
    bool LoadComponentType(void* data, uint32_t size, uint32_t type);
    bool SaveComponentTypeById(uint32_t type, uint8_t argument);
    void SaveModifiedComponents(uint8_t argument);
    bool SaveRuntimeVariables();
    bool LoadRuntimeVariables();
    bool ReloadAllDefinitions(uint8_t* failedType);
    void ClearGroupTables();
    void SetFactoryDefaults();
    void WipeRamDisk();
    bool IsModified(uint32_t type) const { return type < kComponentTypeCount && m_modified[type] != 0; }
    const uint8_t* ComponentIndexRecord() const { return m_index; }
    std::function<void(uint32_t type, uint8_t argument)> onBackupComponent;
    std::function<void()> onWipeBackup;

    // Records and tables that other components read through the controller.
    ControllerDefinition definition;
    uint8_t doorStates[16] = {};
    uint8_t applicationPending = 0;
    uint8_t imagePending = 0;
    ScheduleRecord schedules[kScheduleCount] = {};
    HolidayRecord holidays[kHolidayCount] = {};
    uint8_t inputGroups[51200] = {};
    uint8_t relayGroups[51200] = {};
    uint8_t accessLevels[25000] = {};
    uint8_t floorGroups[64000] = {};
    uint8_t floorSchedules[64250] = {};

private:
    static void* ExecuteEntry(void* self);
    static void* TestEventEntry(void* self);
    void TestEventThread();
    void Execute();
    void InitializeMembers();
    bool CreateEventBuffer();
    bool CreateTimerService();
    void ClearRings();

    std::atomic<uint8_t> running{0};
    uint32_t m_words[2] = {0, 0};
    std::atomic<uint64_t> m_status{0};
    uint8_t m_savedHostLinkMode = kNoSavedHostLinkMode;
    std::atomic<uint32_t> m_uptime{0};   // counted on the Execute thread, read anywhere
    uint8_t m_hostState[36] = {};

    // Members that later components fill.
    CLedPatternDevice* m_led = nullptr;
    CWatchdog* m_watchdog = nullptr;
    CTimerService* m_timerService = nullptr;
    RingQueue* m_timerQueue = nullptr;
    uint32_t m_handle = 0;
    CCardReader* m_readers[kReaderCount] = {};
    COutput* m_outputs[kOutputCount] = {};
    CRelay* m_relays[kRelayCount] = {};
    CInput* m_inputs[kInputCount] = {};
    CDoor* m_doors[kDoorCount] = {};
    CEventBuffer* m_eventBuffer = nullptr;
    CCardManager* m_cardManager = nullptr;
    CRamdiskBackup* m_backup = nullptr;
    CIpConfig* m_ipConfig = nullptr;
    std::shared_ptr<ControllerWrapper> m_osdpListener;

    // Written by the clock thread, read by the Execute thread: the time of day
    // travels as one value (minutes since midnight) so that hour and minute
    // are never read from two different minutes.
    std::atomic<uint16_t> m_timeOfDay{0};
    std::atomic<uint8_t> m_dayMask{0};
    std::atomic<uint8_t> m_todayHolidays{0};
    uint8_t m_outputRefreshCountdown = 0;
    uint8_t m_statusIndicatorCountdown = 45;

    PThreadMutex m_ringMutex;
    ControllerEvent m_ringA[kRingASize];
    uint32_t m_ringARead = 0;
    uint32_t m_ringAWrite = 0;
    ControllerEvent m_ringB[kRingBSize];
    uint32_t m_ringBRead = 0;
    uint32_t m_ringBWrite = 0;
    std::atomic<uint32_t> m_droppedEvents{0};

    uint8_t m_modified[kComponentTypeCount] = {};
    uint8_t m_index[40] = {};
    ComponentOwner m_owners[kComponentTypeCount];
    EventHandler m_eventHandlers[kControllerEventTypeCount + 1];
    TimerHandler m_timerHandlers[256];
    uint32_t m_delayedSaveCountdown = 0;

    std::atomic<bool> m_stopFlag{false};
    std::atomic<bool> m_loopFlag{false};
    std::atomic<bool> m_startRefused{false};
    // Set once the start is decided (event loop entered, refused or failed).
    bool m_startDecided = false;
    PThreadMutex m_startMutex;
    PThreadCondition m_startCondition;
    void DecideStart();
    WakeBlock m_wake;
    bool m_threadStarted = false;

    mutable PThreadMutex m_componentLock{true};
    std::function<void(const ControllerEvent&)> m_observer;
    CAte* m_ate = nullptr;
};

// The one controller of the process, set by main and never freed. Threads
// that run before the controller is complete read it, so it is atomic.
extern AtomicPointer<CController> g_Controller;

// The component lock of the process's controller, held until the result goes
// (nothing when there is no controller). Recursive: a caller that already
// holds it may take it again.
inline std::unique_ptr<MutexLocker> LockComponents(CController* controller)
{
    if (controller == nullptr)
        return nullptr;
    return std::unique_ptr<MutexLocker>(new MutexLocker(controller->ComponentLock()));
}

inline std::unique_ptr<MutexLocker> LockComponents()
{
    return LockComponents(g_Controller);
}
