// Reading a received host message by byte position (byte 0 the code, byte
// 1 the length or sub-code). A byte past the received size reads as 0, as
// the framing layer zero-fills a message shorter than its table length, so
// no handler ever reads past what it was given.
#pragma once
#include <cstdint>

class HostPayload {
public:
    HostPayload(const uint8_t* message, unsigned size) : m_message(message), m_size(message != nullptr ? size : 0) {}

    unsigned Size() const { return m_size; }
    uint8_t B(unsigned i) const { return i < m_size ? m_message[i] : 0; }
    uint8_t Bit(unsigned i, unsigned bit) const { return static_cast<uint8_t>((B(i) >> bit) & 1u); }
    uint16_t U16(unsigned i) const { return static_cast<uint16_t>(B(i) | (B(i + 1) << 8)); }
    uint32_t U32(unsigned i) const { return U16(i) | (static_cast<uint32_t>(U16(i + 2)) << 16); }
    uint64_t U64(unsigned i) const { return U32(i) | (static_cast<uint64_t>(U32(i + 4)) << 32); }
    // count bytes from position i into out, zeros past the received size.
    void Copy(unsigned i, void* out, unsigned count) const
    {
        uint8_t* o = static_cast<uint8_t*>(out);
        for (unsigned n = 0; n < count; ++n)
            o[n] = B(i + n);
    }

private:
    const uint8_t* m_message;
    unsigned m_size;
};
