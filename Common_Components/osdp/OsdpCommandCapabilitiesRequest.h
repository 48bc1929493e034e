// osdp_CAP: asks for the reader's capabilities.
#pragma once
#include "osdp/OsdpCommand.h"

class OsdpCommandCapabilitiesRequest : public OsdpCommand {
public:
    explicit OsdpCommandCapabilitiesRequest(uint8_t address);
};
