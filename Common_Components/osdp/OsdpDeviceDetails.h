// What one configured OSDP reader reported about itself: identity,
// capabilities, line state and its tamper and power state.
#pragma once
#include <cstdint>
#include "platform/PThreadMutex.h"

class OsdpImpl;

class OsdpDeviceDetails {
public:
    static constexpr unsigned kReplyWaitMs = 1000;

    OsdpDeviceDetails();
    OsdpDeviceDetails(const OsdpDeviceDetails&) = delete;
    OsdpDeviceDetails& operator=(const OsdpDeviceDetails&) = delete;

    // osdp_ID and osdp_CAP, one second each; true only when both answers
    // came with the expected codes. Fields of a missing answer keep their values.
    bool ReadIdAndCapabilities(OsdpImpl& engine);
    // osdp_LSTAT; a valid osdp_LSTATR sets tamper and power failure.
    bool ReadLocalStatus(OsdpImpl& engine);

    // Tamper and power failure under the details' own lock.
    void GetPowerAndTamper(bool* powerFailure, bool* tamper);
    void SetPowerAndTamper(bool powerFailure, bool tamper);
    PThreadMutex& Lock() { return m_lock; }

    uint8_t address = 0;
    uint8_t cUid[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    uint8_t version = 0;
    uint32_t serialNumber = 0;
    uint32_t vendorCode = 0;
    uint8_t model = 0;
    uint8_t firmwareMajor = 0;
    uint8_t firmwareMinor = 0;
    uint8_t firmwareBuild = 0;
    bool secureChannelCapable = false;
    bool ledControlCapable = false;
    bool audibleOutputCapable = false;
    bool crcCapable = false;
    bool online = false;
    uint32_t baudRate = 0;
    uint16_t status = 0;
    // Guarded by Lock().
    bool powerFailure = false;
    bool tamper = false;

private:
    PThreadMutex m_lock;
};
