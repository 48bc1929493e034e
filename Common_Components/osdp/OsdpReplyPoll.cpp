/*
 * Reads the leading reader number and resets it to zero whenever a derived class finds the data
 * too short.
 */
#include "osdp/OsdpReplyPoll.h"

OsdpReplyPoll::OsdpReplyPoll(const std::vector<uint8_t>& received, const std::shared_ptr<OsdpSecureChannel>& channel)
    : OsdpReply(received, channel), m_readerNumber(0)
{
    if (RequireData(1))
        m_readerNumber = m_data[0];
}

OsdpReplyPoll::~OsdpReplyPoll()
{
}

bool OsdpReplyPoll::RequireData(size_t count)
{
    if (!OsdpReply::RequireData(count))
        m_readerNumber = 0;
    return m_valid;
}
