// osdp_OSTATR: one state per output of the reader.
// Every data byte is an entry (padding of decrypted data included).
#pragma once
#include "osdp/OsdpReplyPoll.h"

class OsdpReplyOutputStatusReport : public OsdpReplyPoll {
public:
    OsdpReplyOutputStatusReport(const std::vector<uint8_t>& received, const std::shared_ptr<OsdpSecureChannel>& channel);
    ~OsdpReplyOutputStatusReport() override;

    const std::vector<bool>& Outputs() const { return m_outputs; }

private:
    std::vector<bool> m_outputs;
};
