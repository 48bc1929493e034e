/*
 * Splits the data into a leading error code and the remaining bytes, which may be none.
 */
#include "osdp/OsdpReplyNAK.h"

OsdpReplyNAK::OsdpReplyNAK(const std::vector<uint8_t>& received, const std::shared_ptr<OsdpSecureChannel>& channel)
    : OsdpReply(received, channel)
{
    if (!RequireData(1))
        return;
    m_errorCode = m_data[0];
    m_details.assign(m_data.begin() + 1, m_data.end());
}

OsdpReplyNAK::~OsdpReplyNAK()
{
}
