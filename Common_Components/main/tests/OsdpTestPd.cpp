/*
 * Plays the reader end of an OSDP line on a pseudo-terminal, so that a controller can be tested
 * without hardware. A background thread collects bytes, cuts them into checked frames and hands
 * them on one at a time; each frame is then judged by sequence number and security block, carried
 * out, and answered with an encoded reply. A secure session comes from a challenge and a
 * cryptogram exchange, after which the MAC of one direction is the starting value for the other,
 * so the order of MAC updates matters. Tests steer the reader from their own threads through
 * queues, switches and counters that share one mutex with the frame handling.
 */
#include "main/tests/OsdpTestPd.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>

namespace osdppd {

namespace {

const uint8_t kSom = 0x53;
const uint8_t kBroadcast = 0x7F;

// Commands.
const uint8_t kPoll = 0x60, kId = 0x61, kCap = 0x62, kLstat = 0x64, kLed = 0x69, kBuz = 0x6A, kComSet = 0x6E,
              kKeySet = 0x75, kChlng = 0x76, kScrypt = 0x77;
// Replies.
const uint8_t kAck = 0x40, kNak = 0x41, kPdId = 0x45, kPdCap = 0x46, kLstatr = 0x48, kRaw = 0x50, kKeypad = 0x53,
              kCom = 0x54, kCcrypt = 0x76, kRmacI = 0x78;
// NAK error codes.
const uint8_t kNakUnknownCommand = 3, kNakSequence = 4, kNakSecurity = 6, kNakRecord = 9;

const Bytes kScbkD = {0x30, 0x31, 0x32, 0x33, 0x34, 0x35, 0x36, 0x37,
                      0x38, 0x39, 0x3A, 0x3B, 0x3C, 0x3D, 0x3E, 0x3F};

// Input must be a whole number of 16-byte blocks, since nothing is padded here; the result is then
// as long as the input. An empty iv is passed as null, which suits ECB.
Bytes Cipher(const EVP_CIPHER* cipher, bool encrypt, const Bytes& key, const Bytes& iv, const Bytes& in)
{
    Bytes out(in.size() + 16);
    EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
    int n = 0, m = 0;
    EVP_CipherInit_ex(c, cipher, nullptr, key.data(), iv.empty() ? nullptr : iv.data(), encrypt ? 1 : 0);
    // With OpenSSL's default padding a 16-byte block would encrypt to 32 bytes. Callers that need
    // padding add 0x80 and zeros themselves.
    EVP_CIPHER_CTX_set_padding(c, 0);
    EVP_CipherUpdate(c, out.data(), &n, in.data(), static_cast<int>(in.size()));
    EVP_CipherFinal_ex(c, out.data() + n, &m);
    EVP_CIPHER_CTX_free(c);
    out.resize(static_cast<size_t>(n + m));
    return out;
}

// Turns a MAC into the CBC starting value for encrypted data: 0x0F becomes 0xF0. Received commands
// use the last reply's MAC, replies the command's.
Bytes Complement(const Bytes& b)
{
    Bytes out(b);
    for (uint8_t& x : out)
        x = static_cast<uint8_t>(~x);
    return out;
}

Bytes Concat(const Bytes& a, const Bytes& b)
{
    Bytes out(a);
    out.insert(out.end(), b.begin(), b.end());
    return out;
}

// Runs 0, 1, 2, 3, 1, 2, 3: the count wraps to 1 because 0 is kept for starting the link.
uint8_t NextSequence(int s)
{
    return static_cast<uint8_t>(s == 3 ? 1 : s + 1);
}

}  // namespace

// Gives the value that brings the sum of all bytes, the check included, to 0 modulo 256. A sum of
// 0x1A5 gives 0x100 - 0xA5 = 0x5B; a sum ending in 0x00 gives 0x100, which the cast turns into 0.
uint8_t Checksum(const uint8_t* bytes, size_t length)
{
    unsigned sum = 0;
    for (size_t i = 0; i < length; ++i)
        sum += bytes[i];
    return static_cast<uint8_t>(0x100 - (sum & 0xFF));
}

uint16_t Crc16(const uint8_t* bytes, size_t length)
{
    // CRC-16/AUG-CCITT: polynomial 0x1021, initial value 0x1D0F, bit by bit.
    uint16_t crc = 0x1D0F;
    for (size_t i = 0; i < length; ++i) {
        // The byte enters at the top of the register, so its highest bit is worked off first.
        crc = static_cast<uint16_t>(crc ^ (bytes[i] << 8));
        for (int b = 0; b < 8; ++b)
            crc = static_cast<uint16_t>((crc & 0x8000) ? (crc << 1) ^ 0x1021 : crc << 1);
    }
    return crc;
}

Bytes Crypto::EcbEncrypt(const Bytes& key, const Bytes& block)
{
    return Cipher(EVP_aes_128_ecb(), true, key, Bytes(), block);
}

Bytes Crypto::EcbDecrypt(const Bytes& key, const Bytes& block)
{
    return Cipher(EVP_aes_128_ecb(), false, key, Bytes(), block);
}

Bytes Crypto::CbcEncrypt(const Bytes& key, const Bytes& iv, const Bytes& data)
{
    return Cipher(EVP_aes_128_cbc(), true, key, iv, data);
}

Bytes Crypto::CbcDecrypt(const Bytes& key, const Bytes& iv, const Bytes& data)
{
    return Cipher(EVP_aes_128_cbc(), false, key, iv, data);
}

// Encrypts one block made of 0x01, the selector, the first six bytes of cpRandom and eight zeros.
// The selector alone makes the three session keys differ. cpRandom must hold at least six bytes.
Bytes Crypto::SessionKey(const Bytes& baseKey, const Bytes& cpRandom, uint8_t which)
{
    Bytes block(16, 0);
    block[0] = 0x01;
    block[1] = which;   // 0x82 S-ENC, 0x01 S-MAC1, 0x02 S-MAC2
    memcpy(&block[2], cpRandom.data(), 6);
    return EcbEncrypt(baseKey, block);
}

// The iv must be 16 bytes long. A 20-byte message gets 0x80 and 11 zeros, making 32 bytes: the
// first block runs under smac1, the second under smac2. A 16-byte message is not padded and uses
// smac2 alone.
Bytes Crypto::Mac(const Bytes& smac1, const Bytes& smac2, const Bytes& iv, const Bytes& message)
{
    Bytes padded(message);
    // An empty message also gets a full block of padding, so the loop below runs at least once and
    // the result is never just the iv.
    if (padded.empty() || padded.size() % 16 != 0) {
        padded.push_back(0x80);
        while (padded.size() % 16 != 0)
            padded.push_back(0);
    }
    Bytes chain(iv);
    for (size_t at = 0; at < padded.size(); at += 16) {
        Bytes block(padded.begin() + static_cast<long>(at), padded.begin() + static_cast<long>(at) + 16);
        for (int i = 0; i < 16; ++i)
            block[i] ^= chain[i];
        chain = EcbEncrypt(at + 16 == padded.size() ? smac2 : smac1, block);
    }
    return chain;
}

// ---------------------------------------------------------------------------

OsdpTestPd::OsdpTestPd(uint8_t address, const Bytes& cUid, uint32_t serialNumber)
    : m_address(address), m_cUid(cUid), m_serialNumber(serialNumber)
{
    // The identity report begins with vendor code, model and version, then
    // the serial number: its first eight bytes are the reader's cUID.
    m_cUid.resize(5);
    // Appends the low three serial bytes, lowest first, to reach eight bytes: 0x00123456 adds 56
    // 34 12. The osdp_ID reply sends the same five bytes and then the serial in the same order, so
    // both agree.
    for (int i = 0; i < 3; ++i)
        m_cUid.push_back(static_cast<uint8_t>(serialNumber >> (8 * i)));
}

OsdpTestPd::~OsdpTestPd()
{
    // The flag is set before the join, and the join comes before the close, so the thread never
    // works on a closed descriptor. Its poll wakes at least every 10 ms to see the flag.
    m_stop = true;
    if (m_thread.joinable())
        m_thread.join();
    if (m_master >= 0)
        close(m_master);
    // m_link is set only after symlink succeeded, so a path this object did not link is left
    // alone.
    if (!m_link.empty())
        unlink(m_link.c_str());
}

// May succeed only once per object, because assigning to m_thread while it is joinable ends the
// program. After a failure the descriptor stays in m_master until the destructor closes it.
bool OsdpTestPd::Open(const std::string& path)
{
    m_master = posix_openpt(O_RDWR | O_NOCTTY);
    if (m_master < 0 || grantpt(m_master) != 0 || unlockpt(m_master) != 0)
        return false;
    const char* name = ptsname(m_master);
    if (name == nullptr)
        return false;
    // symlink refuses an existing path, so a link left by an earlier run has to go first. If there
    // is none, the failing unlink does no harm.
    unlink(path.c_str());
    if (symlink(name, path.c_str()) != 0)
        return false;
    m_link = path;
    // Started last: Serve reads m_master without the lock, so it must be set before the thread
    // exists.
    m_thread = std::thread([this] { Serve(); });
    return true;
}

// Bytes stay in the buffer between reads, so a frame may arrive in pieces and one read may bring
// several frames. The inner loop takes out complete frames until what is left is too short.
void OsdpTestPd::Serve()
{
    Bytes in;
    while (!m_stop) {
        pollfd p{m_master, POLLIN, 0};
        if (poll(&p, 1, 10) <= 0)
            continue;
        uint8_t buffer[512];
        const ssize_t n = read(m_master, buffer, sizeof(buffer));
        // On Linux poll returns at once while the other end is closed and the read then fails, so
        // without the pause this loop would spin.
        if (n <= 0) {
            usleep(5000);   // nobody has the line open yet
            continue;
        }
        in.insert(in.end(), buffer, buffer + n);
        for (;;) {
            while (!in.empty() && in[0] != kSom)
                in.erase(in.begin());
            if (in.size() < 6)
                break;
            // The length is sent low byte first and counts the whole frame, from the start byte to
            // the check bytes.
            const size_t length = in[2] | (static_cast<size_t>(in[3]) << 8);
            // Seven bytes are five of header, the code and a checksum. Any other start byte is
            // taken as a false one, and just that byte is dropped, so a real frame right behind it
            // is still found.
            if (length < 7 || length > 512) {
                in.erase(in.begin());
                continue;
            }
            if (in.size() < length)
                break;
            const bool crc = (in[4] & 0x04) != 0;
            bool good;
            if (crc) {
                // The CRC covers everything before its own two bytes and is sent low byte first.
                const uint16_t c = Crc16(in.data(), length - 2);
                good = in[length - 2] == (c & 0xFF) && in[length - 1] == (c >> 8);
            } else {
                good = in[length - 1] == Checksum(in.data(), length - 1);
            }
            if (!good) {
                // The length itself may be damaged, so one byte is skipped, not the whole claimed
                // frame.
                in.erase(in.begin());
                continue;
            }
            const Bytes frame(in.begin(), in.begin() + static_cast<long>(length));
            in.erase(in.begin(), in.begin() + static_cast<long>(length));
            OnFrame(frame);
        }
    }
}

// Runs on the serving thread. State is changed and the answer built under the lock, but the write
// comes after its release, so a slow line does not hold up test calls. The early returns send
// nothing and count nothing.
void OsdpTestPd::OnFrame(const Bytes& f)
{
    Bytes answer;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        // A silent reader drops the frame before touching the sequence state, as if it had never
        // arrived.
        if (m_silent || (f[1] != m_address && f[1] != kBroadcast))
            return;
        Command c;
        c.ctrl = f[4];
        c.sequence = f[4] & 3;
        c.crc = (f[4] & 0x04) != 0;
        const size_t check = c.crc ? 2 : 1;
        size_t at = 5;
        if (f[4] & 0x08) {
            // The block length counts itself and the type byte, so a block of length 3 carries one
            // data byte. The check below makes sure that the code and check bytes still fit behind
            // it.
            const size_t blockLength = f[5];
            if (blockLength < 2 || at + blockLength + 1 + check > f.size())
                return;
            c.blockType = f[6];
            c.blockData.assign(f.begin() + 7, f.begin() + static_cast<long>(at + blockLength));
            at += blockLength;
        }
        const bool macd = c.blockType == 0x15 || c.blockType == 0x17;
        // For these block types four MAC bytes sit before the check bytes. A secured poll with CRC
        // has 5 + 2 + 1 + 4 + 2 = 14 bytes, so dataEnd is 8, the code is at 7 and the data is
        // empty.
        const size_t dataEnd = f.size() - check - (macd ? 4 : 0);
        if (at + 1 > dataEnd)
            return;
        c.code = f[at];
        c.data.assign(f.begin() + static_cast<long>(at + 1), f.begin() + static_cast<long>(dataEnd));
        // Counted and recorded before the sequence is judged, so repeats and refused frames also
        // show up in the history.
        ++m_counters.commands;
        ++(c.crc ? m_counters.crcFrames : m_counters.checksumFrames);
        m_sequences.push_back(c.sequence);
        m_codes.push_back(c.code);

        // Sequence: 0 starts the link (a panel restart: the session ends),
        // the last number again is a repeat, the next one a new command.
        Reply r;
        bool decided = false;
        if (c.sequence == 0) {
            // The drop is counted before ResetLink clears m_session. The command itself is then
            // carried out like any other.
            ++m_counters.linkStarts;
            if (m_session)
                ++m_counters.sessionDrops;
            ResetLink();
            m_lastSequence = 0;
        } else if (m_lastSequence >= 0 && c.sequence == m_lastSequence && !m_lastReplyFrame.empty()) {
            // The stored frame goes out again without Handle or Encode, so no second event leaves
            // the queue and the MAC chain does not move on.
            ++(f == m_lastCommandFrame ? m_counters.repeats : m_counters.foreignRepeats);
            answer = m_lastReplyFrame;
            decided = true;
        } else if (m_lastSequence >= 0 && (c.sequence == m_lastSequence || c.sequence == NextSequence(m_lastSequence))) {
            // The last number gets here again only when no reply is stored, as after an injected
            // one, and the command is then run anew. After 3, the numbers 3 and 1 are accepted.
            m_lastSequence = c.sequence;
        } else {
            // Also reached by a nonzero number before any link start. m_lastSequence and the
            // stored reply stay as they were, so the expected number still works afterwards.
            ++m_counters.sequenceNaks;
            r = Nak(kNakSequence);
            decided = true;
            answer = Encode(c, r);
        }
        if (!decided) {
            if (macd) {
                if (!m_session) {
                    ++m_counters.securityNaks;
                    r = Nak(kNakSecurity);
                } else {
                    // The MAC covers the frame from the start byte through the data as sent, still
                    // encrypted, without the MAC and check bytes.
                    const Bytes message(f.begin(), f.begin() + static_cast<long>(dataEnd));
                    const Bytes mac = Crypto::Mac(m_sMac1, m_sMac2, m_lastRmac, message);
                    // Only the first four of the 16 MAC bytes travel on the line.
                    if (memcmp(mac.data(), &f[dataEnd], 4) != 0) {
                        ++m_counters.macFailures;
                        // Closing the session before Encode makes the NAK go out in clear.
                        m_session = false;
                        ++m_counters.securityNaks;
                        r = Nak(kNakSecurity);
                    } else {
                        // All 16 bytes are kept: Encode needs them as the starting value for the
                        // reply's MAC and, inverted, for its encryption. This must come before the
                        // reply is encoded.
                        m_lastCmac = mac;
                        ++m_counters.securedCommands;
                        if (c.blockType == 0x17) {
                            if (c.data.empty() || c.data.size() % 16 != 0) {
                                m_session = false;
                                r = Nak(kNakSecurity);
                            } else {
                                // m_lastRmac still belongs to the previous reply here; Encode
                                // replaces it only later.
                                Bytes clear = Crypto::CbcDecrypt(m_sEnc, Complement(m_lastRmac), c.data);
                                // Zeros go first, then one 0x80, so 01 00 80 00 becomes 01 00:
                                // zeros in front of the marker are data and stay.
                                while (!clear.empty() && clear.back() == 0)
                                    clear.pop_back();
                                if (!clear.empty() && clear.back() == 0x80)
                                    clear.pop_back();
                                c.data = clear;
                                r = Handle(c);
                            }
                        } else {
                            r = Handle(c);
                        }
                    }
                }
            } else if (m_session && c.code != kChlng) {
                // Inside a session every command must carry its MAC.
                ++m_counters.securityNaks;
                r = Nak(kNakSecurity);
            } else {
                // Reached outside a session, or for osdp_CHLNG, which may come in clear inside one
                // because Handle ends that session first.
                r = Handle(c);
            }
            answer = Encode(c, r);
            // An injected reply is not the reader's own: a repeat of the
            // command is answered afresh.
            m_lastReplyFrame = r.clearInSession ? Bytes() : answer;
            m_lastCommandFrame = f;
            if (c.code == kPoll) {
                // The loss works in two steps: a poll answered with a card or keys arms it, and
                // the next new poll's answer is discarded. The reply was stored above, so
                // repeating that poll still brings it.
                if (m_loseNextPollReply) {
                    m_loseNextPollReply = false;
                    ++m_counters.repliesLost;
                    answer.clear();
                } else if (m_loseAfterEvent && (r.code == kRaw || r.code == kKeypad)) {
                    m_loseAfterEvent = false;
                    m_loseNextPollReply = true;
                }
            }
        }
    }
    // write may take part of the frame, so the rest is sent in further rounds. A reply lost on
    // purpose is empty and writes nothing.
    size_t done = 0;
    while (done < answer.size()) {
        const ssize_t n = write(m_master, answer.data() + done, answer.size() - done);
        if (n <= 0)
            return;
        done += static_cast<size_t>(n);
    }
}

