// The master of the RS-485 expansion-module bus on "com2:": up to 63
// addressed modules. A poll thread works in cycles of 16 steps (one
// poll-all window and 15 transactions); a 1-ms tick thread times the reply
// windows; the serial receive thread only appends bytes to the receive
// buffer. Requests from the host, the web pages and the Execute thread are
// flags per module that the poll thread turns into frames.
//
// Locking: every table of the poller is guarded by the lock given at
// construction (the controller's component lock in the program). Callers
// of the public operations hold it or let the operation take it (it is
// recursive); the poll thread takes it for each selection and each received
// frame and never holds it while it waits on the bus. The hooks are called
// with the lock held.
#pragma once
#include <pthread.h>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include "devices/CModuleAuthentication.h"
#include "devices/CModuleBusCodec.h"
#include "devices/CModuleDefinitions.h"
#include "devices/CModuleFrameReceiver.h"
#include "platform/MutexLocker.h"
#include "platform/PThreadCondition.h"
#include "platform/PThreadMutex.h"

class CSerialPort;
class TFileStreamParity;

// What a module reported about itself (reply 11): byte 0 valid, bytes 4..7
// serial number, bytes 8..96 the rest of the identification (class at 80,
// firmware checksum at 56, version at 76..79).
struct ModuleIdentification {
    static constexpr unsigned kSize = 100;
    static constexpr unsigned kSerial = 4;
    static constexpr unsigned kChecksum = 56;
    static constexpr unsigned kVersion = 76;
    static constexpr unsigned kClass = 80;
    uint8_t bytes[kSize];
    bool IsValid() const { return bytes[0] != 0; }
    uint32_t Serial() const { return ModuleBus::Get32(bytes + kSerial); }
    uint8_t ModuleClass() const { return bytes[kClass]; }
};
static_assert(sizeof(ModuleIdentification) == 100, "ModuleIdentification is 100 bytes");

// One output point's state as it is to be sent: byte 0 kind (0 nothing to
// send), byte 1 state, bytes 2..7 further state data.
struct ModulePointState {
    uint8_t bytes[8];
};
static_assert(sizeof(ModulePointState) == 8, "ModulePointState is 8 bytes");

// Request flag bits.
enum ModuleRequestA : uint8_t {
    MODULE_REQ_ASSIGN = 1u << 0,
    MODULE_REQ_RELEASE = 1u << 1,
    MODULE_REQ_AUTHENTICATE = 1u << 2,
    MODULE_REQ_INIT_LIST = 1u << 3,
    MODULE_REQ_IDENTIFY = 1u << 4,
    MODULE_REQ_OUTPUTS = 1u << 5,
    MODULE_REQ_SUMMARY = 1u << 6,
};
enum ModuleRequestB : uint8_t {
    MODULE_REQ_PENDING = 1u << 2,
    MODULE_REQ_FIRMWARE = 1u << 3,
    MODULE_REQ_TIME = 1u << 5,
    MODULE_REQ_NETWORK = 1u << 6,
};

struct ModuleRuntimeState {
    static constexpr unsigned kPoints = 48;
    uint8_t requestA;
    uint8_t requestB;
    uint8_t requestC;            // never set; looked at by the selection
    uint8_t requestD;
    uint8_t identificationNoticeSuppressed;
    uint8_t busy;
    uint8_t busyCountdown;
    uint8_t replyState;          // ModuleReplyState
    uint8_t transmitSequence;
    uint8_t pollCounter;
    uint8_t transactionCounter;
    uint16_t answerCountdown;    // seconds; 0 stopped
    uint8_t retries;
    uint8_t offline;
    ModulePointState points[kPoints];
};

struct ModuleFirmwareTransfer {
    bool active;
    bool done;
    bool verifyAfterIdentification;
    uint32_t length;
    uint32_t position;
    uint32_t sum;
    uint8_t moduleClass;
};

struct UnaddressedModule {
    bool inUse;
    bool identificationRequested;
    uint32_t serial;
    ModuleIdentification identification;
    uint8_t expiry;              // seconds; 0 stopped
};

