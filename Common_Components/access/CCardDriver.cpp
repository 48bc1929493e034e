/*
 * Turns the raw reads of one card reader into card numbers. Driver records come from a default
 * file, from callers of ApplyDriver or from the saved drivers file; m_stored keeps them as they
 * came, and ExpandRecord turns each into one or two working formats in m_formats. DecodeCardData
 * tries those formats in order, by bits or by digits, and posts the number from the first that
 * accepts the read. ApplyDriver sets up the reader channel last, because the channel length is
 * taken from the expanded formats.
 */
#include "access/CCardDriver.h"

#include <ctime>
#include <cstring>
#include <string>
#include <vector>
#include "access/CardDriverHooks.h"
#include "access/DriverFileIo.h"
#include "core/CController.h"
#include "platform/BoundedMemory.h"
#include "platform/DebugLog.h"

namespace {

const char kCardDriversFile[] = "/RamDisk/CardDrivers.DAT";
// Two 4-byte header words, then one record for each slot of each reader, used or not.
const unsigned kCardDriversPayload = 8 + CCardDriver::kReaderCount * CCardDriver::kSlotCount * DriverRecord::kSize;

unsigned Bit(const uint8_t* data, unsigned index)
{
    // Bits count from the low end of each byte: index 10 is bit 2 of byte 1.
    return (data[index / 8] >> (index % 8)) & 1u;
}

void SetBit(uint8_t* data, unsigned index, unsigned value)
{
    uint8_t mask = static_cast<uint8_t>(1u << (index % 8));
    if (value)
        data[index / 8] |= mask;
    else
        data[index / 8] &= static_cast<uint8_t>(~mask);
}

// Bit i of the first n bits takes bit n - 1 - i.
void ReverseBits(uint8_t* data, unsigned n)
{
    // n must be at least 1, since n - 1 would wrap for 0; WiegandDriver passes 3 or more. With n =
    // 26, bit 0 changes places with bit 25.
    for (unsigned i = 0, j = n - 1; i < j; ++i, --j) {
        unsigned a = Bit(data, i);
        SetBit(data, i, Bit(data, j));
        SetBit(data, j, a);
    }
}

// Exclusive-or of the data bits selected by a 16-byte mask (last byte = bits 0-7).
unsigned Parity(const uint8_t* data, const uint8_t* mask)
{
    unsigned parity = 0;
    // The mask has its bytes in the opposite order to the data: 0x03 in mask byte 15 selects data
    // bits 0 and 1. The result is 1 for an odd number of set bits.
    for (unsigned b = 0; b < 128; ++b)
        if ((mask[15 - b / 8] >> (b % 8)) & 1u)
            parity ^= Bit(data, b);
    return parity;
}

// Assembles a value from a 64-entry bit table, last entry = result bit 0.
// False when an entry points outside the data.
bool AssembleTable(const uint8_t* table, const uint8_t* data, uint64_t& value, bool& anyEntry)
{
    value = 0;
    anyEntry = false;
    unsigned resultBit = 0;
    // Entries are 1-based bit positions, and the first 0 met from the end stops the table. With 5
    // in the last entry and 4 before it, data bit 4 becomes result bit 0 and data bit 3 result bit
    // 1. A table that ends in 0 gives value 0 with anyEntry false, which is not a failure.
    for (int i = 63; i >= 0; --i) {
        unsigned entry = table[i];
        if (entry == 0)
            break;
        if (entry > CCardDriver::kDataBits)
            return false;
        value |= static_cast<uint64_t>(Bit(data, entry - 1)) << resultBit;
        ++resultBit;
        anyEntry = true;
    }
    return true;
}

uint64_t BigEndian64(const uint8_t* bytes)
{
    uint64_t v = 0;
    for (unsigned i = 0; i < 8; ++i)
        v = (v << 8) | bytes[i];
    return v;
}

void CurrentLocalTime(SYSTEMTIME* now)
{
    CardDriverHooks& hooks = GetCardDriverHooks();
    if (hooks.localTime) {
        hooks.localTime(now);
        return;
    }
    time_t t = time(nullptr);
    struct tm tmv;
    localtime_r(&t, &tmv);
    // struct tm counts years from 1900 and months from 0; SYSTEMTIME holds the full year and
    // months from 1.
    now->wYear = static_cast<WORD>(tmv.tm_year + 1900);
    now->wMonth = static_cast<WORD>(tmv.tm_mon + 1);
    now->wDayOfWeek = static_cast<WORD>(tmv.tm_wday);
    now->wDay = static_cast<WORD>(tmv.tm_mday);
    now->wHour = static_cast<WORD>(tmv.tm_hour);
    now->wMinute = static_cast<WORD>(tmv.tm_min);
    now->wSecond = static_cast<WORD>(tmv.tm_sec);
    now->wMilliseconds = 0;
}

// An embedded date YYYYMMDD: expired from 00:00 of that day, or when it is
// not a date of 2000..2099.
bool EmbeddedDateExpired(uint64_t value)
{
    uint64_t year = value / 10000;
    uint64_t month = (value / 100) % 100;
    uint64_t day = value % 100;
    // The day is not checked against its month: 20250230 passes as a date and counts as expired
    // from 1 March 2025.
    if (day < 1 || day > 31 || month < 1 || month > 12 || year < 2000 || year > 2099)
        return true;
    SYSTEMTIME now;
    CurrentLocalTime(&now);
    uint64_t today = static_cast<uint64_t>(now.wYear) * 10000 + now.wMonth * 100u + now.wDay;
    // Both numbers sort by date: for 20250314 the last good day is 13 March 2025.
    return today >= value;
}

void CompactToFull(const CompactWiegandFormat& c, WiegandFormatDescription& w)
{
    // The compact fields are the tail ends of the full ones: the masks cover data bits 0 to 47,
    // and the tables supply the last 32 and 16 entries. The zeros in front are needed, as
    // AssembleTable stops at the first 0.
    kmemset_s(&w, sizeof(w), 0, sizeof(w));
    w.flags = c.flags;
    kmemcpy_s(w.parityMask1 + 10, 6, c.parityMask1, 6);
    kmemcpy_s(w.parityMask2 + 10, 6, c.parityMask2, 6);
    kmemcpy_s(w.numberBits + 32, 32, c.numberBits, 32);
    kmemcpy_s(w.fixedBits + 48, 16, c.fixedBits, 16);
    kmemcpy_s(w.fixedValue + 6, 2, c.fixedValue, 2);
}

// Packed digits (two per byte, low nibble first) behind the code byte.
unsigned PackedDigit(const uint8_t* buffer, unsigned k)
{
    // Digit 0 is the low nibble of buffer[1], digit 3 the high nibble of buffer[2].
    uint8_t b = buffer[1 + k / 2];
    return (k % 2) ? (b >> 4) : (b & 0x0F);
}

// The digits behind the start sentinel (15; a second 15 is skipped too), up
// to count - 3 of them. All zero without a sentinel in the first count digits.
void UnpackDigits(const uint8_t* buffer, uint8_t* digits)
{
    const unsigned total = CCardDriver::kDigitCount;
    kmemset_s(digits, total, 0, total);
    unsigned count = buffer[0] & 0x3F;
    unsigned scan = count < total ? count : total;
    unsigned start = total;
    for (unsigned k = 0; k < scan; ++k) {
        if (PackedDigit(buffer, k) == 15) {
            start = k;
            break;
        }
    }
    if (start == total)
        return;
    unsigned j = start + 1;
    if (j < total && PackedDigit(buffer, j) == 15)
        ++j;
    // The count in the code byte is three more than the digits wanted: 20 gives at most 17.
    unsigned want = count >= 3 ? count - 3 : 0;
    for (unsigned t = 0; t < want && j < total; ++t, ++j)
        digits[t] = static_cast<uint8_t>(PackedDigit(buffer, j));
}

// Drops the digits up to and including the first one above 9.
void StripToSentinel(uint8_t* digits)
{
    const unsigned total = CCardDriver::kDigitCount;
    for (unsigned k = 0; k < total; ++k) {
        // 1 2 13 4 5 becomes 4 5 with zeros after it. Without a digit above 9 nothing changes.
        if (digits[k] > 9) {
            unsigned keep = total - (k + 1);
            memmove(digits, digits + k + 1, keep);
            memset(digits + keep, 0, total - keep);
            return;
        }
    }
}

// The digit at a 1-based position; position 0 reads as 0. False outside the digits.
bool DigitAt(const uint8_t* digits, unsigned position, unsigned& value)
{
    if (position > CCardDriver::kDigitCount)
        return false;
    value = position == 0 ? 0 : digits[position - 1];
    return true;
}

// Year and month of an expiry list (month units, month tens, year units, year tens).
bool ReadExpiry(const uint8_t* list, const uint8_t* digits, unsigned& year, unsigned& month)
{
    unsigned mu, mt, yu, yt;
    if (!DigitAt(digits, list[0], mu) || !DigitAt(digits, list[1], mt) || !DigitAt(digits, list[2], yu) ||
        !DigitAt(digits, list[3], yt))
        return false;
    // With list 4 3 2 1 and digits 2 5 1 2 this gives year 25 and month 12.
    year = yt * 10 + yu;
    month = mt * 10 + mu;
    return true;
}

// Sum of digit_i x 10^(exponent + i) over a 0-terminated position list.
bool SumDecimal(const uint8_t* positions, unsigned count, const uint8_t* digits, unsigned exponent,
                bool lowByteOnly, uint64_t& sum)
{
    uint64_t scale = 1;
    for (unsigned e = 0; e < exponent; ++e)
        scale *= 10;
    // The first position is the lowest digit: positions 3 2 1 on digits 4 5 6 add 456, or 456 x
    // 10^10 with exponent 10. The result is added to what the caller already has in sum.
    for (unsigned i = 0; i < count && positions[i] != 0; ++i, scale *= 10) {
        unsigned digit;
        if (!DigitAt(digits, positions[i], digit))
            return false;
        uint64_t term = digit * scale;
        // The cut applies to each term, not to the sum: 3 x 100 adds 44 instead of 300.
        sum += lowByteOnly ? (term & 0xFF) : term;
    }
    return true;
}

}  // namespace

