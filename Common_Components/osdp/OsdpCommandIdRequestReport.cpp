/*
 * Sends a single zero data byte with the identification request code.
 */
#include "osdp/OsdpCommandIdRequestReport.h"

#include "osdp/OsdpCodes.h"

OsdpCommandIdRequestReport::OsdpCommandIdRequestReport(uint8_t address) : OsdpCommand(address, OsdpCode::kId, std::vector<uint8_t>{0})
{
}