// The controller side the poller reaches. Unset hooks are skipped; a query
// that is unset answers 0 / false.
struct ModulesPollHooks {
    // Controller event bus and event records (record bytes 10..25).
    std::function<void(uint16_t type, uint16_t sub, uint64_t value, const uint8_t* payload32)> post;
    std::function<void(uint8_t code, const uint8_t* data16)> record;
    // Controller status word.
    std::function<uint64_t()> status;
    std::function<void(uint64_t mask, bool set)> setStatusBits;
    // Supervision report of a controller event code (78, 84, 85).
    std::function<void(uint8_t code)> report;
    std::function<uint8_t()> resetCause;
    // Controller definition: module bus enabled (byte 518), bus speed (u16
    // at 218, baud / 100).
    std::function<bool()> busEnabled;
    std::function<uint16_t()> busSpeed;
    // Feature level of the IP configuration; its record for command 21.
    std::function<uint8_t()> featureLevel;
    std::function<bool(uint8_t* out, unsigned size)> ipConfiguration;
    // Command 20: the time-zone offset in minutes and the local time in
    // seconds since 1970.
    std::function<bool(int16_t* zoneMinutes, uint32_t* localSeconds)> moduleTime;
    // The watchdog (task bit 32): register (true) / unregister, alive.
    std::function<void(bool registered)> watchdogTask;
    std::function<void()> watchdogAlive;
    // The 1-second timer (kind 11): started (true) or stopped.
    std::function<void(bool run)> secondTimer;
    // The image file of a firmware class (its file name in /RamDisk/) is
    // gone from the RAM disk: its NAND copy is to go too.
    std::function<void(const std::string& name)> firmwareFileRemoved;
    // The host upload buffer (image bytes and their count, the class) and
    // its release back to the pool.
    std::function<const uint8_t*(uint32_t* length, uint8_t* moduleClass)> firmwareUpload;
    std::function<void()> releaseFirmwareUpload;
};

// The controller objects that module points stand for. The program sets
// them from the access components; each is called with the lock held.
struct ModulePointHooks {
    // Relay 0..255 output on.
    std::function<bool(unsigned relay)> relayOn;
    // Output 0..63: its 8-byte state message; its definition byte 1.
    std::function<bool(unsigned output, uint8_t* message8)> outputStateMessage;
    std::function<uint8_t(unsigned output)> outputDefinitionByte1;
    // Door 0..15: lock state (1 unlocked), lock output mode, floor unlocked,
    // the lock-device status and its change.
    std::function<uint8_t(unsigned door)> doorLockState;
    std::function<uint8_t(unsigned door)> doorLockOutputMode;
    std::function<bool(unsigned door, unsigned floor)> floorUnlocked;
    std::function<uint8_t(unsigned door)> lockDeviceStatus;
    std::function<void(unsigned door, uint8_t status)> setLockDeviceStatus;
    // Input 0..255: the first 10 bytes of its definition (false when there
    // is no input), its tamper and trouble flags.
    std::function<bool(unsigned input, uint8_t* definition10)> inputDefinition;
    std::function<void(unsigned input, bool on)> setInputTamper;
    std::function<void(unsigned input, bool on)> setInputTrouble;
    // The reader's key translation (reader 0..15).
    std::function<uint8_t(unsigned reader, uint8_t raw)> translateKey;
    // CRelay::LinkAction and CRelay::GroupLinkAction.
    std::function<void(unsigned relay, bool on, uint16_t code, uint8_t mode)> relayLinkAction;
    std::function<void(unsigned group, bool on, uint16_t code, uint8_t mode)> relayGroupLinkAction;
};

class CModulesPoll {
public:
    static constexpr unsigned kAddresses = 64;
    static constexpr unsigned kUnaddressed = 64;
    static constexpr unsigned kKnownSerials = 128;
    static constexpr unsigned kChunkSize = 128;
    static constexpr unsigned kScanPeriod = 60;
    static constexpr unsigned kDefinedScanPeriod = 240;
    static constexpr uint8_t kSecondTimerKind = 11;

    // Port number 1..3 ("com1:".."com3:"); another number starts no thread.
    // lock: the component lock (null: one of the poller's own).
    CModulesPoll(unsigned portNumber, PThreadMutex* lock = nullptr);
    virtual ~CModulesPoll();
    CModulesPoll(const CModulesPoll&) = delete;
    CModulesPoll& operator=(const CModulesPoll&) = delete;

    ModulesPollHooks hooks;
    ModulePointHooks points;
    CModuleDefinitions& Definitions() { return m_definitions; }
    PThreadMutex& Lock() { return *m_lock; }

