// The buzzer of an OSDP reader as reader output 3 (osdp_BUZ to reader 0 of
// the device).
#pragma once
#include <atomic>
#include "osdp/OsdpOutput.h"

class OsdpOutputBuzzer : public OsdpOutput {
public:
    static constexpr uint8_t kToneOff = 1;
    static constexpr uint8_t kToneDefault = 2;

    OsdpOutputBuzzer(std::shared_ptr<OsdpImpl> engine, uint8_t address);

    uint32_t SetIdleState(uint32_t output, uint8_t a, uint8_t b) override;
    uint32_t Activate(uint32_t output, uint8_t a, uint8_t b, uint8_t c) override;
    uint32_t ActivatePattern(uint32_t output, uint8_t a, uint8_t b, uint8_t c, uint8_t d, uint8_t e) override;
    uint32_t Deactivate(uint32_t output) override;
    void SignalCardRead() override;
    void ShowCondition(uint8_t condition) override;

    // Times in output-layer units (10 ms), duration in seconds (0: without
    // end), repeat the pattern factor.
    void Beep(uint32_t onTime, uint32_t offTime, uint32_t duration, uint32_t repeat);
    // False, and the buzzer keeps sounding, while a power failure or tamper
    // condition asks for it.
    bool Off();
    bool IsContinuous() const { return m_continuousTone.load(); }

private:
    std::atomic<bool> m_continuousTone{false};
};
