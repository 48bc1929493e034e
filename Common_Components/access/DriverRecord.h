// The reader driver record (the content of a .DRV file and of one slot of
// CardDrivers.DAT) and the card-format descriptions inside it.
#pragma once
#include <cstddef>
#include <cstdint>

// Wiegand format, full size (170 bytes).
struct WiegandFormatDescription {
    // bit 7 reverse the bits; bits 5-6 last-bit rule; bits 3-4 parity rule 1;
    // bits 1-2 parity rule 2; bit 0 retry with reversed bits.
    uint8_t flags;
    uint8_t ignored;
    uint8_t parityMask1[16];   // last byte = data bits 0-7
    uint8_t parityMask2[16];
    uint8_t numberBits[64];    // 1-based data bit positions, last entry = result bit 0
    uint8_t fixedBits[64];
    uint8_t fixedValue[8];     // most significant byte first
};
static_assert(sizeof(WiegandFormatDescription) == 170, "WiegandFormatDescription is 170 bytes");
static_assert(offsetof(WiegandFormatDescription, parityMask1) == 2, "mask 1 at 2");
static_assert(offsetof(WiegandFormatDescription, parityMask2) == 18, "mask 2 at 18");
static_assert(offsetof(WiegandFormatDescription, numberBits) == 34, "number table at 34");
static_assert(offsetof(WiegandFormatDescription, fixedBits) == 98, "fixed table at 98");
static_assert(offsetof(WiegandFormatDescription, fixedValue) == 162, "fixed value at 162");

// Wiegand format, compact form (63 bytes): the full form with its leading
// zeros cut off; each field fills the end of the full field.
struct CompactWiegandFormat {
    uint8_t flags;
    uint8_t parityMask1[6];
    uint8_t parityMask2[6];
    uint8_t numberBits[32];
    uint8_t fixedBits[16];
    uint8_t fixedValue[2];
};
static_assert(sizeof(CompactWiegandFormat) == 63, "CompactWiegandFormat is 63 bytes");
static_assert(offsetof(CompactWiegandFormat, parityMask2) == 7, "compact mask 2 at 7");
static_assert(offsetof(CompactWiegandFormat, numberBits) == 13, "compact number table at 13");
static_assert(offsetof(CompactWiegandFormat, fixedBits) == 45, "compact fixed table at 45");
static_assert(offsetof(CompactWiegandFormat, fixedValue) == 61, "compact fixed value at 61");

// Clock-and-data format (58 bytes). Positions are 1-based digit indexes,
// 0 = none or end of a list.
struct ClockDataFormatDescription {
    uint8_t expiryA[4];          // month units, month tens, year units, year tens
    uint8_t expiryB[4];
    uint8_t maxDigits;
    uint8_t computedPosition;
    uint8_t fixedPositions[10];
    uint8_t fixedValues[10];
    uint8_t sumPositions[10];
    uint8_t numberPositions[10]; // units first
    uint8_t facilityPositions[3];// facility digits, or number digits 11-13 in number mode 1
    uint8_t highPositions[3];    // number digits 14-16 in number mode 1
    uint8_t ignored;
    uint8_t options;             // bits 0-5 minimum digits, bit 6 refuse flagged reads, bit 7 strip to sentinel
};
static_assert(sizeof(ClockDataFormatDescription) == 58, "ClockDataFormatDescription is 58 bytes");
static_assert(offsetof(ClockDataFormatDescription, maxDigits) == 8, "maximum digits at 8");
static_assert(offsetof(ClockDataFormatDescription, fixedPositions) == 10, "fixed positions at 10");
static_assert(offsetof(ClockDataFormatDescription, fixedValues) == 20, "fixed values at 20");
static_assert(offsetof(ClockDataFormatDescription, sumPositions) == 30, "sum positions at 30");
static_assert(offsetof(ClockDataFormatDescription, numberPositions) == 40, "number positions at 40");
static_assert(offsetof(ClockDataFormatDescription, facilityPositions) == 50, "facility positions at 50");
static_assert(offsetof(ClockDataFormatDescription, highPositions) == 53, "high positions at 53");
static_assert(offsetof(ClockDataFormatDescription, options) == 57, "options at 57");

