/*
 * Converts the ring's state between plain integers and its 24-byte little-endian file form, and
 * guards it with a byte sum. After a field changes, Seal has to run before ToRecord, or IsValid
 * fails for whoever loads the record.
 */
#include "core/CEventProperties.h"

#include "core/EventRecord.h"

CEventProperties::CEventProperties()
{
    Reset();
}

void CEventProperties::Reset()
{
    state = kStateNormal;
    // Not yet a valid sum: the overflow position alone adds 4 x 255 = 1020, so Seal must follow.
    checksum = 0;
    count = 0;
    overflowReadPosition = kNoOverflow;
    readPosition = 0;
    writePosition = 0;
}

void CEventProperties::ToRecord(EventPropertiesRecord& out) const
{
    WriteLe32(out.overflowReadPosition, overflowReadPosition);
    WriteLe32(out.readPosition, readPosition);
    WriteLe32(out.writePosition, writePosition);
    WriteLe32(out.count, count);
    WriteLe32(out.state, state);
    WriteLe32(out.checksum, checksum);
}

void CEventProperties::FromRecord(const EventPropertiesRecord& in)
{
    overflowReadPosition = ReadLe32(in.overflowReadPosition);
    readPosition = ReadLe32(in.readPosition);
    writePosition = ReadLe32(in.writePosition);
    count = ReadLe32(in.count);
    state = ReadLe32(in.state);
    checksum = ReadLe32(in.checksum);
}

uint32_t CEventProperties::Checksum(const EventPropertiesRecord& record)
{
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(&record);
    uint32_t sum = 0;
    // The loop stops before the checksum word. A count of 300 is stored as 2C 01 00 00 and adds 44
    // + 1 = 45.
    for (size_t i = 0; i < offsetof(EventPropertiesRecord, checksum); ++i)
        sum += bytes[i];
    return sum;
}

bool CEventProperties::IsValid() const
{
    EventPropertiesRecord record;
    ToRecord(record);
    return Checksum(record) == checksum;
}

void CEventProperties::Seal()
{
    checksum = 0;
    EventPropertiesRecord record;
    ToRecord(record);
    checksum = Checksum(record);
}