CCardDriver::CCardDriver(unsigned readerIndex)
{
    m_readerIndex = static_cast<uint8_t>(readerIndex < 256 ? readerIndex : 255);
    if (readerIndex < kReaderCount)
        LoadDefaultDriver();
}

const char* CCardDriver::GetDriverName(unsigned slot) const
{
    return slot < kSlotCount ? m_slotNames[slot] : nullptr;
}

void CCardDriver::UpdateSlotName(unsigned slot)
{
    // The name is copied at its full field length, which need not include a zero, so one is put
    // behind it.
    kmemcpy_s(m_slotNames[slot], sizeof(m_slotNames[slot]), m_stored[slot].name, DriverRecord::kNameSize);
    m_slotNames[slot][DriverRecord::kNameSize] = '\0';
}

void CCardDriver::Post(uint16_t type, uint16_t sub, uint64_t value) const
{
    if (g_Controller != nullptr)
        g_Controller->PostControllerEvent(type, sub, value, nullptr);
}

void CCardDriver::StoreDriverSlot(const DriverRecord& record, unsigned slot)
{
    if (slot >= kSlotCount)
        return;
    // Only the kept copy and its name change here; decoding goes on with the old formats until
    // ApplyDriver expands the record.
    kmemcpy_s(&m_stored[slot], sizeof(DriverRecord), &record, sizeof(DriverRecord));
    UpdateSlotName(slot);
    Post(CONTROLLER_EVENT_COMPONENT_MODIFIED, static_cast<uint16_t>(kComponentType), 0);
}

