// Test side of the OSDP bus: frames built and checked independently of the
// codec (bitwise CRC, plain sums), AES through OpenSSL's EVP interface, and
// a reader that speaks the secure channel from its own side.
#pragma once
#include <openssl/evp.h>
#include <cstdint>
#include <cstring>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <vector>
#include "osdp/IOsdpCommandQueue.h"
#include "osdp/OsdpCommand.h"
#include "osdp/OsdpReplyFactory.h"
#include "osdp/OsdpSecureChannel.h"

namespace osdptest {

using Bytes = std::vector<uint8_t>;

// CRC-16/AUG-CCITT computed bit by bit.
inline uint16_t BitwiseCrc(const uint8_t* p, size_t n)
{
    uint16_t crc = 0x1D0F;
    for (size_t i = 0; i < n; ++i) {
        crc ^= static_cast<uint16_t>(p[i] << 8);
        for (int b = 0; b < 8; ++b)
            crc = static_cast<uint16_t>((crc & 0x8000) ? (crc << 1) ^ 0x1021 : crc << 1);
    }
    return crc;
}

inline uint8_t Sum8(const uint8_t* p, size_t n)
{
    unsigned s = 0;
    for (size_t i = 0; i < n; ++i)
        s += p[i];
    return static_cast<uint8_t>(0x100 - (s & 0xFF));
}

// Appends LEN and the check to a frame that holds SOM .. the last byte
// before the check (LEN bytes at 2..3 are overwritten).
inline Bytes Finish(Bytes f, bool crc)
{
    const size_t len = f.size() + (crc ? 2 : 1);
    f[2] = static_cast<uint8_t>(len & 0xFF);
    f[3] = static_cast<uint8_t>(len >> 8);
    if (crc) {
        const uint16_t c = BitwiseCrc(f.data(), f.size());
        f.push_back(static_cast<uint8_t>(c & 0xFF));
        f.push_back(static_cast<uint8_t>(c >> 8));
    } else {
        f.push_back(Sum8(f.data(), f.size()));
    }
    return f;
}

// A reply frame in clear, optionally with a security block of its own.
inline Bytes Reply(uint8_t address, uint8_t code, const Bytes& data, bool crc = false, uint8_t sequence = 0,
                   const Bytes& securityBlock = Bytes())
{
    Bytes f{0x53, static_cast<uint8_t>(address | 0x80), 0, 0,
            static_cast<uint8_t>((sequence & 3) | (crc ? 4 : 0) | (securityBlock.empty() ? 0 : 8))};
    f.insert(f.end(), securityBlock.begin(), securityBlock.end());
    f.push_back(code);
    f.insert(f.end(), data.begin(), data.end());
    return Finish(f, crc);
}

inline Bytes Evp(const EVP_CIPHER* cipher, const uint8_t* key, const uint8_t* iv, const Bytes& in, bool encrypt)
{
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    Bytes out(in.size() + 16);
    int n = 0, m = 0;
    EVP_CipherInit_ex(ctx, cipher, nullptr, key, iv, encrypt ? 1 : 0);
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    EVP_CipherUpdate(ctx, out.data(), &n, in.data(), static_cast<int>(in.size()));
    EVP_CipherFinal_ex(ctx, out.data() + n, &m);
    EVP_CIPHER_CTX_free(ctx);
    out.resize(static_cast<size_t>(n + m));
    return out;
}

inline Bytes EcbEncrypt(const uint8_t* key, const Bytes& in)
{
    return Evp(EVP_aes_128_ecb(), key, nullptr, in, true);
}

inline Bytes CbcEncrypt(const uint8_t* key, const uint8_t* iv, const Bytes& in)
{
    return Evp(EVP_aes_128_cbc(), key, iv, in, true);
}

inline Bytes CbcDecrypt(const uint8_t* key, const uint8_t* iv, const Bytes& in)
{
    return Evp(EVP_aes_128_cbc(), key, iv, in, false);
}

inline Bytes Complement(const uint8_t* p)
{
    Bytes out(16);
    for (int i = 0; i < 16; ++i)
        out[i] = static_cast<uint8_t>(~p[i]);
    return out;
}

inline void PadTo16(Bytes& b)
{
    b.push_back(0x80);
    while (b.size() % 16)
        b.push_back(0);
}

// The session keys of a base key and a challenge, from the key block layout.
struct SessionKeys {
    Bytes enc, mac1, mac2;
    SessionKeys() {}
    SessionKeys(const uint8_t* baseKey, const uint8_t* rndA)
    {
        Bytes block(16, 0);
        block[0] = 0x01;
        memcpy(block.data() + 2, rndA, 6);
        block[1] = 0x82;
        enc = EcbEncrypt(baseKey, block);
        block[1] = 0x01;
        mac1 = EcbEncrypt(baseKey, block);
        block[1] = 0x02;
        mac2 = EcbEncrypt(baseKey, block);
    }
    // MAC of the bytes (padded when they are not whole blocks).
    Bytes Mac(Bytes message, const uint8_t* iv) const
    {
        if (message.empty() || message.size() % 16)
            PadTo16(message);
        Bytes chain(iv, iv + 16);
        if (message.size() > 16) {
            Bytes head(message.begin(), message.end() - 16);
            Bytes c = CbcEncrypt(mac1.data(), chain.data(), head);
            chain.assign(c.end() - 16, c.end());
        }
        Bytes last(message.end() - 16, message.end());
        for (int i = 0; i < 16; ++i)
            last[i] ^= chain[i];
        return EcbEncrypt(mac2.data(), last);
    }
};

// A reader on the bus, answering one command frame at a time.
class TestReader {
public:
    uint8_t address = 1;
    Bytes baseKey{OsdpSecureChannel::kDefaultBaseKey, OsdpSecureChannel::kDefaultBaseKey + 16};
    bool ownKeyInstalled = false;
    Bytes cUid{0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};
    Bytes rndB{0xB0, 0xB1, 0xB2, 0xB3, 0xB4, 0xB5, 0xB6, 0xB7};
    bool corruptCryptogram = false;
    bool corruptReplyMac = false;
    bool encryptReplies = true;
    // Filled from what it received.
    std::vector<uint8_t> codes;
    Bytes lastClearData;
    bool lastMacOk = false;
    bool sessionOpen = false;
    // Answers the commands other than the secure-channel set-up (code,
    // data in clear); empty: an osdp_ACK.
    std::function<Bytes(uint8_t code, const Bytes& data)> onCommand;
    // The sequence number of the replies: the command's, or this when not -1.
    int sequenceOverride = -1;
    uint8_t replySequence = 0;

