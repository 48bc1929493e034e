// osdp_LSTATR: the reader's tamper and power state.
#pragma once
#include "osdp/OsdpReplyPoll.h"

// Keeps two flags set by the constructor; both are also false for an invalid reply, so check
// validity before reading false as normal.
class OsdpReplyLocalStatusReport : public OsdpReplyPoll {
public:
    OsdpReplyLocalStatusReport(const std::vector<uint8_t>& received, const std::shared_ptr<OsdpSecureChannel>& channel);
    ~OsdpReplyLocalStatusReport() override;

    bool Tamper() const { return m_tamper; }
    bool PowerFailure() const { return m_powerFailure; }

private:
    bool m_tamper = false;
    bool m_powerFailure = false;
};
