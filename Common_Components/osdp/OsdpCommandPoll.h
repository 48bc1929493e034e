// osdp_POLL: the poll of a reader; no data.
#pragma once
#include "osdp/OsdpCommand.h"

class OsdpCommandPoll : public OsdpCommand {
public:
    explicit OsdpCommandPoll(uint8_t address);
};
