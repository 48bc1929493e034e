// The one controller object: owns the controller state and every component,
// runs the Execute thread and serves the controller event bus.
#pragma once
#include <pthread.h>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include "core/ControllerEvent.h"
#include "platform/AnsiString.h"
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
struct TimerMessage;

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

    // Any thread: queue a controller event and wake the Execute thread.
    void PostControllerEvent(uint16_t type, uint16_t sub, uint64_t value, const uint8_t* payload);
    bool TakeControllerEvent(ControllerEvent* out);
    void Wake(int flag);

    void PostTimerMessage(const TimerMessage* message);
    static void OnTimerFired(void* owner, const TimerMessage* message);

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

    // Records and tables that other components read through the controller.
    uint8_t definition[524];

private:
    static void* ExecuteEntry(void* self);
    void Execute();
    void InitializeMembers();
    bool CreateEventBuffer();
    bool CreateTimerService();
    void InitializeZrController();
    void ClearRings();
    void Stop();

    std::atomic<uint8_t> running{0};
    uint32_t m_words[2] = {0, 0};
    std::atomic<uint64_t> m_status{0};
    uint32_t m_uptime = 0;
    uint8_t m_hostState[36] = {};

    // Members that later components fill.
    CLedPatternDevice* m_led = nullptr;
    CWatchdog* m_watchdog = nullptr;
    CTimerService* m_timerService = nullptr;
    CCardReader* m_readers[kReaderCount] = {};
    COutput* m_outputs[kOutputCount] = {};
    CRelay* m_relays[kRelayCount] = {};
    CInput* m_inputs[kInputCount] = {};
    CDoor* m_doors[kDoorCount] = {};
    CEventBuffer* m_eventBuffer = nullptr;
    CCardManager* m_cardManager = nullptr;
    CRamdiskBackup* m_backup = nullptr;
    std::shared_ptr<ControllerWrapper> m_osdpListener;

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
    uint32_t m_delayedSaveCountdown = 0;

    std::atomic<bool> m_stopFlag{false};
    std::atomic<bool> m_loopFlag{false};
    WakeBlock m_wake;
    bool m_threadStarted = false;

    PThreadMutex m_componentLock{true};
    std::function<void(const ControllerEvent&)> m_observer;
    CAte* m_ate = nullptr;
};

// The one controller of the process, set by main and never freed.
extern CController* g_Controller;
