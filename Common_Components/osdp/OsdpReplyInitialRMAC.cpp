/*
 * Copies the first 16 data bytes as the initial MAC; a shorter reply is invalid and leaves it
 * zero.
 */
#include "osdp/OsdpReplyInitialRMAC.h"

#include <cstring>

OsdpReplyInitialRMAC::OsdpReplyInitialRMAC(const std::vector<uint8_t>& received,
                                           const std::shared_ptr<OsdpSecureChannel>& channel)
    : OsdpReply(received, channel)
{
    if (!RequireData(16))
        return;
    memcpy(m_initialRmac, m_data.data(), sizeof(m_initialRmac));
}

OsdpReplyInitialRMAC::~OsdpReplyInitialRMAC()
{
}
