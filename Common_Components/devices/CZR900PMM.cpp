/*
 * Watches mains, supply and battery, and keeps the controller's failure bits and power state in
 * step with them. Driver events reach HandleEvent on the signal thread, which writes some bits at
 * once but for AC and DC only arms a countdown. The object's own thread runs Tick, which debounces
 * those two and once a second calls BatteryLogic, a state machine in m_testState that tests the
 * battery, checks the supply and follows the voltage during an AC failure. Its results meet as two
 * classes in UpdatePowerState. The destructor stops the thread before it closes the device.
 */
#include "devices/CZR900PMM.h"

#include <unistd.h>
#include <cstring>
#include "core/CController.h"
#include "core/CRamdiskBackup.h"
#include "devices/PowerMonitor.h"
#include "platform/CWatchdog.h"
#include "platform/DebugLog.h"
#include "platform/MutexLocker.h"
#include "platform/PThreadMutex.h"
#include "platform/PlatformClock.h"
#include "platform/SignalThread.h"
#include "platform/WinApi.h"

CZR900PMM* g_ZR900PMM = nullptr;
std::function<bool()> CZR900PMM::s_factoryTestRunning;

namespace {
const uint32_t kRestartPowerDown = 5;
const uint32_t kChargerTestDrop = 6;
const uint32_t kTrackingStep = 6;
const uint32_t kBrownOutMargin = 5;
const uint8_t kConfirmSeconds = 5;
const uint8_t kSupplyCheckSeconds = 5;
const unsigned kMeasureSamples = 5;
const int kMeasurePauseMs = 10;
const uint32_t kSupplyNearBattery = 9;
// Outside what ClassOf returns, so the first class tracked after an AC failure counts as a change
// and starts a confirmation.
const uint8_t kNoClass = 0xFF;

// Power state by battery class (row) and voltage class (column).
const uint8_t kPowerStateTable[4][5] = {
    {0, 0, 0, 0, 4},
    {1, 1, 1, 3, 4},
    {2, 2, 2, 2, 4},
    {0, 0, 0, 0, 4},
};

// Guards g_ZR900PMM: an event is worked on the object only while this lock
// is held, so closing waits for an event that is running.
PThreadMutex& RegisteredLock()
{
    static PThreadMutex* lock = new PThreadMutex(true);
    return *lock;
}

void PostStatusChange(uint64_t mask)
{
    if (g_Controller != nullptr)
        g_Controller->PostControllerEvent(CONTROLLER_EVENT_STATUS_CHANGE, 0, mask, nullptr);
}

void WriteStatusBit(uint64_t bit, bool set)
{
    if (g_Controller != nullptr)
        g_Controller->SetStatusBits(bit, set);
}

CRamdiskBackup* Backup()
{
    return g_Controller != nullptr ? g_Controller->Backup() : nullptr;
}

CWatchdog* Watchdog()
{
    return g_Controller != nullptr ? g_Controller->Watchdog() : nullptr;
}
}  // namespace

// pcbData, when given, must hold at least sizeof(m_pcb) bytes; they are copied. Both classes start
// at 5, outside the power state table, so UpdatePowerState does nothing until Run has set them to
// 0.
CZR900PMM::CZR900PMM(const uint8_t* pcbData)
    : m_open(0), m_chargerLevel(0), m_acFailureSeen(0), m_condition(std::make_shared<PThreadCondition>()), m_handle(INVALID_HANDLE_VALUE), m_testState(0),
      m_batteryClass(5), m_voltageClass(5), m_powerState(kPowerStateUnknown), m_lastAc(0), m_acCountdown(0),
      m_lastDc(0), m_dcCountdown(0), m_supplyState(0), m_supplyCountdown(0), m_stop(1),
      m_haveBoardData(pcbData != nullptr), m_pcb(), m_testCount(0), m_testSum(0), m_retest(0), m_tracked(0),
      m_trackedClass(kNoClass), m_confirm(0), m_tickInSecond(0), m_lastTickMs(0), m_ticks(0),
      m_advanceListener(-1), m_threadStarted(false)
{
    if (pcbData != nullptr)
        memcpy(&m_pcb, pcbData, sizeof(m_pcb));
    m_chargerLevel = m_pcb.PWM_VTRIM;
    if (!Open()) {
        Close();
        return;
    }
    {
        MutexLocker lock(RegisteredLock());
        // Published before the thread starts: an event dropped before this point is made good by
        // Run, which reads the event states afresh.
        m_open = 1;
        g_ZR900PMM = this;
    }
    if (!Start())
        ZR5_LOG(3, "power monitor thread could not be started\n");
}