void CCardDriver::ClearDriverSlot(unsigned slot)
{
    if (slot >= kSlotCount)
        return;
    m_types[slot] = 0;
    kmemset_s(&m_formats[2 * slot], 2 * sizeof(DecodedCardFormat), 0, 2 * sizeof(DecodedCardFormat));
    DriverRecord empty;
    kmemset_s(&empty, sizeof(empty), 0, sizeof(empty));
    StoreDriverSlot(empty, slot);
}

void CCardDriver::ExpandRecord(const DriverRecord& record, unsigned slot)
{
    // A slot owns the two formats at 2 x slot and 2 x slot + 1. Only the first is cleared here, so
    // ApplyDriver clears the second beforehand; otherwise a record with one format would leave the
    // former second one in use.
    DecodedCardFormat& first = m_formats[2 * slot];
    DecodedCardFormat& second = m_formats[2 * slot + 1];
    kmemset_s(&first, sizeof(first), 0, sizeof(first));
    uint8_t numberMode = (record.type & DriverRecord::kTypeNumberMode) ? 1 : 0;
    first.numberMode = numberMode;
    if (record.type & DriverRecord::kTypeClockData) {
        const ClockDataPart& part = record.u.clockData;
        // Types 3 and 4 are clock data with the kind bit set, 5 and 6 without it; 4 and 6 have a
        // second format.
        uint8_t base = (record.type & DriverRecord::kTypeClockDataKind) ? 3 : 5;
        m_types[slot] = base;
        first.clockData = part.format1;
        if (part.format2.options != 0) {
            m_types[slot] = static_cast<uint8_t>(base + 1);
            second.numberMode = numberMode;
            second.clockData = part.format2;
        }
        return;
    }
    unsigned bits = record.type & DriverRecord::kTypeBitCountMask;
    // One bit-count value is reserved to mark the extended layout, which carries its real bit
    // count in its own part of the record.
    if (bits != DriverRecord::kExtendedWiegand) {
        const CompactWiegandPart& part = record.u.compact;
        m_types[slot] = 1;
        first.bitCount = static_cast<uint8_t>(bits);
        CompactToFull(part.format1, first.wiegand);
        if ((part.noFormat2 & 0x80) == 0) {
            m_types[slot] = 2;
            second.bitCount = part.format2BitCount;
            second.numberMode = numberMode;
            CompactToFull(part.format2, second.wiegand);
        }
        return;
    }
    const ExtendedWiegandPart& part = record.u.extended;
    m_types[slot] = 1;
    first.bitCount = part.bitCount;
    first.fixedFieldMode = part.fixedFieldMode;
    first.wiegand = part.format;
}