OsdpTestPd::Reply OsdpTestPd::Nak(uint8_t error)
{
    Reply r;
    r.code = kNak;
    r.data = {error};
    return r;
}

// The caller holds m_lock and sets m_lastSequence itself: 0 when a frame started the link, -1
// after a restart. Clearing the stored reply keeps an answer from the old link from being sent as
// a repeat.
void OsdpTestPd::ResetLink()
{
    m_session = false;
    m_handshake = false;
    m_lastReplyFrame.clear();
}

// Called with m_lock held and with the data already decrypted. It may open or end the session, and
// Encode, called afterwards, goes by the new state.
OsdpTestPd::Reply OsdpTestPd::Handle(const Command& c)
{
    Reply r;
    r.code = kAck;
    switch (c.code) {
    case kPoll:
        // Injected cards come before real events but wait in their queue while no session is open.
        // Each poll takes at most one entry; with nothing to deliver it gets a plain ACK.
        if (m_session && !m_injections.empty()) {
            r = m_injections.front();
            m_injections.pop_front();
        } else if (!m_events.empty()) {
            r = m_events.front();
            m_events.pop_front();
        }
        return r;
    case kId: {
        r.code = kPdId;
        r.data.assign(m_cUid.begin(), m_cUid.begin() + 5);
        for (int i = 0; i < 4; ++i)
            r.data.push_back(static_cast<uint8_t>(m_serialNumber >> (8 * i)));
        r.data.insert(r.data.end(), {1, 0, 0});
        return r;
    }
    case kCap:
        r.code = kPdCap;
        // LED control, audible output, CRC check characters, secure channel.
        r.data = {4, 1, 1, 5, 1, 1, 8, 1, 0};
        // The switch affects this report alone; a challenge is handled the same either way.
        if (m_secureCapable)
            r.data.insert(r.data.end(), {9, 1, 1});
        return r;
    case kLstat:
        r.code = kLstatr;
        r.data = {static_cast<uint8_t>(m_tamper ? 1 : 0), 0};
        return r;
    case kLed:
        if (c.data.empty() || c.data.size() % 14 != 0)
            return Nak(kNakRecord);
        // All records are checked before any is accepted, so one bad record refuses the whole
        // command and leaves m_lastLed unchanged.
        for (size_t at = 0; at < c.data.size(); at += 14) {
            const uint8_t* led = &c.data[at];
            // A temporary set or a permanent set with on and off time both 0
            // is not a valid LED record.
            if ((led[2] == 2 && led[3] == 0 && led[4] == 0) || (led[9] == 1 && led[10] == 0 && led[11] == 0)) {
                ++m_counters.ledRefused;
                return Nak(kNakRecord);
            }
        }
        ++m_counters.ledAcked;
        // Of several records the last is kept: from 28 bytes, bytes 14 to 27.
        m_lastLed.assign(c.data.end() - 14, c.data.end());
        return r;
    case kBuz:
        if (c.data.size() % 5 != 0 || c.data.empty())
            return Nak(kNakRecord);
        ++m_counters.buzzerAcked;
        return r;
    case kComSet:
        if (c.data.size() < 5)
            return Nak(kNakRecord);
        r.code = kCom;
        r.data = c.data;
        return r;
    case kKeySet:
        // Only inside a session (the command came with a verified MAC).
        if (!m_session || c.data.size() < 18 || c.data[0] != 1 || c.data[1] != 16)
            return Nak(kNakSecurity);
        // Two leading bytes and 16 key bytes make the 18 required. The running session goes on
        // with its derived keys; the new key counts from the next challenge, when the default key
        // is refused.
        m_ownKey.assign(c.data.begin() + 2, c.data.begin() + 18);
        ++m_counters.keySets;
        return r;
    case kChlng: {
        // Even a challenge that is refused below ends the session, so its answer goes out in
        // clear.
        m_session = false;
        m_handshake = false;
        // A challenge without block data is taken as one for the reader's own key.
        const uint8_t keyType = c.blockData.empty() ? 1 : c.blockData[0];
        if (keyType == 0)
            ++m_counters.defaultKeyChallenges;
        // SCBK-D only in install mode (no own key yet); the own key only once given.
        if (c.data.size() < 8 || (keyType == 0 && !m_ownKey.empty()) || (keyType != 0 && m_ownKey.empty()))
            return Nak(kNakSecurity);
        m_baseKey = keyType == 0 ? kScbkD : m_ownKey;
        m_cpRandom.assign(c.data.begin(), c.data.begin() + 8);
        m_pdRandom.assign(8, 0);
        RAND_bytes(m_pdRandom.data(), 8);
        m_sEnc = Crypto::SessionKey(m_baseKey, m_cpRandom, 0x82);
        m_sMac1 = Crypto::SessionKey(m_baseKey, m_cpRandom, 0x01);
        m_sMac2 = Crypto::SessionKey(m_baseKey, m_cpRandom, 0x02);
        m_handshake = true;
        r.code = kCcrypt;
        r.blockType = 0x12;
        r.blockData = {keyType};
        // Eight bytes of cUID, eight of random and a 16-byte cryptogram make 32. The cryptogram
        // shows the panel that the reader holds the same key.
        r.data = Concat(Concat(m_cUid, m_pdRandom), Crypto::EcbEncrypt(m_sEnc, Concat(m_cpRandom, m_pdRandom)));
        return r;
    }
    case kScrypt: {
        if (!m_handshake || c.data.size() < 16)
            return Nak(kNakSecurity);
        // Cleared before the cryptogram is checked, so a handshake allows one attempt and a wrong
        // answer needs a new challenge.
        m_handshake = false;
        const Bytes given(c.data.begin(), c.data.begin() + 16);
        // The random numbers stand in the opposite order to the reader's own cryptogram, so
        // sending that one back does not pass.
        if (given != Crypto::EcbEncrypt(m_sEnc, Concat(m_pdRandom, m_cpRandom)))
            return Nak(kNakSecurity);
        // This value stands in for a previous reply's MAC, so the first secured command has a
        // starting value to chain from.
        const Bytes rmacI = Crypto::EcbEncrypt(m_sMac2, Crypto::EcbEncrypt(m_sMac1, given));
        m_session = true;
        m_lastRmac = rmacI;
        ++m_counters.sessions;
        r.code = kRmacI;
        // A block type of its own keeps Encode from securing this reply, although m_session is
        // already true.
        r.blockType = 0x14;
        r.blockData = {1};
        r.data = rmacI;
        return r;
    }
    default:
        return Nak(kNakUnknownCommand);
    }
}

