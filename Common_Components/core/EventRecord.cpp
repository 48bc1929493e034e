/*
 * Fills, seals and checks the fixed-layout event record in place. The check covers every byte
 * before the check field, so stamp and fill a record first and seal it last; a later change to a
 * covered byte calls for sealing again.
 */
#include "core/EventRecord.h"

#include <cstring>

uint32_t ReadLe32(const uint8_t* p)
{
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

void WriteLe32(uint8_t* p, uint32_t value)
{
    p[0] = static_cast<uint8_t>(value);
    p[1] = static_cast<uint8_t>(value >> 8);
    p[2] = static_cast<uint8_t>(value >> 16);
    p[3] = static_cast<uint8_t>(value >> 24);
}

uint32_t EventRecordCheck(const EventRecord& record)
{
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(&record);
    uint32_t sum = 0;
    // The sum stops at offset 22, so sealing does not alter its own input; 22 bytes of at most 255
    // give at most 5610.
    for (size_t i = 0; i < offsetof(EventRecord, check); ++i)
        sum += bytes[i];
    return sum;
}

void SealEventRecord(EventRecord& record)
{
    WriteLe32(record.check, EventRecordCheck(record));
}

bool IsEventRecordCheckValid(const EventRecord& record)
{
    return ReadLe32(record.check) == EventRecordCheck(record);
}

void StampEventRecord(EventRecord& record, const SYSTEMTIME& time)
{
    record.second = static_cast<uint8_t>(time.wSecond);
    record.minute = static_cast<uint8_t>(time.wMinute);
    record.hour = static_cast<uint8_t>(time.wHour);
    record.day = static_cast<uint8_t>(time.wDay);
    record.month = static_cast<uint8_t>(time.wMonth);
    // Year 2024 is stored as year 24 and century 20.
    record.year = static_cast<uint8_t>(time.wYear % 100);
    record.century = static_cast<uint8_t>(time.wYear / 100);
    record.zero = 0;
}
