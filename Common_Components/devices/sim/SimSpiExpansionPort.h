// Model of the expansion modules plugged onto the board's SPI expansion
// port on the simulated board. It sits behind the co-processor model: in
// an exchange it takes the output image (in wire order, position 31 first)
// and answers one input byte per input-side position, as a test or the
// control socket set them.
#pragma once
#include <cstdint>
#include <memory>
#include <vector>
#include "platform/PThreadMutex.h"

class SimSpiExpansionPort {
public:
    static constexpr unsigned kPositions = 32;

    SimSpiExpansionPort();

    // One exchange of the co-processor's expansion transfer mode.
    void Exchange(const uint8_t* transmit, uint8_t* receive, unsigned length);

    // The byte the input module at position 0..31 answers; false past 31.
    bool SetInputByte(unsigned position, uint8_t value);
    // The last output image by position (byte p = output position p).
    std::vector<uint8_t> OutputImage() const;
    unsigned Exchanges() const;

private:
    mutable PThreadMutex m_mutex;
    uint8_t m_inputs[kPositions];
    uint8_t m_outputs[kPositions];
    unsigned m_exchanges;
};

// Puts the model on the registered co-processor model's expansion port and
// adds the control-socket commands "spiinput <position 0-31> <hex byte>"
// and the status part "spioutputs" (the output image by position). Null
// when no co-processor model is registered.
std::shared_ptr<SimSpiExpansionPort> RegisterSpiExpansionPortModel();
void UnregisterSpiExpansionPortModel();