// The steps build on each other: data is encrypted first, the MAC is taken over the finished
// header and encrypted data, and the check bytes cover the MAC too.
Bytes OsdpTestPd::Encode(const Command& c, const Reply& r)
{
    const bool secured = m_session && r.blockType == 0 && !r.clearInSession;
    Bytes data = r.data;
    Bytes block;
    if (r.blockType != 0) {
        block = {static_cast<uint8_t>(2 + r.blockData.size()), r.blockType};
        block.insert(block.end(), r.blockData.begin(), r.blockData.end());
    } else if (secured) {
        const bool commandTypes = m_lstatCommandTypes && r.code == kLstatr;
        block = {2, static_cast<uint8_t>(data.empty() ? (commandTypes ? 0x15 : 0x16) : (commandTypes ? 0x17 : 0x18))};
        if (!data.empty()) {
            // The marker is added even to full blocks: 2 bytes grow to 16, but 16 grow to 32. The
            // receiver can thus always find where the data ends.
            data.push_back(0x80);
            while (data.size() % 16 != 0)
                data.push_back(0);
            data = Crypto::CbcEncrypt(m_sEnc, Complement(m_lastCmac), data);
        }
    }
    // The reply carries the reader's own address with the top bit set, even to a broadcast, and
    // repeats the command's sequence number and kind of check.
    Bytes f = {kSom, static_cast<uint8_t>(m_address | 0x80), 0, 0,
               static_cast<uint8_t>(c.sequence | (c.crc ? 0x04 : 0) | (block.empty() ? 0 : 0x08))};
    f.insert(f.end(), block.begin(), block.end());
    f.push_back(r.code);
    f.insert(f.end(), data.begin(), data.end());
    // The MAC covers the length field, so the bytes still to come are counted now. A secured
    // status reply with CRC has 5 + 2 + 1 + 16 = 24 bytes so far, plus 4 and 2 gives 30.
    const size_t length = f.size() + (secured ? 4 : 0) + (c.crc ? 2 : 1);
    f[2] = static_cast<uint8_t>(length);
    f[3] = static_cast<uint8_t>(length >> 8);
    if (secured) {
        const Bytes mac = Crypto::Mac(m_sMac1, m_sMac2, m_lastCmac, f);
        // The full MAC is kept, though four bytes are sent: the next command's MAC starts from it.
        m_lastRmac = mac;
        f.insert(f.end(), mac.begin(), mac.begin() + 4);
    }
    if (c.crc) {
        const uint16_t crc = Crc16(f.data(), f.size());
        f.push_back(static_cast<uint8_t>(crc));
        f.push_back(static_cast<uint8_t>(crc >> 8));
    } else {
        f.push_back(Checksum(f.data(), f.size()));
    }
    return f;
}

