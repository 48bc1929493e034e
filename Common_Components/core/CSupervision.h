// Supervision of the controller's trouble and state conditions: turns each
// change of the controller status word into a controller event record for
// the host, drives the controller relay function tied to the condition and
// refreshes the status light. On a one-second timer it steps the reader power
// protection, the power-control test and the supply trouble, and checks the
// clock chip, the co-processor and the network address.
#pragma once
#include <cstdint>
#include <functional>

class CController;

// The devices the supervision reaches in the areas above the core. An unset
// hook stands for a missing device: the power monitor's hooks answer false,
// the co-processor counts as not linked, the IP host link as not there.
struct SupervisionDevices {
    // Power monitor: switches the reader power; false when there is none.
    std::function<bool()> readerPowerOn;
    std::function<bool()> readerPowerOff;

    // Co-processor link (mcuLinked unset or false: no link).
    std::function<bool()> mcuLinked;
    std::function<bool()> mcuEnabled;
    std::function<bool()> mcuCommunicationFailure;
    std::function<void(bool on)> mcuSetEnabled;
    std::function<void(bool on)> mcuSetCommunicationFailure;
    std::function<void(bool on)> mcuSetReaderPower;
    // Result of the firmware check at start-up (0 failed, 1 updated, 2 up to
    // date, 3 invalid image).
    std::function<uint8_t()> mcuFirmwareResult;
    // The 2-byte status answer; false when it did not answer.
    std::function<bool(uint8_t* status)> mcuReadStatus;
    // A forced version read; answer gets the version answer (12 bytes).
    std::function<bool(uint8_t* answer)> mcuReadVersion;
    std::function<void()> mcuWaitReady;

    // Applies the configuration of each of the 16 card readers.
    std::function<void()> applyReaderConfigurations;
    // The IP host link's periodic address check; unset: no IP host link.
    std::function<void()> checkNetworkAddress;

    // Start-up facts: the board data block was read valid; the state of the
    // running application image (0 normal, 1 running from the stored image).
    std::function<bool()> boardDataValid;
    std::function<uint8_t()> applicationState;
};

class CSupervision {
public:
    // Controller status bits.
    static constexpr uint64_t kBufferOverflow = 1ull << 0;
    static constexpr uint64_t kBufferWarning = 1ull << 1;
    static constexpr uint64_t kTamper = 1ull << 2;
    static constexpr uint64_t kLockPower = 1ull << 3;
    static constexpr uint64_t kMcuCommunication = 1ull << 5;
    static constexpr uint64_t kMcuBootLoader = 1ull << 6;
    static constexpr uint64_t kAcFailure = 1ull << 8;
    static constexpr uint64_t kDcFailure = 1ull << 9;
    static constexpr uint64_t kSupplyTrouble = 1ull << 10;
    static constexpr uint64_t kReaderPowerFailure = 1ull << 12;
    static constexpr uint64_t kReaderPowerControl = 1ull << 13;
    static constexpr uint64_t kFailSoft = 1ull << 15;
    static constexpr uint64_t kClockFailure = 1ull << 18;
    static constexpr uint64_t kNoNetworkAddress = 1ull << 20;
    static constexpr uint64_t kQuietIdentity = 1ull << 36;
    static constexpr unsigned kBatteryShift = 29;
    static constexpr uint64_t kBatteryMask = 7ull << kBatteryShift;

    // Event record code of a controller event; sub-type of the integration
    // status event that follows each one.
    static constexpr uint8_t kControllerEventRecord = 2;
    static constexpr uint16_t kIntegrationSubType = 768;
    static constexpr uint8_t kCriticalBatteryCode = 12;
    static constexpr uint32_t kRestartCriticalBattery = 7;
    // Seconds after start-up before the status light shows a missing address.
    static constexpr uint8_t kStatusLightHold = 45;

    // Reader power on, the start reports, then the one-second timer.
    CSupervision(CController* controller, const SupervisionDevices& devices);
    virtual ~CSupervision();
    CSupervision(const CSupervision&) = delete;
    CSupervision& operator=(const CSupervision&) = delete;

    // Handler of controller event 24: mask = the status bits that changed.
    void ProcessStatusChange(uint64_t mask);
    // Records controller event code for the host and tells the integration.
    void ReportControllerEvent(uint32_t code);
    // Switches the reader power; true when a power monitor switched it.
    bool SetReaderPower(bool on, uint16_t delay, bool planned);
    void UpdateStatusIndicator();
    // The one-second step (timer kind 3).
    void OnTimer();
    // A withheld tamper or AC-failure report whose schedule became valid is
    // handled again.
    void RestoreGatedReports(uint8_t schedule);
    // The clock chip answers and every register holds a plausible value.
    static bool CheckClockChip();

    // The relay function of this status bit (tamper or AC failure) is held
    // back: its last change came while its report schedule was not valid.
    bool HoldsBack(uint64_t statusBit) const;

    // State for diagnostics and tests.
    uint8_t HoldBackA() const { return m_holdBackA; }
    uint8_t HoldBackB() const { return m_holdBackB; }
    bool ReaderPowerCommanded() const { return m_readerPowerOn != 0; }
    bool ReaderPowerPresent() const { return m_readerPowerPresent != 0; }
    bool PlannedCycle() const { return m_plannedCycle != 0; }
    bool ProtectionCycling() const { return m_protectionCycling != 0; }
    uint32_t TimerHandle() const { return m_handle; }
    // The device services it was given (for the upward-service check).
    const SupervisionDevices& Devices() const { return m_devices; }

private:
    enum Countdown { kStepReader, kStepPowerControl, kStepSupply, kStepClock, kStepNetwork, kCountdowns };

    void HandleStatusBit(unsigned bit);
    // The code a bit's change reports, or -1 for none.
    int BitAction(unsigned bit, bool set);
    int ReportTamper(bool set);
    int ReportAcPower(bool set);
    int ReportBufferState();
    void FollowDcPower(bool set);
    int ProtectReaderPower(bool set);
    int ReportBatteryState();
    void ReportBoardData();
    void ReportMcuState();
    void ReportApplicationState();
    void CheckClockAndMcu();
    bool CheckMcuVersion();
    bool McuLinked() const;
    void ChangeStatusBit(uint64_t bit, bool set);
    void StartTimer();
    void StopTimer();

    CController* m_controller;
    SupervisionDevices m_devices;
    uint32_t m_handle;

    uint8_t m_holdBackA;
    uint8_t m_holdBackB;
    uint8_t m_readerPowerOn;
    uint8_t m_previousReaderPower;
    uint8_t m_readerPowerPresent;
    uint8_t m_plannedCycle;
    uint8_t m_protectionCycling;
    uint16_t m_countdowns[kCountdowns];
    uint8_t m_statusLightHold;
};

// Creates the supervision for the controller and installs it: the handler
// of controller event 24 and of timer kind 3, the controller's status-change,
// clock-check, status-light, reader-power and gated-report hooks and the
// controller event report. Call it on the controller thread after the
// access and device objects exist.
CSupervision* CreateSupervision(CController* controller, const SupervisionDevices& devices);
// Removes what CreateSupervision installed and deletes the object.
void DestroySupervision(CController* controller, CSupervision* supervision);