    // Bus.
    bool Start();
    void Stop(bool keepStopped);
    void Restart();
    bool IsStopped() const { return m_stopped.load(); }
    bool IsPortOpen() const { return m_portOpen.load(); }
    bool IsThreadRunning() const { return m_running.load(); }
    bool IsStopping() const { return m_stop.load(); }
    void RequestBaudRateChange();
    void ProcessTimers();
    uint8_t PollCyclesPerSecond() const { return m_cyclesPerSecond; }
    uint32_t ReplyWindow() const { return m_replyWindow.load(); }
    uint32_t ScanPeriod() const { return m_scanPeriod; }
    // Reply windows that ended with answer bytes still in the port, not yet
    // taken by the receive thread (they were taken into the window).
    uint32_t WindowsHeldForQueuedInput() const { return m_windowsHeld.load(); }

    // Requests.
    void PostModuleRequest(uint8_t address, unsigned n);
    void StartModuleScan();
    void RequestModuleIdentification(uint8_t address, uint32_t serial);
    bool GetModuleIdentification(uint8_t address, uint8_t* out100, uint32_t serial);
    uint64_t GetModuleStatus(uint8_t address) const;
    // The clock or the network settings changed: smart-card modules are sent them.
    void RequestTimeUpdate() { RequestOfSmartCardModules(MODULE_REQ_TIME); }
    void RequestNetworkDefinitionUpdate() { RequestOfSmartCardModules(MODULE_REQ_NETWORK); }
    void InitializeModule(uint8_t address);
    void SetModuleStatusCode(uint8_t address, uint8_t code, bool* handled = nullptr);

    // Definitions (the host and the web pages).
    bool Save() { return m_definitions.Save(); }
    bool Load() { return m_definitions.Load(); }
    void ClearModuleDefinitions() { m_definitions.ClearModuleDefinitions(); }
    bool SetModuleDefinition(uint8_t address, const uint8_t* record224);
    bool DeleteModule(uint8_t address);

    // Module points.
    void SetPointState(unsigned number, const uint8_t* message8);
    void UpdateDoorPoints(unsigned door);
    void RefreshModuleOutputs(uint8_t address);
    void PointsChanged(uint8_t number, uint8_t outputType, uint8_t inputType)
    {
        MutexLocker lock(*m_lock);
        m_definitions.MarkPointDefinitionChanged(number, outputType, inputType);
    }

    // Module firmware.
    static std::string ModuleFirmwareName(unsigned moduleClass, unsigned index);
    bool SaveModuleFirmwareToRamDisk(uint8_t moduleClass);
    void ModuleFirmwareReady(uint8_t moduleClass, bool storeHeader);
    void ModuleClassFirmwareUpdateRequest(uint8_t moduleClass, uint32_t checksum, uint8_t major, uint8_t minor,
                                          uint8_t build);
    void ReportModuleFirmwareVersion(uint8_t moduleClass);
    void CancelModuleFirmware(uint8_t moduleClass);
    void ClearModuleFirmware(uint8_t moduleClass);
    uint32_t ImageCount(uint8_t moduleClass) const
    {
        return moduleClass < kModuleClassCount ? m_imageCount[moduleClass] : 0;
    }

    // Read access for the web status page and tests.
    const ModuleRuntimeState& Runtime(uint8_t address) const { return m_runtime[address % kAddresses]; }
    const ModuleFirmwareTransfer& Transfer(uint8_t address) const { return m_transfers[address % kAddresses]; }
    uint8_t AuthenticationStep(uint8_t address) const { return m_auth[address % kAddresses].State(); }
    bool IsKnownSerial(uint32_t serial) const;
    const UnaddressedModule& Unaddressed(unsigned i) const { return m_unaddressed[i % kUnaddressed]; }
    // Tests: the open port of the bus (null while closed).
    CSerialPort* Port() { return m_port.get(); }

    // The receive callback of the port (serial receive thread).
    static void OnReceiveByte(void* self, unsigned char byte);

    // Tests and fuzzing, without the poll thread: one reply window of the
    // bus. transaction false: the window after a poll-all; true: the next
    // transaction is selected (and its frames dropped, as if sent) and the
    // bytes are its answer. The bytes are worked off as the poll thread
    // works them off. The selected address (0 for a poll-all), -1 when no
    // transaction was due. The codec holds the keys a module answers under.
    int TakeReplyWindow(const uint8_t* bytes, unsigned count, bool transaction);
    const CModuleBusCodec& Codec() const { return m_codec; }

private:
    enum SelectionKind : uint8_t { kSelectModule, kSelectAssignment, kSelectBroadcast };
    enum FirmwareStep : uint8_t { kFirmwareBusy, kFirmwareChunk, kFirmwareFinished };