int CCardDriver::ApplyDriver(const DriverRecord& record, unsigned slot, bool store)
{
    if (slot >= kSlotCount)
        return 0;
    // The loading paths in this class pass false: they fill m_stored themselves, so reading a
    // record from a file posts no modified event.
    if (store)
        StoreDriverSlot(record, slot);
    m_ready = 0;
    kmemset_s(&m_formats[2 * slot + 1], sizeof(DecodedCardFormat), 0, sizeof(DecodedCardFormat));
    ExpandRecord(record, slot);
    kmemcpy_s(m_name, sizeof(m_name), record.name, DriverRecord::kNameSize);
    m_name[DriverRecord::kNameSize] = '\0';
    m_option1 = record.option1;
    m_option2 = record.option2;
    // Has to follow ExpandRecord, since it reads m_types and the formats. A failed setup shows in
    // m_ready only; the return value is still 1.
    ConfigureReaderInput(slot);
    return 1;
}

void CCardDriver::LoadDefaultDriver()
{
    // Everything is cleared first, so a missing or invalid file leaves the reader with empty
    // formats that yield no card number.
    kmemset_s(m_name, sizeof(m_name), 0, sizeof(m_name));
    kmemset_s(m_types, sizeof(m_types), 0, sizeof(m_types));
    kmemset_s(m_formats, sizeof(m_formats), 0, sizeof(m_formats));
    kmemset_s(m_stored, sizeof(m_stored), 0, sizeof(m_stored));
    kmemset_s(m_slotNames, sizeof(m_slotNames), 0, sizeof(m_slotNames));
    DriverRecord record;
    // The read comes first in the condition because the record has no contents to validate until
    // it succeeds.
    if (!ReadDriverFile(&record, DefaultDriverName()) || !ValidateDriverRecord(&record, nullptr)) {
        ZR5_LOG(3, "default reader driver %s missing or invalid, reader %u has no driver\n", DefaultDriverName(),
                m_readerIndex + 1u);
        return;
    }
    kmemcpy_s(&m_stored[0], sizeof(DriverRecord), &record, sizeof(record));
    UpdateSlotName(0);
    ApplyDriver(record, 0, false);
}

