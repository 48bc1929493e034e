// Builds and checks the frames of the expansion-module bus and holds the
// key slots that protect them: slot 1 of each address 0..63 (the module's
// session key, its initial key during authentication), the frame keys of
// slots 2..6 (random, drawn once per codec) and the broadcast key of slot 7
// (a build setting). The codec keeps no sequence counters: the caller hands
// in the SEQ to send and the counter to check a received frame against.
#pragma once
#include <cstdint>
#include "devices/ModuleBusFrame.h"

// A received frame taken apart; the plain block sits in a zeroed room of
// 256 bytes, so a handler may read a body up to its table length.
struct ModuleFrame {
    uint8_t address = 0;
    uint8_t keyIndex = 0;
    uint8_t len = 0;          // LEN: size of the block on the wire
    uint8_t seq = 0;
    uint8_t code = 0;         // CMD as received (bit 7 included)
    uint8_t bodyLength = 0;   // the body length byte
    uint8_t block[ModuleBus::kBlockRoom] = {};

    unsigned Size() const { return len + ModuleBus::kFrameOverhead; }
    uint8_t ReplyCode() const { return code & 0x7F; }
    // The body data after the length byte.
    const uint8_t* Data() const { return block + ModuleBus::kBodyOffset + 1; }
};

// Result of checking the bytes at a read position.
struct ModuleFrameCheck {
    // False: no frame starts there (too few bytes, no start byte, a LEN of
    // 251 or more, or an ADDR above 63); nothing is attributed to a module.
    bool isFrame = false;
    uint8_t address = 0;
    uint8_t state = MODULE_REPLY_ACCEPTED;   // ModuleReplyState
    // Bytes to move the read position by (LEN + 6); 0 when the size of the
    // data is unknown (the caller then empties its buffer).
    unsigned size = 0;
};

class CModuleBusCodec {
public:
    // Key index chosen by the command and address.
    static constexpr uint8_t kKeyAuto = 0xFF;

    CModuleBusCodec();
    ~CModuleBusCodec();
    CModuleBusCodec(const CModuleBusCodec&) = delete;
    CModuleBusCodec& operator=(const CModuleBusCodec&) = delete;

    // The 16-byte key of a key index for an address: the session key of
    // addresses 0..63 for index 1, slots 2..7 otherwise; null for index 0,
    // above 7, or index 1 past address 63.
    const uint8_t* Key(uint8_t keyIndex, uint8_t address) const;
    // The session-key slot of an address 0..63 (null past 63).
    uint8_t* SessionKeySlot(uint8_t address);
    bool SetSessionKey(uint8_t address, const uint8_t* key16);
    // The five frame keys of slots 2..6 in slot order (80 bytes), as the
    // parameters command hands them to a module.
    const uint8_t* FrameKeys() const { return m_frameKeys[0]; }
    bool SetFrameKey(uint8_t slot, const uint8_t* key16);

    // The key index a command is sent under: 15, 21 and 32 the session key
    // (the broadcast key at address 192); 3, 5 and 13 the broadcast key;
    // any other command frame key 2 + pick % 5 (the broadcast key at 192).
    static uint8_t KeyIndexFor(uint8_t command, uint8_t address, uint8_t pick);

    // Writes one frame into out: the body length byte and block size come
    // from the body-length table; data are the body bytes after the length
    // byte (at most the table value - 1; the rest is zero). Returns the
    // frame size (LEN + 6), or 0 when the frame was not built: a code past
    // the table, a block that cannot fit one frame, data longer than the
    // body, no room, or no key for the address.
    unsigned BuildFrame(uint8_t* out, unsigned room, uint8_t address, uint8_t command, uint8_t seq, const uint8_t* data,
                        unsigned dataSize, uint8_t keyIndex = kKeyAuto) const;

    // Checks the frame at data (available bytes up to the write position):
    // CRC (before anything else is done with the block), key index, whole
    // AES blocks, decryption, frame marker and, for addresses 1..63 when a
    // counter is given, the sequence number (SEQ must be counter + 1; the
    // counter then takes SEQ). The frame is copied out when out is not null.
    ModuleFrameCheck ParseFrame(const uint8_t* data, unsigned available, uint8_t* counter, ModuleFrame* out) const;

    // The dispatch length check of a reply: code 0..104 (bit 7 ignored),
    // body length byte not 0 and not above LEN.
    static bool ReplyLengthAccepted(const ModuleFrame& frame);

private:
    uint8_t m_sessionKeys[ModuleBus::kModuleAddressCount][ModuleBus::kKeySize];
    uint8_t m_frameKeys[ModuleBus::kFrameKeyCount][ModuleBus::kKeySize];
    uint8_t m_broadcastKey[ModuleBus::kKeySize];
};
