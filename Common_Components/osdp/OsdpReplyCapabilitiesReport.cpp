/*
 * Splits the reply data into groups of three bytes and keeps one entry per group, which
 * FindCapability searches in arrival order.
 */
#include "osdp/OsdpReplyCapabilitiesReport.h"

OsdpReplyCapabilitiesReport::OsdpReplyCapabilitiesReport(const std::vector<uint8_t>& received,
                                                         const std::shared_ptr<OsdpSecureChannel>& channel)
    : OsdpReply(received, channel)
{
    // A reply the base class rejected leaves the list empty, so every lookup then returns false.
    if (!m_valid)
        return;
    // Bytes of an incomplete last group are ignored.
    for (size_t at = 0; at + 3 <= m_data.size(); at += 3) {
        Entry entry;
        entry.functionCode = m_data[at];
        entry.complianceLevel = m_data[at + 1];
        entry.numberOfItems = m_data[at + 2];
        m_entries.push_back(entry);
    }
}

OsdpReplyCapabilitiesReport::~OsdpReplyCapabilitiesReport()
{
}

// On a miss the caller's entry is left unchanged.
bool OsdpReplyCapabilitiesReport::FindCapability(uint32_t functionCode, Entry& entry) const
{
    for (const Entry& e : m_entries) {
        if (e.functionCode == functionCode) {
            entry = e;
            return true;
        }
    }
    return false;
}