    // Threads.
    static void* PollThreadEntry(void* self);
    static void* TickThreadEntry(void* self);
    void PollThread();
    void MillisecondThread();
    bool LockForPoll();
    // Waits (without a time-out) until the bus starts or the poller ends.
    void WaitWhileStopped();
    void Wake(unsigned flag);
    // Waits for a received frame (true) or the end of the reply window
    // (false); bytes still queued in the port when the window closes are
    // taken first, and extend it as received bytes do.
    bool WaitForEvent();
    bool WaitForWake();
    void TakeQueuedInput();
    void ArmTimeout(uint32_t ms);
    void SetCountdown(uint32_t ticks);
    bool TickRunning();
    void StopTickThread();
    bool OpenPort();
    void ComputeReplyWindow();

    // Bus steps.
    void PollAll();
    void RunTransaction();
    bool SendBuffer();
    void ClearTransmit() { m_txFill = 0; }
    bool BuildFrame(uint8_t address, uint8_t command, uint32_t argument, const uint8_t* data = nullptr,
                    unsigned dataSize = 0);
    // Checks the frame at the read position; -1 when no frame is there.
    int ParseFrame(bool transaction);
    void SkipFrame();
    uint8_t ProcessReply(uint8_t address, bool acknowledge);
    // The received frames of a poll-all window, and of a transaction with
    // address (forModule false: a broadcast) until it was answered or
    // refused for its sequence; the lock is held.
    void WorkOffPollAllReplies();
    void WorkOffTransactionReplies(uint8_t address, bool forModule, bool* answered, bool* sequenceError);
    bool DispatchReply(uint8_t address);
    void HandleBusSpeedChange();
    uint8_t SelectTransaction(SelectionKind* kind);
    int SelectFor(uint8_t address, SelectionKind* kind, bool* firmwareChunk);
    // Records what the chosen transaction took from the module's requests
    // (built: the frame was built; 1 then, else 0), and puts it back when
    // the module did not answer.
    int Sent(uint8_t address, uint8_t requestA, uint8_t requestB, bool built);
    void AskAgain(uint8_t address);
    void OnGoodAnswer(uint8_t address);
    void OnAnswerTimeout(uint8_t address);
    bool AnyOtherOffline(uint8_t address) const;
    void CommunicationRestored(uint8_t address);
    void RequestScan();
    void RequestOfSmartCardModules(uint8_t requestB);

    // Replies.
    bool OnIdentification(uint8_t address, const uint8_t* data);
    bool OnStatusWord(uint8_t address, const uint8_t* data);
    void RecordEvent(uint8_t code, const uint8_t* data16);
    void RecordIdentification(uint8_t address, uint32_t serial);
    void Post(uint16_t type, uint16_t sub, uint64_t value, const uint8_t* payload = nullptr);
    bool SerialInDefinitions(uint32_t serial) const;
    void ForgetSerial(uint32_t serial);
    bool RememberSerial(uint32_t serial);

    // Module points.
    bool GetOutputPoint(uint8_t address, unsigned p, ModulePoint* out) const
    {
        return m_definitions.GetOutputPoint(address, p, out);
    }
    bool GetInputPoint(uint8_t address, unsigned p, ModulePoint* out) const
    {
        return m_definitions.GetInputPoint(address, p, out);
    }
    unsigned OutputPointCount(uint8_t address) const;
    bool OutputPointState(const ModulePoint& point, ModulePointState* out);
    void StorePointState(uint8_t address, unsigned p, const uint8_t* message8);
    bool SendNextPointState(uint8_t address);
    bool SendInitEntry(uint8_t address);
    bool BuildConfiguration(uint8_t address, uint8_t command, uint16_t argument);
    unsigned InputPointBody(uint8_t address, unsigned p, uint8_t* body);
    unsigned OutputPointBody(uint8_t address, unsigned p, uint8_t* body);
    unsigned SensorBody(uint8_t address, unsigned s, uint8_t* body);
    unsigned ReaderBody(uint8_t address, uint8_t* body);
    unsigned SummaryBody(uint8_t address, uint8_t* body);
    void RequestSummary(uint8_t address) { m_runtime[address].requestA |= MODULE_REQ_SUMMARY; }
    bool OnSensor(uint8_t address, const uint8_t* data);
    bool OnLockStatus(uint8_t address, const uint8_t* data);
    bool OnInput(uint8_t address, const uint8_t* data);
    void ReportInputBits(unsigned input, uint8_t bits, bool controllerInput);
    bool OnCard(uint8_t address, const uint8_t* data);
    bool OnReaderData(uint8_t address, const uint8_t* data);
    void SensorAction(uint8_t flags, uint8_t number, bool on, uint16_t code);

