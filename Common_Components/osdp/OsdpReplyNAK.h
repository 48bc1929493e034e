// osdp_NAK: the reader refused the command; error code and details.
#pragma once
#include "osdp/OsdpReply.h"

class OsdpReplyNAK : public OsdpReply {
public:
    OsdpReplyNAK(const std::vector<uint8_t>& received, const std::shared_ptr<OsdpSecureChannel>& channel);
    ~OsdpReplyNAK() override;

    uint32_t ErrorCode() const { return m_errorCode; }
    const std::vector<uint8_t>& Details() const { return m_details; }

private:
    uint32_t m_errorCode = 0;
    std::vector<uint8_t> m_details;
};
