/*
 * Reads the address from data byte 0 and the baud rate from the four bytes after it.
 */
#include "osdp/OsdpReplyCom.h"

#include "osdp/OsdpChecks.h"

OsdpReplyCom::OsdpReplyCom(const std::vector<uint8_t>& received, const std::shared_ptr<OsdpSecureChannel>& channel)
    : OsdpReply(received, channel)
{
    if (!RequireData(5))
        return;
    m_newAddress = m_data[0];
    m_baudRate = OsdpReadLe32(m_data.data() + 1);
}

OsdpReplyCom::~OsdpReplyCom()
{
}
