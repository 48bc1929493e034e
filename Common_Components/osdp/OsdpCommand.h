// One command to one reader on the OSDP bus: the base of the command
// classes. Encode turns it into the bytes of one frame, with the security
// block, encryption and MAC of the reader's secure channel when it has one.
#pragma once
#include <cstdint>
#include <memory>
#include <vector>

class OsdpSecureChannel;

class OsdpCommand {
public:
    static constexpr uint32_t kOwnKeyType = 1;       // the reader's own base key
    static constexpr uint32_t kDefaultKeyType = 0;   // the default base key SCBK-D

    OsdpCommand(uint8_t address, uint8_t code, std::vector<uint8_t> data = std::vector<uint8_t>());
    virtual ~OsdpCommand();
    OsdpCommand(const OsdpCommand&) = delete;
    OsdpCommand& operator=(const OsdpCommand&) = delete;

    // Replaces out by one complete frame (0xFF mark included). Records the
    // sequence number and, when a MAC is added, the full 16-byte MAC. The
    // command's own data stay in clear, so a command can be encoded again.
    void Encode(std::vector<uint8_t>& out, uint8_t sequence, bool useCrc,
                const std::shared_ptr<OsdpSecureChannel>& channel);

    uint8_t Address() const { return m_address; }
    uint8_t Code() const { return m_code; }
    const std::vector<uint8_t>& Data() const { return m_data; }
    uint8_t Sequence() const { return m_sequence; }
    uint32_t KeyType() const { return m_keyType; }
    // The MAC of the last encode that carried one (16 bytes).
    const uint8_t* Mac() const { return m_mac; }

protected:
    uint8_t m_address;
    uint8_t m_code;
    std::vector<uint8_t> m_data;
    uint8_t m_sequence;
    uint32_t m_keyType;
    uint8_t m_mac[16];
};
