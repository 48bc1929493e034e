/*
 * Turns changes of the controller's status word into recorded event codes, relay actions and
 * status light patterns. A change comes in as a mask through ProcessStatusChange, passes through
 * BitAction bit by bit, and the code that comes back is recorded by ReportControllerEvent. The
 * timer works in the other direction: OnTimer detects a condition, and ChangeStatusBit writes it
 * into the status word and posts an event that leads back to ProcessStatusChange. Both paths share
 * the reader power flags and the countdowns. CreateSupervision hooks the object into the
 * controller after construction, and DestroySupervision unhooks it before deletion.
 */
#include "core/CSupervision.h"

#include <cstring>
#include "core/CController.h"
#include "core/EventRecord.h"
#include "platform/CHandleTable.h"
#include "platform/CTimerService.h"
#include "platform/DebugLog.h"
#include "platform/I2cClock.h"
#include "platform/TimerMessage.h"
#include "platform/WinApi.h"

namespace {
// Negative because 0 is a real code: bit 23 reports it.
const int kNoCode = -1;
const unsigned kStatusBitsHandled = 29;   // bits 0..28 one by one
const unsigned kFirstUnusedGroupBit = 32;
// Covers bits 32 to 34. A change there reaches BitAction once, as bit 32, and yields no code.
const uint64_t kUnusedGroup = 7ull << kFirstUnusedGroupBit;
const uint64_t kModuleCommunication = 1ull << 17;
const uint8_t kHoldBackTamper = 0x04;
const uint8_t kHoldBackAc = 0x01;
const uint16_t kClockCheckSeconds = 60;
const uint16_t kNetworkCheckSeconds = 10;
const uint16_t kSupplyTroubleSeconds = 5;
const uint16_t kPowerControlTestSeconds = 2;
const uint16_t kProtectionOffSeconds = 3;
const uint16_t kProtectionOnSeconds = 2;
const unsigned kVersionTries = 3;
const uint8_t kMcuStatusApplication = 0x04;

// Controller relay functions.
const uint32_t kRelayAc = 0, kRelayModuleFailure = 1, kRelayModuleCommunication = 2, kRelayLockPower = 4,
               kRelayBuffer = 5, kRelaySlaves = 6, kRelayTamper = 8, kRelayBattery = 9;

// Codes recorded when a plain bit is set / cleared (-1: none).
struct BitCodes {
    int set;
    int cleared;
};
// The row position is the bit number, so a row must not be moved or inserted. Rows 22 to 28 hold
// the same code twice, so clearing such a bit is recorded just like setting it. Rows 2 and 8 are
// read by ReportTamper and ReportAcPower, once the schedule allows the report.
const BitCodes kBitCodes[kStatusBitsHandled] = {
    {kNoCode, kNoCode},   // 0 buffer overflow
    {kNoCode, kNoCode},   // 1 buffer warning: its own report
    {21, 22},             // 2 tamper (gated)
    {53, 54},             // 3 lock power
    {29, 30},             // 4 co-processor board communication
    {31, 32},             // 5 co-processor communication
    {kNoCode, kNoCode},   // 6 boot loader
    {59, 60},             // 7 module failure
    {20, 18},             // 8 AC power (gated)
    {45, 46},             // 9 DC power
    {16, 17},             // 10 supply trouble
    {47, 48},             // 11 auxiliary power
    {kNoCode, kNoCode},   // 12 reader power: the protection decides
    {51, 52},             // 13 reader power control
    {55, 56},             // 14 expansion module power
    {23, 24},             // 15 fail-soft
    {61, 62},             // 16 slave communication
    {57, 58},             // 17 module communication
    {27, 28},             // 18 clock reading
    {kNoCode, kNoCode},   // 19
    {kNoCode, kNoCode},   // 20 no network address
    {kNoCode, kNoCode},   // 21 host name not resolved
    {2, 2},               // 22 hard reset
    {0, 0},               // 23 factory default network settings
    {1, 1},               // 24 forced to default static address
    {4, 4},               // 25 soft reset by power
    {6, 6},               // 26 soft reset by operator
    {5, 5},               // 27 soft reset by push button
    {3, 3},               // 28 warm reset
};

// The high nibble holds the tens: 0x59 gives 5 * 10 + 9 = 59.
uint8_t BcdToBinary(uint8_t value)
{
    return static_cast<uint8_t>((value >> 4) * 10 + (value & 0x0F));
}

bool IsStatusLightBit(unsigned bit)
{
    return bit == 15 || (bit >= 20 && bit <= 28);
}
}  // namespace