struct ExtendedWiegandPart {
    uint8_t bitCount;                    // 11
    uint8_t unused12;
    WiegandFormatDescription format;     // 13..182
    uint8_t fixedFieldMode;              // 183: 0 compare, 1 embedded expiry date, other no test
    uint8_t unused184[21];
};

struct CompactWiegandPart {
    uint8_t unused11[42];
    CompactWiegandFormat format2;        // 53..115
    uint8_t unused116[11];
    uint8_t format2BitCount;             // 127
    CompactWiegandFormat format1;        // 128..190
    uint8_t unused191[11];
    uint8_t noFormat2;                   // 202: bit 7 set = no format 2
    uint8_t unused203[2];
};

struct ClockDataPart {
    uint8_t unused11[76];
    ClockDataFormatDescription format2;  // 87..144, present when its last byte is non-zero
    ClockDataFormatDescription format1;  // 145..202
    uint8_t unused203[2];
};

// 242 bytes. The family ranges overlap; only those of the record's family are read.
struct DriverRecord {
    static const unsigned kSize = 242;
    static const unsigned kTypeClockData = 0x40;
    static const unsigned kTypeClockDataKind = 0x20;
    static const unsigned kTypeNumberMode = 0x80;
    static const unsigned kTypeBitCountMask = 0x3F;
    static const unsigned kExtendedWiegand = 63;
    static const unsigned kNameSize = 35;

    uint8_t type;                 // 0
    uint8_t checksum[2];          // 1: u16 little-endian, sum of bytes 3..202
    uint8_t signature[8];         // 3
    union {
        ExtendedWiegandPart extended;
        CompactWiegandPart compact;
        ClockDataPart clockData;
    } u;                          // 11..204
    uint8_t option1;              // 205
    uint8_t option2;              // 206
    char name[kNameSize];         // 207, NUL-padded
};
static_assert(sizeof(DriverRecord) == DriverRecord::kSize, "DriverRecord is 242 bytes");
static_assert(offsetof(DriverRecord, signature) == 3, "signature at 3");
static_assert(offsetof(DriverRecord, u.extended.bitCount) == 11, "extended bit count at 11");
static_assert(offsetof(DriverRecord, u.extended.format) == 13, "extended format at 13");
static_assert(offsetof(DriverRecord, u.extended.fixedFieldMode) == 183, "fixed-field mode at 183");
static_assert(offsetof(DriverRecord, u.compact.format2) == 53, "compact format 2 at 53");
static_assert(offsetof(DriverRecord, u.compact.format2BitCount) == 127, "format 2 bit count at 127");
static_assert(offsetof(DriverRecord, u.compact.format1) == 128, "compact format 1 at 128");
static_assert(offsetof(DriverRecord, u.compact.noFormat2) == 202, "no-format-2 byte at 202");
static_assert(offsetof(DriverRecord, u.clockData.format2) == 87, "clock-and-data format 2 at 87");
static_assert(offsetof(DriverRecord, u.clockData.format1) == 145, "clock-and-data format 1 at 145");
static_assert(offsetof(DriverRecord, option1) == 205, "option byte 1 at 205");
static_assert(offsetof(DriverRecord, option2) == 206, "option byte 2 at 206");
static_assert(offsetof(DriverRecord, name) == 207, "name at 207");

// One format of a driver record expanded to full size. A Wiegand format has
// a non-zero bit count; a clock-and-data format leaves the Wiegand part zero
// and the other way round.
struct DecodedCardFormat {
    uint8_t bitCount;
    uint8_t numberMode;
    uint8_t fixedFieldMode;
    uint8_t unused;
    WiegandFormatDescription wiegand;
    ClockDataFormatDescription clockData;
};

// The 8 constant signature bytes every driver record carries at offset 3.
void GetDriverSignature(uint8_t out[8]);
// Sum of bytes 3..202 modulo 65536.
uint16_t ComputeDriverChecksum(const DriverRecord& record);
