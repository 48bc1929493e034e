// osdp_COMSET: the reader's new address and baud rate (5 bytes).
#pragma once
#include "osdp/OsdpCommand.h"

class OsdpCommandComSet : public OsdpCommand {
public:
    OsdpCommandComSet(uint8_t address, uint8_t newAddress, uint32_t baudRate);
};
