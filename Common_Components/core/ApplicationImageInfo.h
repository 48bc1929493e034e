// The record that describes the application program that runs: filled by
// the start-up from the stored image, read by the host reports.
#pragma once
#include <cstddef>
#include <cstdint>

// 16 bytes, natural alignment.
struct ApplicationImageInfoRecord {
    uint8_t status;      // 0 valid, 1 invalid/other OS version, 2 not examined or no image
    uint32_t checksum;
    uint16_t year;
    uint8_t month;
    uint8_t day;
    uint8_t hour;
    uint8_t minute;
    uint8_t second;
    uint8_t zero;
};
static_assert(sizeof(ApplicationImageInfoRecord) == 16, "ApplicationImageInfo is 16 bytes");
static_assert(offsetof(ApplicationImageInfoRecord, checksum) == 4, "checksum at 4");
static_assert(offsetof(ApplicationImageInfoRecord, year) == 8, "year at 8");
static_assert(offsetof(ApplicationImageInfoRecord, zero) == 15, "final byte at 15");
