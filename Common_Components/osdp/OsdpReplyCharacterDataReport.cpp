/*
 * Takes the characters that follow a three-byte header and reverses them when the header's second
 * byte is not zero.
 */
#include "osdp/OsdpReplyCharacterDataReport.h"

#include <algorithm>

OsdpReplyCharacterDataReport::OsdpReplyCharacterDataReport(const std::vector<uint8_t>& received,
                                                           const std::shared_ptr<OsdpSecureChannel>& channel)
    : OsdpReplyPoll(received, channel)
{
    if (!RequireData(3))
        return;
    const bool reversed = m_data[1] != 0;
    // Limits the announced count to what arrived: 10 announced in 8 data bytes gives 5.
    const size_t count = std::min<size_t>(m_data[2], m_data.size() - 3);
    m_characters.assign(m_data.begin() + 3, m_data.begin() + 3 + count);
    if (reversed)
        std::reverse(m_characters.begin(), m_characters.end());
}

OsdpReplyCharacterDataReport::~OsdpReplyCharacterDataReport()
{
}