// ---------------------------------------------------------------------------

void OsdpTestPd::QueueCard(uint16_t bitCount, const Bytes& bits, uint8_t format)
{
    std::lock_guard<std::mutex> lock(m_lock);
    Reply r;
    r.code = kRaw;
    // The bit count goes low byte first, so 26 bits are sent as 26, 0.
    r.data = {0, format, static_cast<uint8_t>(bitCount), static_cast<uint8_t>(bitCount >> 8)};
    r.data.insert(r.data.end(), bits.begin(), bits.end());
    m_events.push_back(r);
}

void OsdpTestPd::QueueKeys(const std::string& keys)
{
    std::lock_guard<std::mutex> lock(m_lock);
    Reply r;
    r.code = kKeypad;
    // The count is a single byte, so keys must hold at most 255 characters.
    r.data = {0, static_cast<uint8_t>(keys.size())};
    r.data.insert(r.data.end(), keys.begin(), keys.end());
    m_events.push_back(r);
}

void OsdpTestPd::InjectClearCard(uint16_t bitCount, const Bytes& bits, unsigned times)
{
    std::lock_guard<std::mutex> lock(m_lock);
    Reply r;
    r.code = kRaw;
    // Encode then adds neither block nor MAC and leaves m_lastRmac alone, so the panel's next
    // secured command still verifies.
    r.clearInSession = true;
    r.data = {0, 1, static_cast<uint8_t>(bitCount), static_cast<uint8_t>(bitCount >> 8)};
    r.data.insert(r.data.end(), bits.begin(), bits.end());
    for (unsigned i = 0; i < times; ++i)
        m_injections.push_back(r);
}

