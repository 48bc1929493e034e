// The board's power-monitoring module behind /dev/PMM0: mains (AC) power,
// the DC supply, the auxiliary and reader power outputs, the standby battery
// test through the charger level, and the power state derived from the
// factory thresholds of the board data block. The driver's event changes
// arrive as signal 38 on the signal thread; a thread steps the debouncing
// every 100 ms (on the platform clock) and the battery logic every second.
#pragma once
#include <signal.h>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include "platform/BoardData.h"
#include "platform/PThreadCondition.h"
#include "platform/PThreadControl.h"
#include "platform/WinTypes.h"

class CZR900PMM : public PThreadControl {
public:
    // ControllerStatus bits this module writes.
    static constexpr uint64_t kStatusAcFailure = 1ull << 8;
    static constexpr uint64_t kStatusDcFailure = 1ull << 9;
    static constexpr uint64_t kStatusAuxFailure = 1ull << 11;
    static constexpr uint64_t kStatusReaderFailure = 1ull << 12;
    static constexpr unsigned kPowerStateShift = 29;
    static constexpr uint64_t kStatusPowerState = 7ull << kPowerStateShift;

    enum PowerStates : uint8_t {
        kBatteryNormal = 0,
        kLowBattery = 1,
        kCriticalBattery = 2,
        kNoBattery = 3,
        kChargerFault = 4,
        kPowerStateUnknown = 5,
    };
    static const uint8_t kDebounceTicks = 15;
    static const unsigned kTickMs = 100;
    static const unsigned kTicksPerSecond = 10;
    static const unsigned kRetestSeconds = 900;
    static const uint32_t kWatchdogTask = 128;

    // pcbData: the 1024-byte board data block, or null without one. Opens
    // the device; open, the thread starts and the object becomes the one the
    // driver's events reach; otherwise it stays closed.
    explicit CZR900PMM(const uint8_t* pcbData);
    ~CZR900PMM() override;
    CZR900PMM(const CZR900PMM&) = delete;
    CZR900PMM& operator=(const CZR900PMM&) = delete;

    // Opens /dev/PMM0, installs the signal handler and registers the six
    // events. False when the device is missing, a registration fails or
    // there is no board data.
    bool Open();
    // Unregisters the events and closes the device (done by the destructor).
    void Close();
    bool IsOpen() const { return m_open.load() != 0; }

    bool Start() override;
    void Run() override;
    void Cancel() override;

    bool ReaderPowerOff();
    bool ReaderPowerOn();
    // True while the event's condition is active; false when unreadable.
    bool ReadEventState(uint32_t code);
    // The raw state byte of an event (factory test); false when unreadable.
    bool ReadEventValue(uint32_t code, uint8_t* value);
    // The factory-test switch request; false when the driver refuses it.
    bool FactoryTestSwitch();
    // The analog value only the factory test reads; 0 when unreadable.
    uint32_t ReadFactoryValue();
    // Level 0..100; refused above 100 or without the device.
    bool SetChargerLevel(uint32_t level);
    // Analog values; 0 when unreadable.
    uint32_t ReadBatteryVoltage();
    uint32_t ReadSupplyVoltage();

    // Work of one event (runs on the signal thread).
    void HandleEvent(uint32_t code);
    static void OnSignal(const siginfo_t& info);

    // State for diagnostics and tests.
    uint8_t PowerState() const { return m_powerState.load(); }
    uint8_t BatteryTestState() const { return m_testState.load(); }
    uint8_t BatteryClass() const { return m_batteryClass.load(); }
    uint8_t VoltageClass() const { return m_voltageClass.load(); }
    uint32_t ChargerLevel() const { return m_chargerLevel.load(); }
    // 100-ms steps worked off since Run started.
    uint32_t Ticks() const { return m_ticks.load(); }
    bool AcFailureSeen() const { return m_acFailureSeen.load() != 0; }

    // True while the controller runs its factory test (then the battery
    // logic stands still). Unset: never.
    static std::function<bool()> s_factoryTestRunning;

private:
    bool Request(DWORD code, void* in, DWORD inSize, void* out, DWORD outSize);
    bool Register(uint32_t code, uint32_t processId);
    uint32_t ReadValue(DWORD code);
    void Tick();
    void Debounce(uint32_t event, uint64_t bit, uint8_t& last, std::atomic<uint8_t>& countdown);
    void BatteryLogic();
    void SupplyCheck();
    void TrackVoltage();
    uint8_t ClassOf(uint32_t value) const;
    uint8_t MeasureBattery();
    void UpdatePowerState();
    bool StatusBit(uint64_t bit) const;

    // Members in the driver object's order, then the battery logic's own.
    std::atomic<uint8_t> m_open;
    std::atomic<uint32_t> m_chargerLevel;
    std::atomic<uint8_t> m_acFailureSeen;
    // Shared with the clock's advance listener, which may outlive a wake-up.
    std::shared_ptr<PThreadCondition> m_condition;
    HANDLE m_handle;
    std::atomic<uint8_t> m_testState;
    std::atomic<uint8_t> m_batteryClass;
    std::atomic<uint8_t> m_voltageClass;
    std::atomic<uint8_t> m_powerState;
    uint8_t m_lastAc;
    std::atomic<uint8_t> m_acCountdown;
    uint8_t m_lastDc;
    std::atomic<uint8_t> m_dcCountdown;
    uint8_t m_supplyState;
    uint8_t m_supplyCountdown;
    std::atomic<uint8_t> m_stop;

    bool m_haveBoardData;
    PCB_DATA m_pcb;
    uint32_t m_testCount;
    uint32_t m_testSum;
    uint32_t m_retest;
    uint32_t m_tracked;
    uint8_t m_trackedClass;
    uint8_t m_confirm;
    unsigned m_tickInSecond;
    uint64_t m_lastTickMs;
    std::atomic<uint32_t> m_ticks;
    int m_advanceListener;
    bool m_threadStarted;
};

// The registered power monitor (null when none is open).
extern CZR900PMM* g_ZR900PMM;

// Start-up: creates the controller's power monitor (closed when the device
// or the board data is missing). The caller owns it.
CZR900PMM* CreatePowerMonitor(const uint8_t* pcbData);
