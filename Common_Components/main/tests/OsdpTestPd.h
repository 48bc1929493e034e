// A reader (PD) of the OSDP bus for the tests, written from the published
// OSDP protocol as a reader implements it and kept apart from the
// controller's OSDP code: its own framing, checksum and CRC-16, secure
// channel (AES-128 from libcrypto), sequence handling and replies. It
// serves the reader end of a pseudo-terminal linked at a board path.
//
// It behaves as a standard reader: sequence 0 restarts its link and ends
// its session; a sequence that is neither the last one nor the next one is
// refused with NAK 4; a secured command without a session gets NAK 6; every
// reply inside a session carries its MAC; an LED record whose on and off
// times are both 0 is refused with NAK 9; the default key SCBK-D is taken
// only while it has no key of its own (install mode), and osdp_KEYSET ends
// install mode.
#pragma once
#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace osdppd {

typedef std::vector<uint8_t> Bytes;

// The frame checks of the published protocol.
uint8_t Checksum(const uint8_t* bytes, size_t length);
uint16_t Crc16(const uint8_t* bytes, size_t length);

// The secure-channel arithmetic of the published protocol.
struct Crypto {
    static Bytes EcbEncrypt(const Bytes& key, const Bytes& block);
    static Bytes EcbDecrypt(const Bytes& key, const Bytes& block);
    static Bytes CbcEncrypt(const Bytes& key, const Bytes& iv, const Bytes& data);
    static Bytes CbcDecrypt(const Bytes& key, const Bytes& iv, const Bytes& data);
    // S-ENC, S-MAC1, S-MAC2 from the base key and the panel's random number.
    static Bytes SessionKey(const Bytes& baseKey, const Bytes& cpRandom, uint8_t which);
    // CBC MAC: S-MAC1 over all blocks but the last, S-MAC2 over the last;
    // padded with 0x80 and zeros when not a whole number of blocks.
    static Bytes Mac(const Bytes& smac1, const Bytes& smac2, const Bytes& iv, const Bytes& message);
};

class OsdpTestPd {
public:
    struct Counters {
        unsigned commands = 0;        // valid frames addressed to this reader
        unsigned sessions = 0;        // secure sessions opened
        unsigned sessionDrops = 0;    // sessions ended by sequence 0
        unsigned linkStarts = 0;      // sequence 0 received
        unsigned keySets = 0;         // osdp_KEYSET taken
        unsigned defaultKeyChallenges = 0;
        unsigned macFailures = 0;     // commands whose MAC did not verify
        unsigned sequenceNaks = 0;
        unsigned securityNaks = 0;
        unsigned ledAcked = 0;
        unsigned ledRefused = 0;      // NAK 9
        unsigned buzzerAcked = 0;
        unsigned crcFrames = 0;       // commands that came with the CRC
        unsigned checksumFrames = 0;
        unsigned securedCommands = 0; // commands inside the session with a valid MAC
        unsigned repeats = 0;         // the last command again under its number: its answer again
        // Another frame under the number of the last answered command: taken
        // for a repeat as well (a reader checks the number only), so its
        // command is not carried out. A sound controller never sends one.
        unsigned foreignRepeats = 0;
        unsigned repliesLost = 0;
    };

    OsdpTestPd(uint8_t address, const Bytes& cUid, uint32_t serialNumber);
    ~OsdpTestPd();
    OsdpTestPd(const OsdpTestPd&) = delete;
    OsdpTestPd& operator=(const OsdpTestPd&) = delete;

    // Creates the pseudo-terminal, links its reader end at path and starts
    // serving. False with errno when that failed.
    bool Open(const std::string& path);

    // A card read (Wiegand bit string, format 1) delivered in answer to the
    // next poll: bitCount bits, first bit first, packed from the top of
    // the first byte.
    void QueueCard(uint16_t bitCount, const Bytes& bits, uint8_t format = 1);
    void QueueKeys(const std::string& keys);
    // The next poll inside the session is answered with this card read in
    // clear (no security block), as a device on the wire could answer.
    void InjectClearCard(uint16_t bitCount, const Bytes& bits, unsigned times = 1);
    // Silent: no answer to anything (the reader is switched off).
    void SetSilent(bool silent);
    // The answer to the poll after the next poll answered with a card read
    // or keys is lost on the line: the reader took the poll and keeps its
    // answer for a repeat.
    void LosePollReplyAfterNextEvent();
    // A restart: link, session and queues are gone; the reader's own key
    // stays (it is kept in its memory).
    void Restart();
    // Another device in its place: restarted, without a key of its own.
    void ReplaceWithFactoryDevice(bool secureCapable);
    void SetTamper(bool tamper);
    // Whether the capabilities report lists the secure channel.
    void SetSecureCapable(bool capable);
    // Answer osdp_LSTAT inside a session with the command direction's
    // security block types (0x15, 0x17), the MAC still right.
    void SetLstatWithCommandBlockTypes(bool on);

    Counters GetCounters();
    bool SessionOpen();
    bool HasOwnKey();
    Bytes OwnKey();
    // The sequence numbers received, in order.
    std::vector<uint8_t> Sequences();
    // Command codes received, in order.
    std::vector<uint8_t> Codes();
    void ClearHistory();
    // The last LED record (14 bytes) that was acknowledged.
    Bytes LastLed();

private:
    struct Command {
        uint8_t ctrl = 0;
        uint8_t sequence = 0;
        bool crc = false;
        uint8_t blockType = 0;    // 0: no security block
        Bytes blockData;
        uint8_t code = 0;
        Bytes data;               // in clear
    };
    struct Reply {
        uint8_t code = 0;
        Bytes data;
        uint8_t blockType = 0;    // handshake replies carry their own type
        Bytes blockData;
        bool clearInSession = false;
    };

    void Serve();
    void OnFrame(const Bytes& frame);
    Reply Handle(const Command& c);
    Reply Nak(uint8_t error);
    Bytes Encode(const Command& c, const Reply& r);
    void ResetLink();

    uint8_t m_address;
    Bytes m_cUid;
    uint32_t m_serialNumber;
    int m_master = -1;
    std::string m_link;
    std::thread m_thread;
    std::atomic<bool> m_stop{false};

    std::mutex m_lock;
    bool m_silent = false;
    bool m_tamper = false;
    bool m_lstatCommandTypes = false;
    bool m_secureCapable = true;
    int m_lastSequence = -1;          // -1: no link yet
    Bytes m_lastReplyFrame;           // for a repeated sequence number
    Bytes m_lastCommandFrame;         // the command it answers
    bool m_loseAfterEvent = false;    // armed: the poll after the next event poll
    bool m_loseNextPollReply = false;
    // Secure channel.
    Bytes m_ownKey;                   // empty: install mode (SCBK-D)
    Bytes m_baseKey;                  // key of the handshake under way
    Bytes m_cpRandom, m_pdRandom;
    Bytes m_sEnc, m_sMac1, m_sMac2;
    bool m_handshake = false;         // CCRYPT sent, waiting for SCRYPT
    bool m_session = false;
    Bytes m_lastCmac, m_lastRmac;
    // Replies to polls.
    std::deque<Reply> m_events;
    std::deque<Reply> m_injections;
    Counters m_counters;
    std::vector<uint8_t> m_sequences;
    std::vector<uint8_t> m_codes;
    Bytes m_lastLed;
};

}  // namespace osdppd
