// The reader outputs of the board: each logical output maps to one of the
// co-processor's sixteen outputs, driven by the co-processor's output commands.
#pragma once
#include <cstdint>
#include "core/IOutputControl.h"

class CMcuCoProcessor;

class CMcuOutputControl : public IOutputControl {
public:
    // The link is not owned; null drives nothing (every operation gives 0).
    explicit CMcuOutputControl(CMcuCoProcessor* link);

    // The co-processor output of a logical output (outputs from 16 up unchanged).
    static uint32_t Remap(uint32_t output);

    uint32_t SetIdleState(uint32_t output, uint8_t a, uint8_t b) override;
    uint32_t Activate(uint32_t output, uint8_t t1, uint8_t t2, uint8_t t3) override;
    uint32_t ActivatePattern(uint32_t output, uint8_t p1, uint8_t p2, uint8_t p3, uint8_t p4, uint8_t p5) override;
    uint32_t Deactivate(uint32_t output) override;

private:
    // The co-processor output, or false when the output has none.
    bool Target(uint32_t output, unsigned* mcuOutput) const;

    CMcuCoProcessor* m_link;
};
