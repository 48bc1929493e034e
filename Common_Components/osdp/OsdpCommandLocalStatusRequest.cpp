/*
 * Relies on the base constructor's default argument for the empty data.
 */
#include "osdp/OsdpCommandLocalStatusRequest.h"

#include "osdp/OsdpCodes.h"

OsdpCommandLocalStatusRequest::OsdpCommandLocalStatusRequest(uint8_t address)
    : OsdpCommand(address, OsdpCode::kLstat)
{
}

OsdpCommandLocalStatusRequest::~OsdpCommandLocalStatusRequest()
{
}
