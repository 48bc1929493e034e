// Little-endian fields of the byte copies that the settings pages edit.
#pragma once
#include <cstdint>

inline uint16_t PageGet16(const uint8_t* bytes, unsigned offset)
{
    return static_cast<uint16_t>(bytes[offset] | bytes[offset + 1] << 8);
}

inline void PagePut16(uint8_t* bytes, unsigned offset, uint16_t value)
{
    bytes[offset] = static_cast<uint8_t>(value);
    bytes[offset + 1] = static_cast<uint8_t>(value >> 8);
}
