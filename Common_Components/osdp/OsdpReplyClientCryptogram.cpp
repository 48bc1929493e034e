/*
 * Cuts the 32 data bytes into three fixed arrays of 8, 8 and 16 bytes, in that order.
 */
#include "osdp/OsdpReplyClientCryptogram.h"

#include <cstring>

OsdpReplyClientCryptogram::OsdpReplyClientCryptogram(const std::vector<uint8_t>& received,
                                                     const std::shared_ptr<OsdpSecureChannel>& channel)
    : OsdpReply(received, channel)
{
    // A shorter reply becomes invalid and leaves the arrays zero.
    if (!RequireData(32))
        return;
    memcpy(m_cUid, m_data.data(), sizeof(m_cUid));
    memcpy(m_rndB, m_data.data() + 8, sizeof(m_rndB));
    memcpy(m_clientCryptogram, m_data.data() + 16, sizeof(m_clientCryptogram));
}

OsdpReplyClientCryptogram::~OsdpReplyClientCryptogram()
{
}