// The controller must not be null, since the start reports use it unchecked; CreateSupervision
// tests this first. The timer starts last, when the countdowns and power flags that OnTimer works
// on are set.
CSupervision::CSupervision(CController* controller, const SupervisionDevices& devices)
    : m_controller(controller), m_devices(devices), m_handle(CHandleTable::Instance().Register(this)),
      m_holdBackA(0), m_holdBackB(0), m_readerPowerOn(0), m_previousReaderPower(0), m_readerPowerPresent(0),
      m_plannedCycle(0), m_protectionCycling(0), m_countdowns(), m_statusLightHold(kStatusLightHold)
{
    m_countdowns[kStepClock] = kClockCheckSeconds;
    m_countdowns[kStepNetwork] = kNetworkCheckSeconds;
    SetReaderPower(true, 0, false);
    // Power is taken as present until a change of bit 12 says otherwise.
    m_readerPowerPresent = 1;
    ReportBoardData();
    ReportMcuState();
    ReportApplicationState();
    StartTimer();
}

// The timer is stopped by its owner handle, so this comes before the handle is given up.
CSupervision::~CSupervision()
{
    StopTimer();
    CHandleTable::Instance().Unregister(m_handle);
}

void CSupervision::StartTimer()
{
    CTimerService* service = m_controller != nullptr ? m_controller->TimerService() : nullptr;
    if (service == nullptr)
        return;
    TimerMessage timer = {};
    timer.owner = m_handle;
    timer.kind = kTimerSupervision;
    timer.count = 1;
    timer.mode = kTimerPeriodic;
    // A failed start is only logged. The object then still handles status changes, but its
    // countdowns do not move.
    if (service->StartTimer(&timer) != 1)
        ZR5_LOG(3, "supervision timer could not be started\n");
}

void CSupervision::StopTimer()
{
    CTimerService* service = m_controller != nullptr ? m_controller->TimerService() : nullptr;
    if (service != nullptr)
        service->StopTimer(m_handle, kTimerSupervision);
}

// The word is written before the event is posted, because HandleStatusBit takes the new state from
// the word and uses the event only to learn which bit changed.
void CSupervision::ChangeStatusBit(uint64_t bit, bool set)
{
    m_controller->SetStatusBits(bit, set);
    m_controller->PostControllerEvent(CONTROLLER_EVENT_STATUS_CHANGE, 0, bit, nullptr);
}

bool CSupervision::McuLinked() const
{
    return m_devices.mcuLinked && m_devices.mcuLinked();
}

// ---- status changes ----

void CSupervision::ProcessStatusChange(uint64_t mask)
{
    // The three battery bits form one number, so they are handled once however many of them
    // changed: a mask of 0xA0000000 (bits 29 and 31) leads to a single battery report.
    if (mask & kBatteryMask)
        HandleStatusBit(kBatteryShift);
    if (mask & kUnusedGroup)
        HandleStatusBit(kFirstUnusedGroupBit);
    for (unsigned bit = 0; bit < kStatusBitsHandled; ++bit)
        if (mask & (1ull << bit))
            HandleStatusBit(bit);
}

// Reads the state at handling time, not at the time of the change. A bit that has flipped back in
// the meantime is reported with its latest state.
void CSupervision::HandleStatusBit(unsigned bit)
{
    bool set = (m_controller->GetStatus() >> bit) & 1;
    int code = BitAction(bit, set);
    if (code == kNoCode)
        return;
    ReportControllerEvent(static_cast<uint32_t>(code));
    // Code 12 comes from battery state 2 alone. The restart is posted after the report, so the
    // cause is recorded first.
    if (code == kCriticalBatteryCode)
        m_controller->PostControllerEvent(CONTROLLER_EVENT_RESTART, kRestartCriticalBattery, 0, nullptr);
}

