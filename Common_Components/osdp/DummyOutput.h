// A reader output that does nothing (outputs 0 and 1 of an OSDP reader).
#pragma once
#include "core/IOutputControl.h"

class DummyOutput : public IOutputControl {
public:
    uint32_t SetIdleState(uint32_t output, uint8_t a, uint8_t b) override;
    uint32_t Activate(uint32_t output, uint8_t a, uint8_t b, uint8_t c) override;
    uint32_t ActivatePattern(uint32_t output, uint8_t a, uint8_t b, uint8_t c, uint8_t d, uint8_t e) override;
    uint32_t Deactivate(uint32_t output) override;
};