CZR900PMM::~CZR900PMM()
{
    Stop();
    if (m_advanceListener >= 0)
        PlatformClock::RemoveAdvanceListener(m_advanceListener);
    Close();
}

bool CZR900PMM::Open()
{
    if (m_handle != INVALID_HANDLE_VALUE)
        return true;
    if (!m_haveBoardData) {
        ZR5_LOG(2, "power monitor: no board data\n");
        return false;
    }
    m_handle = CreateFile(kPmmDevicePath, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING);
    if (m_handle == INVALID_HANDLE_VALUE) {
        ZR5_LOG(2, "power monitor %s not available\n", kPmmDevicePath);
        return false;
    }
    SignalThread::SetHandler(kPmmSignal, &CZR900PMM::OnSignal);
    uint32_t pid = static_cast<uint32_t>(getpid());
    bool registered = true;
    for (uint32_t code : kPmmEvents)
        registered = Register(code, pid) && registered;
    m_chargerLevel = m_pcb.PWM_VTRIM;
    return registered;
}

void CZR900PMM::Close()
{
    {
        MutexLocker lock(RegisteredLock());
        if (g_ZR900PMM == this)
            g_ZR900PMM = nullptr;
        m_open = 0;
    }
    if (m_handle == INVALID_HANDLE_VALUE)
        return;
    for (uint32_t code : kPmmEvents)
        Register(code, 0);
    CloseHandle(m_handle);
    m_handle = INVALID_HANDLE_VALUE;
}

bool CZR900PMM::Start()
{
    if (m_threadStarted)
        return true;
    // Cleared here, not in Run: a Cancel that comes before the thread runs
    // is not lost.
    m_stop = 0;
    std::shared_ptr<PThreadMutex> mutex = m_mutex;
    std::shared_ptr<PThreadCondition> condition = m_condition;
    // The callback holds shared copies of the mutex and condition instead of this, so a call that
    // overlaps destruction touches no freed member.
    m_advanceListener = PlatformClock::AddAdvanceListener([mutex, condition] {
        MutexLocker lock(*mutex);
        condition->Signal();
    });
    SetRunning();
    if (!CreateThread(&PThreadControl::RunEntry, this)) {
        running = 0;
        m_stop = 1;
        return false;
    }
    m_threadStarted = true;
    return true;
}

void CZR900PMM::Cancel()
{
    // With the lock held, the signal cannot fall between Run's test of m_stop and its wait, where
    // it would be lost.
    MutexLocker lock(Lock());
    m_stop = 1;
    m_condition->Signal();
}

