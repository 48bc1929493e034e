/*
 * Copies the sixteen cryptogram bytes and sets the key type, which the base constructor does not
 * take.
 */
#include "osdp/OsdpCommandServerCryptogram.h"

#include "osdp/OsdpCodes.h"

OsdpCommandServerCryptogram::OsdpCommandServerCryptogram(uint8_t address, const uint8_t cryptogram[16], bool defaultKey)
    : OsdpCommand(address, OsdpCode::kScrypt, std::vector<uint8_t>(cryptogram, cryptogram + 16))
{
    m_keyType = defaultKey ? kDefaultKeyType : kOwnKeyType;
}
