// Factory production test of the board. In this mode the controller runs no
// access control: CAte owns the board's devices and answers a board tester
// over a framed test link on "com3:" (multi-byte fields big-endian). The
// tester switches outputs, relays, locks and LEDs, reads inputs, power and
// tamper states, analog values, the clock and the board data block, loops
// frames between the two RS-485 ports, measures storage speed, programs the
// OS and boot images and the customer IP profile from the SD card and marks
// the board as tested. A supervision countdown reboots the board when the
// tester stays silent.
//
// Test-link frame (AteFrame): 0x7E, u16 L = payload length + 5, u16 command,
// header check (bytes 1..4 summed modulo 256), the payload, u16 checksum,
// 0x7F; L + 4 bytes in all.
#pragma once
#include <pthread.h>
#include <signal.h>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include "core/ControllerEvent.h"
#include "platform/PThreadCondition.h"
#include "platform/PThreadMutex.h"

class CController;
class CLedPatternDevice;
class CBoardFlash;
class CZR900PMM;
class CZR900ICM;
class CWatchdog;
class CSerialPort;
class CI2cClock;
class CIpConfig;
class CMcuCoProcessor;

enum AteCommand : uint16_t {
    ATE_REPLY_ERROR = 0x0003,
    ATE_REPLY_ACK = 0x0004,
    ATE_REPLY_BAD_FRAME = 0x0005,
    ATE_START_TEST = 0x6000,
    ATE_REBOOT = 0x6001,
    ATE_SET_PORT_SPEED = 0x602A,
    ATE_CONTROL_OUTPUTS = 0x602C,
    ATE_EXCHANGE = 0x602E,
    ATE_MEASURE_ANALOG = 0x6030,
    ATE_READ_DATA = 0x6032,
    ATE_WRITE_DATA = 0x6034,
    ATE_REPORT_STATUS = 0x6036,
    ATE_REPORT_VERSIONS = 0x603C,
    ATE_SERIAL_LOOP = 0x604B,
    ATE_SET_LEDS = 0x6144,
    ATE_SETTINGS = 0x6154,
    ATE_STORAGE_SPEED = 0x6155,
    ATE_FINISH_PRODUCTION = 0x6160,
    ATE_INSTALL_PART_NUMBER = 0x6165,
    ATE_REPORT_PART_NUMBER = 0x6167,
};

// What the factory test needs from outside the devices area, and the
// program's timing (tests replace the pauses and drive the ticks).
struct AteServices {
    // The four card drivers of readers 0..3, each with its default driver
    // loaded; false when they cannot be made.
    std::function<bool()> loadCardDrivers;
    // Reader data of reader 0..3 (the controller event's payload) decoded by
    // its driver, which posts the card event.
    std::function<void(unsigned reader, const uint8_t* payload)> decodeReaderData;
    std::function<void()> releaseCardDrivers;
    // The reboot at the end of the test (unset: the board's cold reboot).
    std::function<void()> reboot;
    // Every pause of the test (unset: Sleep).
    std::function<void(unsigned ms)> sleep;
    // The test thread runs OnTick every 10 ms; false: only callers do.
    bool runTicks = true;
};

class CAte {
public:
    static const uint16_t kMinLength = 5;
    static const uint16_t kMaxLength = 2048;
    // The longest frame: L + 4 bytes.
    static const unsigned kFrameSize = kMaxLength + 4;
    static const uint8_t kStartByte = 0x7E;
    static const uint8_t kEndByte = 0x7F;
    // Countdowns in 10-ms ticks.
    static const uint16_t kStartWindowTicks = 6000;
    static const uint16_t kEngagedTicks = 60000;
    static const uint16_t kRebootTicks = 10;
    static const uint16_t kHuntingByteTicks = 5;
    static const uint16_t kFrameByteTicks = 75;
    static const uint32_t kWatchdogTimeoutMs = 120000;

    CAte(CController* controller, const AteServices& services);
    virtual ~CAte();
    CAte(const CAte&) = delete;
    CAte& operator=(const CAte&) = delete;

    // Controller events of this mode (the test event thread).
    void ProcessTestEvent(const ControllerEvent& record);
    // One byte of the test link ("com3:" receive thread).
    void ReceiveTestByte(uint8_t byte);
    // One 10-ms tick.
    void OnTick();

    bool DevicesReady() const { return m_devicesReady.load(); }
    // The test thread has finished its start (set-up and start state).
    bool Started() const { return m_started.load(); }
    bool IsEngaged() const { return m_engaged.load(); }
    bool IsLedMode() const { return m_ledMode.load(); }
    bool SupervisionExpired() const { return m_supervisionExpired.load(); }
    bool RebootRequested() const { return m_rebootRequested.load(); }
    uint16_t SupervisionCountdown();
    uint32_t RebootCount() const { return m_reboots.load(); }
    uint64_t LastCard(unsigned reader);

    // Interface 2 = eth1, any other eth0.
    static bool ConfigureNetwork(int interface, const char* address, const char* netmask);

