// Requests of the SPI flash driver (/dev/SPF0) that holds the first-stage
// boot loader. Both carry a SpiFlashTransfer.
#pragma once
#include <cstdint>

const unsigned long kSpiFlashReadRequest = 0xc0105308ul;
const unsigned long kSpiFlashWriteRequest = 0xc0105309ul;
// A write always moves the whole first-stage area.
const uint32_t kSpiFlashWriteSize = 16384;

struct SpiFlashTransfer {
    const void* in;      // data to write (write request)
    uint32_t inSize;
    void* out;           // buffer to fill (read request)
    uint32_t outSize;
};
