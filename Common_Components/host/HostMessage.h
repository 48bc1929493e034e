// Host messages: the application messages that every host link carries.
//
//   byte 0   code (bits 0..6) and a flag (bit 7: made while the host was
//            out of contact; ignored on input)
//   byte 1   L = bytes that follow byte 0 (the message occupies L + 1 bytes),
//            except: code 1 (acknowledge) carries flags here, code 60
//            (query) its sub-code, code 62 (maintenance) its sub-code
//   2 .. L   payload
#pragma once
#include <cstdint>

namespace HostMessage {
const uint8_t kCodeMask = 0x7F;
const uint8_t kFlagBit = 0x80;
const uint8_t kPoll = 0;
const uint8_t kAcknowledge = 1;
const uint8_t kTimeStamp = 13;
const uint8_t kControllerStatus = 14;
const uint8_t kCardList = 20;
const uint8_t kQuery = 60;
const uint8_t kMaintenance = 62;
const uint8_t kIntegration = 88;
const uint8_t kLinkStatistics = 93;
const uint8_t kFirstCommand = 24;
const uint8_t kLastCommand = 99;
const unsigned kTableSize = 100;
const unsigned kQueryTableSize = 43;
const uint8_t kLastQuery = 42;
const unsigned kMaxMessage = 256;
const unsigned kMaxEventPack = 255;
}  // namespace HostMessage

// Bytes after the code byte, by code (0..99).
extern const uint8_t HostMessageLengthTable[HostMessage::kTableSize];
// Bytes after the code byte of an incoming query, by sub-code (0..42).
extern const uint8_t HostQuerySizeTable[HostMessage::kQueryTableSize];

// The table length of a code; 0 for codes without an entry (100 and above).
unsigned HostMessageTableLength(uint8_t code);

// Size of the incoming message at p with n bytes left. False (a message
// error) for a query sub-code above 42, a size of 0 or a size above n.
// zeroExtendTo is set to table length + 1 when the message is shorter than
// its code's table length (it is then executed as if zero-filled), else 0.
bool HostMessageIncomingSize(const uint8_t* p, unsigned n, unsigned* size, unsigned* zeroExtendTo);
