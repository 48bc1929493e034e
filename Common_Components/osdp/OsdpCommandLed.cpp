/*
 * Flattens the two settings structures into one LED record, whose byte order is fixed by the
 * initializer list below.
 */
#include "osdp/OsdpCommandLed.h"

#include "osdp/OsdpCodes.h"

// The record is 2 bytes of reader and LED number, 7 temporary and 5 permanent, 14 in all. The
// timer goes low byte first: 300 is 0x012C, so 2C is sent before 01.
OsdpCommandLed::OsdpCommandLed(uint8_t address, uint8_t readerNumber, uint8_t ledNumber,
                               const OsdpLedTemporarySettings& temporary, const OsdpLedPermanentSettings& permanent)
    : OsdpCommand(address, OsdpCode::kLed,
                  std::vector<uint8_t>{readerNumber,
                                       ledNumber,
                                       temporary.controlCode,
                                       temporary.onTime,
                                       temporary.offTime,
                                       temporary.onColour,
                                       temporary.offColour,
                                       static_cast<uint8_t>(temporary.timer & 0xFF),
                                       static_cast<uint8_t>(temporary.timer >> 8),
                                       permanent.controlCode,
                                       permanent.onTime,
                                       permanent.offTime,
                                       permanent.onColour,
                                       permanent.offColour})
{
}