void CCardDriver::ConfigureReaderInput(unsigned slot)
{
    // Stays 0 on each early return below; only a successful channel setup makes it 1.
    m_ready = 0;
    if (slot >= kSlotCount)
        return;
    CardDriverHooks& hooks = GetCardDriverHooks();
    if (!hooks.coProcessorEnabled || !hooks.coProcessorEnabled() || !hooks.configureReaderChannel)
        return;
    uint8_t type = m_types[slot];
    if (type < 1 || type > 6)
        return;
    // Only readers 1..4 have a co-processor channel.
    unsigned channel = m_readerIndex + 1u;
    if (channel > 4) {
        ZR5_LOG(5, "reader %u has no co-processor channel\n", channel);
        return;
    }
    uint8_t flagA = 0, flagB = 0, clockData = 0;
    int length;
    if (type <= 2) {
        // The longest format of all slots counts, not just of this one: 26 bits give 24 here, and
        // 16 digits give 19 in the other branch. Without a bit count the result is -2, which is
        // raised to 0 below.
        length = static_cast<int>(GetMaxBitCount()) - 2;
    } else {
        // One format without option bit 0x40 is enough to set flagA.
        for (const DecodedCardFormat& f : m_formats)
            if ((f.clockData.options & 0x40) == 0)
                flagA = 1;
        flagB = type <= 4 ? 1 : 0;
        clockData = 1;
        length = static_cast<int>(GetMaxDigitCount()) + 3;
    }
    if (length < 0)
        length = 0;
    if (length > 255)
        length = 255;
    m_ready = hooks.configureReaderChannel(channel, flagA, flagB, clockData, static_cast<uint8_t>(length)) ? 1 : 0;
}

unsigned CCardDriver::GetMaxBitCount() const
{
    CardDriverHooks& hooks = GetCardDriverHooks();
    if (hooks.rawCaptureMode && hooks.rawCaptureMode())
        return 255;
    unsigned most = 0;
    for (const DecodedCardFormat& f : m_formats)
        if (f.bitCount > most)
            most = f.bitCount;
    return most;
}

unsigned CCardDriver::GetMaxDigitCount() const
{
    CardDriverHooks& hooks = GetCardDriverHooks();
    if (hooks.rawCaptureMode && hooks.rawCaptureMode())
        return 40;
    unsigned most = 0;
    for (const DecodedCardFormat& f : m_formats)
        if (f.clockData.maxDigits > most)
            most = f.clockData.maxDigits;
    return most;
}