    Bytes Answer(const Bytes& frame)
    {
        // frame: 0xFF mark, SOM, ADDR, LEN(2), CTRL, [SCB], CODE, DATA, [MAC], check
        const uint8_t* f = frame.data() + 1;
        const size_t n = frame.size() - 1;
        const uint8_t ctrl = f[4];
        replySequence = static_cast<uint8_t>(sequenceOverride >= 0 ? sequenceOverride & 3 : ctrl & 3);
        const size_t check = (ctrl & 4) ? 2 : 1;
        size_t at = 5;
        uint8_t scbType = 0;
        Bytes scbData;
        if (ctrl & 8) {
            scbType = f[6];
            scbData.assign(f + 7, f + 5 + f[5]);
            at += f[5];
        }
        const uint8_t code = f[at];
        codes.push_back(code);
        const bool mac = scbType == 0x15 || scbType == 0x17;
        const size_t dataEnd = n - check - (mac ? 4 : 0);
        Bytes data(f + at + 1, f + dataEnd);
        if (mac) {
            if (!sessionOpen)
                return Nak(6);
            Bytes full = keys.Mac(Bytes(f, f + dataEnd), lastReplyMac.data());
            lastMacOk = memcmp(full.data(), f + dataEnd, 4) == 0;
            if (!lastMacOk)
                return Nak(5);
            lastCommandMac = full;
            if (scbType == 0x17) {
                Bytes iv = Complement(lastReplyMac.data());
                data = CbcDecrypt(keys.enc.data(), iv.data(), data);
                lastClearData = data;
            }
        }
        switch (code) {
        case 0x76: {   // challenge
            if (data.size() != OsdpSecureChannel::kRandomBytes)
                return Nak(2);   // a challenge of another length
            const bool wantsDefault = !scbData.empty() && scbData[0] == 0;
            if (wantsDefault == ownKeyInstalled)
                return Nak(6);
            rndA = data;
            keys = SessionKeys(baseKey.data(), rndA.data());
            Bytes ab(rndA);
            ab.insert(ab.end(), rndB.begin(), rndB.end());
            Bytes cc = EcbEncrypt(keys.enc.data(), ab);
            if (corruptCryptogram)
                cc[0] ^= 1;
            Bytes d(cUid);
            d.insert(d.end(), rndB.begin(), rndB.end());
            d.insert(d.end(), cc.begin(), cc.end());
            return Reply(address, 0x76, d, false, replySequence,
                         Bytes{3, 0x12, scbData.empty() ? uint8_t(1) : scbData[0]});
        }
        case 0x77: {   // server cryptogram
            Bytes ba(rndB);
            ba.insert(ba.end(), rndA.begin(), rndA.end());
            if (EcbEncrypt(keys.enc.data(), ba) != data)
                return Nak(7);
            Bytes rmac = EcbEncrypt(keys.mac2.data(), EcbEncrypt(keys.mac1.data(), data));
            lastReplyMac = rmac;
            sessionOpen = true;
            return Reply(address, 0x78, rmac, false, replySequence, Bytes{3, 0x14, 1});
        }
        case 0x75:   // key set
            if (data.size() >= 18 && data[0] == 1 && data[1] == 16) {
                pendingKey.assign(data.begin() + 2, data.begin() + 18);
                keySetSeen = true;
            }
            return SecureReply(0x40, Bytes());
        default:
            if (onCommand)
                return onCommand(code, data);
            return SecureReply(0x40, Bytes());
        }
    }

