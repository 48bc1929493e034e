// The controller's own relay functions, applying a new controller
// definition, the status light and the small status helpers.
#include <cstring>
#include "core/CController.h"
#include "platform/CLedPatternDevice.h"
#include "platform/CTimerService.h"
#include "platform/DebugLog.h"

namespace {
// Indexed by the relay function number, so the order of the entries matters. Function 10 holds 0,
// the same value RelayFunctionCode gives for a number past the end; a caller can't tell the two
// apart by the result.
const uint16_t kRelayFunctionCodes[CController::kRelayFunctionCount] = {
    260, 272, 273, 293, 291, 283, 284, 261, 259, 285, 0, 294, 295, 296, 297, 298, 299, 300, 301,
};
const uint64_t kHardResetBit = 1ull << 22;
// Top bit of a pattern word: set means the light is on for that step, clear means off. The rest of
// the word is the length of the step.
const uint32_t kLightOn = 0x80000000u;
const uint32_t kFirstWordAfterPause = 1500;
const uint8_t kElevatorModuleType = 8;
const unsigned kMaxModulePoints = 256;
}  // namespace

uint16_t CController::RelayFunctionCode(uint32_t function)
{
    return function < kRelayFunctionCount ? kRelayFunctionCodes[function] : 0;
}

void CController::ActivateControllerRelay(uint32_t function, uint32_t state)
{
    if (function >= kRelayFunctionCount) {
        ZR5_LOG(3, "controller relay function %u does not exist\n", function);
        return;
    }
    // Layout of a link as read here: byte 0 the option, byte 1 the single-relay switch, byte 2 the
    // group switch, bytes 4 and 5 the target number, low byte first. Bytes 0x2C and 0x01 give 300.
    const uint8_t* link = definition.relayLinks[function];
    uint8_t option = link[0];
    uint16_t number = static_cast<uint16_t>(link[4] | (link[5] << 8));
    uint16_t code = kRelayFunctionCodes[function];
    // Both switches may be set, and then both actions run with the same number. Only the single
    // link is checked against the relay table; a group number goes to the hook as it is.
    if (link[2] != 0 && relayHooks.groupLinkAction)
        relayHooks.groupLinkAction(number, state, code, option);
    if (link[1] != 0 && number < kRelayCount && m_relays[number] != nullptr && relayHooks.linkAction)
        relayHooks.linkAction(number, state, code, option);
}

void CController::ApplyControllerDefinition()
{
    // While the hard-reset bit is set, the host timeout is left alone.
    if (!(GetStatus() & kHardResetBit))
        RestartHostTimeout();
    if (recountSectors)
        recountSectors();
    if (m_timerService != nullptr)
        m_timerService->SetDstChangeDates(definition.dstBackMonth, definition.dstBackDay, definition.dstForwardMonth,
                                          definition.dstForwardDay);
    if (DecidesLocally()) {
        // IsScheduleValid is true when the schedule is on now: 1 counts as on, 0 as off. Reports
        // tied to a schedule that is off stay held back until PropagateScheduleChanges sees it
        // switch on.
        for (uint8_t schedule : {definition.tamperSchedule, definition.acFailureSchedule})
            if (IsScheduleValid(schedule))
                RestoreGatedReports(schedule);
        if (relayHooks.evaluateAllEventActivations)
            relayHooks.evaluateAllEventActivations();
    }
    DecideIdentityExchange();
}

void CController::SetStatusPattern(uint32_t pattern, uint32_t /*flag*/)
{
    uint32_t words[2] = {0, 0};
    uint32_t count = 2;
    // The first group fills words for the common send at the end. The second group returns at once
    // because SetBlinkPattern and SetFlashPattern send their own words. An unknown pattern leaves
    // the light as it is.
    switch (pattern) {
    case 0: words[0] = kLightOn | 500; words[1] = 0; break;
    case 5: words[0] = kLightOn | 50; words[1] = 950; break;
    case 10: words[0] = 100; words[1] = kLightOn | 100; break;
    case 11: words[0] = 50; words[1] = kLightOn | 50; break;
    case 12: words[0] = kLightOn | 250; words[1] = 1750; break;
    case 14: words[0] = 100; count = 1; break;
    case 1: SetBlinkPattern(0); return;
    case 2: SetBlinkPattern(2); return;
    case 3: SetBlinkPattern(3); return;
    case 4: SetBlinkPattern(4); return;
    case 13: SetBlinkPattern(1); return;
    case 6: SetFlashPattern(2); return;
    case 7: SetFlashPattern(3); return;
    case 8: SetFlashPattern(4); return;
    case 9: SetFlashPattern(0); return;
    default: return;
    }
    ShowStatusLight(words, count);
}

