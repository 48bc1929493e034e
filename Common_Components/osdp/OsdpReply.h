// One reply of a reader on the OSDP bus: the base of the reply classes.
// Construction parses and checks the received bytes; IsValid tells whether
// the frame passed every test (length, check, code, MAC).
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

class OsdpSecureChannel;

class OsdpReply {
public:
    OsdpReply(const std::vector<uint8_t>& received, const std::shared_ptr<OsdpSecureChannel>& channel);
    virtual ~OsdpReply();
    OsdpReply(const OsdpReply&) = delete;
    OsdpReply& operator=(const OsdpReply&) = delete;

    // Parses one received block (bytes in front of the first 0x53 are
    // ignored); returns valid. Fields stored before a failing step stay.
    bool Parse(const std::vector<uint8_t>& received, const std::shared_ptr<OsdpSecureChannel>& channel);
    // The reply code behind the header and any security block, 0 when the
    // bytes do not reach it.
    static uint8_t PeekCode(const std::vector<uint8_t>& received);
    // True when the bytes hold one whole frame of the address whose check
    // bytes are right, whatever its security block (a reader's sign of
    // life while it has no session with the controller).
    static bool IsFrameFrom(const std::vector<uint8_t>& received, uint8_t address);
    // True for the reply codes the controller accepts.
    static bool IsAcceptedCode(uint8_t code);

    uint8_t Address() const { return m_address; }
    uint8_t LenLow() const { return m_lenLow; }
    uint8_t LenHigh() const { return m_lenHigh; }
    uint8_t Ctrl() const { return m_ctrl; }
    uint8_t Sequence() const { return m_ctrl & 3; }
    uint8_t Code() const { return m_code; }
    // The reply data in clear; decrypted data keep their padding.
    const std::vector<uint8_t>& Data() const { return m_data; }
    // The MAC computed over the reply (16 bytes), all zero without one.
    const uint8_t* Mac() const { return m_mac; }
    // True when the reply carried a MAC and it matched.
    bool HasMac() const { return m_hasMac; }
    bool IsValid() const { return m_valid; }

protected:
    void Invalidate() { m_valid = false; }
    // Clears valid unless the data hold at least count bytes; returns valid.
    bool RequireData(size_t count)
    {
        if (m_valid && m_data.size() < count)
            m_valid = false;
        return m_valid;
    }

    uint8_t m_address;
    uint8_t m_lenLow;
    uint8_t m_lenHigh;
    uint8_t m_ctrl;
    uint8_t m_code;
    std::vector<uint8_t> m_data;
    uint8_t m_mac[16];
    bool m_hasMac = false;
    bool m_valid;
};
