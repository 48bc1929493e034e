// osdp_RAW: card data as the reader received them (bit count and bytes).
#pragma once
#include "osdp/OsdpReplyPoll.h"

class OsdpReplyRawDataReport : public OsdpReplyPoll {
public:
    OsdpReplyRawDataReport(const std::vector<uint8_t>& received, const std::shared_ptr<OsdpSecureChannel>& channel);
    ~OsdpReplyRawDataReport() override;

    uint32_t FormatCode() const { return m_formatCode; }
    uint16_t BitCount() const { return m_bitCount; }
    const std::vector<uint8_t>& CardData() const { return m_cardData; }

private:
    uint32_t m_formatCode = 0;
    uint16_t m_bitCount = 0;
    std::vector<uint8_t> m_cardData;
};
