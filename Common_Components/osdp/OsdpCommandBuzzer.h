// osdp_BUZ: reader number, tone code, on time, off time, count (5 bytes).
#pragma once
#include "osdp/OsdpCommand.h"

struct OsdpBuzzerSettings {
    uint8_t toneCode = 0;
    uint8_t onTime = 0;    // 100 ms units
    uint8_t offTime = 0;   // 100 ms units
    uint8_t count = 0;
};

class OsdpCommandBuzzer : public OsdpCommand {
public:
    OsdpCommandBuzzer(uint8_t address, uint8_t readerNumber, const OsdpBuzzerSettings& settings);
};
