/*
 * Builds the key command in the base class's data buffer and wipes that buffer on destruction.
 */
#include "osdp/OsdpCommandKeySet.h"

#include <openssl/crypto.h>
#include "osdp/OsdpCodes.h"

OsdpCommandKeySet::OsdpCommandKeySet(uint8_t address, const std::vector<uint8_t>& key)
    : OsdpCommand(address, OsdpCode::kKeySet)
{
    // Reserving the full size prevents a reallocation that would leave an unwiped copy of the key.
    m_data.reserve(2 + key.size());
    m_data.push_back(static_cast<uint8_t>(kOwnKeyType));
    m_data.push_back(static_cast<uint8_t>(key.size()));
    m_data.insert(m_data.end(), key.begin(), key.end());
}

OsdpCommandKeySet::~OsdpCommandKeySet()
{
    if (!m_data.empty())
        OPENSSL_cleanse(m_data.data(), m_data.size());
}