// Cases that return choose their code by a rule of their own. Cases that break, and bits without a
// case, go on to the light refresh and take their code from kBitCodes.
int CSupervision::BitAction(unsigned bit, bool set)
{
    if (bit == kBatteryShift)
        return ReportBatteryState();
    if (bit >= kStatusBitsHandled)
        return kNoCode;
    switch (bit) {
    case 1:
        return ReportBufferState();
    case 2:
        return ReportTamper(set);
    case 3:
        m_controller->ActivateControllerRelay(kRelayLockPower, set);
        break;
    case 7:
        m_controller->ActivateControllerRelay(kRelayModuleFailure,
                                              (m_controller->GetStatus() & kModuleCommunication) != 0);
        break;
    case 8:
        return ReportAcPower(set);
    case 9:
        FollowDcPower(set);
        break;
    case 12:
        return ProtectReaderPower(set);
    case 16:
        m_controller->ActivateControllerRelay(kRelaySlaves, set);
        break;
    case 17:
        m_controller->ActivateControllerRelay(kRelayModuleCommunication, set);
        break;
    default:
        break;
    }
    if (IsStatusLightBit(bit))
        UpdateStatusIndicator();
    return set ? kBitCodes[bit].set : kBitCodes[bit].cleared;
}

int CSupervision::ReportTamper(bool set)
{
    // Outside its schedule the change moves no relay and reports nothing; the flag only remembers
    // that something was withheld, not which state. If tamper sets and clears again before the
    // schedule becomes valid, RestoreGatedReports leads to one report of the current state, code
    // 22.
    if (!CController::IsScheduleValid(m_controller->definition.tamperSchedule)) {
        m_holdBackA |= kHoldBackTamper;
        return kNoCode;
    }
    m_controller->ActivateControllerRelay(kRelayTamper, set);
    m_holdBackA &= static_cast<uint8_t>(~kHoldBackTamper);
    return set ? kBitCodes[2].set : kBitCodes[2].cleared;
}

int CSupervision::ReportAcPower(bool set)
{
    // Same gating as for tamper, with the flag kept in m_holdBackB.
    if (!CController::IsScheduleValid(m_controller->definition.acFailureSchedule)) {
        m_holdBackB |= kHoldBackAc;
        return kNoCode;
    }
    m_controller->ActivateControllerRelay(kRelayAc, set);
    m_holdBackB &= static_cast<uint8_t>(~kHoldBackAc);
    return set ? kBitCodes[8].set : kBitCodes[8].cleared;
}

bool CSupervision::HoldsBack(uint64_t statusBit) const
{
    // Compares for equality, so the argument must be exactly one status bit; a combined mask gives
    // false.
    if (statusBit == kTamper)
        return (m_holdBackA & kHoldBackTamper) != 0;
    if (statusBit == kAcFailure)
        return (m_holdBackB & kHoldBackAc) != 0;
    return false;
}

void CSupervision::RestoreGatedReports(uint8_t schedule)
{
    // The flag is cleared before the post, so that the handler can set it again if the schedule is
    // no longer valid by then. When both conditions use this schedule, both are posted.
    if (m_controller->definition.acFailureSchedule == schedule && (m_holdBackB & kHoldBackAc)) {
        m_holdBackB &= static_cast<uint8_t>(~kHoldBackAc);
        m_controller->PostControllerEvent(CONTROLLER_EVENT_STATUS_CHANGE, 0, kAcFailure, nullptr);
    }
    if (m_controller->definition.tamperSchedule == schedule && (m_holdBackA & kHoldBackTamper)) {
        m_holdBackA &= static_cast<uint8_t>(~kHoldBackTamper);
        m_controller->PostControllerEvent(CONTROLLER_EVENT_STATUS_CHANGE, 0, kTamper, nullptr);
    }
}

int CSupervision::ReportBufferState()
{
    // The code follows the buffer's own state rather than the status bit. State 2 reports 8 and
    // leaves the relay as it was.
    switch (m_controller->GetEventBufferState()) {
    case 1:
        m_controller->ActivateControllerRelay(kRelayBuffer, 1);
        return 7;
    case 2:
        return 8;
    default:
        m_controller->ActivateControllerRelay(kRelayBuffer, 0);
        return 9;
    }
}