bool CCardDriver::WiegandDriver(const DecodedCardFormat& format, uint8_t code, uint8_t* data, DecodeResult& result)
{
    int reader = m_readerIndex + 1;
    if (code == 255) {
        ZR5_LOG(5, "Read ERROR Reader %d\n", reader);
        return false;
    }
    // Code 23 stands for a read of 26 bits. The upper limit keeps the bit access below inside the
    // data.
    unsigned n = code + 3u;
    if (n != format.bitCount || n > kDataBits) {
        ZR5_LOG(5, "Incorrect bitcount Reader %d, Bitcount %d\n", reader, static_cast<int>(n));
        return false;
    }
    ZR5_LOG(5, "Proceeding with Reader %d, Bitcount %d\n", reader, static_cast<int>(n));

    const WiegandFormatDescription& w = format.wiegand;
    bool reverse = (w.flags & 0x80) != 0;
    // A rule of 0 means no test; otherwise its low bit is the value wanted, so 2 asks for 0, and 1
    // or 3 for 1. Flags 0x13 mean rule1 = 2, rule2 = 1, no last-bit rule, and a turned read
    // allowed.
    unsigned lastRule = (w.flags >> 5) & 3;
    unsigned rule1 = (w.flags >> 3) & 3;
    unsigned rule2 = (w.flags >> 1) & 3;
    bool retryAllowed = (w.flags & 1) && !reverse;
    bool retryUsed = false;
    bool testRule1 = true;

    if (reverse)
        ReverseBits(data, n);
    if (lastRule != 0 && Bit(data, n - 1) != (lastRule & 1)) {
        if (!retryAllowed)
            return false;
        if (rule1 == 0) {
            testRule1 = false;
        } else if (rule2 != 0) {
            // Turning the read puts bit 0 in last place, which can satisfy the last-bit rule only
            // if the two end bits differ.
            if (rule1 != rule2 || Bit(data, 0) == Bit(data, n - 1))
                return false;
            ReverseBits(data, n);
            retryUsed = true;
        }
    }
    if (testRule1 && rule1 != 0 && Parity(data, w.parityMask1) != (rule1 & 1)) {
        // A read is turned at most once. With equal rules the failure stands; after a turn here
        // rule2 decides.
        if (!retryAllowed || retryUsed || rule1 == rule2)
            return false;
        ReverseBits(data, n);
    }
    if (rule2 != 0 && Parity(data, w.parityMask2) != (rule2 & 1))
        return false;

    uint64_t number = 0, fixed = 0;
    bool anyNumber = false, anyFixed = false;
    if (!AssembleTable(w.numberBits, data, number, anyNumber) || !AssembleTable(w.fixedBits, data, fixed, anyFixed)) {
        ZR5_LOG(5, "bit table outside the read, Reader %d\n", reader);
        return false;
    }
    // Mode 0 compares the fixed field, if the format has one, with the stored value; mode 1 reads
    // it as an expiry date. With other modes the field is ignored.
    if (format.fixedFieldMode == 0) {
        if (anyFixed && fixed != BigEndian64(w.fixedValue))
            return false;
    } else if (format.fixedFieldMode == 1) {
        if (!anyFixed || EmbeddedDateExpired(fixed)) {
            Post(CONTROLLER_EVENT_CARD_DATE_EXPIRED, m_readerIndex, number);
            // Returning true with valid false ends the search: DecodeCardData tries no further
            // format and returns 0, while the event carries the number that was read.
            result.valid = false;
            result.number = ~static_cast<CardNumber>(0);
            return true;
        }
    }
    result.valid = true;
    result.number = number;
    return true;
}

bool CCardDriver::ClockDataDriver(const DecodedCardFormat& format, uint8_t code, uint8_t* digits,
                                  DecodeResult& result)
{
    const ClockDataFormatDescription& f = format.clockData;
    if (code & 0x80)
        return false;
    if ((code & 0x40) && (f.options & 0x40))
        return false;
    unsigned count = code & 0x3F;
    if (count == 63)
        return false;
    // A count of 19 gives 16 digits. The low six option bits are the fewest digits allowed,
    // maxDigits the most.
    int d = static_cast<int>(count) - 3;
    if (d < static_cast<int>(f.options & 0x3F) || d > static_cast<int>(f.maxDigits))
        return false;
    if (f.options & 0x80)
        StripToSentinel(digits);

    // A nonzero month-tens position marks a list as in use. In March 2025 list A refuses 25/03 and
    // accepts from 25/04 on, while list B still accepts 25/03.
    if (f.expiryA[1] != 0 || f.expiryB[1] != 0) {
        SYSTEMTIME now;
        CurrentLocalTime(&now);
        unsigned nowYear = now.wYear % 100u, nowMonth = now.wMonth;
        unsigned year, month;
        if (f.expiryA[1] != 0) {
            if (!ReadExpiry(f.expiryA, digits, year, month))
                return false;
            if (!(year > nowYear || (year == nowYear && month > nowMonth)))
                return false;
        }
        if (f.expiryB[1] != 0) {
            if (!ReadExpiry(f.expiryB, digits, year, month))
                return false;
            if (year < nowYear || (year == nowYear && month < nowMonth))
                return false;
        }
    }

    // Runs before the computed digit is written, so a fixed position is compared with the digit as
    // read.
    for (unsigned i = 0; i < 10 && f.fixedPositions[i] != 0; ++i) {
        unsigned digit;
        if (!DigitAt(digits, f.fixedPositions[i], digit) || digit != f.fixedValues[i])
            return false;
    }

    if (f.sumPositions[0] != 0) {
        unsigned s = 0;
        for (unsigned i = 0; i < 10 && f.sumPositions[i] != 0; ++i) {
            unsigned digit;
            if (!DigitAt(digits, f.sumPositions[i], digit))
                return false;
            s += digit;
        }
        // A sum of 57 gives 5 + 7 = 12, so t is 2, and a digit 8 at the computed position becomes
        // 0. The number is built after this, so it takes the new digit if it uses that position.
        s %= 100;
        unsigned t = (s / 10 + s % 10) % 10;
        unsigned p = f.computedPosition;
        if (p == 0 || p > kDigitCount)
            return false;
        digits[p - 1] = static_cast<uint8_t>((t + digits[p - 1]) % 10);
    }

    uint64_t number = 0;
    if (!SumDecimal(f.numberPositions, 10, digits, 0, false, number))
        return false;
    // Mode 0 puts the facility above the low 24 bits: number 12345 with facility 42 gives
    // 704655417. Otherwise decimal places are kept: the same pair gives 420000012345, and a high
    // digit of 3 makes it 30420000012345.
    if (format.numberMode == 0) {
        uint64_t facility = 0;
        if (!SumDecimal(f.facilityPositions, 3, digits, 0, true, facility))
            return false;
        number |= facility << 24;
    } else {
        if (!SumDecimal(f.facilityPositions, 3, digits, 10, false, number) ||
            !SumDecimal(f.highPositions, 3, digits, 13, false, number))
            return false;
    }
    result.valid = true;
    result.number = number;
    return true;
}

