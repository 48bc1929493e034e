/*
 * Finds the frame in the bytes received for one reply and accepts it only if length, check bytes,
 * code and, where present, MAC are right. Parse tests the lengths first, so that the later steps
 * can index the frame freely, and stores header, code and data on the way. Encrypted data and MACs
 * need the reader's secure channel; IsFrameFrom and PeekCode look at the same bytes without one.
 */
#include "osdp/OsdpReply.h"

#include <cstring>
#include "osdp/OsdpChecks.h"
#include "osdp/OsdpCodes.h"
#include "osdp/OsdpSecureChannel.h"

using namespace OsdpFrame;

namespace {

// Index of the first start mark, or size when there is none.
size_t FindSom(const std::vector<uint8_t>& bytes)
{
    size_t i = 0;
    while (i < bytes.size() && bytes[i] != kSom)
        ++i;
    return i;
}

// Some readers mark their secured replies with the command direction's
// types (0x15, 0x17); the MAC is there and is checked all the same, so
// those replies are read like 0x16 and 0x18.
bool CarriesMac(uint8_t blockType)
{
    return blockType == kScs15 || blockType == kScs16 || blockType == kScs17 || blockType == kScs18;
}

// The CRC-16 or the checksum at the end of a frame, as its CTRL byte says.
bool CheckBytesMatch(const uint8_t* frame, size_t size)
{
    if (frame[4] & kCtrlCrc) {
        const uint16_t crc = OsdpCrc16(frame, size - 2);
        return (crc & 0xFF) == frame[size - 2] && (crc >> 8) == frame[size - 1];
    }
    return OsdpChecksum(frame, size - 1) == frame[size - 1];
}

}

bool OsdpReply::IsFrameFrom(const std::vector<uint8_t>& received, uint8_t address)
{
    const size_t som = FindSom(received);
    if (som >= received.size())
        return false;
    const uint8_t* frame = received.data() + som;
    const size_t size = received.size() - som;
    // The frame must end exactly where the bytes end; one cut short or followed by further bytes
    // is refused.
    if (size < kHeaderBytes + 2 || (frame[2] | (static_cast<size_t>(frame[3]) << 8)) != size)
        return false;
    return (frame[1] & static_cast<uint8_t>(~kReplyAddressBit)) == address && CheckBytesMatch(frame, size);
}

OsdpReply::OsdpReply(const std::vector<uint8_t>& received, const std::shared_ptr<OsdpSecureChannel>& channel)
    : m_address(0), m_lenLow(0), m_lenHigh(0), m_ctrl(0), m_code(0), m_valid(false)
{
    memset(m_mac, 0, sizeof(m_mac));
    // Parse clears m_valid and returns the outcome; storing it is left to the caller, as here.
    m_valid = Parse(received, channel);
}

OsdpReply::~OsdpReply()
{
}

// A code missing here fails Parse before its data are stored, so a new reply type has to be added
// to this list.
bool OsdpReply::IsAcceptedCode(uint8_t code)
{
    switch (code) {
    case OsdpCode::kAck:
    case OsdpCode::kNak:
    case OsdpCode::kPdId:
    case OsdpCode::kPdCap:
    case OsdpCode::kLstatr:
    case OsdpCode::kIstatr:
    case OsdpCode::kOstatr:
    case OsdpCode::kRstatr:
    case OsdpCode::kRaw:
    case OsdpCode::kFmt:
    case OsdpCode::kKeypad:
    case OsdpCode::kCom:
    case OsdpCode::kBioReadR:
    case OsdpCode::kBioMatchR:
    case OsdpCode::kCcrypt:
    case OsdpCode::kRmacI:
        return true;
    default:
        return false;
    }
}

