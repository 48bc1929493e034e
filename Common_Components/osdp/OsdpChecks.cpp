/*
 * Computes the checksum or CRC that ends a command frame and reads little-endian fields; the CRC
 * takes a byte per step through a table built at compile time.
 */
#include "osdp/OsdpChecks.h"

#include <array>

namespace {

constexpr std::array<uint16_t, 256> MakeCrcTable()
{
    std::array<uint16_t, 256> table{};
    for (unsigned i = 0; i < 256; ++i) {
        // Each entry is the CRC of one byte from a zero start; index 1 gives 0x1021.
        uint16_t crc = static_cast<uint16_t>(i << 8);
        for (int bit = 0; bit < 8; ++bit)
            crc = static_cast<uint16_t>((crc & 0x8000) ? (crc << 1) ^ 0x1021 : crc << 1);
        table[i] = crc;
    }
    return table;
}

constexpr std::array<uint16_t, 256> kCrcTable = MakeCrcTable();

}

uint8_t OsdpChecksum(const uint8_t* bytes, size_t length)
{
    uint8_t sum = 0;
    for (size_t i = 0; i < length; ++i)
        sum = static_cast<uint8_t>(sum + bytes[i]);
    // Sum and checksum add up to 0 modulo 256: bytes 0x53 and 0x01 sum to 0x54 and give 0xAC.
    return static_cast<uint8_t>(0u - sum);
}

uint16_t OsdpCrc16(const uint8_t* bytes, size_t length)
{
    uint16_t crc = 0x1D0F;
    for (size_t i = 0; i < length; ++i)
        crc = static_cast<uint16_t>(kCrcTable[((crc >> 8) ^ bytes[i]) & 0xFF] ^ (crc << 8));
    return crc;
}

uint32_t OsdpReadLe32(const uint8_t* bytes)
{
    return static_cast<uint32_t>(bytes[0]) | (static_cast<uint32_t>(bytes[1]) << 8) |
           (static_cast<uint32_t>(bytes[2]) << 16) | (static_cast<uint32_t>(bytes[3]) << 24);
}
