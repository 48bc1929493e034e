// osdp_ID: asks for the standard identification report.
#pragma once
#include "osdp/OsdpCommand.h"

class OsdpCommandIdRequestReport : public OsdpCommand {
public:
    explicit OsdpCommandIdRequestReport(uint8_t address);
};
