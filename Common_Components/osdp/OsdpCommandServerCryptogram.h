// osdp_SCRYPT: the server cryptogram (16 bytes) of the handshake. Key type
// 0 for the default base key, else 1.
#pragma once
#include "osdp/OsdpCommand.h"

class OsdpCommandServerCryptogram : public OsdpCommand {
public:
    OsdpCommandServerCryptogram(uint8_t address, const uint8_t cryptogram[16], bool defaultKey);
};
