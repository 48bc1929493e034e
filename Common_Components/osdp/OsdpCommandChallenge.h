// osdp_CHLNG: the controller's random challenge rndA (8 bytes); opens the
// secure-channel handshake. Key type 0 for the default base key, else 1.
#pragma once
#include "osdp/OsdpCommand.h"

class OsdpCommandChallenge : public OsdpCommand {
public:
    OsdpCommandChallenge(uint8_t address, const uint8_t rndA[8], bool defaultKey);
};
