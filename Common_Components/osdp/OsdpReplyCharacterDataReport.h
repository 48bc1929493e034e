// osdp_FMT: card data as characters, in the order read or reversed.
#pragma once
#include <string>
#include "osdp/OsdpReplyPoll.h"

class OsdpReplyCharacterDataReport : public OsdpReplyPoll {
public:
    OsdpReplyCharacterDataReport(const std::vector<uint8_t>& received, const std::shared_ptr<OsdpSecureChannel>& channel);
    ~OsdpReplyCharacterDataReport() override;

    const std::string& Characters() const { return m_characters; }

private:
    std::string m_characters;
};