void CSupervision::FollowDcPower(bool set)
{
    // Supply trouble is raised only if the DC failure outlasts five timer steps and AC is present
    // then. If DC returns after three steps, the countdown is cancelled and no trouble is raised;
    // trouble raised earlier is cleared here.
    if (set) {
        m_countdowns[kStepSupply] = kSupplyTroubleSeconds;
        return;
    }
    m_countdowns[kStepSupply] = 0;
    if (m_controller->GetStatus() & kSupplyTrouble)
        ChangeStatusBit(kSupplyTrouble, false);
}

// Here set means that reader power has failed. If the power was commanded off, its absence is
// expected and nothing is reported. Otherwise the protection starts: OnTimer keeps power off for 3
// seconds, tries it for 2, and repeats this until the bit clears. Code 49 marks the start and 50
// the return of power.
int CSupervision::ProtectReaderPower(bool set)
{
    if (set) {
        m_readerPowerPresent = 0;
        if (!m_readerPowerOn)
            return kNoCode;
        SetReaderPower(false, kProtectionOffSeconds, false);
        m_protectionCycling = 1;
        return 49;
    }
    m_readerPowerPresent = 1;
    // The return of power after a planned cycle is swallowed once, as its loss was.
    if (m_plannedCycle) {
        m_plannedCycle = 0;
        return kNoCode;
    }
    m_protectionCycling = 0;
    return 50;
}

int CSupervision::ReportBatteryState()
{
    // The shift turns the battery bits into a state number: with only bit 30 set, 0x40000000 gives
    // state 2, the critical battery. States 4 and 5 report without touching the relay; 6 and 7
    // report nothing.
    unsigned state = static_cast<unsigned>((m_controller->GetStatus() & kBatteryMask) >> kBatteryShift);
    switch (state) {
    case 0:
        m_controller->ActivateControllerRelay(kRelayBattery, 0);
        return 10;
    case 1:
        m_controller->ActivateControllerRelay(kRelayBattery, 1);
        return 11;
    case 2:
        m_controller->HostCommunicationLost();
        return kCriticalBatteryCode;
    case 3:
        m_controller->ActivateControllerRelay(kRelayBattery, 1);
        return 13;
    case 4:
        return 14;
    case 5:
        return 15;
    default:
        return kNoCode;
    }
}

// ---- reports ----

void CSupervision::ReportControllerEvent(uint32_t code)
{
    // The code lies little-endian in bytes 4 to 7 and the other bytes stay zero, so code 12 puts
    // 0x0C in byte 4.
    uint8_t data[16] = {};
    WriteLe32(data + 4, code);
    if (m_controller == nullptr)
        return;
    // Without an event buffer nothing is recorded or logged. The integration event below is posted
    // in either case.
    if (m_controller->EventBuffer() != nullptr && !m_controller->AddEventRecord(kControllerEventRecord, data))
        ZR5_LOG(3, "controller event %u was not recorded\n", code);
    // Record bytes 10 and 11 are zero: the sub-type is 768 itself.
    m_controller->PostControllerEvent(CONTROLLER_EVENT_INTEGRATION_STATUS, kIntegrationSubType, code, nullptr);
}

void CSupervision::ReportBoardData()
{
    // An unset hook counts as invalid board data and reports 25.
    bool valid = m_devices.boardDataValid && m_devices.boardDataValid();
    ReportControllerEvent(valid ? 26 : 25);
}

