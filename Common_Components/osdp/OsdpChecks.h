// The two frame checks of the OSDP bus and the little-endian field reader
// of the reply classes.
#pragma once
#include <cstddef>
#include <cstdint>

// Two's complement of the 8-bit sum of the bytes.
uint8_t OsdpChecksum(const uint8_t* bytes, size_t length);
// CRC-16, polynomial 0x1021 most significant bit first, initial value 0x1D0F,
// no final exclusive-or ("123456789" gives 0xE5CC).
uint16_t OsdpCrc16(const uint8_t* bytes, size_t length);
// The little-endian 32-bit value of four bytes.
uint32_t OsdpReadLe32(const uint8_t* bytes);