// Tests neither the length field nor the check bytes, so a code from here does not show that the
// frame is valid. With the start mark at 0 and a 2-byte block the code is at 5 + 2 = 7.
uint8_t OsdpReply::PeekCode(const std::vector<uint8_t>& received)
{
    const size_t som = FindSom(received);
    if (som + kHeaderBytes >= received.size())
        return 0;
    size_t at = som + kHeaderBytes;
    if (received[som + 4] & kCtrlSecurityBlock)
        at += received[som + kHeaderBytes];
    return at < received.size() ? received[at] : 0;
}

bool OsdpReply::Parse(const std::vector<uint8_t>& received, const std::shared_ptr<OsdpSecureChannel>& channel)
{
    m_valid = false;
    m_code = 0;
    m_data.clear();
    m_hasMac = false;
    memset(m_mac, 0, sizeof(m_mac));

    const size_t som = FindSom(received);
    if (som >= received.size())
        return false;
    const uint8_t* frame = received.data() + som;
    const size_t size = received.size() - som;
    if (size < kHeaderBytes + 1)
        return false;

    const size_t length = frame[2] | (static_cast<size_t>(frame[3]) << 8);
    if (length != size)
        return false;

    const uint8_t ctrl = frame[4];
    const size_t checkBytes = (ctrl & kCtrlCrc) ? 2 : 1;
    // Header, code and check bytes make 5 + 1 + 1 = 7 with a checksum; with a CRC, a 2-byte block
    // and a MAC the sum grows to 5 + 1 + 2 + 2 + 4 = 14.
    size_t smallest = kHeaderBytes + 1 + checkBytes;
    size_t blockLength = 0;
    uint8_t blockType = 0;
    if (ctrl & kCtrlSecurityBlock) {
        blockLength = frame[kHeaderBytes];
        // A block always holds its own length and type bytes.
        if (blockLength < 2)
            return false;
        smallest += blockLength;
        if (length < smallest)
            return false;
        blockType = frame[kHeaderBytes + 1];
        // Every MAC-carrying type needs room for the MAC.
        if (CarriesMac(blockType))
            smallest += kMacBytes;
    }
    if (length < smallest)
        return false;

    m_address = frame[1] & static_cast<uint8_t>(~kReplyAddressBit);
    m_lenLow = frame[2];
    m_lenHigh = frame[3];
    m_ctrl = ctrl;

    if (!CheckBytesMatch(frame, size))
        return false;

    const bool hasMac = CarriesMac(blockType);
    const bool encrypted = blockType == kScs18 || blockType == kScs17;
    const size_t codeAt = kHeaderBytes + blockLength;
    const uint8_t code = frame[codeAt];
    if (!IsAcceptedCode(code))
        return false;
    m_code = code;

    const size_t dataAt = codeAt + 1;
    // The smallest-length test above rules out an underflow. In a 30-byte frame with CRC, 2-byte
    // block and MAC the data run from 8 up to 24: 16 bytes, one AES block.
    const size_t dataEnd = size - checkBytes - (hasMac ? kMacBytes : 0);
    if (dataEnd > dataAt) {
        if (!encrypted) {
            m_data.assign(frame + dataAt, frame + dataEnd);
        } else {
            // Encrypted data must come as whole AES blocks under a session.
            if (!channel)
                return false;
            std::vector<uint8_t> cipher(frame + dataAt, frame + dataEnd);
            if (!channel->DecryptReplyData(cipher, m_data))
                return false;
        }
    }

    // A frame without a MAC is valid even when a channel is given; HasMac tells the caller the
    // difference.
    if (!hasMac)
        return true;
    if (!channel)
        return false;
    // The MAC covers the frame as received, from the start mark to the end of the data, so the
    // cipher text and not the decrypted data.
    channel->ComputeReplyMac(frame, dataEnd, m_mac);
    // Only the first kMacBytes of the 16 computed bytes travel in the frame.
    if (memcmp(m_mac, frame + dataEnd, kMacBytes) != 0) {
        memset(m_mac, 0, sizeof(m_mac));
        return false;
    }
    m_hasMac = true;
    return true;
}
