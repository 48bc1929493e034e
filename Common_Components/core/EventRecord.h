// The 26-byte host event record and its check. The same bytes are kept in
// memory, in the event ring's files and are the source of every host event
// message.
#pragma once
#include <cstddef>
#include <cstdint>
#include "platform/WinTypes.h"

struct EventRecord {
    uint8_t second;     // 0..59
    uint8_t minute;     // 0..59
    uint8_t hour;       // 0..23
    uint8_t day;        // 1..31
    uint8_t month;      // 1..12
    uint8_t year;       // year modulo 100
    uint8_t century;    // year divided by 100
    uint8_t zero;       // always 0
    uint8_t code;       // event code
    uint8_t offline;    // 1 when made while host communication was lost
    uint8_t data[12];   // data bytes 0 to 11, laid out by the writer of the code
    uint8_t check[4];   // data bytes 12 to 15; the record check once appended
};
static_assert(sizeof(EventRecord) == 26, "EventRecord is 26 bytes");
static_assert(offsetof(EventRecord, zero) == 7, "zero at 7");
static_assert(offsetof(EventRecord, code) == 8, "code at 8");
static_assert(offsetof(EventRecord, offline) == 9, "offline at 9");
static_assert(offsetof(EventRecord, data) == 10, "data at 10");
static_assert(offsetof(EventRecord, check) == 22, "check at 22");

static const unsigned kEventRecordSize = sizeof(EventRecord);

// Sum of the 26 bytes as unsigned values with the check bytes counted as 0.
uint32_t EventRecordCheck(const EventRecord& record);
// Writes the check into bytes 22 to 25 (little-endian).
void SealEventRecord(EventRecord& record);
// True when bytes 22 to 25 hold the record's check.
bool IsEventRecordCheckValid(const EventRecord& record);
// Bytes 0 to 7 from a local time; byte 7 := 0.
void StampEventRecord(EventRecord& record, const SYSTEMTIME& time);

// Little-endian 32-bit words in byte buffers.
uint32_t ReadLe32(const uint8_t* p);
void WriteLe32(uint8_t* p, uint32_t value);
