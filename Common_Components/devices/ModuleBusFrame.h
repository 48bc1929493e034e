// The wire format of the RS-485 expansion-module bus on "com2:": frame
// layout, body-length table, CRC-16 and the AES-128 block cipher of the
// frames. Frame: 0xA5, LEN, ADDR, KEYIDX, LEN block bytes, CRC-16 (low byte
// first) over everything before it. The plain block is SEQ, the 16-bit frame
// marker, CMD, the body (its first byte is the body length) and zero padding
// to a whole number of AES blocks.
#pragma once
#include <cstddef>
#include <cstdint>

namespace ModuleBus {
const uint8_t kStartByte = 0xA5;
const unsigned kHeaderSize = 4;           // start, LEN, ADDR, KEYIDX
const unsigned kCrcSize = 2;
const unsigned kFrameOverhead = kHeaderSize + kCrcSize;
const unsigned kAesBlock = 16;
const unsigned kLenLimit = 251;           // a LEN byte is always below this
const unsigned kMaxBlock = 240;           // the largest whole-block LEN below the limit
const unsigned kMaxFrame = kMaxBlock + kFrameOverhead;
const unsigned kBlockRoom = 256;          // a received block is read from a zeroed room of this size
const unsigned kBufferSize = 16384;       // transmit and receive buffers of the poller

// Block offsets.
const unsigned kSeqOffset = 0;
const unsigned kMarkerOffset = 1;
const unsigned kCodeOffset = 3;
const unsigned kBodyOffset = 4;           // the body length byte

const uint8_t kModuleAddressCount = 64;   // 0 (unaddressed) .. 63
const uint8_t kMaxModuleAddress = 63;
const uint8_t kAddressPollAll = 128;
const uint8_t kAddressBroadcast = 192;

const uint8_t kKeyClear = 0;
const uint8_t kKeySession = 1;
const uint8_t kFirstFrameKey = 2;
const uint8_t kFrameKeyCount = 5;         // slots 2..6
const uint8_t kKeyBroadcast = 7;
const uint8_t kKeySlotCount = 8;
const unsigned kKeySize = 16;

const unsigned kCodeCount = 105;          // command and reply codes 0..104
const uint8_t kMaxCode = 104;

// Body length (length byte included) of each command or reply code; 0: the
// frame has no block.
extern const uint8_t (&ModuleBodyLengths)[kCodeCount];
// The table value, 0 for a code past the table.
uint8_t BodyLength(unsigned code);
// The size of the plain block of a code rounded up to whole AES blocks (0
// for a frame without block).
unsigned BlockSize(unsigned code);

// CRC-16, polynomial 0x1021, most significant bit first, initial value 0,
// no reflection, without the bus's final XOR.
uint16_t Crc16(const uint8_t* data, size_t length);
// The frame CRC: Crc16 XOR the bus's final value.
uint16_t FrameCrc(const uint8_t* data, size_t length);

// AES-128 in ECB mode over length bytes (a whole, non-zero number of
// blocks); in and out may be the same buffer. False, with out untouched,
// for any other length or a missing buffer or key.
bool AesEcb(const uint8_t* key, const uint8_t* in, uint8_t* out, size_t length, bool encrypt);

// Random bytes from the kernel; false when none could be had (out is then
// zeroed).
bool RandomBytes(void* out, size_t length);

inline uint16_t Get16(const uint8_t* p)
{
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}
inline uint32_t Get32(const uint8_t* p)
{
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
           (static_cast<uint32_t>(p[3]) << 24);
}
inline void Put16(uint8_t* p, uint16_t v)
{
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}
inline void Put32(uint8_t* p, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<uint8_t>(v >> (8 * i));
}
}  // namespace ModuleBus

// Command codes the controller sends (the bus-management ones and those the
// module configuration uses).
enum ModuleCommand : uint8_t {
    MODULE_CMD_POLL_ALL = 0,
    MODULE_CMD_ACKNOWLEDGE = 1,
    MODULE_CMD_SCAN = 3,
    MODULE_CMD_ASSIGN_ADDRESS = 5,
    MODULE_CMD_RELEASE = 6,
    MODULE_CMD_BUS_SPEED = 7,
    MODULE_CMD_REQUEST = 9,
    MODULE_CMD_IDENTIFY = 10,
    MODULE_CMD_AUTH_REQUEST = 13,
    MODULE_CMD_AUTH_CHALLENGE = 15,
    MODULE_CMD_FIRMWARE_CHUNK = 19,
    MODULE_CMD_TIME = 20,
    MODULE_CMD_NETWORK = 21,
    MODULE_CMD_PARAMETERS = 32,
    MODULE_CMD_INPUT_POINT = 33,
    MODULE_CMD_SENSOR = 34,
    MODULE_CMD_OUTPUT_POINT = 35,
    MODULE_CMD_READER_CONFIGURATION = 37,
    MODULE_CMD_POINT_GROUP_SUMMARY = 104,
};

// Reply codes of the modules (bit 7 of a received code is ignored).
enum ModuleReply : uint8_t {
    MODULE_REPLY_STATUS = 1,
    MODULE_REPLY_IDENTIFICATION = 11,
    MODULE_REPLY_MODULE_CHALLENGE = 14,
    MODULE_REPLY_CHALLENGE_ANSWER = 15,
    MODULE_REPLY_BACKPLANE = 39,
    MODULE_REPLY_STATUS_CODE = 64,
    MODULE_REPLY_STATUS_WORD = 71,
};

// Outcome of the last frame received from an address.
enum ModuleReplyState : uint8_t {
    MODULE_REPLY_ACCEPTED = 0,
    MODULE_REPLY_KEY_FAILURE = 1,      // key, decryption or marker
    MODULE_REPLY_SEQUENCE_ERROR = 3,
    MODULE_REPLY_CRC_ERROR = 4,
    MODULE_REPLY_NOT_HANDLED = 5,
    MODULE_REPLY_HANDLED = 6,
};