void CSupervision::ReportMcuState()
{
    // Indexed by the firmware check result: 2 (up to date) reports 33. Without a link the result
    // counts as 0 and reports 35; a result above 3 reports nothing.
    static const uint8_t kFirmwareCodes[4] = {35, 34, 33, 36};
    uint8_t result = McuLinked() && m_devices.mcuFirmwareResult ? m_devices.mcuFirmwareResult() : 0;
    if (result < 4)
        ReportControllerEvent(kFirmwareCodes[result]);
    m_controller->SetStatusBits(kMcuBootLoader, false);
    uint8_t status[2] = {0, 0};
    bool answered = McuLinked() && m_devices.mcuReadStatus && m_devices.mcuReadStatus(status);
    // An answer that lacks this flag is treated like no answer. If the link is enabled, the
    // co-processor is then taken to be in its boot loader; otherwise the communication bit is
    // raised unless it is already set.
    if (answered && (status[0] & kMcuStatusApplication)) {
        ReportControllerEvent(38);
    } else if (McuLinked() && m_devices.mcuEnabled && m_devices.mcuEnabled()) {
        m_controller->SetStatusBits(kMcuBootLoader, true);
        ReportControllerEvent(37);
    } else if (!(m_controller->GetStatus() & kMcuCommunication)) {
        ChangeStatusBit(kMcuCommunication, true);
    }
}

void CSupervision::ReportApplicationState()
{
    // An unset hook counts as state 0 and reports 42. States above 1 are not reported.
    uint8_t state = m_devices.applicationState ? m_devices.applicationState() : 0;
    if (state == 0)
        ReportControllerEvent(42);
    else if (state == 1)
        ReportControllerEvent(41);
}

// ---- reader power ----

bool CSupervision::SetReaderPower(bool on, uint16_t delay, bool planned)
{
    // For a planned cycle such as (false, 10, true), the loss of power reports nothing because it
    // was commanded. Two steps later the power-control test runs, after ten steps OnTimer switches
    // on again, and ProtectReaderPower swallows the return. Each call overwrites the planned flag,
    // so a later unplanned call ends this suppression.
    m_plannedCycle = planned ? 1 : 0;
    // A delay of 0 schedules no follow-up, but leaves a countdown that is already running
    // untouched.
    if (delay > 0)
        m_countdowns[kStepReader] = delay;
    if (!on && planned)
        m_countdowns[kStepPowerControl] = kPowerControlTestSeconds;
    m_previousReaderPower = m_readerPowerOn;
    m_readerPowerOn = on ? 1 : 0;
    bool monitor = false;
    // Switching on goes to the power monitor first and the co-processor second; switching off
    // takes the reverse order. Reader configurations are applied at each switch-on, including
    // those made by the protection.
    if (on) {
        monitor = m_devices.readerPowerOn && m_devices.readerPowerOn();
        if (McuLinked() && m_devices.mcuSetReaderPower)
            m_devices.mcuSetReaderPower(true);
        if (m_devices.applyReaderConfigurations)
            m_devices.applyReaderConfigurations();
    } else {
        if (McuLinked() && m_devices.mcuSetReaderPower)
            m_devices.mcuSetReaderPower(false);
        monitor = m_devices.readerPowerOff && m_devices.readerPowerOff();
    }
    return monitor;
}

// ---- status light ----

void CSupervision::UpdateStatusIndicator()
{
    // The first matching condition wins, so the order is the priority: with bits 24 and 20 both
    // set the pattern is 3. A missing network address counts only after the start-up hold has run
    // down.
    uint64_t status = m_controller->GetStatus();
    uint32_t pattern;
    if (m_controller->GetIdentityExchangeState() != 0 && !(status & kQuietIdentity))
        pattern = 12;
    else if (status & (1ull << 24))
        pattern = 3;
    else if (status & (1ull << 21))
        pattern = 2;
    else if ((status & kNoNetworkAddress) && m_statusLightHold == 0)
        pattern = 4;
    else if (status & (1ull << 23))
        pattern = 1;
    else if (status & (1ull << 22))
        pattern = 8;
    else if (status & kFailSoft)
        pattern = 9;
    else {
        // An unknown mode returns without a call, so the pattern shown before stays.
        switch (m_controller->definition.localDecisionMode) {
        case 0: pattern = 5; break;
        case 1: pattern = 7; break;
        case 2: pattern = 6; break;
        default: return;
        }
    }
    m_controller->SetStatusPattern(pattern, 0);
}

// ---- the one-second step ----

