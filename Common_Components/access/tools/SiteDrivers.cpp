// Build-time tool: writes the reader driver files that the web site archive
// carries into the folder given as its only argument, one 242-byte record
// per file, named after the driver. Every format is described here, from the
// layout of its frames: which bits carry the number and which bits the
// parity bits cover.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>
#include "access/DriverRecordBuilder.h"

namespace {

// Bits are counted as they come from the reader: wire bit 1 is the first bit
// of an n-bit frame, wire bit n the last. The decoder numbers data bits the
// other way round (data bit n - 1 is wire bit 1, data bit 0 wire bit n).
unsigned DataBit(unsigned bits, unsigned wireBit)
{
    return bits - wireBit;
}

std::vector<unsigned> WireRange(unsigned first, unsigned last)
{
    std::vector<unsigned> out;
    for (unsigned k = first; k <= last; ++k)
        out.push_back(k);
    return out;
}

// The interleaved parity of the corporate formats: wire bit 2 and every bit
// from 3 to n - 1 that is not the second of a group of three.
std::vector<unsigned> CorporateEvenBits(unsigned bits)
{
    std::vector<unsigned> out = {2};
    for (unsigned k = 3; k <= bits - 1; ++k)
        if (k % 3 != 2)
            out.push_back(k);
    return out;
}

enum ParityRule { kNoParity = 0, kOdd = 1, kEven = 2 };

struct ParityCheck {
    ParityRule rule;
    std::vector<unsigned> wireBits;   // the parity bit itself and the bits it covers
};

struct WiegandLayout {
    const char* fileName;             // without ".DRV"
    const char* description;
    unsigned bits;
    ParityCheck first;
    ParityCheck second;
    unsigned numberFirst, numberLast; // wire bits of the number, most significant first
};

void SetMask(uint8_t* mask, unsigned size, unsigned bits, const std::vector<unsigned>& wireBits)
{
    for (unsigned k : wireBits)
        SetParityMaskRange(mask, size, DataBit(bits, k), DataBit(bits, k));
}

void SetNumber(uint8_t* table, unsigned size, const WiegandLayout& l)
{
    std::vector<uint8_t> positions;
    for (unsigned k = l.numberFirst; k <= l.numberLast; ++k)
        positions.push_back(static_cast<uint8_t>(DataBit(l.bits, k) + 1));   // 1-based data positions
    SetBitTable(table, size, positions.data(), static_cast<unsigned>(positions.size()));
}

// Formats of up to 32 number bits and 48 frame bits fit the compact form.
bool Compact(const WiegandLayout& l)
{
    return l.bits <= 48 && l.numberLast - l.numberFirst + 1 <= 32;
}

void BuildWiegand(const WiegandLayout& l, DriverRecord& record)
{
    memset(&record, 0, sizeof(record));
    const uint8_t flags = WiegandFlags(false, 0, l.first.rule, l.second.rule, false);
    if (Compact(l)) {
        record.type = static_cast<uint8_t>(l.bits);
        CompactWiegandPart& part = record.u.compact;
        part.noFormat2 = 0x80;
        CompactWiegandFormat& f = part.format1;
        f.flags = flags;
        SetMask(f.parityMask1, sizeof(f.parityMask1), l.bits, l.first.wireBits);
        SetMask(f.parityMask2, sizeof(f.parityMask2), l.bits, l.second.wireBits);
        SetNumber(f.numberBits, sizeof(f.numberBits), l);
    } else {
        record.type = DriverRecord::kExtendedWiegand;
        ExtendedWiegandPart& part = record.u.extended;
        part.bitCount = static_cast<uint8_t>(l.bits);
        part.fixedFieldMode = 0;
        WiegandFormatDescription& f = part.format;
        f.flags = flags;
        SetMask(f.parityMask1, sizeof(f.parityMask1), l.bits, l.first.wireBits);
        SetMask(f.parityMask2, sizeof(f.parityMask2), l.bits, l.second.wireBits);
        SetNumber(f.numberBits, sizeof(f.numberBits), l);
    }
    SetDriverName(record, l.description);
    SealDriverRecord(record);
}

const std::vector<WiegandLayout>& WiegandLayouts()
{
    static const std::vector<WiegandLayout> layouts = {
        // 16-bit facility and 16-bit card between an even and an odd parity bit.
        {"WIE34", "Wiegand 34 bits", 34, {kEven, WireRange(1, 17)}, {kOdd, WireRange(18, 34)}, 2, 33},
        // 12-bit company and 20-bit card; bit 1 is odd over the whole frame,
        // bit 2 even over the interleaved bits (the last bit's own
        // interleaved parity is not checked: the decoder has two checks).
        {"CORP35", "Corporate 35 bits", 35, {kOdd, WireRange(1, 35)}, {kEven, CorporateEvenBits(35)}, 3, 34},
        // 16-bit facility and 19-bit card.
        {"WIE37F", "Wiegand 37 bits with facility", 37, {kEven, WireRange(1, 19)}, {kOdd, WireRange(19, 37)}, 2, 36},
        // A 35-bit card number.
        {"WIE37", "Wiegand 37 bits", 37, {kEven, WireRange(1, 19)}, {kOdd, WireRange(19, 37)}, 2, 36},
        // 22-bit company and 23-bit card, parities as in the 35-bit form.
        {"CORP48", "Corporate 48 bits", 48, {kOdd, WireRange(1, 48)}, {kEven, CorporateEvenBits(48)}, 3, 47},
        // Card serial numbers, sent whole without parity.
        {"CSN32", "Card serial number 32 bits", 32, {kNoParity, {}}, {kNoParity, {}}, 1, 32},
        {"CSN56", "Card serial number 56 bits", 56, {kNoParity, {}}, {kNoParity, {}}, 1, 56},
        // Keypads that send each key as a 4-bit frame, the key value (0-9,
        // 10 = *, 11 = #), read as a number. (Keypads that send 8 bits, the
        // key's complement and the key, are read as keys by the reader
        // itself with every Wiegand driver.)
        {"KEY4", "Keypad 4 bits per key", 4, {kNoParity, {}}, {kNoParity, {}}, 1, 4},
    };
    return layouts;
}

template <size_t N>
void SetPositions(uint8_t (&field)[N], std::initializer_list<uint8_t> values)
{
    memset(field, 0, N);
    size_t i = 0;
    for (uint8_t v : values)
        if (i < N)
            field[i++] = v;
}

// Clock-and-data (magnetic stripe track 2): the digits between the start and
// the end sentinel; a 10-digit number, or in the second format a 16-digit one.
void BuildTrack2(DriverRecord& record)
{
    memset(&record, 0, sizeof(record));
    record.type = DriverRecord::kTypeClockData | DriverRecord::kTypeClockDataKind | DriverRecord::kTypeNumberMode;
    ClockDataFormatDescription& ten = record.u.clockData.format1;
    ten.options = 10;     // at least 10 digits
    ten.maxDigits = 10;
    SetPositions(ten.numberPositions, {10, 9, 8, 7, 6, 5, 4, 3, 2, 1});
    ClockDataFormatDescription& sixteen = record.u.clockData.format2;
    sixteen.options = 16;
    sixteen.maxDigits = 16;
    SetPositions(sixteen.numberPositions, {16, 15, 14, 13, 12, 11, 10, 9, 8, 7});
    SetPositions(sixteen.facilityPositions, {6, 5, 4});   // digits 11-13 of the number
    SetPositions(sixteen.highPositions, {3, 2, 1});       // digits 14-16
    SetDriverName(record, "Clock and data track 2");
    SealDriverRecord(record);
}

bool WriteRecord(const std::string& path, const DriverRecord& record)
{
    FILE* file = fopen(path.c_str(), "wb");
    if (file == nullptr)
        return false;
    const bool written = fwrite(&record, 1, sizeof(record), file) == sizeof(record);
    return fclose(file) == 0 && written;
}

bool Write(const std::string& folder, const char* name, const DriverRecord& record)
{
    const std::string path = folder + "/" + name + ".DRV";
    if (WriteRecord(path, record))
        return true;
    fprintf(stderr, "site_drivers: %s cannot be written\n", path.c_str());
    return false;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: site_drivers <folder>\n");
        return 2;
    }
    const std::string folder = argv[1];
    DriverRecord record;
    BuildDefaultDriverRecord(record);
    if (!Write(folder, "CRD047", record))
        return 1;
    for (const WiegandLayout& layout : WiegandLayouts()) {
        BuildWiegand(layout, record);
        if (!Write(folder, layout.fileName, record))
            return 1;
    }
    BuildTrack2(record);
    return Write(folder, "TRACK2", record) ? 0 : 1;
}
