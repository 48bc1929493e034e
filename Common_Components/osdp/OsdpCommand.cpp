/*
 * Builds the frame of one command: mark, header, optional security block, code, data, optional
 * MAC, then CRC or checksum. The order of the steps matters, because the MAC covers the finished
 * length field and the closing check covers the MAC as well.
 */
#include "osdp/OsdpCommand.h"

#include <cstring>
#include "osdp/OsdpChecks.h"
#include "osdp/OsdpCodes.h"
#include "osdp/OsdpSecureChannel.h"

using namespace OsdpFrame;

OsdpCommand::OsdpCommand(uint8_t address, uint8_t code, std::vector<uint8_t> data)
    : m_address(address), m_code(code), m_data(std::move(data)), m_sequence(0), m_keyType(kOwnKeyType)
{
    memset(m_mac, 0, sizeof(m_mac));
}

OsdpCommand::~OsdpCommand()
{
}

void OsdpCommand::Encode(std::vector<uint8_t>& out, uint8_t sequence, bool useCrc,
                         const std::shared_ptr<OsdpSecureChannel>& channel)
{
    out.clear();
    m_sequence = sequence;
    const bool handshake = m_code == OsdpCode::kChlng || m_code == OsdpCode::kScrypt;

    out.push_back(kMark);
    out.push_back(kSom);
    out.push_back(m_address);
    out.push_back(0);
    out.push_back(0);

    uint8_t ctrl = sequence & kCtrlSequenceMask;
    // A handshake command carries a security block even without a channel, and macType stays 0 for
    // it, so its data go out unencrypted and without a MAC.
    if (channel || handshake)
        ctrl |= kCtrlSecurityBlock;
    if (useCrc)
        ctrl |= kCtrlCrc;
    out.push_back(ctrl);

    uint8_t macType = 0;
    if (m_code == OsdpCode::kChlng || m_code == OsdpCode::kScrypt) {
        // The first byte of the block is its own length, itself included: 3 with the key type, 2
        // without.
        out.push_back(3);
        out.push_back(m_code == OsdpCode::kChlng ? kScs11 : kScs13);
        out.push_back(static_cast<uint8_t>(m_keyType));
    } else if (channel) {
        macType = m_data.empty() ? kScs15 : kScs17;
        out.push_back(2);
        out.push_back(macType);
    }
    out.push_back(m_code);

    if (macType == kScs17) {
        // Padded on a copy: the clear data stay as built for a later resend.
        std::vector<uint8_t> clear(m_data);
        std::vector<uint8_t> encrypted;
        channel->EncryptCommandData(clear, encrypted);
        out.insert(out.end(), encrypted.begin(), encrypted.end());
    } else {
        out.insert(out.end(), m_data.begin(), m_data.end());
    }

    // The mark is not counted, but the MAC and check still to come are: a poll with CRC has 7
    // bytes so far and gives 6 + 2 = 8, or 8 + 2 + 4 = 14 with a channel.
    const size_t length = (out.size() - 1) + (useCrc ? 2 : 1) + (macType ? kMacBytes : 0);
    out[3] = static_cast<uint8_t>(length & 0xFF);
    out[4] = static_cast<uint8_t>((length >> 8) & 0xFF);

    if (macType) {
        channel->ComputeCommandMac(out.data() + 1, out.size() - 1, m_mac);
        out.insert(out.end(), m_mac, m_mac + kMacBytes);
    }

    if (useCrc) {
        const uint16_t crc = OsdpCrc16(out.data() + 1, out.size() - 1);
        // The CRC goes out low byte first, like the length.
        out.push_back(static_cast<uint8_t>(crc & 0xFF));
        out.push_back(static_cast<uint8_t>(crc >> 8));
    } else {
        out.push_back(OsdpChecksum(out.data() + 1, out.size() - 1));
    }
}
