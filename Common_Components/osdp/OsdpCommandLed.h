// osdp_LED: one LED record (14 bytes). Times in units of 100 ms.
#pragma once
#include "osdp/OsdpCommand.h"

// Fills seven bytes of the record, since the timer takes two.
struct OsdpLedTemporarySettings {
    uint8_t controlCode = 0;
    uint8_t onTime = 0;
    uint8_t offTime = 0;
    uint8_t onColour = 0;
    uint8_t offColour = 0;
    // The widest field: 65535 units are about 109 minutes.
    uint16_t timer = 0;
};

// Fills the last five bytes; there is no timer here.
struct OsdpLedPermanentSettings {
    uint8_t controlCode = 0;
    uint8_t onTime = 0;
    uint8_t offTime = 0;
    uint8_t onColour = 0;
    uint8_t offColour = 0;
};

class OsdpCommandLed : public OsdpCommand {
public:
    // 2 + 7 + 5 bytes, matching the constructor's list.
    static constexpr unsigned kRecordBytes = 14;

    OsdpCommandLed(uint8_t address, uint8_t readerNumber, uint8_t ledNumber,
                   const OsdpLedTemporarySettings& temporary, const OsdpLedPermanentSettings& permanent);
};
