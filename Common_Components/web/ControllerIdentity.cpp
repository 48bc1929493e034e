/*
 * Turns the board's factory block into display texts for its MAC address and serial number.
 * PackedSerialNumber takes the number out of the block and SerialNumberText decodes it, so the two
 * are called in that order. A null board gives an empty MAC text and the serial number 0, whose
 * generation code is unknown and so decodes to an empty text as well.
 */
#include "web/ControllerIdentity.h"
#include <cstdio>
#include "access/CardRecord.h"
#include "core/CIpConfig.h"
#include "platform/BoundedMemory.h"

namespace {

// True when every nibble of the lowest count nibbles is 0 to 9.
bool IsBcd(uint32_t value, int count)
{
    for (int i = 0; i < count; ++i, value >>= 4)
        if ((value & 0x0F) > 9)
            return false;
    return true;
}

// The decimal number as packed BCD, the units digit in the lowest nibble.
uint32_t BinaryToBcd(uint32_t value)
{
    uint32_t bcd = 0;
    for (int shift = 0; value != 0 && shift < 32; shift += 4, value /= 10)
        bcd |= (value % 10) << shift;
    return bcd;
}

}  // namespace

AnsiString MacAddressText(const PCB_DATA* board)
{
    if (board == nullptr)
        return AnsiString("");
    uint8_t mac[6];
    kmemcpy_s(mac, sizeof mac, board->MACAddrEth1, sizeof mac);
    char text[18];
    CIpConfig::FormatMacAddress(mac, text);
    // Six digit pairs and five dashes make 17 characters, so the terminator belongs at index 17.
    text[17] = '\0';
    return AnsiString(text);
}

uint32_t PackedSerialNumber(const PCB_DATA* board)
{
    return board != nullptr ? board->ProductSerialNumber[0] : 0;
}

AnsiString SerialNumberText(uint32_t packedSerial)
{
    unsigned baseYear;
    switch (packedSerial >> 28) {
    case 4: baseYear = 2005; break;
    case 5: baseYear = 2010; break;
    case 8: baseYear = 2014; break;
    default: return AnsiString("");
    }
    const uint32_t dayDigits = (packedSerial >> 12) & 0xFFFF;
    const uint32_t unitDigits = packedSerial & 0xFFF;
    // A digit above 9 would spill into the neighbouring field of the text.
    if (!IsBcd(dayDigits, 4) || !IsBcd(unitDigits, 3))
        return AnsiString("");
    const uint32_t days = BcdToBinary(dayDigits);
    const uint32_t unit = BcdToBinary(unitDigits);
    // Days count from 0 in years of 366 slots, while the printed day starts at 1. For 0x80400123
    // the base year is 2014 and days is 400, which gives year 2015, day 35 and the text
    // "15035123".
    const uint32_t year = baseYear + days / 366;
    const uint32_t dayOfYear = days % 366 + 1;
    const uint32_t value = (BinaryToBcd(year % 100) << 24) | (BinaryToBcd(dayOfYear) << 12) | BinaryToBcd(unit);
    char text[16];
    snprintf(text, sizeof text, "%8X", value);
    return AnsiString(text);
}

AnsiString ControllerModelText()
{
    return AnsiString("ZR-900");
}
