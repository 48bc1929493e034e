// osdp_COM: the address and baud rate the reader now uses.
#pragma once
#include "osdp/OsdpReply.h"

class OsdpReplyCom : public OsdpReply {
public:
    OsdpReplyCom(const std::vector<uint8_t>& received, const std::shared_ptr<OsdpSecureChannel>& channel);
    ~OsdpReplyCom() override;

    uint8_t NewAddress() const { return m_newAddress; }
    uint32_t BaudRate() const { return m_baudRate; }

private:
    uint8_t m_newAddress = 0;
    uint32_t m_baudRate = 0;
};