CardNumber CCardDriver::DecodeCardData(const uint8_t* buffer)
{
    if (buffer == nullptr)
        return 0;
    uint8_t code = buffer[0];
    DecodeResult result = {false, 0};
    bool found = false;
    bool inverted = false;
    // Slot 0 decides for all slots whether a read is taken as bits or as digits.
    if (m_types[0] == 1 || m_types[0] == 2) {
        bool paired = g_Controller != nullptr && g_Controller->definition.pairedReaders != 0;
        for (const DecodedCardFormat& f : m_formats) {
            if (f.bitCount == 0)
                continue;
            // Each format gets a fresh copy, since WiegandDriver may turn the bits in place and
            // still refuse them. The buffer must hold kDataSize bytes behind the code byte.
            uint8_t data[kDataSize];
            kmemcpy_s(data, sizeof(data), buffer + 1, kDataSize);
            if (WiegandDriver(f, code, data, result)) {
                found = true;
                break;
            }
            if (paired) {
                // Built from the buffer again, because data may have been turned by the first
                // attempt. A hit on the inverted bits is posted as an event of its own.
                for (unsigned i = 0; i < kDataSize; ++i)
                    data[i] = static_cast<uint8_t>(~buffer[1 + i]);
                if (WiegandDriver(f, code, data, result)) {
                    found = true;
                    inverted = true;
                    break;
                }
            }
        }
    } else {
        for (const DecodedCardFormat& f : m_formats) {
            uint8_t digits[kDigitCount];
            UnpackDigits(buffer, digits);
            // An empty format can accept a read of count 3 and give number 0, so a zero number is
            // not taken as a card.
            if (ClockDataDriver(f, code, digits, result) && result.number != 0) {
                found = true;
                break;
            }
        }
    }
    if (found && result.valid) {
        Post(inverted ? CONTROLLER_EVENT_CARD_READ_INVERTED : CONTROLLER_EVENT_CARD_READ, m_readerIndex,
             result.number);
        return result.number;
    }
    CardDriverHooks& hooks = GetCardDriverHooks();
    // Reached by refused and by expired reads alike.
    if (hooks.doorIntegrationNotice && hooks.sendToPanels && hooks.doorIntegrationNotice(m_readerIndex))
        hooks.sendToPanels(0, 17, m_readerIndex + 1u);
    return 0;
}

int CCardDriver::ValidateDriverRecord(const DriverRecord* record, uint16_t* sum)
{
    if (record == nullptr)
        return 0;
    uint16_t computed = ComputeDriverChecksum(*record);
    // Handed out even for a record that fails, so that LoadCardDrivers can tell a slot with sum 0
    // from a damaged one.
    if (sum != nullptr)
        *sum = computed;
    // Low byte first: the bytes 0x34 0x12 are 0x1234.
    uint16_t stored = static_cast<uint16_t>(record->checksum[0] | (record->checksum[1] << 8));
    uint8_t signature[8];
    GetDriverSignature(signature);
    return computed != 0 && computed == stored && memcmp(record->signature, signature, 8) == 0 ? 1 : 0;
}

