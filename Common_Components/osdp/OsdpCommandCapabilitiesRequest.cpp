/*
 * Sends a single zero data byte with the capabilities request code.
 */
#include "osdp/OsdpCommandCapabilitiesRequest.h"

#include "osdp/OsdpCodes.h"

OsdpCommandCapabilitiesRequest::OsdpCommandCapabilitiesRequest(uint8_t address) : OsdpCommand(address, OsdpCode::kCap, std::vector<uint8_t>{0})
{
}
