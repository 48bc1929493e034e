// The frame of the serial host link and its check byte.
//
//   offset 0      header H: bit 7 always 1, bit 6 broadcast, bits 0..4 the
//                 controller address (bit 5 is not used for addressing)
//   offset 1      L = number of data bytes + 1, valid 2..253
//   offset 2      L - 1 data bytes (one or more host messages)
//   offset L + 1  check byte C
//
// A frame on the wire is L + 2 bytes, at most 255. Single control bytes
// (ACK, ENQ, EOT) are sent instead of a frame, never inside one.
#pragma once
#include <cstddef>
#include <cstdint>

struct SerialLinkFrame {
    uint8_t header;
    uint8_t length;     // L; 0 in an answer buffer that holds nothing
    uint8_t data[254];  // L - 1 data bytes, then the check byte
};
static_assert(sizeof(SerialLinkFrame) == 256, "SerialLinkFrame size");
static_assert(offsetof(SerialLinkFrame, header) == 0, "SerialLinkFrame header");
static_assert(offsetof(SerialLinkFrame, length) == 1, "SerialLinkFrame length");
static_assert(offsetof(SerialLinkFrame, data) == 2, "SerialLinkFrame data");

namespace SerialLink {
const uint8_t kAck = 6;   // frame accepted, or answer frame received
const uint8_t kEnq = 5;   // message error: repeat
const uint8_t kEot = 4;   // bad answer frame
const uint8_t kHeaderBit = 0x80;
const uint8_t kBroadcastBit = 0x40;
const uint8_t kAddressMask = 0x1F;
const uint8_t kBroadcastHeader = 0xC0;
const uint8_t kMinLength = 2;
const uint8_t kMaxLength = 253;
const unsigned kMaxFrameSize = kMaxLength + 2;
}  // namespace SerialLink

// The running sum of the data bytes: rotate left by one, add the byte;
// rotated once more after the last byte.
uint8_t SerialLinkDataSum(const uint8_t* data, unsigned count);
// C = NOT(H + sum); the length byte does not enter the check.
uint8_t SerialLinkCheckByte(uint8_t header, const uint8_t* data, unsigned count);
// True when L is 2..253 and (H + sum + C) mod 256 is 255.
bool SerialLinkCheckFrame(const SerialLinkFrame& frame);
// Bytes on the wire of a frame with a valid length (L + 2), else 0.
unsigned SerialLinkFrameSize(const SerialLinkFrame& frame);
// The address filter: bit 7 and bits 0..4 of header and address byte agree.
bool SerialLinkAddressedTo(uint8_t header, uint8_t addressByte);
// The header of the controller's own frames for its address byte.
uint8_t SerialLinkOwnHeader(uint8_t addressByte);
bool SerialLinkIsControlByte(uint8_t byte);
