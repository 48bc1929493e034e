// The LED of an OSDP reader as reader output 2 (osdp_LED to LED 0 of
// reader 0 of the device).
#pragma once
#include "osdp/OsdpOutput.h"

struct OsdpLedTemporarySettings;
struct OsdpLedPermanentSettings;

class OsdpOutputLed : public OsdpOutput {
public:
    static constexpr uint8_t kDefaultOnColour = 2;    // green
    static constexpr uint8_t kDefaultOffColour = 1;   // red
    static constexpr uint16_t kNoTimeLimit = 65534;

    OsdpOutputLed(std::shared_ptr<OsdpImpl> engine, uint8_t address);

    uint32_t SetIdleState(uint32_t output, uint8_t a, uint8_t b) override;
    uint32_t Activate(uint32_t output, uint8_t a, uint8_t b, uint8_t c) override;
    uint32_t ActivatePattern(uint32_t output, uint8_t a, uint8_t b, uint8_t c, uint8_t d, uint8_t e) override;
    uint32_t Deactivate(uint32_t output) override;
    void SignalCardRead() override;
    void ShowCondition(uint8_t condition) override;

private:
    // A temporary flashing state of on and off times (output-layer units)
    // for duration seconds (0: no limit).
    void Flash(uint8_t duration, uint8_t onTime, uint8_t offTime);
    void SendLed(const OsdpLedTemporarySettings& temporary, const OsdpLedPermanentSettings& permanent, bool remember);
};
