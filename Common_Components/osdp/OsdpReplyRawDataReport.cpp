/*
 * Reads a four-byte header with the bit count low byte first, then copies the card bytes.
 */
#include "osdp/OsdpReplyRawDataReport.h"

OsdpReplyRawDataReport::OsdpReplyRawDataReport(const std::vector<uint8_t>& received,
                                               const std::shared_ptr<OsdpSecureChannel>& channel)
    : OsdpReplyPoll(received, channel)
{
    if (!RequireData(4))
        return;
    m_formatCode = m_data[1];
    // Bytes 0x1A, 0x00 give 26 bits, which round up to 4 card bytes.
    m_bitCount = static_cast<uint16_t>(m_data[2] | (m_data[3] << 8));
    // The byte count is kept to 8 bits; only bytes that came are taken.
    size_t count = static_cast<uint8_t>((m_bitCount + 7u) / 8u);
    if (count > m_data.size() - 4)
        count = m_data.size() - 4;
    m_cardData.assign(m_data.begin() + 4, m_data.begin() + 4 + count);
}

OsdpReplyRawDataReport::~OsdpReplyRawDataReport()
{
}