void CZR900PMM::Run()
{
    CWatchdog* watchdog = Watchdog();
    if (watchdog != nullptr)
        watchdog->RegisterTask(kWatchdogTask);
    // The ticks count from here, before the first power state shows that
    // the thread runs: time that passes after it is not lost.
    m_lastTickMs = PlatformClock::MonotonicMs();

    struct Initial {
        uint32_t event;
        uint64_t bit;
    } initial[] = {{kPmmEventAcPower, kStatusAcFailure},
                   {kPmmEventDcSupply, kStatusDcFailure},
                   {kPmmEventAuxPower, kStatusAuxFailure},
                   {kPmmEventReaderPower, kStatusReaderFailure}};
    uint64_t mask = 0;
    // The first AC and DC readings become the reference for Debounce, so a failure present at
    // start is reported here and not seen as a change later. An unreadable state counts as
    // inactive.
    for (const Initial& i : initial) {
        bool active = ReadEventState(i.event);
        if (i.event == kPmmEventAcPower)
            m_lastAc = active ? 1 : 0;
        if (i.event == kPmmEventDcSupply)
            m_lastDc = active ? 1 : 0;
        if (active) {
            WriteStatusBit(i.bit, true);
            mask |= i.bit;
        }
    }
    PostStatusChange(mask);
    m_batteryClass = 0;
    m_voltageClass = 0;
    UpdatePowerState();

    Lock().Lock();
    while (!m_stop) {
        uint64_t now = PlatformClock::MonotonicMs();
        if (now - m_lastTickMs >= kTickMs) {
            // Advances by one period instead of jumping to now, so late steps are made up one at a
            // time. With 100 ms steps and 350 ms elapsed, three steps run back to back and, if
            // they take no time, the wait is then 50 ms. The lock is released during a step so
            // that device requests do not hold up Cancel.
            m_lastTickMs += kTickMs;
            Lock().Unlock();
            Tick();
            Lock().Lock();
            continue;
        }
        unsigned wait = static_cast<unsigned>(kTickMs - (now - m_lastTickMs));
        // A wait of 1 ms is refused by the condition; wait 2.
        m_condition->TimedWait(Lock(), wait < 2 ? 2 : wait);
    }
    Lock().Unlock();
    if (watchdog != nullptr)
        watchdog->UnregisterTask(kWatchdogTask);
}

// ---- requests ----

bool CZR900PMM::Request(DWORD code, void* in, DWORD inSize, void* out, DWORD outSize)
{
    if (m_handle == INVALID_HANDLE_VALUE)
        return false;
    return DeviceIoControl(m_handle, code, in, inSize, out, outSize, nullptr, nullptr) != FALSE;
}

bool CZR900PMM::Register(uint32_t code, uint32_t processId)
{
    PmmRegistration registration = {};
    registration.code = code;
    registration.processId = processId;
    if (Request(kPmmRegister, &registration, sizeof(registration), nullptr, 0))
        return true;
    ZR5_LOG(2, "power monitor: registration of event %u failed\n", code);
    return false;
}

bool CZR900PMM::ReaderPowerOff()
{
    return Request(kPmmReaderPowerOff, nullptr, 0, nullptr, 0);
}

bool CZR900PMM::ReaderPowerOn()
{
    return Request(kPmmReaderPowerOn, nullptr, 0, nullptr, 0);
}

bool CZR900PMM::ReadEventState(uint32_t code)
{
    uint8_t out[kPmmEventStateSize] = {};
    if (!Request(kPmmReadEventState, &code, sizeof(code), out, sizeof(out)))
        return false;
    return out[kPmmEventActiveByte] != 0;
}

bool CZR900PMM::ReadEventValue(uint32_t code, uint8_t* value)
{
    uint8_t out[kPmmEventStateSize] = {};
    if (value == nullptr || !Request(kPmmReadEventState, &code, sizeof(code), out, sizeof(out)))
        return false;
    *value = out[kPmmEventActiveByte];
    return true;
}

bool CZR900PMM::FactoryTestSwitch()
{
    return Request(kPmmFactorySwitchA, nullptr, 0, nullptr, 0);
}

uint32_t CZR900PMM::ReadFactoryValue()
{
    return ReadValue(kPmmReadFactoryValue);
}

bool CZR900PMM::SetChargerLevel(uint32_t level)
{
    if (level > kPmmMaxChargerLevel || m_handle == INVALID_HANDLE_VALUE) {
        ZR5_LOG(3, "power monitor: charger level %u refused\n", level);
        return false;
    }
    if (!Request(kPmmSetChargerLevel, &level, sizeof(level), nullptr, 0))
        return false;
    m_chargerLevel = level;
    return true;
}

uint32_t CZR900PMM::ReadValue(DWORD code)
{
    uint32_t value = 0;
    // A failed request gives 0, which callers cannot tell from a measured 0.
    return Request(code, nullptr, 0, &value, sizeof(value)) ? value : 0;
}

uint32_t CZR900PMM::ReadBatteryVoltage()
{
    return ReadValue(kPmmReadBattery);
}

uint32_t CZR900PMM::ReadSupplyVoltage()
{
    return ReadValue(kPmmReadSupply);
}

// ---- events ----

