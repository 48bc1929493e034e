/*
 * Passes an explicitly empty data vector with the poll code.
 */
#include "osdp/OsdpCommandPoll.h"

#include "osdp/OsdpCodes.h"

OsdpCommandPoll::OsdpCommandPoll(uint8_t address) : OsdpCommand(address, OsdpCode::kPoll, std::vector<uint8_t>())
{
}
