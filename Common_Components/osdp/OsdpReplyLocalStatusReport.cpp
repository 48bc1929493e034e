/*
 * Reads two status bytes as flags, where a nonzero value means true; with fewer than two bytes
 * both stay false.
 */
#include "osdp/OsdpReplyLocalStatusReport.h"

OsdpReplyLocalStatusReport::OsdpReplyLocalStatusReport(const std::vector<uint8_t>& received,
                                                       const std::shared_ptr<OsdpSecureChannel>& channel)
    : OsdpReplyPoll(received, channel)
{
    if (!RequireData(2))
        return;
    m_tamper = m_data[0] != 0;
    m_powerFailure = m_data[1] != 0;
}

OsdpReplyLocalStatusReport::~OsdpReplyLocalStatusReport()
{
}
