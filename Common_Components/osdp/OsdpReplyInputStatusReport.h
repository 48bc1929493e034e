// osdp_ISTATR: one state per input of the reader.
// Every data byte is an entry (padding of decrypted data included).
#pragma once
#include "osdp/OsdpReplyPoll.h"

class OsdpReplyInputStatusReport : public OsdpReplyPoll {
public:
    OsdpReplyInputStatusReport(const std::vector<uint8_t>& received, const std::shared_ptr<OsdpSecureChannel>& channel);
    ~OsdpReplyInputStatusReport() override;

    const std::vector<bool>& Inputs() const { return m_inputs; }

private:
    std::vector<bool> m_inputs;
};
