// osdp_CCRYPT: the reader's cUID, its random number rndB and the client
// cryptogram of the secure-channel handshake.
#pragma once
#include "osdp/OsdpReply.h"

class OsdpReplyClientCryptogram : public OsdpReply {
public:
    OsdpReplyClientCryptogram(const std::vector<uint8_t>& received, const std::shared_ptr<OsdpSecureChannel>& channel);
    ~OsdpReplyClientCryptogram() override;

    const uint8_t* CUid() const { return m_cUid; }
    const uint8_t* RndB() const { return m_rndB; }
    const uint8_t* ClientCryptogram() const { return m_clientCryptogram; }

private:
    uint8_t m_cUid[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    uint8_t m_rndB[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    uint8_t m_clientCryptogram[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
};
