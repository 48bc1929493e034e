// osdp_LSTAT: asks for the reader's tamper and power state; no data.
#pragma once
#include "osdp/OsdpCommand.h"

class OsdpCommandLocalStatusRequest : public OsdpCommand {
public:
    explicit OsdpCommandLocalStatusRequest(uint8_t address);
    ~OsdpCommandLocalStatusRequest() override;
};
