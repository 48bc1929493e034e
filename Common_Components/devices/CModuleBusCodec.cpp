/*
 * Builds and parses module-bus frames and holds the keys they are encrypted with. A frame is a
 * clear header with start byte, block length, address and key index, then the block, then a CRC
 * over both. BuildFrame picks a key, fills and encrypts the block and adds the CRC last;
 * ParseFrame undoes this in reverse and stops at the first check that fails. Session keys are kept
 * per address, whereas the frame keys and the broadcast key are shared by all addresses.
 */
#include "devices/CModuleBusCodec.h"

#include <cstring>
#include "BuildSettings.h"
#include "platform/BoundedMemory.h"
#include "platform/DebugLog.h"

using namespace ModuleBus;

CModuleBusCodec::CModuleBusCodec()
{
    memset(m_sessionKeys, 0, sizeof(m_sessionKeys));
    // The frame keys start out random and hold until SetFrameKey replaces them; session keys stay
    // zero until their slot is written.
    if (!RandomBytes(m_frameKeys, sizeof(m_frameKeys)))
        ZR5_LOG(3, "no random bytes for the module-bus frame keys\n");
    kmemcpy_s(m_broadcastKey, sizeof(m_broadcastKey), ZR5_MODULE_BROADCAST_KEY, kKeySize);
}

CModuleBusCodec::~CModuleBusCodec()
{
    // Keys do not outlive the codec in freed memory.
    volatile uint8_t* p = reinterpret_cast<volatile uint8_t*>(m_sessionKeys);
    // Writing through a volatile pointer keeps the compiler from dropping these stores to an
    // object that is about to end.
    for (size_t i = 0; i < sizeof(m_sessionKeys); ++i)
        p[i] = 0;
    p = reinterpret_cast<volatile uint8_t*>(m_frameKeys);
    for (size_t i = 0; i < sizeof(m_frameKeys); ++i)
        p[i] = 0;
}

// The address matters only for the session key. The pointer leads into the codec's own tables, so
// a later key change shows through it.
const uint8_t* CModuleBusCodec::Key(uint8_t keyIndex, uint8_t address) const
{
    if (keyIndex == kKeySession)
        return address < kModuleAddressCount ? m_sessionKeys[address] : nullptr;
    if (keyIndex >= kFirstFrameKey && keyIndex < kFirstFrameKey + kFrameKeyCount)
        return m_frameKeys[keyIndex - kFirstFrameKey];
    if (keyIndex == kKeyBroadcast)
        return m_broadcastKey;
    return nullptr;
}

// Gives write access to the stored key itself, so whatever the authentication writes here applies
// to the next frame under the session key.
uint8_t* CModuleBusCodec::SessionKeySlot(uint8_t address)
{
    return address < kModuleAddressCount ? m_sessionKeys[address] : nullptr;
}

bool CModuleBusCodec::SetSessionKey(uint8_t address, const uint8_t* key16)
{
    uint8_t* slot = SessionKeySlot(address);
    if (slot == nullptr || key16 == nullptr)
        return false;
    memcpy(slot, key16, kKeySize);
    return true;
}

bool CModuleBusCodec::SetFrameKey(uint8_t slot, const uint8_t* key16)
{
    // Slots are numbered like the key index in the frame header, so the first valid one is
    // kFirstFrameKey, not 0.
    if (slot < kFirstFrameKey || slot >= kFirstFrameKey + kFrameKeyCount || key16 == nullptr)
        return false;
    memcpy(m_frameKeys[slot - kFirstFrameKey], key16, kKeySize);
    return true;
}

uint8_t CModuleBusCodec::KeyIndexFor(uint8_t command, uint8_t address, uint8_t pick)
{
    switch (command) {
    case MODULE_CMD_AUTH_CHALLENGE:
    case MODULE_CMD_NETWORK:
    case MODULE_CMD_PARAMETERS:
        return address == kAddressBroadcast ? kKeyBroadcast : kKeySession;
    case MODULE_CMD_SCAN:
    case MODULE_CMD_ASSIGN_ADDRESS:
    case MODULE_CMD_AUTH_REQUEST:
        return kKeyBroadcast;
    default:
        // The modulo brings any pick into the range of frame keys, so a random byte selects one of
        // them.
        return address == kAddressBroadcast ? kKeyBroadcast : static_cast<uint8_t>(kFirstFrameKey + pick % kFrameKeyCount);
    }
}