bool CController::ShowStatusLight(const uint32_t* words, uint32_t count)
{
    // The hook, when set, replaces the device completely, and its result is returned. With neither
    // hook nor device the answer is false.
    if (ledSetPattern)
        return ledSetPattern(words, count);
    return m_led != nullptr && m_led->SetPattern(words, count);
}

void CController::FlashStatusLight(uint32_t value)
{
    if (ledFlash)
        ledFlash(value);
    else if (m_led != nullptr)
        m_led->Flash(value, 0);
}

namespace {
// n pairs {off, on} (one pair for 0); after the first pair a pause.
template <typename Send>
void SendPairs(const Send& send, uint32_t n, uint32_t off, uint32_t on)
{
    const uint32_t kMaxPairs = 16;   // the device plays at most 32 words
    // Clamping keeps the writes inside the array: 20 is cut to 16 pairs, which is 32 words.
    uint32_t pairs = n == 0 ? 1 : (n > kMaxPairs ? kMaxPairs : n);
    uint32_t words[2 * kMaxPairs];
    for (uint32_t i = 0; i < pairs; ++i) {
        words[2 * i] = off;
        words[2 * i + 1] = kLightOn | on;
    }
    // The longer first gap sets the group of flashes apart. SetFlashPattern(3) sends off 1500, on
    // 50, off 250, on 50, off 250, on 50; with 0 it sends a single pair, off 250, on 50.
    if (n > 0)
        words[0] = kFirstWordAfterPause;
    send(words, 2 * pairs);
}
}  // namespace

void CController::SetFlashPattern(uint32_t n)
{
    SendPairs([this](const uint32_t* w, uint32_t c) { return ShowStatusLight(w, c); }, n, 250, 50);
}

void CController::SetBlinkPattern(uint32_t n)
{
    SendPairs([this](const uint32_t* w, uint32_t c) { return ShowStatusLight(w, c); }, n, 110, 990);
}

void CController::FlashStatusLight()
{
    FlashStatusLight(kIdentityFlash);
}

void CController::ResetReaderPower()
{
    const uint8_t kReasonReset = 4;
    // RestartController calls the same hook with reason 0 and false as the last argument, so the
    // hook can tell a reader reset from a restart.
    if (setReaderPower)
        setReaderPower(false, kReasonReset, true);
}

bool CController::HasElevatorOutputs() const
{
    if (spiHasModuleType && spiHasModuleType(kElevatorModuleType))
        return true;
    // Both hooks are needed for the bus search: one finds the modules, the other reads their
    // points.
    if (!rs485ModuleType || !rs485PointKind)
        return false;
    for (uint8_t address = 2; address <= 63; ++address) {
        if (rs485ModuleType(address) != kElevatorModuleType)
            continue;
        uint8_t kind = 0;
        // The scan of a module ends at the first point the hook refuses. The test accepts kinds
        // whose low six bits are 10 to 25: 10 + 54 = 64 wraps to 0, and 25 + 54 = 79 wraps to 15.
        for (unsigned point = 0; point < kMaxModulePoints && rs485PointKind(address, point, &kind); ++point)
            if (((kind + 54) & 63) < 16)
                return true;
    }
    return false;
}

uint8_t CController::GetEventBufferState() const
{
    // The status is read once so that both tests see the same value. Bit 0 wins when both bits are
    // set.
    uint64_t status = GetStatus();
    if (status & 1)
        return 2;
    if (status & 2)
        return 1;
    return 0;
}