void CZR900PMM::HandleEvent(uint32_t code)
{
    uint64_t mask = 0;
    switch (code) {
    case kPmmEventDcSupply:
        m_dcCountdown = kDebounceTicks;
        break;
    case kPmmEventAuxPower:
        WriteStatusBit(kStatusAuxFailure, ReadEventState(code));
        mask = kStatusAuxFailure;
        break;
    case kPmmEventReaderPower:
        WriteStatusBit(kStatusReaderFailure, ReadEventState(code));
        mask = kStatusReaderFailure;
        break;
    case kPmmEventPowerDown:
        ZR5_LOG(3, "power monitor: power-down warning\n");
        // The save comes before the restart event, so the restart cannot overtake it.
        if (CRamdiskBackup* backup = Backup())
            backup->SaveCardSyncs();
        if (g_Controller != nullptr)
            g_Controller->PostControllerEvent(CONTROLLER_EVENT_RESTART, kRestartPowerDown, 0, nullptr);
        break;
    case kPmmEventAcPower:
        m_acCountdown = kDebounceTicks;
        if (ReadEventState(code)) {
            m_acFailureSeen = 1;
            // The backup is paused without waiting for the debouncing when the power state already
            // lies between critical battery and charger fault. Debounce resumes it once AC is
            // back.
            uint8_t state = m_powerState.load();
            if (state >= kCriticalBattery && state <= kChargerFault)
                if (CRamdiskBackup* backup = Backup())
                    backup->Pause();
        }
        break;
    default:
        ZR5_LOG(4, "power monitor: event %u ignored\n", code);
        return;
    }
    PostStatusChange(mask);
}

void CZR900PMM::OnSignal(const siginfo_t& info)
{
    MutexLocker lock(RegisteredLock());
    if (g_ZR900PMM == nullptr || !g_ZR900PMM->IsOpen())
        return;
    g_ZR900PMM->HandleEvent(static_cast<uint32_t>(info.si_value.sival_int));
}

// ---- the 100-ms step ----

bool CZR900PMM::StatusBit(uint64_t bit) const
{
    return g_Controller != nullptr && (g_Controller->GetStatus() & bit) != 0;
}

void CZR900PMM::Tick()
{
    Debounce(kPmmEventAcPower, kStatusAcFailure, m_lastAc, m_acCountdown);
    Debounce(kPmmEventDcSupply, kStatusDcFailure, m_lastDc, m_dcCountdown);
    if (++m_tickInSecond >= kTicksPerSecond) {
        m_tickInSecond = 0;
        // The alive report follows the battery logic, so a step that hangs there is not reported
        // as alive.
        BatteryLogic();
        // The thread is supervised: it reports itself alive once a second.
        if (CWatchdog* watchdog = Watchdog())
            watchdog->ReportAlive(kWatchdogTask);
    }
    ++m_ticks;
}

void CZR900PMM::Debounce(uint32_t event, uint64_t bit, uint8_t& last, std::atomic<uint8_t>& countdown)
{
    // A new reading or an event rearms the countdown, and only the step that takes it from 1 to 0
    // acts. With a countdown of 3, a change takes effect on the third step after the one that saw
    // it, provided the reading holds.
    uint8_t reading = ReadEventState(event) ? 1 : 0;
    if (event == kPmmEventDcSupply && reading && m_testState.load() == 1) {
        // The battery test lowers the charger: a DC drop then is no failure.
        last = reading;
        countdown = 0;
        return;
    }
    if (reading != last) {
        last = reading;
        countdown = kDebounceTicks;
        return;
    }
    // The signal thread may rearm the countdown between this load and the decrement. The exchange
    // then fails and the step gives up, so the fresh countdown is not overwritten.
    uint8_t count = countdown.load();
    if (count == 0 || !countdown.compare_exchange_strong(count, static_cast<uint8_t>(count - 1)) || count != 1)
        return;
    // Only a change is posted: an interruption shorter than the debouncing
    // reports nothing, neither the failure nor its end.
    if (StatusBit(bit) != (reading != 0)) {
        WriteStatusBit(bit, reading != 0);
        PostStatusChange(bit);
    }
    // Stands outside the comparison above: a short AC dip may have paused the backup in
    // HandleEvent without the status bit changing, and it has to be resumed then too.
    if (event == kPmmEventAcPower && !reading) {
        m_acFailureSeen = 0;
        if (CRamdiskBackup* backup = Backup())
            backup->Resume();
    }
}

