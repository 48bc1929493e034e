/*
 * Builds the five data bytes with the baud rate low byte first: 9600 is 0x2580 and goes out as 80
 * 25 00 00 after the new address.
 */
#include "osdp/OsdpCommandComSet.h"

#include "osdp/OsdpCodes.h"

OsdpCommandComSet::OsdpCommandComSet(uint8_t address, uint8_t newAddress, uint32_t baudRate)
    : OsdpCommand(address, OsdpCode::kComSet,
                  std::vector<uint8_t>{newAddress, static_cast<uint8_t>(baudRate & 0xFF),
                                       static_cast<uint8_t>((baudRate >> 8) & 0xFF),
                                       static_cast<uint8_t>((baudRate >> 16) & 0xFF),
                                       static_cast<uint8_t>(baudRate >> 24)})
{
}