    // Module firmware.
    void CheckModuleFirmware(uint8_t address);
    FirmwareStep SendingModuleFirmware(uint8_t address);
    void EndFirmwareTransfer(uint8_t address);
    unsigned ReadFirmwareChunk(ModuleFirmwareTransfer& t);
    bool QueueFirmwareFrame(uint8_t address, uint8_t subCommand, uint8_t moduleClass, uint32_t value, bool chunk);
    void CloseFirmwareFile();
    void RequestClassIdentification(uint8_t moduleClass);
    static std::string FirmwarePath(unsigned moduleClass, unsigned index, bool backup);

    // Configuration and threads.
    unsigned m_portNumber;
    std::unique_ptr<PThreadMutex> m_ownLock;
    PThreadMutex* m_lock;
    CModuleDefinitions m_definitions;
    CModuleBusCodec m_codec;
    CModuleFrameReceiver m_receiver;
    std::unique_ptr<CSerialPort> m_port;
    std::atomic<bool> m_portOpen{false};
    std::atomic<bool> m_receptionEnabled{false};
    PThreadMutex m_receiveLock;

    pthread_t m_pollThread{};
    pthread_t m_tickThread{};
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_running{false};
    std::atomic<bool> m_stopped{true};
    std::atomic<bool> m_tickStop{false};
    std::atomic<bool> m_tickRunning{false};
    bool m_tickCreated = false;
    PThreadCondition m_pollCondition;
    PThreadMutex m_pollMutex;
    bool m_wake[3] = {false, false, false};
    unsigned m_lastRemaining = 0;
    PThreadCondition m_tickCondition;
    PThreadMutex m_tickMutex;
    PThreadMutex m_countdownMutex;
    uint32_t m_tickCountdown = 0;
    std::atomic<uint32_t> m_replyWindow{0};
    std::atomic<uint32_t> m_windowsHeld{0};

    // Working state.
    uint32_t m_scanPeriod = kScanPeriod;
    uint32_t m_scanCountdown = 0;
    bool m_scanRequested = false;
    bool m_busSpeedChangeRequested = false;
    uint32_t m_busInstance = 0;
    uint8_t m_cursor = 0;
    uint16_t m_pollAllCount = 0;
    uint8_t m_cyclesPerSecond = 0;
    ModuleIdentification m_identifications[kAddresses];
    UnaddressedModule m_unaddressed[kUnaddressed];
    uint8_t m_statusWords[kAddresses][8];
    uint32_t m_pendingRequests[kAddresses];
    uint32_t m_knownSerials[kKnownSerials];
    ModuleRuntimeState m_runtime[kAddresses];
    uint8_t m_outputCursor[kAddresses];
    CModuleAuthentication m_auth[kAddresses];
    uint32_t m_deletedSerial[kAddresses];
    uint8_t m_inputNew[256];
    uint8_t m_inputReported[256];
    uint8_t m_floorImage[16][64];
    uint8_t m_floorInputs[16][64];
    uint8_t m_sensorLevels[kAddresses][4];

    // Firmware.
    ModuleFirmwareTransfer m_transfers[kAddresses];
    uint32_t m_imageCount[kModuleClassCount];
    bool m_firmwareAbort = false;
    std::unique_ptr<TFileStreamParity> m_firmwareFile;
    uint8_t m_chunk[kChunkSize];

    // What the transaction in progress took from its module's requests.
    struct SentRequest {
        uint8_t address;
        uint8_t requestA;
        uint8_t requestB;
        bool hasPoint;
        uint8_t point;
        ModulePointState pointState;
    };
    SentRequest m_sent = {};
    bool m_sentRefused = false;   // the module refused it (not handled)
    ModulePointState m_sentPointState = {};

    // Buffers.
    ModuleFrame m_frame;
    uint8_t m_tx[ModuleBus::kBufferSize];
    unsigned m_txFill = 0;
};