// ---- battery logic (once a second) ----

uint8_t CZR900PMM::ClassOf(uint32_t value) const
{
    if (!m_haveBoardData)
        return 0;
    // With a low limit of 120 and a critical limit of 105, a value of 120 gives class 0, 119 and
    // 105 give 1, and 104 gives 2.
    if (value >= m_pcb.PWM_VLowBattery)
        return 0;
    if (value < m_pcb.PWM_VCriticalBattery)
        return 2;
    return 1;
}

// Averages five paired readings, which holds the thread for at least 40 ms, and returns a column
// of the power state table. Class 3 is possible only when the battery class was 1, so
// m_batteryClass must be set before the call.
uint8_t CZR900PMM::MeasureBattery()
{
    uint32_t battery = 0, supply = 0;
    for (unsigned i = 0; i < kMeasureSamples; ++i) {
        if (i > 0)
            Sleep(kMeasurePauseMs);
        battery += ReadBatteryVoltage();
        supply += ReadSupplyVoltage();
    }
    battery /= kMeasureSamples;
    supply /= kMeasureSamples;
    uint8_t c = ClassOf(battery);
    if (c == 0 && m_batteryClass.load() == 1) {
        // The first test keeps the unsigned subtraction from wrapping. Battery 130 with supply 138
        // differs by 8 and gives 3; with supply 140 the difference of 10 gives 0.
        if (supply <= battery || supply - battery <= kSupplyNearBattery)
            return 3;
        return 0;
    }
    return c;
}

void CZR900PMM::UpdatePowerState()
{
    uint8_t batteryClass = m_batteryClass.load(), voltageClass = m_voltageClass.load();
    if (batteryClass > 3 || voltageClass > 4)
        return;
    // Battery class 1 with voltage class 3 gives state 3. Column 4 gives 4 in every row, so a
    // failed supply overrides the battery class.
    uint8_t state = kPowerStateTable[batteryClass][voltageClass];
    if (state == kCriticalBattery && !StatusBit(kStatusAcFailure))
        state = kNoBattery;
    if (state == m_powerState.load())
        return;
    if (g_Controller != nullptr) {
        // Clears the field's bits that the new state lacks, then sets its own, so bits common to
        // both stay on throughout: from 3 to 2, bit 0 goes and bit 1 is left standing. The event
        // names the field's lowest bit whichever bits changed.
        g_Controller->SetStatusBits(kStatusPowerState & ~(static_cast<uint64_t>(state) << kPowerStateShift), false);
        g_Controller->SetStatusBits(static_cast<uint64_t>(state) << kPowerStateShift, true);
        PostStatusChange(1ull << kPowerStateShift);
    }
    // Published last: whoever sees the new state finds its status bits and
    // its report already there.
    m_powerState = state;
}

