/*
 * Converts dates, times, card numbers and dotted addresses between page text and packed values.
 * The date, time and card parsers share ScanFields, which reads separated numbers into 64-bit
 * slots; each parser then checks how many were read and joins them by shifts or sums. The opposite
 * direction extracts the bit fields and prints them through Formatted. Addresses are handled
 * apart, in one pass over the characters. Nothing is kept between calls.
 */
#include "web/WebValueConversions.h"
#include <cctype>
#include <cstdarg>
#include <climits>
#include <cstdio>
#include <string>
#include "platform/BoundedMemory.h"
#include "platform/WinApi.h"

namespace {

// Only kInt accepts a minus sign and is held to the range of int; the other two may fill all 64
// bits.
enum FieldKind { kDecimal, kHex, kInt };

int DigitValue(char c, int base)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (base == 16 && c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (base == 16 && c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Reads up to count numbers separated by sep the way scanf reads
// "%N<sep>%N<sep>...": blanks before a number are skipped, the separator
// must follow the number at once, the first mismatch ends the reading.
// Returns how many numbers were read, or -1 for a number that the field
// cannot hold (a sign on an unsigned field, more than 64 bits, an int out
// of range) so that the whole text is refused rather than read wrongly.
int ScanFields(const char* text, char sep, const FieldKind* kinds, int count, uint64_t* out)
{
    // Slots of out that are not reached keep the caller's value, which is why the callers start
    // them at 0.
    const char* p = text;
    for (int i = 0; i < count; ++i) {
        const FieldKind kind = kinds[i];
        if (i > 0) {
            if (*p != sep)
                return i;
            ++p;
        }
        // The cast matters: isspace is undefined for a negative char, which bytes above 127 can
        // be.
        while (isspace(static_cast<unsigned char>(*p)))
            ++p;
        bool negative = false;
        if (*p == '-' || *p == '+') {
            negative = *p == '-';
            if (negative && kind != kInt)
                return -1;
            ++p;
        }
        int base = kind == kHex ? 16 : 10;
        // The prefix is skipped only if a hex digit follows; in "0xG" the 0 is the number and
        // reading stops at the x.
        if (kind == kHex && p[0] == '0' && (p[1] == 'x' || p[1] == 'X') && DigitValue(p[2], 16) >= 0)
            p += 2;
        uint64_t value = 0;
        bool any = false;
        for (int d; (d = DigitValue(*p, base)) >= 0; ++p) {
            // Tests before multiplying, since the product could wrap unnoticed. After
            // 1844674407370955161 a decimal 5 still fits, giving the 64-bit maximum, and a 6 is
            // refused.
            if (value > (UINT64_MAX - static_cast<uint64_t>(d)) / static_cast<uint64_t>(base))
                return -1;
            value = value * base + static_cast<uint64_t>(d);
            any = true;
        }
        if (!any)
            return i;
        if (kind == kInt) {
            // The negative side reaches one further: -2147483648 is accepted, 2147483648 is not.
            if (value > (negative ? static_cast<uint64_t>(INT_MAX) + 1 : static_cast<uint64_t>(INT_MAX)))
                return -1;
            int64_t signedValue = negative ? -static_cast<int64_t>(value) : static_cast<int64_t>(value);
            value = static_cast<uint64_t>(signedValue);
        }
        out[i] = value;
    }
    return count;
}

// Brings back the sign of a kInt field, which ScanFields stores as the unsigned image of a 64-bit
// signed value.
int64_t AsInt(uint64_t v) { return static_cast<int64_t>(v); }

// The attribute lets the compiler check the arguments against the format string.
AnsiString Formatted(const char* format, ...) __attribute__((format(printf, 1, 2)));
AnsiString Formatted(const char* format, ...)
{
    // vsnprintf cuts a longer text to 79 characters and the NUL.
    char text[80];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
    return AnsiString(text);
}

// Matches the %llu and %llX formats whatever integer type lies beneath CardNumber.
typedef unsigned long long ull;

}  // namespace

AnsiString PackedDateToText(PackedDate date)
{
    // The empty text stands for "no date" both ways: ParseDateText reads it as 0, whose day field
    // is 0.
    if (PackedDateDay(date) == 0)
        return AnsiString("");
    return Formatted("%4u/%02u/%02u", PackedDateYear(date), PackedDateMonth(date), PackedDateDay(date));
}

PackedDate ParseDateText(const AnsiString& text)
{
    static const FieldKind kInts[3] = {kInt, kInt, kInt};
    uint64_t f[3] = {0, 0, 0};
    if (ScanFields(text.c_str(), '/', kInts, 3, f) != 3)
        return 0;
    uint64_t year = static_cast<uint64_t>(AsInt(f[0]) - 2000);
    // Year in bits 0 to 6, month in 7 to 10, day in 11 to 15: "2024/05/17" gives 24 + 5 * 128 + 17
    // * 2048 = 35480.
    return static_cast<PackedDate>((year & 0x7F) | ((f[1] & 0x0F) << 7) | ((f[2] & 0x1F) << 11));
}

uint32_t ParseTimeText(const AnsiString& text)
{
    static const FieldKind kInts[3] = {kInt, kInt, kInt};
    uint64_t f[3] = {0, 0, 0};
    int n = ScanFields(text.c_str(), ':', kInts, 3, f);
    // The unit depends on how many numbers were read: "8:30" gives 510 minutes, "8:30:15" gives
    // 30615 seconds.
    if (n == 2)
        return static_cast<uint32_t>(AsInt(f[0]) * 60 + AsInt(f[1]));
    if (n == 3)
        return static_cast<uint32_t>(AsInt(f[0]) * 3600 + AsInt(f[1]) * 60 + AsInt(f[2]));
    return 0;
}

AnsiString CurrentDateTimeText()
{
    SYSTEMTIME now;
    GetLocalTime(&now);
    // 47 seconds are shown as 45, so the text changes only every five seconds.
    return Formatted("%4u/%02u/%02u, %02u:%02u:%02u", now.wYear, now.wMonth, now.wDay, now.wHour, now.wMinute,
                     now.wSecond - now.wSecond % 5u);
}

// The widths are minimums, so a larger field prints more digits and is not cut. Number 0x123456
// reads "12:3456" in code 0, "12:13398" in code 1 and "00018:13398" in code 2.
AnsiString CardNumberToText(CardNumber card, CardFormatCode code)
{
    const ull n = card;
    switch (code) {
    case 0:
        return Formatted("%02llX:%04llX", (n >> 16) & 0xFF, n & 0xFFFF);
    case 1:
        return Formatted("%02llX:%05llu", (n >> 16) & 0xFF, n & 0xFFFF);
    case 2:
        return Formatted("%05llu:%05llu", (n >> 16) & 0xFFFF, n & 0xFFFF);
    case 3:
        return Formatted("%04llX:%04llX", (n >> 16) & 0xFFFF, n & 0xFFFF);
    case 4:
        return Formatted("%04llX:%05llu", (n >> 16) & 0xFFFF, n & 0xFFFF);
    case 18:
        return Formatted("%020llu", n);
    case 19:
        return Formatted("%04llu:%07llu", (n >> 20) & 0xFFF, n & 0xFFFFF);
    case 20:
        return Formatted("%07llu:%07llu", (n >> 23) & 0x3FFFFF, n & 0x7FFFFF);
    case 21:
        return Formatted("%04llu:%04llu:%06llu", (n >> 34) & 0x3FFF, (n >> 20) & 0x3FFF, n & 0xFFFFF);
    default:
        break;
    }
    if (code > kLastCardFormatCode)
        return AnsiString("");
    // Codes 5 to 17: the last code + 2 decimal digits.
    int digits = code + 2;
    // At most 19 digits are needed here, and 10^19 still fits 64 bits. Code 5 shows 123456789 as
    // "3456789"; the dropped digits cannot be recovered when that text is parsed.
    ull modulus = 1;
    for (int i = 0; i < digits; ++i)
        modulus *= 10;
    return Formatted("%0*llu", digits, n % modulus);
}

CardNumber ParseCardNumberText(const AnsiString& text, CardFormatCode code)
{
    static const FieldKind kHexHex[2] = {kHex, kHex};
    static const FieldKind kHexDecimal[2] = {kHex, kDecimal};
    static const FieldKind kDecimals[3] = {kDecimal, kDecimal, kDecimal};
    if (code > kLastCardFormatCode)
        return 0;
    uint64_t f[3] = {0, 0, 0};
    int n;
    if (code == 0 || code == 3)
        n = ScanFields(text.c_str(), ':', kHexHex, 2, f);
    else if (code == 1 || code == 4)
        n = ScanFields(text.c_str(), ':', kHexDecimal, 2, f);
    else if (code == 2 || code == 19 || code == 20)
        n = ScanFields(text.c_str(), ':', kDecimals, 2, f);
    else if (code == 21)
        n = ScanFields(text.c_str(), ':', kDecimals, 3, f);
    else
        n = ScanFields(text.c_str(), ':', kDecimals, 1, f);
    // A refused number voids the whole text, even if an earlier field was read. A merely short
    // text goes on: "12" in code 0 gives 0x120000.
    if (n < 0)
        return 0;
    switch (code) {
    case 0:
    case 1:
    case 2:
    case 3:
    case 4:
        // In code 1 "12:13398" becomes 0x12 << 16 | 0x3456, which is 0x123456 again.
        return (f[0] << 16) | f[1];
    case 19:
        return (f[0] << 20) | f[1];
    case 20:
        return (f[0] << 23) | f[1];
    case 21:
        return (f[0] << 34) | (f[1] << 20) | f[2];
    default:
        return f[0];
    }
}

bool NormalizeAddressText(const char* source, char (&destination)[kAddressFieldSize])
{
    std::string out;
    bool inNumber = false;
    // The unsigned cast keeps bytes above 127 from counting as negative and ending the text; they
    // are dropped like other foreign characters.
    for (const char* p = source != nullptr ? source : ""; static_cast<unsigned char>(*p) > 32; ++p) {
        char c = *p;
        if (inNumber) {
            if (c >= '0' && c <= '9') {
                out += c;
            } else if (c == '.') {
                out += c;
                inNumber = false;
            }
        } else if (c >= '1' && c <= '9') {
            out += c;
            inNumber = true;
        } else if (c == '.') {
            out += "0.";
        }
        // Already too long for the field with its NUL, so reading on cannot help and out stays
        // small for any input.
        if (out.size() >= kAddressFieldSize)
            break;
    }
    if (!inNumber)
        out += '0';
    // Tested after the closing 0 is added, because that character can be the one that no longer
    // fits.
    if (out.size() >= kAddressFieldSize) {
        kmemset_s(destination, kAddressFieldSize, 0, kAddressFieldSize);
        return false;
    }
    kmemcpy_s(destination, kAddressFieldSize, out.c_str(), out.size() + 1);
    return true;
}
