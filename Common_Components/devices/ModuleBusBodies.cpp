/*
 * Writes the bodies of module bus messages into a buffer of the caller and returns the number of
 * bytes written. No function is told the buffer's size, so the caller must provide at least the
 * length returned.
 */
#include "devices/ModuleBusBodies.h"

#include <cstring>
#include "devices/ModuleBusFrame.h"

using ModuleBus::Put16;
using ModuleBus::Put32;

namespace ModuleBusBody {

unsigned Acknowledge(uint8_t* out, uint8_t replyState, uint8_t pollCounter)
{
    out[0] = replyState;
    out[1] = pollCounter;
    return 2;
}

unsigned Scan(uint8_t* out, uint32_t busInstance)
{
    Put32(out, busInstance);
    return 4;
}

unsigned AssignAddress(uint8_t* out, uint8_t address, uint32_t serial, uint8_t transactionCounter,
                       uint8_t pollCounter, uint8_t transmitCounter, uint32_t busInstance)
{
    out[0] = address;
    Put32(out + 1, serial);
    out[5] = transactionCounter;
    out[6] = pollCounter;
    out[7] = transmitCounter;
    Put32(out + 8, busInstance);
    return 12;
}

unsigned Release(uint8_t* out, uint32_t serial)
{
    Put32(out, serial);
    return 4;
}

unsigned BusSpeed(uint8_t* out, uint32_t baud)
{
    out[0] = 2;
    // The speed travels in hundreds of baud, so 38400 is sent as 384; a remainder below 100 is
    // dropped.
    Put16(out + 1, static_cast<uint16_t>(baud / 100));
    return 3;
}

unsigned Request(uint8_t* out, uint8_t request)
{
    out[0] = request;
    return 1;
}

unsigned Identify(uint8_t* out, uint32_t serial)
{
    Put32(out, serial);
    return 4;
}

unsigned Time(uint8_t* out, int16_t zoneMinutes, uint32_t localSeconds)
{
    // Clearing first leaves byte 0 and bytes 7 to 14 zero. A negative zone keeps its two's
    // complement bits: -300 is written as 0xFED4.
    memset(out, 0, 15);
    Put16(out + 1, static_cast<uint16_t>(zoneMinutes));
    Put32(out + 3, localSeconds);
    return 15;
}

unsigned Network(uint8_t* out, const uint8_t* ipConfiguration, size_t size)
{
    // 1220 is the end of the last field copied, 1188 + 32; a shorter block returns 0 and leaves
    // the buffer untouched.
    if (ipConfiguration == nullptr || size < 1220)
        return 0;
    memset(out, 0, 45);
    out[0] = ipConfiguration[1182];
    memcpy(out + 1, ipConfiguration + 1184, 4);
    memcpy(out + 5, ipConfiguration + 1188, 32);
    return 45;
}

unsigned Parameters(uint8_t* out, const uint8_t* definition224, uint8_t offlineTime, uint32_t baseTime,
                    uint8_t perModuleTime, const uint8_t* frameKeys80)
{
    memset(out, 0, 92);
    const uint8_t flags = definition224[0];
    // Bit 7 moves to bit 0 and the loop mirrors the rest; bit 0 of the flags is not carried. Flags
    // 0xC1 therefore give options 0x03.
    uint8_t options = (flags >> 7) & 1;
    // Option bits 6..1 of the definition become bits 1..6, in that order.
    for (unsigned k = 1; k <= 6; ++k)
        options |= static_cast<uint8_t>(((flags >> (7 - k)) & 1) << k);
    out[0] = options;
    out[1] = offlineTime;
    // Sent in steps of 50 in one byte, so the largest base time that fits is 12799, giving 255.
    out[2] = static_cast<uint8_t>(baseTime / 50);
    out[3] = static_cast<uint8_t>(perModuleTime / 10);
    out[4] = definition224[1];
    // The source must hold 80 readable bytes; they fill bytes 5 to 84, and the last seven stay
    // zero.
    memcpy(out + 5, frameKeys80, 80);
    return 92;
}

}  // namespace ModuleBusBody