    // Storage, identity and images.
    static std::string FindFile(const std::string& directory, const std::string& pattern);
    static uint32_t GetFileSize(const std::string& directory, const std::string& name, bool* exists);
    static std::string ReturnEffectivePartNumber();
    static uint8_t InstallPartNumberFiles(const std::string& partNumber);
    static uint16_t StorageSpeedTest(uint8_t medium, uint16_t sizeKiB, uint8_t mode);
    bool ProgramOsImage();
    static bool ProgramBootLoader();
    static bool ReadBootImageChecksum(uint32_t* version, uint32_t* checksum);
    bool RecordBootVersion();
    static bool LoadCustomerIpProfile();
    static bool ReadIpProfile(uint8_t source, uint16_t* checksum, uint8_t* out63);
    // A window of the 1024-byte board data block: read, or written (then
    // Options2 bit 1 is cleared and EEpromCksm recomputed). False when
    // offset + length passes the block or the flash refuses.
    bool AccessPcbData(bool write, uint32_t offset, uint8_t* data, uint32_t length);

private:
    static void* TestThreadEntry(void* self);
    void TestThread();
    bool InitializeDevices();
    void InitializeHardwareState();
    void Pause(unsigned ms);
    void SetLedPattern(unsigned pattern, int device);
    void ChangePortSpeed();
    bool OpenPort(CSerialPort* port);
    static void OnRingA(void* context, unsigned char byte);
    static void OnRingB(void* context, unsigned char byte);
    static void OnTestByte(void* context, unsigned char byte);
    static void OnLineState(void* context, int state);
    static void OnPortSignal(void* context, siginfo_t* info, int value);
    void AppendToRing(int ring, uint8_t byte);
    void StartHunting(uint16_t ticks);
    void ArmInterByte(uint16_t ticks);
    void FrameReceived();

    // Dispatch and replies.
    void ProcessTestCommand(uint16_t length);
    void SendReply();
    uint8_t* BeginReply(uint16_t command, uint16_t payloadLength);
    void EndReply();
    bool Acknowledge();
    const uint8_t* Payload() const { return m_rx + 6; }
    uint16_t PayloadLength() const { return static_cast<uint16_t>(m_frameLength - 5); }

    // Handlers; false is answered with 0x0003.
    bool StartTest();
    bool SetPortSpeed();
    bool ControlOutputs();
    bool SwitchCoProcessorOutput(unsigned output, bool on);
    bool ExchangeImage(uint16_t* inputs);
    bool Exchange();
    bool MeasureAnalog();
    bool ReadSample(uint8_t channel, uint16_t* value);
    bool ReadData();
    bool WriteData();
    bool ReportStatus();
    bool SerialLoopTest();
    bool SetLeds();
    bool Settings();
    bool ReportVersions();
    bool StorageSpeed();
    bool FinishProduction();
    bool InstallPartNumber();
    bool ReportPartNumber();
    bool WritePcbOptions2(uint32_t setBits);

    CController* m_controller;
    AteServices m_services;
    std::atomic<bool> m_devicesReady{false};
    std::atomic<bool> m_dsr{false};
    uint16_t m_expansionOutputs = 0;
    uint16_t m_expansionInputs = 0;

    std::unique_ptr<CLedPatternDevice> m_led1;
    std::unique_ptr<CLedPatternDevice> m_led0;
    std::unique_ptr<CBoardFlash> m_flash;
    std::unique_ptr<CZR900PMM> m_pmm;
    std::unique_ptr<CZR900ICM> m_icm;
    std::unique_ptr<CWatchdog> m_watchdog;
    std::unique_ptr<CSerialPort> m_com1;
    std::unique_ptr<CSerialPort> m_com2;
    std::unique_ptr<CSerialPort> m_com3;
    std::unique_ptr<CI2cClock> m_clock;
    std::unique_ptr<CIpConfig> m_ipConfig;
    bool m_cardDriversLoaded = false;

    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_rebootRequested{false};
    std::atomic<bool> m_rebootAfterReply{false};
    std::atomic<uint32_t> m_reboots{0};
    std::atomic<bool> m_started{false};
    uint64_t m_lastCard[4] = {0, 0, 0, 0};

    pthread_t m_thread{};
    bool m_threadStarted = false;
    PThreadMutex m_tickMutex;
    PThreadCondition m_tickCondition;
    PThreadMutex m_ringMutex[2];
    PThreadCondition m_ringCondition[2];

    // Test-link receiver (the "com3:" receive thread).
    bool m_hunting = true;
    std::atomic<bool> m_engaged{false};
    std::atomic<bool> m_supervisionExpired{false};
    std::atomic<bool> m_ledMode{false};
    uint8_t m_portSpeedIndex = 1;
    uint16_t m_byteCount = 0;
    uint16_t m_frameLength = 0;
    uint16_t m_sum = 0;
    uint8_t m_ring[2][kFrameSize] = {};
    uint16_t m_ringFill[2] = {0, 0};
    uint16_t m_loopLength = 0;

    // Countdowns (under the tick mutex).
    uint16_t m_interByteCountdown = 0;
    uint16_t m_portSpeedCountdown = 0;
    uint16_t m_supervisionCountdown = kStartWindowTicks;

    uint8_t m_rx[kFrameSize] = {};
    uint8_t m_loop[kFrameSize] = {};
    uint8_t m_tx[kFrameSize] = {};
    unsigned m_txLength = 0;
};
