// The stored firmware image: a 512-byte header, the co-processor firmware,
// then the application program.
#pragma once
#include <cstddef>
#include <cstdint>

#pragma pack(push, 1)
struct FirmwareImageHeader {
    char modelTag[4];            // "L901"
    uint8_t reserved0[4];
    uint32_t totalLength;        // header included
    uint32_t applicationVersion; // packed BCD
    uint32_t mcuLength;
    uint32_t applicationLength;
    char osVersion[232];         // NUL-terminated OS image version text
    uint8_t buildCentury;
    uint8_t buildYear;
    uint8_t buildMonth;
    uint8_t buildDay;
    uint8_t buildHour;
    uint8_t buildMinute;
    uint8_t buildSecond;
    uint8_t reserved1;
    uint16_t checksum;           // 16-bit sum of every image byte but these two
    uint8_t reserved2[246];
};
#pragma pack(pop)
static_assert(sizeof(FirmwareImageHeader) == 512, "image header is 512 bytes");
static_assert(offsetof(FirmwareImageHeader, totalLength) == 8, "length at 8");
static_assert(offsetof(FirmwareImageHeader, applicationVersion) == 12, "version at 12");
static_assert(offsetof(FirmwareImageHeader, mcuLength) == 16, "mcu length at 16");
static_assert(offsetof(FirmwareImageHeader, applicationLength) == 20, "application length at 20");
static_assert(offsetof(FirmwareImageHeader, osVersion) == 24, "OS version at 24");
static_assert(offsetof(FirmwareImageHeader, buildCentury) == 256, "build date at 256");
static_assert(offsetof(FirmwareImageHeader, checksum) == 264, "checksum at 264");

// Smallest image block: name length, name, second-header length, payload length.
static const uint32_t kImageBlockMinimum = 44;

// 16-bit sum of the image's bytes, leaving out the stored checksum.
inline uint16_t FirmwareImageChecksum(const uint8_t* image, uint32_t length)
{
    uint32_t sum = 0;
    for (uint32_t i = 0; i < length; ++i)
        if (i != 264 && i != 265)
            sum += image[i];
    return static_cast<uint16_t>(sum);
}
