/*
 * Computes and verifies the rotating sum that protects a serial frame, and matches header bytes
 * against the controller's address byte.
 */
#include "host/SerialLinkFrame.h"

namespace {
inline uint8_t RotateLeft(uint8_t v)
{
    return static_cast<uint8_t>((v << 1) | (v >> 7));
}
}  // namespace

uint8_t SerialLinkDataSum(const uint8_t* data, unsigned count)
{
    uint8_t acc = 0;
    for (unsigned i = 0; i < count; ++i)
        acc = static_cast<uint8_t>(RotateLeft(acc) + data[i]);
    // Data 0x81, 0x01 gives 0x81, then 0x03 + 0x01 = 0x04, and 0x08 after this last turn. With
    // header 0x80 the check byte is NOT 0x88 = 0x77.
    return RotateLeft(acc);
}

uint8_t SerialLinkCheckByte(uint8_t header, const uint8_t* data, unsigned count)
{
    return static_cast<uint8_t>(~(header + SerialLinkDataSum(data, count)));
}

bool SerialLinkCheckFrame(const SerialLinkFrame& frame)
{
    if (frame.length < SerialLink::kMinLength || frame.length > SerialLink::kMaxLength)
        return false;
    const unsigned count = frame.length - 1u;
    const uint8_t sum = SerialLinkDataSum(frame.data, count);
    return static_cast<uint8_t>(frame.header + sum + frame.data[count]) == 0xFF;
}

unsigned SerialLinkFrameSize(const SerialLinkFrame& frame)
{
    if (frame.length < SerialLink::kMinLength || frame.length > SerialLink::kMaxLength)
        return 0;
    return frame.length + 2u;
}

bool SerialLinkAddressedTo(uint8_t header, uint8_t addressByte)
{
    // The mask leaves out bits 5 and 6, so a set broadcast bit does not prevent a match: 0xC3 fits
    // address byte 0x83.
    return ((header ^ addressByte) & 0x9F) == 0;
}

uint8_t SerialLinkOwnHeader(uint8_t addressByte)
{
    return static_cast<uint8_t>(SerialLink::kHeaderBit | (addressByte & 0x7F));
}

bool SerialLinkIsControlByte(uint8_t byte)
{
    return byte == SerialLink::kAck || byte == SerialLink::kEnq || byte == SerialLink::kEot;
}
