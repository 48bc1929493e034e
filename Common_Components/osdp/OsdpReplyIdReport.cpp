/*
 * Copies the fixed fields of a 12-byte identification report; a shorter one is invalid and leaves
 * them zero.
 */
#include "osdp/OsdpReplyIdReport.h"

#include <cstring>
#include "osdp/OsdpChecks.h"

OsdpReplyIdReport::OsdpReplyIdReport(const std::vector<uint8_t>& received, const std::shared_ptr<OsdpSecureChannel>& channel)
    : OsdpReply(received, channel)
{
    if (!RequireData(12))
        return;
    const uint8_t* d = m_data.data();
    memcpy(m_first8, d, sizeof(m_first8));
    // The lowest byte comes first: 0x12, 0x34, 0x56 give 0x563412.
    m_vendorCode = d[0] | (static_cast<uint32_t>(d[1]) << 8) | (static_cast<uint32_t>(d[2]) << 16);
    m_model = d[3];
    m_version = d[4];
    m_serialNumber = OsdpReadLe32(d + 5);
    m_firmwareMajor = d[9];
    m_firmwareMinor = d[10];
    m_firmwareBuild = d[11];
}

OsdpReplyIdReport::~OsdpReplyIdReport()
{
}
