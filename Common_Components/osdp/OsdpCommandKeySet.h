// osdp_KEYSET: key type 1 (the reader's own base key), key length, key.
// Sent only inside a secure-channel session, so the key goes encrypted.
#pragma once
#include "osdp/OsdpCommand.h"

class OsdpCommandKeySet : public OsdpCommand {
public:
    OsdpCommandKeySet(uint8_t address, const std::vector<uint8_t>& key);
    // Wipes the key from memory.
    ~OsdpCommandKeySet() override;
};