unsigned CModuleBusCodec::BuildFrame(uint8_t* out, unsigned room, uint8_t address, uint8_t command, uint8_t seq,
                                     const uint8_t* data, unsigned dataSize, uint8_t keyIndex) const
{
    if (out == nullptr || command >= kCodeCount || (dataSize != 0 && data == nullptr))
        return 0;
    const uint8_t body = ModuleBodyLengths[command];
    const unsigned block = BlockSize(command);
    if (block > kMaxBlock) {
        ZR5_LOG(3, "module command %u does not fit one frame\n", command);
        return 0;
    }
    // The body length counts its own length byte, so a body of 17 takes at most 16 data bytes.
    // Zero is handled separately because 0 - 1u would wrap to a huge limit.
    if (body == 0 ? dataSize != 0 : dataSize > body - 1u)
        return 0;
    const unsigned size = block + kFrameOverhead;
    if (room < size)
        return 0;
    const uint8_t* key = nullptr;
    if (body != 0) {
        // A key is chosen here only for kKeyAuto; another index is used as given, and the frame is
        // refused if it has no key.
        if (keyIndex == kKeyAuto) {
            uint8_t pick = 0;
            RandomBytes(&pick, 1);
            keyIndex = KeyIndexFor(command, address, pick);
        }
        key = Key(keyIndex, address);
        if (key == nullptr)
            return 0;
    }
    // Clearing the whole frame first makes the padding behind short data zero.
    memset(out, 0, size);
    out[0] = kStartByte;
    out[1] = static_cast<uint8_t>(block);
    out[2] = address;
    out[3] = body == 0 ? kKeyClear : keyIndex;
    if (body != 0) {
        uint8_t* plain = out + kHeaderSize;
        plain[kSeqOffset] = seq;
        Put16(plain + kMarkerOffset, static_cast<uint16_t>(ZR5_MODULE_FRAME_MARKER));
        plain[kCodeOffset] = command;
        plain[kBodyOffset] = body;
        if (dataSize != 0)
            memcpy(plain + kBodyOffset + 1, data, dataSize);
        // Encrypts in place. On failure the buffer already holds a partly built frame, so only the
        // returned size tells whether it may be sent.
        if (!AesEcb(key, plain, plain, block, true))
            return 0;
    }
    // The CRC covers the encrypted block, so it has to come after the encryption.
    Put16(out + kHeaderSize + block, FrameCrc(out, kHeaderSize + block));
    return size;
}

ModuleFrameCheck CModuleBusCodec::ParseFrame(const uint8_t* data, unsigned available, uint8_t* counter,
                                             ModuleFrame* out) const
{
    ModuleFrameCheck check;
    if (data == nullptr || available < kFrameOverhead || data[0] != kStartByte || data[1] >= kLenLimit)
        return check;
    const unsigned len = data[1];
    if (available < len + kFrameOverhead)
        return check;
    // The size is set before the address is checked, so a complete frame with an address out of
    // range still reports its length, but not isFrame.
    check.size = len + kFrameOverhead;
    if (data[2] >= kModuleAddressCount)
        return check;
    check.isFrame = true;
    check.address = data[2];

    // The CRC covers the block as sent: checked before it is decrypted.
    if (Get16(data + kHeaderSize + len) != FrameCrc(data, kHeaderSize + len)) {
        check.state = MODULE_REPLY_CRC_ERROR;
        return check;
    }
    const uint8_t keyIndex = data[3];
    // A block must hold at least SEQ, marker and code, in whole AES blocks.
    if (keyIndex >= kKeySlotCount || len == 0 || len % kAesBlock != 0) {
        check.state = MODULE_REPLY_KEY_FAILURE;
        return check;
    }
    uint8_t plain[kBlockRoom] = {};
    if (keyIndex == kKeyClear) {
        memcpy(plain, data + kHeaderSize, len);
    } else if (!AesEcb(Key(keyIndex, check.address), data + kHeaderSize, plain, len, false)) {
        check.state = MODULE_REPLY_KEY_FAILURE;
        return check;
    }
    // Decrypting with the wrong key raises no error by itself; it yields other bytes. The marker
    // is what exposes this, hence the key failure state.
    if (Get16(plain + kMarkerOffset) != static_cast<uint16_t>(ZR5_MODULE_FRAME_MARKER)) {
        check.state = MODULE_REPLY_KEY_FAILURE;
        return check;
    }
    const uint8_t seq = plain[kSeqOffset];
    if (counter != nullptr && check.address != 0) {
        // The cast makes the count wrap: after 255 the next expected number is 0. On a mismatch
        // the counter stays as it was, so a repeated frame is refused and the same number is still
        // expected. Address 0 and a null counter skip this check.
        if (seq != static_cast<uint8_t>(*counter + 1)) {
            check.state = MODULE_REPLY_SEQUENCE_ERROR;
            return check;
        }
        *counter = seq;
    }
    if (out != nullptr) {
        out->address = check.address;
        out->keyIndex = keyIndex;
        out->len = static_cast<uint8_t>(len);
        out->seq = seq;
        out->code = plain[kCodeOffset];
        out->bodyLength = plain[kBodyOffset];
        // Copies the full room, not just len bytes; plain started zeroed, so the rest of the block
        // is zero.
        memcpy(out->block, plain, sizeof(plain));
    }
    memset(plain, 0, sizeof(plain));
    return check;
}

// ParseFrame hands on the body length as received, so this test belongs before any use of it. Zero
// is refused because the length counts its own byte.
bool CModuleBusCodec::ReplyLengthAccepted(const ModuleFrame& frame)
{
    return frame.ReplyCode() <= kMaxCode && frame.bodyLength != 0 && frame.bodyLength <= frame.len;
}
