// Builds the controller's answer frames: messages are appended to the data,
// then the header and the check byte are set.
#pragma once
#include <cstdint>
#include "host/SerialLinkFrame.h"

class CSerialFrameBuilder {
public:
    CSerialFrameBuilder();

    // Empties the answer (L = 0: nothing to send as a frame).
    void Clear();
    // Appends one message; false, answer unchanged, when the data would
    // pass the 252 bytes a frame can carry.
    bool Append(const uint8_t* message, unsigned count);
    // Header 0xC0 for a broadcast answer, else 0x80 OR the address byte;
    // stores the check byte behind the data. False when there is no data
    // or the length byte is out of range (then nothing is changed).
    bool Build(bool broadcast, uint8_t addressByte);
    // Copies a whole received frame (for relaying); false for a bad length.
    bool CopyFrom(const SerialLinkFrame& frame);

    // The answer buffer itself, for writers that append in place and
    // raise L; Build must follow.
    SerialLinkFrame& Frame() { return m_frame; }
    const SerialLinkFrame& Frame() const { return m_frame; }
    unsigned DataLength() const { return m_frame.length == 0 ? 0u : m_frame.length - 1u; }
    // The frame's bytes on the wire: L + 2 of them, 0 when L is not valid.
    const uint8_t* Bytes() const { return &m_frame.header; }
    unsigned Size() const { return SerialLinkFrameSize(m_frame); }

private:
    SerialLinkFrame m_frame;
};
