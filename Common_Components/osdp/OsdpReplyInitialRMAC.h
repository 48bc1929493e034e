// osdp_RMAC_I: the initial reply MAC that closes the handshake.
#pragma once
#include "osdp/OsdpReply.h"

class OsdpReplyInitialRMAC : public OsdpReply {
public:
    OsdpReplyInitialRMAC(const std::vector<uint8_t>& received, const std::shared_ptr<OsdpSecureChannel>& channel);
    ~OsdpReplyInitialRMAC() override;

    const uint8_t* InitialRmac() const { return m_initialRmac; }

private:
    uint8_t m_initialRmac[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
};