void CZR900PMM::BatteryLogic()
{
    bool acFailure = StatusBit(kStatusAcFailure);
    uint8_t state = m_testState.load();
    // An AC failure sends the machine to 4 from each state but 5, which abandons a running test. A
    // charger fault holds it in 3, where the supply check can notice the recovery.
    if (acFailure) {
        if (state != 5)
            state = 4;
    } else if (m_powerState.load() == kChargerFault && state != 4 && state != 5) {
        state = 3;
    }
    m_testState = state;
    // During a factory test the state change above is kept, but charger, timers and measurements
    // are left alone.
    if (s_factoryTestRunning && s_factoryTestRunning())
        return;

    // A timer of 30000 gives 30 one-second steps; a value below 1000 gives 0, and the test is
    // skipped.
    uint32_t seconds = m_pcb.PWM_BatteryTimer2 / 1000;
    uint32_t trim = m_pcb.PWM_VTRIM;
    switch (state) {
    case 0:
        if (seconds != 0) {
            SetChargerLevel(m_pcb.PWM_VTEST);
            m_testCount = seconds;
            m_testSum = 0;
            m_testState = 1;
        } else {
            // No test: the retest timer keeps the supply check running.
            m_retest = kRetestSeconds;
            m_testState = 3;
        }
        break;
    case 1:
        m_testSum += ReadBatteryVoltage();
        if (m_testCount != 0 && --m_testCount == 0) {
            // State 1 is entered only with non-zero seconds, so the division has a divisor and the
            // sum holds one reading for each step.
            m_batteryClass = ClassOf(m_testSum / seconds);
            // A trim of 50 gives 44; a trim of 4 gives 0 instead of wrapping.
            SetChargerLevel(trim >= kChargerTestDrop ? trim - kChargerTestDrop : 0);
            m_testState = 2;
        }
        break;
    case 2:
        // Measured while the charger is still at the reduced level, so the order of these two
        // calls matters.
        m_voltageClass = MeasureBattery();
        SetChargerLevel(trim);
        if (!acFailure)
            UpdatePowerState();
        m_testState = 3;
        m_retest = kRetestSeconds;
        break;
    case 3:
        if (m_retest != 0 && --m_retest == 0) {
            // A retest that falls due during a charger fault is put off for another full period.
            if (m_powerState.load() == kChargerFault)
                m_retest = kRetestSeconds;
            else
                m_testState = 0;
        }
        SupplyCheck();
        break;
    case 4:
        // The AC failure may have interrupted a test that left the charger at another level.
        if (m_chargerLevel.load() != trim)
            SetChargerLevel(trim);
        m_tracked = ReadBatteryVoltage();
        m_trackedClass = kNoClass;
        m_confirm = 0;
        m_testState = 5;
        break;
    case 5:
        if (!acFailure)
            m_testState = 0;
        else
            TrackVoltage();
        break;
    default:
        m_testState = 0;
        break;
    }
}

void CZR900PMM::SupplyCheck()
{
    uint32_t supply = ReadSupplyVoltage();
    uint32_t brownOut = m_pcb.PWM_VBrownOut;
    uint32_t low = brownOut >= kBrownOutMargin ? brownOut - kBrownOutMargin : 0;
    // Failure and recovery have separate limits, so a supply near the brown-out level does not
    // flip the state. With a level of 100, 94 fails, 106 recovers, and 95 to 105 keeps the present
    // state. Below a level of 5 the lower limit is 0, and no unsigned reading falls under it.
    if (m_supplyState == 0 && supply < low) {
        m_supplyState = 1;
        m_supplyCountdown = kSupplyCheckSeconds;
        return;
    }
    if (m_supplyState == 1 && supply > brownOut + kBrownOutMargin) {
        m_supplyState = 0;
        m_supplyCountdown = kSupplyCheckSeconds;
        return;
    }
    // The fifth check after a change, with no further change in between, updates the class once;
    // after that nothing is done until the next change.
    if (m_supplyCountdown == 0 || --m_supplyCountdown != 0)
        return;
    m_voltageClass = m_supplyState == 1 ? 4 : MeasureBattery();
    UpdatePowerState();
}

void CZR900PMM::TrackVoltage()
{
    uint32_t voltage = ReadBatteryVoltage();
    // Follows the reading with a dead band of 6: from 120, a reading of 124 leaves 120, 130 moves
    // it to 124 and 110 to 116. The second test adds instead of subtracting, so small readings
    // cannot wrap.
    if (voltage > m_tracked + kTrackingStep)
        m_tracked = voltage - kTrackingStep;
    else if (voltage + kTrackingStep < m_tracked)
        m_tracked = voltage + kTrackingStep;
    uint8_t c = ClassOf(m_tracked);
    if (c != m_trackedClass) {
        m_trackedClass = c;
        m_confirm = kConfirmSeconds;
        return;
    }
    // A class must hold for five further steps before it is taken over, which happens once.
    // m_voltageClass keeps its earlier value meanwhile.
    if (m_confirm == 0 || --m_confirm != 0)
        return;
    m_batteryClass = c;
    UpdatePowerState();
}

CZR900PMM* CreatePowerMonitor(const uint8_t* pcbData)
{
    // Without board data or a device the object is still returned, but closed and with no thread
    // started.
    return new CZR900PMM(pcbData);
}
