/*
 * Turns each data byte into one flag, true for a nonzero value; empty data make the reply invalid.
 */
#include "osdp/OsdpReplyInputStatusReport.h"

OsdpReplyInputStatusReport::OsdpReplyInputStatusReport(const std::vector<uint8_t>& received,
    const std::shared_ptr<OsdpSecureChannel>& channel)
    : OsdpReplyPoll(received, channel)
{
    if (!RequireData(1))
        return;
    for (uint8_t b : m_data)
        m_inputs.push_back(b != 0);
}

OsdpReplyInputStatusReport::~OsdpReplyInputStatusReport()
{
}
