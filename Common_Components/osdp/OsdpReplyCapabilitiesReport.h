// osdp_PDCAP: the reader's capabilities, one entry per 3-byte group.
#pragma once
#include "osdp/OsdpReply.h"

class OsdpReplyCapabilitiesReport : public OsdpReply {
public:
    // Function codes that the controller reads.
    static constexpr uint32_t kLedControl = 4;
    static constexpr uint32_t kAudibleOutput = 5;
    static constexpr uint32_t kCheckCharacter = 8;
    static constexpr uint32_t kCommunicationSecurity = 9;

    struct Entry {
        uint32_t functionCode = 0;
        uint8_t complianceLevel = 0;
        uint8_t numberOfItems = 0;
    };

    OsdpReplyCapabilitiesReport(const std::vector<uint8_t>& received, const std::shared_ptr<OsdpSecureChannel>& channel);
    ~OsdpReplyCapabilitiesReport() override;

    const std::vector<Entry>& Entries() const { return m_entries; }
    // The first entry of that function code; false when there is none.
    bool FindCapability(uint32_t functionCode, Entry& entry) const;

private:
    std::vector<Entry> m_entries;
};
