// The controller's identity in the text forms of the web pages.
#include "web/CWebProtocol.h"

#include <cstdio>
#include "core/CIpConfig.h"
#include "platform/BoardData.h"

namespace {
// The BCD digits of value read as a decimal number; -1 when a nibble is no digit.
int DecimalOfBcd(uint32_t value, int digits)
{
    int result = 0;
    for (int i = digits - 1; i >= 0; --i) {
        const uint32_t d = (value >> (4 * i)) & 0xF;
        if (d > 9)
            return -1;
        result = result * 10 + static_cast<int>(d);
    }
    return result;
}
}  // namespace

AnsiString CWebProtocol::MacAddressText() const
{
    if (m_settings.boardData == nullptr)
        return AnsiString();
    char text[18] = {};
    CIpConfig::FormatMacAddress(m_settings.boardData + offsetof(PCB_DATA, MACAddrEth1), text);
    return AnsiString(text);
}

AnsiString CWebProtocol::SerialNumberText(uint32_t serial)
{
    int base;
    switch (serial >> 28) {
    case 4: base = 2005; break;
    case 5: base = 2010; break;
    case 8: base = 2014; break;
    default: return AnsiString();
    }
    const int days = DecimalOfBcd((serial >> 12) & 0xFFFF, 4);
    const int unit = DecimalOfBcd(serial & 0xFFF, 3);
    if (days < 0 || unit < 0)
        return AnsiString();
    const int year = (base + days / 366) % 100;
    const int day = days % 366 + 1;
    const uint32_t packed = static_cast<uint32_t>((year / 10) << 28 | (year % 10) << 24 | (day / 100) << 20 |
                                                  (day / 10 % 10) << 16 | (day % 10) << 12 | (unit / 100) << 8 |
                                                  (unit / 10 % 10) << 4 | (unit % 10));
    char text[16];
    snprintf(text, sizeof text, "%8X", packed);
    return AnsiString(text);
}
