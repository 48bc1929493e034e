/*
 * Fills driver records field by field and writes them out as .DRV files. BuildDefaultDriverRecord
 * shows the order needed: zero the record, set the format and name, then seal it. The table and
 * mask helpers only touch the entries they set, so they rely on that zeroing. Any later change to
 * bytes 3 to 202 calls for sealing again.
 */
#include "access/DriverRecordBuilder.h"

#include <cstring>
#include <string>
#include "access/CCardDriver.h"
#include "access/DriverFileIo.h"
#include "platform/BoundedMemory.h"

void SetBitTable(uint8_t* table, unsigned tableSize, const uint8_t* positions, unsigned count)
{
    if (count > tableSize)
        count = tableSize;
    // Right-aligned: 24 positions in a 32-byte table land in entries 8 to 31.
    kmemcpy_s(table + (tableSize - count), count, positions, count);
}

void SetParityMaskRange(uint8_t* mask, unsigned size, unsigned first, unsigned last)
{
    // Bits are ORed in, so several ranges can share a mask. Range 13 to 25 in 6 bytes gives
    // mask[4] = 0xE0, mask[3] = 0xFF and mask[2] = 0x03.
    for (unsigned bit = first; bit <= last && bit / 8 < size; ++bit)
        mask[size - 1 - bit / 8] |= static_cast<uint8_t>(1u << (bit % 8));
}

uint8_t WiegandFlags(bool reverse, unsigned lastBitRule, unsigned parityRule1, unsigned parityRule2, bool retry)
{
    return static_cast<uint8_t>((reverse ? 0x80 : 0) | (lastBitRule & 3) << 5 | (parityRule1 & 3) << 3 |
                                (parityRule2 & 3) << 1 | (retry ? 1 : 0));
}

void SetDriverName(DriverRecord& record, const char* name)
{
    kmemset_s(record.name, sizeof(record.name), 0, sizeof(record.name));
    // A name of 35 or more characters fills the field with no closing NUL, so readers must bound
    // its length.
    size_t length = strnlen(name, sizeof(record.name));
    kmemcpy_s(record.name, sizeof(record.name), name, static_cast<unsigned>(length));
}

void SealDriverRecord(DriverRecord& record)
{
    // The signature lies inside the summed bytes, so it must be set before the checksum is
    // computed.
    GetDriverSignature(record.signature);
    uint16_t sum = ComputeDriverChecksum(record);
    record.checksum[0] = static_cast<uint8_t>(sum & 0xFF);
    record.checksum[1] = static_cast<uint8_t>(sum >> 8);
}

void BuildDefaultDriverRecord(DriverRecord& record)
{
    kmemset_s(&record, sizeof(record), 0, sizeof(record));
    // The low six bits hold the bit count; with the clock-and-data bit clear and a count other
    // than 63, the compact layout applies.
    record.type = 26;
    CompactWiegandPart& part = record.u.compact;
    part.noFormat2 = 0x80;
    CompactWiegandFormat& f = part.format1;
    // Data bit 25 is the first bit on the wire, data bit 0 the last.
    f.flags = WiegandFlags(false, 0, 2, 1, false);
    SetParityMaskRange(f.parityMask1, sizeof(f.parityMask1), 13, 25);
    SetParityMaskRange(f.parityMask2, sizeof(f.parityMask2), 0, 12);
    uint8_t positions[24];
    for (unsigned i = 0; i < 24; ++i)
        positions[i] = static_cast<uint8_t>(25 - i);   // data bits 24..1
    SetBitTable(f.numberBits, sizeof(f.numberBits), positions, 24);
    SetDriverName(record, "Wiegand 26 bits");
    SealDriverRecord(record);
}

bool WriteDriverFile(const char* name, const DriverRecord& record)
{
    // Checked before the path is built, so the name cannot lead out of the folder.
    if (!driver_file_io::IsPlainFileName(name))
        return false;
    return driver_file_io::WritePlainFile(std::string("/windows/") + name + ".DRV", &record, sizeof(record));
}

bool WriteDefaultDriverFile()
{
    DriverRecord record;
    BuildDefaultDriverRecord(record);
    return WriteDriverFile(CCardDriver::DefaultDriverName(), record);
}
