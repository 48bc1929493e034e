// osdp_PDID: the reader's identification report (at least 12 data bytes).
#pragma once
#include "osdp/OsdpReply.h"

// Holds the identification fields, filled once by the constructor and read-only afterwards. They
// stay zero when the reply is invalid, so zero alone does not prove that the reader sent it.
class OsdpReplyIdReport : public OsdpReply {
public:
    OsdpReplyIdReport(const std::vector<uint8_t>& received, const std::shared_ptr<OsdpSecureChannel>& channel);
    ~OsdpReplyIdReport() override;

    // Data bytes 0..7: the reader's cUID for its secure-channel key.
    const uint8_t* First8() const { return m_first8; }
    uint32_t VendorCode() const { return m_vendorCode; }
    uint8_t Model() const { return m_model; }
    uint8_t Version() const { return m_version; }
    uint32_t SerialNumber() const { return m_serialNumber; }
    uint8_t FirmwareMajor() const { return m_firmwareMajor; }
    uint8_t FirmwareMinor() const { return m_firmwareMinor; }
    uint8_t FirmwareBuild() const { return m_firmwareBuild; }

private:
    // Overlaps the fields below: vendor code, model, version and the first three of the four
    // serial number bytes.
    uint8_t m_first8[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    uint32_t m_vendorCode = 0;
    uint8_t m_model = 0;
    uint8_t m_version = 0;
    uint32_t m_serialNumber = 0;
    uint8_t m_firmwareMajor = 0;
    uint8_t m_firmwareMinor = 0;
    uint8_t m_firmwareBuild = 0;
};
