#include "access/DriverRecord.h"

void GetDriverSignature(uint8_t out[8])
{
    // Built here rather than kept as one text so that it does not show up
    // as a string in the program image.
    static const uint8_t kSeed[8] = {0x1B, 0x07, 0x64, 0x0E, 0x13, 0x10, 0x13, 0x03};
    static const char kKey[] = "AUQMAT";
    for (unsigned i = 0; i < 8; ++i)
        out[i] = static_cast<uint8_t>(kSeed[i] ^ static_cast<uint8_t>(kKey[i % 6]));
}

uint16_t ComputeDriverChecksum(const DriverRecord& record)
{
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(&record);
    uint32_t sum = 0;
    for (unsigned i = 3; i <= 202; ++i)
        sum += bytes[i];
    return static_cast<uint16_t>(sum & 0xFFFF);
}
