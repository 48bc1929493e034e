// The driver of the reader outputs 0..15 (four per reader: on-board outputs
// and LEDs, or an OSDP reader's LED and buzzer). The outputs component
// drives them through this interface without knowing the hardware; the
// board's co-processor, the OSDP readers and a do-nothing variant implement it.
//
// Every operation takes the logical output number first and returns 1 when
// done, 0 when it failed.
#pragma once
#include <cstdint>

class IOutputControl {
public:
    virtual ~IOutputControl() = default;
    // The idle condition; a and b are the output's two idle-state bytes
    // (its defined byte and its idle option).
    virtual uint32_t SetIdleState(uint32_t output, uint8_t a, uint8_t b) = 0;
    // On; three timing bytes, all 0 for steady on.
    virtual uint32_t Activate(uint32_t output, uint8_t t1, uint8_t t2, uint8_t t3) = 0;
    // On with a five-byte pattern.
    virtual uint32_t ActivatePattern(uint32_t output, uint8_t p1, uint8_t p2, uint8_t p3, uint8_t p4,
                                     uint8_t p5) = 0;
    virtual uint32_t Deactivate(uint32_t output) = 0;
};