int CCardDriver::ReadDriverFile(DriverRecord* record, const char* name)
{
    // The name becomes part of a path, so it has to pass as a plain file name first.
    if (record == nullptr || !driver_file_io::IsPlainFileName(name))
        return 0;
    std::string path = std::string("/windows/") + name + ".DRV";
    return driver_file_io::ReadExactFile(path, record, sizeof(DriverRecord)) ? 1 : 0;
}

int CCardDriver::SaveCardDrivers()
{
    std::vector<uint8_t> payload(kCardDriversPayload, 0);
    const uint32_t header[2] = {kComponentType, DriverRecord::kSize};
    // Written byte by byte, low byte first, so the layout does not depend on the processor's byte
    // order.
    for (unsigned i = 0; i < 8; ++i)
        payload[i] = static_cast<uint8_t>(header[i / 4] >> (8 * (i % 4)));
    CardDriverHooks& hooks = GetCardDriverHooks();
    for (unsigned reader = 0; reader < kReaderCount; ++reader) {
        CCardDriver* driver = hooks.driverOfReader ? hooks.driverOfReader(reader) : nullptr;
        // The reader's space stays zero, so that later readers keep their fixed offsets.
        if (driver == nullptr)
            continue;
        for (unsigned slot = 0; slot < kSlotCount; ++slot)
            kmemcpy_s(&payload[8 + (reader * kSlotCount + slot) * DriverRecord::kSize], DriverRecord::kSize,
                      &driver->m_stored[slot], DriverRecord::kSize);
    }
    return driver_file_io::WriteChecksummedFile(kCardDriversFile, payload.data(), payload.size()) ? 1 : 0;
}

bool CCardDriver::LoadCardDrivers()
{
    std::vector<uint8_t> payload;
    if (!driver_file_io::ReadChecksummedFile(kCardDriversFile, payload, kCardDriversPayload))
        return false;
    if (payload.size() < 8)
        return false;
    uint32_t header[2] = {0, 0};
    for (unsigned i = 0; i < 8; ++i)
        header[i / 4] |= static_cast<uint32_t>(payload[i]) << (8 * (i % 4));
    // The record size is compared too, because the offsets below are computed from it.
    if (header[0] != kComponentType || header[1] != DriverRecord::kSize)
        return false;
    CardDriverHooks& hooks = GetCardDriverHooks();
    for (unsigned reader = 0; reader < kReaderCount; ++reader) {
        CCardDriver* driver = hooks.driverOfReader ? hooks.driverOfReader(reader) : nullptr;
        for (unsigned slot = 0; slot < kSlotCount; ++slot) {
            size_t offset = 8 + (reader * kSlotCount + slot) * static_cast<size_t>(DriverRecord::kSize);
            if (offset + DriverRecord::kSize > payload.size()) {
                ZR5_LOG(3, "CardDrivers.DAT ends inside reader %u slot %u\n", reader + 1, slot);
                return false;
            }
            DriverRecord record;
            kmemcpy_s(&record, sizeof(record), &payload[offset], DriverRecord::kSize);
            uint16_t sum = 0;
            bool valid = ValidateDriverRecord(&record, &sum) != 0;
            // A record with sum 0 is no error: it is stored but not applied. Slots are taken over
            // one at a time, so a false return can follow slots that were already replaced.
            if (!valid && sum != 0) {
                ZR5_LOG(3, "CardDrivers.DAT: invalid driver for reader %u slot %u\n", reader + 1, slot);
                return false;
            }
            // Comes after the check, so a damaged record fails the load even when its reader has
            // no driver object.
            if (driver == nullptr)
                continue;
            kmemcpy_s(&driver->m_stored[slot], sizeof(DriverRecord), &record, sizeof(record));
            driver->UpdateSlotName(slot);
            if (valid)
                driver->ApplyDriver(record, slot, false);
        }
    }
    return true;
}