void CSupervision::OnTimer()
{
    if (m_statusLightHold != 0)
        --m_statusLightHold;

    // A countdown of 0 is stopped. The test for 0 before the decrement keeps the unsigned value
    // from wrapping, and the action runs once, on the step from 1 to 0. The other countdowns work
    // the same way.
    if (m_countdowns[kStepReader] != 0 && --m_countdowns[kStepReader] == 0) {
        // The planned flag is passed on, because SetReaderPower would otherwise clear it and the
        // returning power would be reported with code 50.
        if (!m_protectionCycling)
            SetReaderPower(true, 0, m_plannedCycle != 0);
        else if (!m_readerPowerOn)
            SetReaderPower(true, kProtectionOnSeconds, false);
        else if (!m_readerPowerPresent)
            SetReaderPower(false, kProtectionOffSeconds, false);
    }
    // Runs two steps after a planned switch-off. Power that is still present means the switch had
    // no effect and raises the trouble bit; power that is gone clears it.
    if (m_countdowns[kStepPowerControl] != 0 && --m_countdowns[kStepPowerControl] == 0) {
        bool trouble = (m_controller->GetStatus() & kReaderPowerControl) != 0;
        if (m_readerPowerPresent && !trouble)
            ChangeStatusBit(kReaderPowerControl, true);
        else if (!m_readerPowerPresent && trouble)
            ChangeStatusBit(kReaderPowerControl, false);
    }
    if (m_countdowns[kStepSupply] != 0 && --m_countdowns[kStepSupply] == 0) {
        // With AC failed, the DC failure does not count as supply trouble.
        if (!(m_controller->GetStatus() & kAcFailure))
            ChangeStatusBit(kSupplyTrouble, true);
    }
    if (m_countdowns[kStepClock] != 0 && --m_countdowns[kStepClock] == 0) {
        // Reloaded at once, since a countdown left at 0 would never run again.
        m_countdowns[kStepClock] = kClockCheckSeconds;
        CheckClockAndMcu();
    }
    if (m_countdowns[kStepNetwork] != 0 && --m_countdowns[kStepNetwork] == 0) {
        m_countdowns[kStepNetwork] = kNetworkCheckSeconds;
        if (m_devices.checkNetworkAddress)
            m_devices.checkNetworkAddress();
    }
}

bool CSupervision::CheckClockChip()
{
    // Limits per register, applied after the BCD conversion: 0x59 in the first register passes and
    // 0x60 does not. Registers that read all zero fail at the fourth, whose minimum is 1. Each
    // register is judged alone, so impossible combinations are not detected.
    static const uint8_t kMinimum[8] = {0, 0, 0, 1, 1, 1, 5, 0};
    static const uint8_t kMaximum[8] = {59, 59, 23, 7, 31, 12, 99, 63};
    CI2cClock chip;
    if (!chip.Open())
        return false;
    uint8_t registers[8] = {};
    if (!chip.ReadAllRegisters(registers))
        return false;
    for (unsigned i = 0; i < 8; ++i) {
        uint8_t value = BcdToBinary(registers[i]);
        if (value < kMinimum[i] || value > kMaximum[i])
            return false;
    }
    return true;
}

void CSupervision::CheckClockAndMcu()
{
    // The bit is changed only when it disagrees with the result, so a lasting failure is reported
    // once and not every minute.
    bool clockOk = CheckClockChip();
    bool clockBit = (m_controller->GetStatus() & kClockFailure) != 0;
    if (!clockOk && !clockBit)
        ChangeStatusBit(kClockFailure, true);
    else if (clockOk && clockBit)
        ChangeStatusBit(kClockFailure, false);

    // Without a link, or with a failure already noted, the version is not read at all.
    bool failure = !McuLinked() || (m_devices.mcuCommunicationFailure && m_devices.mcuCommunicationFailure());
    if (!failure && CheckMcuVersion()) {
        // Answering again after a failure: event 3 enables the link that
        // the failure disabled, sets the co-processor up again and clears
        // bit 5. Without it the readers and board inputs would stay dead.
        if (m_controller->GetStatus() & kMcuCommunication) {
            m_controller->PostControllerEvent(CONTROLLER_EVENT_MCU_STATUS, 0, 0, nullptr);
            return;
        }
        // A co-processor that answers but is not enabled falls through and is handled as a
        // failure.
        if (m_devices.mcuEnabled && m_devices.mcuEnabled())
            return;
    }
    if (!(m_controller->GetStatus() & kMcuCommunication))
        ChangeStatusBit(kMcuCommunication, true);
    if (!McuLinked())
        return;
    if (m_devices.mcuSetEnabled)
        m_devices.mcuSetEnabled(false);
    // Clearing the noted failure lets the next check get past the test above and read the version
    // again, which is how a recovery is noticed.
    if (m_devices.mcuSetCommunicationFailure)
        m_devices.mcuSetCommunicationFailure(false);
    if (m_devices.mcuWaitReady)
        m_devices.mcuWaitReady();
}

