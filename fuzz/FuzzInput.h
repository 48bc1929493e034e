// What the fuzz targets share in reading their inputs: a check that stops
// the run, and the records [op][length][bytes] most inputs are made of.
#pragma once
#include <stdlib.h>
#include <cstddef>
#include <cstdint>

namespace fuzzinput {

inline void Require(bool condition)
{
    if (!condition)
        abort();
}

struct Record {
    uint8_t op = 0;
    const uint8_t* bytes = nullptr;
    size_t length = 0;
};

// The records of data: the op byte, the length (one byte, or two
// little-endian), then that many bytes; the last record takes what is left.
class Records {
public:
    Records(const uint8_t* data, size_t size, unsigned lengthBytes) : m_data(data), m_size(size), m_lengthBytes(lengthBytes) {}

    bool Next(Record* out)
    {
        if (m_at + 1 + m_lengthBytes > m_size)
            return false;
        out->op = m_data[m_at];
        size_t length = m_data[m_at + 1];
        if (m_lengthBytes == 2)
            length |= static_cast<size_t>(m_data[m_at + 2]) << 8;
        m_at += 1 + m_lengthBytes;
        if (length > m_size - m_at)
            length = m_size - m_at;
        out->bytes = m_data + m_at;
        out->length = length;
        m_at += length;
        return true;
    }

private:
    const uint8_t* m_data;
    size_t m_size;
    unsigned m_lengthBytes;
    size_t m_at = 0;
};

}  // namespace fuzzinput
