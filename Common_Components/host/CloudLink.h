// Start-up of the cloud link: in the cloud product mode (byte 333 of the IP
// configuration record) the controller gets the cloud link in place of the
// IP host link.
#pragma once
#include <cstdint>
#include <memory>
#include "core/VarlixSystem.h"
#include "host/CMQTT.h"

class CCoreProtocol;
class CIpConfig;

const unsigned kProductModeOffset = 333;
const uint8_t kProductModeCloud = 1;

// The product mode byte of the record.
uint8_t ProductMode(const _VarlixSystem& record);
bool IsCloudProductMode(const _VarlixSystem& record);

// In the cloud product mode: the cloud link with the broker settings of the
// record, storing its provisioning through ipConfig (null: not stored).
// Null in every other product mode. The caller starts it with StartThread.
std::unique_ptr<CMQTT> CreateCloudLink(const _VarlixSystem& record, CCoreProtocol* protocol, CIpConfig* ipConfig);
