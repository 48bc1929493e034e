// osdp_RSTATR: one value per reader of the device.
// Every data byte is an entry (padding of decrypted data included).
#pragma once
#include "osdp/OsdpReplyPoll.h"

class OsdpReplyReaderStatusReport : public OsdpReplyPoll {
public:
    OsdpReplyReaderStatusReport(const std::vector<uint8_t>& received, const std::shared_ptr<OsdpSecureChannel>& channel);
    ~OsdpReplyReaderStatusReport() override;

    const std::vector<uint32_t>& Readers() const { return m_readers; }

private:
    std::vector<uint32_t> m_readers;
};