void OsdpTestPd::SetSilent(bool silent)
{
    std::lock_guard<std::mutex> lock(m_lock);
    m_silent = silent;
}

void OsdpTestPd::LosePollReplyAfterNextEvent()
{
    std::lock_guard<std::mutex> lock(m_lock);
    m_loseAfterEvent = true;
}

void OsdpTestPd::Restart()
{
    std::lock_guard<std::mutex> lock(m_lock);
    ResetLink();
    // With -1 every sequence number but 0 is refused until the panel starts the link again.
    // Counters and history are kept.
    m_lastSequence = -1;
    m_events.clear();
    m_injections.clear();
}

void OsdpTestPd::ReplaceWithFactoryDevice(bool secureCapable)
{
    std::lock_guard<std::mutex> lock(m_lock);
    ResetLink();
    m_lastSequence = -1;
    m_events.clear();
    m_injections.clear();
    // Without an own key the reader takes the default key again and refuses challenges for any
    // other.
    m_ownKey.clear();
    m_secureCapable = secureCapable;
}

void OsdpTestPd::SetSecureCapable(bool capable)
{
    std::lock_guard<std::mutex> lock(m_lock);
    m_secureCapable = capable;
}

void OsdpTestPd::SetTamper(bool tamper)
{
    std::lock_guard<std::mutex> lock(m_lock);
    m_tamper = tamper;
}