    // A reply inside the session: SCS_18 with data, SCS_16 without.
    Bytes SecureReply(uint8_t code, const Bytes& clear)
    {
        if (!sessionOpen)
            return Reply(address, code, clear, false, replySequence);
        Bytes f{0x53, static_cast<uint8_t>(address | 0x80), 0, 0, static_cast<uint8_t>(0x08 | replySequence)};
        const bool enc = encryptReplies && !clear.empty();
        f.push_back(2);
        f.push_back(enc ? 0x18 : 0x16);
        f.push_back(code);
        if (enc) {
            Bytes padded(clear);
            PadTo16(padded);
            Bytes iv = Complement(lastCommandMac.data());
            Bytes c = CbcEncrypt(keys.enc.data(), iv.data(), padded);
            f.insert(f.end(), c.begin(), c.end());
        } else {
            f.insert(f.end(), clear.begin(), clear.end());
        }
        const size_t len = f.size() + 4 + 1;
        f[2] = static_cast<uint8_t>(len);
        f[3] = static_cast<uint8_t>(len >> 8);
        Bytes mac = keys.Mac(f, lastCommandMac.data());
        if (corruptReplyMac)
            mac[0] ^= 0xFF;
        else
            lastReplyMac = mac;
        f.insert(f.end(), mac.begin(), mac.begin() + 4);
        f.push_back(Sum8(f.data(), f.size()));
        return f;
    }

    // The reader takes its new key once the key set was answered.
    void CommitKey()
    {
        if (keySetSeen) {
            baseKey = pendingKey;
            ownKeyInstalled = true;
            keySetSeen = false;
        }
        sessionOpen = false;
    }

    Bytes Nak(uint8_t error)
    {
        sessionOpen = false;
        return Reply(address, 0x41, Bytes{error}, false, replySequence);
    }

    SessionKeys keys;
    Bytes rndA;
    Bytes lastReplyMac = Bytes(16, 0);
    Bytes lastCommandMac = Bytes(16, 0);
    Bytes pendingKey;
    bool keySetSeen = false;
};

// The poll engine as far as the set-up needs it: each command is encoded
// with the reader's installed session, answered by the test reader, and the
// answer parsed and chained as the engine does.
class TestEngine : public IOsdpCommandQueue {
public:
    explicit TestEngine(TestReader& reader) : m_reader(reader) {}

    std::future<std::shared_ptr<OsdpReply>> Enqueue(std::shared_ptr<OsdpCommand> command) override
    {
        std::promise<std::shared_ptr<OsdpReply>> promise;
        auto channel = sessions[command->Address()];
        Bytes frame;
        command->Encode(frame, m_sequence, false, channel);
        m_sequence = static_cast<uint8_t>(m_sequence % 3 + 1);
        frames.push_back(frame);
        if (channel)
            channel->SetCommandMac(command->Mac());
        if (command->Address() != m_reader.address || silent) {
            promise.set_value(nullptr);
            return promise.get_future();
        }
        const Bytes answer = m_reader.Answer(frame);
        if (command->Code() == 0x75)
            m_reader.CommitKey();
        auto reply = CreateOsdpReply(answer, channel);
        if (channel && reply->IsValid())
            channel->SetReplyMac(reply->Mac());
        promise.set_value(reply);
        return promise.get_future();
    }

    void SetSecureChannel(uint8_t address, std::shared_ptr<OsdpSecureChannel> channel) override
    {
        sessions[address] = channel;
        installs.push_back(channel);
    }

    std::map<uint8_t, std::shared_ptr<OsdpSecureChannel>> sessions;
    std::vector<std::shared_ptr<OsdpSecureChannel>> installs;
    std::vector<Bytes> frames;
    bool silent = false;

private:
    TestReader& m_reader;
    uint8_t m_sequence = 1;
};

}
