/*
 * Puts the settings into the five data bytes in the order listed, with onTime before offTime and
 * count last.
 */
#include "osdp/OsdpCommandBuzzer.h"

#include "osdp/OsdpCodes.h"

OsdpCommandBuzzer::OsdpCommandBuzzer(uint8_t address, uint8_t readerNumber, const OsdpBuzzerSettings& settings)
    : OsdpCommand(address, OsdpCode::kBuz,
                  std::vector<uint8_t>{readerNumber, settings.toneCode, settings.onTime, settings.offTime, settings.count})
{
}