void OsdpTestPd::SetLstatWithCommandBlockTypes(bool on)
{
    std::lock_guard<std::mutex> lock(m_lock);
    m_lstatCommandTypes = on;
}

OsdpTestPd::Counters OsdpTestPd::GetCounters()
{
    std::lock_guard<std::mutex> lock(m_lock);
    // Returns a copy made under the lock, so the numbers belong together even while frames arrive.
    return m_counters;
}

bool OsdpTestPd::SessionOpen()
{
    std::lock_guard<std::mutex> lock(m_lock);
    return m_session;
}

bool OsdpTestPd::HasOwnKey()
{
    std::lock_guard<std::mutex> lock(m_lock);
    return !m_ownKey.empty();
}

Bytes OsdpTestPd::OwnKey()
{
    std::lock_guard<std::mutex> lock(m_lock);
    return m_ownKey;
}

std::vector<uint8_t> OsdpTestPd::Sequences()
{
    std::lock_guard<std::mutex> lock(m_lock);
    return m_sequences;
}

std::vector<uint8_t> OsdpTestPd::Codes()
{
    std::lock_guard<std::mutex> lock(m_lock);
    return m_codes;
}

void OsdpTestPd::ClearHistory()
{
    std::lock_guard<std::mutex> lock(m_lock);
    // Clears both lists together so that their entries keep matching by position; the counters go
    // on.
    m_sequences.clear();
    m_codes.clear();
}

Bytes OsdpTestPd::LastLed()
{
    std::lock_guard<std::mutex> lock(m_lock);
    return m_lastLed;
}

}  // namespace osdppd
