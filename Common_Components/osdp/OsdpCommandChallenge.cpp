/*
 * Copies the eight bytes of rndA, so the caller's array may go once the constructor returns.
 */
#include "osdp/OsdpCommandChallenge.h"

#include "osdp/OsdpCodes.h"

OsdpCommandChallenge::OsdpCommandChallenge(uint8_t address, const uint8_t rndA[8], bool defaultKey)
    : OsdpCommand(address, OsdpCode::kChlng, std::vector<uint8_t>(rndA, rndA + 8))
{
    m_keyType = defaultKey ? kDefaultKeyType : kOwnKeyType;
}