bool CSupervision::CheckMcuVersion()
{
    if (!m_devices.mcuReadVersion)
        return false;
    for (unsigned attempt = 0; attempt < kVersionTries; ++attempt) {
        if (attempt > 0)
            Sleep(1);
        uint8_t v[12] = {};
        // Bytes 4 to 9 must lie in their ranges. An answer left at zero fails, because byte 4 must
        // be at least 7.
        bool good = m_devices.mcuReadVersion(v) && v[4] >= 7 && v[5] >= 1 && v[5] <= 12 && v[6] >= 1 &&
                    v[6] <= 31 && v[7] <= 23 && v[8] <= 59 && v[9] < 60;
        if (good) {
            // Success after a failed try posts the co-processor event, as a recovery in
            // CheckClockAndMcu does; success at the first try does not.
            if (attempt > 0)
                m_controller->PostControllerEvent(CONTROLLER_EVENT_MCU_STATUS, 0, 0, nullptr);
            return true;
        }
        if (m_devices.mcuWaitReady)
            m_devices.mcuWaitReady();
    }
    return false;
}

// ---- installation ----

CSupervision* CreateSupervision(CController* controller, const SupervisionDevices& devices)
{
    if (controller == nullptr)
        return nullptr;
    CSupervision* supervision = new CSupervision(controller, devices);
    uint32_t handle = supervision->TimerHandle();
    // The handlers and hooks capture the bare pointer, so they must be removed before the object
    // dies. The caller owns the result and ends it with DestroySupervision.
    controller->SetEventHandler(CONTROLLER_EVENT_STATUS_CHANGE,
                                [supervision](const ControllerEvent& e) { supervision->ProcessStatusChange(e.value); });
    controller->SetTimerHandler(kTimerSupervision, [supervision, handle](uint32_t owner, const TimerMessage&) {
        // A message for another owner's timer of the same kind is ignored.
        if (owner == handle)
            supervision->OnTimer();
    });
    controller->processStatusChange = [supervision](uint64_t mask) { supervision->ProcessStatusChange(mask); };
    controller->checkClockChip = [] { return CSupervision::CheckClockChip(); };
    controller->onStatusIndicator = [supervision] { supervision->UpdateStatusIndicator(); };
    controller->setReaderPower = [supervision](bool on, uint8_t delay, bool planned) {
        supervision->SetReaderPower(on, delay, planned);
    };
    controller->onRestoreGatedReports = [supervision](uint8_t schedule) { supervision->RestoreGatedReports(schedule); };
    // This is a static member shared by all controllers, so the supervision created last receives
    // the reports.
    CController::s_reportControllerEvent = [supervision](uint8_t code) { supervision->ReportControllerEvent(code); };
    return supervision;
}

void DestroySupervision(CController* controller, CSupervision* supervision)
{
    if (supervision == nullptr)
        return;
    // Everything that captured the object is cleared before the delete. The destructor still uses
    // the controller to stop the timer, so the controller must outlive this call.
    if (controller != nullptr) {
        controller->SetEventHandler(CONTROLLER_EVENT_STATUS_CHANGE, nullptr);
        controller->SetTimerHandler(kTimerSupervision, nullptr);
        controller->processStatusChange = nullptr;
        controller->onStatusIndicator = nullptr;
        controller->setReaderPower = nullptr;
        controller->onRestoreGatedReports = nullptr;
    }
    CController::s_reportControllerEvent = nullptr;
    delete supervision;
}
