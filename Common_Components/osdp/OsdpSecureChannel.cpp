/*
 * Opens and runs an encrypted session with a reader. Setup derives the reader's own key, and
 * Connect builds a session over a base key and runs the handshake through the command queue. The
 * handshake needs DeriveSessionKeys first, then the client cryptogram check, the server cryptogram
 * and the initial reply MAC. From then on the two stored MACs are the shared state: they start the
 * MAC chains and, inverted, serve as the IVs, so both must follow the traffic frame by frame.
 */
#include "osdp/OsdpSecureChannel.h"

// The low-level AES calls are the ones this layer is built on; OpenSSL 3
// marks them deprecated in favour of EVP.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/aes.h>
#include <openssl/crypto.h>
#include <sys/random.h>
#include <cerrno>
#include <chrono>
#include <cstring>
#include "BuildSettings.h"
#include "osdp/IOsdpCommandQueue.h"
#include "osdp/OsdpCodes.h"
#include "osdp/OsdpCommandChallenge.h"
#include "osdp/OsdpCommandKeySet.h"
#include "osdp/OsdpCommandServerCryptogram.h"
#include "osdp/OsdpReplyClientCryptogram.h"
#include "osdp/OsdpReplyInitialRMAC.h"
#include "platform/DebugLog.h"

// Expanded AES schedules and two flags. It must remain plain data without pointers, because the
// destructor wipes it as raw bytes.
struct OsdpSecureChannel::Keys {
    AES_KEY encEncrypt;
    AES_KEY encDecrypt;
    AES_KEY mac1;
    AES_KEY mac2;
    bool ready = false;
    bool randomOk = false;
};

const uint8_t OsdpSecureChannel::kDefaultBaseKey[kKeyBytes] = {
    0x30, 0x31, 0x32, 0x33, 0x34, 0x35, 0x36, 0x37, 0x38, 0x39, 0x3A, 0x3B, 0x3C, 0x3D, 0x3E, 0x3F};

namespace {

// Loops because getrandom may deliver fewer bytes than asked or be interrupted by a signal; any
// other error gives false.
bool FillRandom(uint8_t* bytes, size_t count)
{
    size_t done = 0;
    while (done < count) {
        const ssize_t got = getrandom(bytes + done, count - done, 0);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        done += static_cast<size_t>(got);
    }
    return true;
}

// Null stands for both a command that was not queued and an answer that did not come in time.
std::shared_ptr<OsdpReply> AwaitReply(IOsdpCommandQueue& engine, std::shared_ptr<OsdpCommand> command)
{
    std::future<std::shared_ptr<OsdpReply>> answer = engine.Enqueue(std::move(command));
    if (!answer.valid())
        return nullptr;
    if (answer.wait_for(std::chrono::milliseconds(OsdpSecureChannel::kReplyWaitMs)) != std::future_status::ready)
        return nullptr;
    return answer.get();
}

}

OsdpSecureChannel::OsdpSecureChannel() : m_keys(new Keys)
{
    memset(m_rndB, 0, sizeof(m_rndB));
    memset(m_lastReplyMac, 0, sizeof(m_lastReplyMac));
    memset(m_lastCommandMac, 0, sizeof(m_lastCommandMac));
    m_keys->randomOk = FillRandom(m_rndA, sizeof(m_rndA));
    if (!m_keys->randomOk) {
        memset(m_rndA, 0, sizeof(m_rndA));
        ZR5_LOG(3, "OSDP: no random challenge available");
    }
    DeriveSessionKeys(kDefaultBaseKey);
    // The default key only fills the schedules. Clearing ready makes VerifyClientCryptogram refuse
    // until DeriveSessionKeys is called again with the chosen base key.
    m_keys->ready = false;
}

OsdpSecureChannel::OsdpSecureChannel(const uint8_t rndA[kRandomBytes]) : m_keys(new Keys)
{
    memcpy(m_rndA, rndA, sizeof(m_rndA));
    memset(m_rndB, 0, sizeof(m_rndB));
    memset(m_lastReplyMac, 0, sizeof(m_lastReplyMac));
    memset(m_lastCommandMac, 0, sizeof(m_lastCommandMac));
    // The caller's challenge counts as random, so key derivation can set ready.
    m_keys->randomOk = true;
    DeriveSessionKeys(kDefaultBaseKey);
    m_keys->ready = false;
}

OsdpSecureChannel::~OsdpSecureChannel()
{
    // Must happen here, since the unique_ptr frees the memory right after this body.
    OPENSSL_cleanse(m_keys.get(), sizeof(Keys));
}

bool OsdpSecureChannel::DeriveSessionKeys(const uint8_t baseKey[kKeyBytes])
{
    AES_KEY base;
    if (AES_set_encrypt_key(baseKey, 128, &base) != 0)
        return false;
    // The block is a two-byte label, the first six challenge bytes and eight zeros. Only the
    // second byte changes between the three keys: 0x82 for S-ENC, 0x01 for S-MAC1 and 0x02 for
    // S-MAC2.
    uint8_t block[kBlockBytes] = {0x01, 0x82};
    memcpy(block + 2, m_rndA, 6);
    uint8_t key[kKeyBytes];
    bool ok = true;

    AES_encrypt(block, key, &base);
    ok = ok && AES_set_encrypt_key(key, 128, &m_keys->encEncrypt) == 0;
    // AES needs a separate schedule for decryption, so S-ENC is expanded twice.
    ok = ok && AES_set_decrypt_key(key, 128, &m_keys->encDecrypt) == 0;
    block[1] = 0x01;
    AES_encrypt(block, key, &base);
    ok = ok && AES_set_encrypt_key(key, 128, &m_keys->mac1) == 0;
    block[1] = 0x02;
    AES_encrypt(block, key, &base);
    ok = ok && AES_set_encrypt_key(key, 128, &m_keys->mac2) == 0;

    OPENSSL_cleanse(key, sizeof(key));
    OPENSSL_cleanse(&base, sizeof(base));
    // A session without a fresh challenge is never opened.
    m_keys->ready = ok && m_keys->randomOk;
    return m_keys->ready;
}

bool OsdpSecureChannel::VerifyClientCryptogram(const uint8_t rndB[kRandomBytes], const uint8_t cryptogram[kBlockBytes])
{
    // Stored before the check, even if that fails, because both the comparison and
    // MakeServerCryptogram read it.
    memcpy(m_rndB, rndB, sizeof(m_rndB));
    if (!m_keys->ready)
        return false;
    uint8_t clear[kBlockBytes];
    AES_decrypt(cryptogram, clear, &m_keys->encDecrypt);
    // The first half shows that the reader has the same key and answers this challenge; the second
    // ties the cryptogram to the rndB sent beside it.
    return memcmp(clear, m_rndA, kRandomBytes) == 0 && memcmp(clear + kRandomBytes, m_rndB, kRandomBytes) == 0;
}

void OsdpSecureChannel::MakeServerCryptogram(uint8_t out[kBlockBytes]) const
{
    uint8_t block[kBlockBytes];
    memcpy(block, m_rndB, kRandomBytes);
    memcpy(block + kRandomBytes, m_rndA, kRandomBytes);
    AES_encrypt(block, out, &m_keys->encEncrypt);
}

void OsdpSecureChannel::SetReplyMac(const uint8_t mac[kBlockBytes])
{
    memcpy(m_lastReplyMac, mac, kBlockBytes);
}

void OsdpSecureChannel::SetCommandMac(const uint8_t mac[kBlockBytes])
{
    memcpy(m_lastCommandMac, mac, kBlockBytes);
}

void OsdpSecureChannel::ComputeCommandMac(const uint8_t* frame, size_t length, uint8_t out[kBlockBytes]) const
{
    // Nothing is stored here. The caller must pass each new MAC to SetCommandMac or SetReplyMac,
    // or the next one chains from an old value.
    ComputeMac(frame, length, m_lastReplyMac, out);
}

void OsdpSecureChannel::ComputeReplyMac(const uint8_t* frame, size_t length, uint8_t out[kBlockBytes]) const
{
    ComputeMac(frame, length, m_lastCommandMac, out);
}

void OsdpSecureChannel::ComputeMac(const uint8_t* frame, size_t length, const uint8_t initial[kBlockBytes],
                                   uint8_t out[kBlockBytes]) const
{
    uint8_t chain[kBlockBytes];
    memcpy(chain, initial, kBlockBytes);
    // Twenty bytes make two blocks: the first is full, the second holds 4 bytes, 0x80 and 11
    // zeros. Sixteen bytes make one block without padding.
    size_t blocks = (length + kBlockBytes - 1) / kBlockBytes;
    if (blocks == 0)
        blocks = 1;   // nothing but padding
    for (size_t b = 0; b < blocks; ++b) {
        uint8_t block[kBlockBytes];
        const size_t at = b * kBlockBytes;
        const size_t take = length > at ? (length - at < kBlockBytes ? length - at : kBlockBytes) : 0;
        if (take)
            memcpy(block, frame + at, take);
        if (take < kBlockBytes) {
            block[take] = 0x80;
            memset(block + take + 1, 0, kBlockBytes - take - 1);
        }
        for (unsigned i = 0; i < kBlockBytes; ++i)
            block[i] ^= chain[i];
        // The result becomes the chain for the next block; a single block uses S-MAC2 directly.
        AES_encrypt(block, chain, b + 1 == blocks ? &m_keys->mac2 : &m_keys->mac1);
    }
    memcpy(out, chain, kBlockBytes);
}

void OsdpSecureChannel::Pad(std::vector<uint8_t>& bytes, size_t count)
{
    if (count == 0)
        return;
    bytes.push_back(0x80);
    bytes.insert(bytes.end(), count - 1, 0);
}

void OsdpSecureChannel::EncryptCommandData(std::vector<uint8_t>& data, std::vector<uint8_t>& out) const
{
    // Changes the caller's data. Five bytes gain 11, and 16 gain a whole further block, so the
    // padding mark is always present.
    Pad(data, kBlockBytes - data.size() % kBlockBytes);
    uint8_t iv[kBlockBytes];
    // A local copy is needed because AES_cbc_encrypt overwrites the IV as it runs.
    for (unsigned i = 0; i < kBlockBytes; ++i)
        iv[i] = static_cast<uint8_t>(~m_lastReplyMac[i]);
    out.resize(data.size());
    AES_cbc_encrypt(data.data(), out.data(), data.size(), &m_keys->encEncrypt, iv, AES_ENCRYPT);
}

bool OsdpSecureChannel::DecryptReplyData(const std::vector<uint8_t>& encrypted, std::vector<uint8_t>& out) const
{
    if (encrypted.empty() || encrypted.size() % kBlockBytes != 0)
        return false;
    uint8_t iv[kBlockBytes];
    // Replies use the inverted command MAC, so SetCommandMac must already hold the MAC of the
    // command being answered.
    for (unsigned i = 0; i < kBlockBytes; ++i)
        iv[i] = static_cast<uint8_t>(~m_lastCommandMac[i]);
    out.resize(encrypted.size());
    AES_cbc_encrypt(encrypted.data(), out.data(), encrypted.size(), &m_keys->encDecrypt, iv, AES_DECRYPT);
    return true;
}

bool OsdpSecureChannel::DeriveReaderKey(const uint8_t cUid[kUidBytes], std::vector<uint8_t>& key)
{
    uint8_t master[kKeyBytes] = ZR5_OSDP_MASTER_KEY_BYTES;
    AES_KEY schedule;
    const bool ok = AES_set_encrypt_key(master, 128, &schedule) == 0;
    // Wiped before the result is tested, so the failure path clears it too.
    OPENSSL_cleanse(master, sizeof(master));
    if (!ok) {
        ZR5_LOG(3, "OSDP: the master key setting is not a usable AES key");
        return false;
    }
    uint8_t block[kBlockBytes];
    // Fills the block with the cUID and then its complement: 0x12 in byte 0 puts 0xED in byte 8.
    for (unsigned i = 0; i < kUidBytes; ++i) {
        block[i] = cUid[i];
        block[kUidBytes + i] = static_cast<uint8_t>(~cUid[i]);
    }
    key.resize(kKeyBytes);
    AES_encrypt(block, key.data(), &schedule);
    OPENSSL_cleanse(&schedule, sizeof(schedule));
    return true;
}

bool OsdpSecureChannel::Handshake(IOsdpCommandQueue& engine, uint8_t address,
                                  const std::shared_ptr<OsdpSecureChannel>& session, bool defaultKey)
{
    if (!session)
        return false;
    auto challenge = std::make_shared<OsdpCommandChallenge>(address, session->RandomA(), defaultKey);
    // A timeout or a reply of another class, such as a NAK, makes the cast null and ends the
    // handshake.
    auto crypt = std::dynamic_pointer_cast<OsdpReplyClientCryptogram>(AwaitReply(engine, challenge));
    if (!crypt || !crypt->IsValid() || crypt->Code() != OsdpCode::kCcrypt)
        return false;
    if (!session->VerifyClientCryptogram(crypt->RndB(), crypt->ClientCryptogram()))
        return false;

    uint8_t serverCryptogram[kBlockBytes];
    session->MakeServerCryptogram(serverCryptogram);
    auto scrypt = std::make_shared<OsdpCommandServerCryptogram>(address, serverCryptogram, defaultKey);
    auto rmac = std::dynamic_pointer_cast<OsdpReplyInitialRMAC>(AwaitReply(engine, scrypt));
    if (!rmac || !rmac->IsValid() || rmac->Code() != OsdpCode::kRmacI)
        return false;
    // Seeds the chain: the first command MAC and command IV of the session come from this value.
    session->SetReplyMac(rmac->InitialRmac());
    return true;
}

std::shared_ptr<OsdpSecureChannel> OsdpSecureChannel::Connect(IOsdpCommandQueue& engine, uint8_t address,
                                                              const uint8_t baseKey[kKeyBytes], bool defaultKey)
{
    // Each attempt gets its own session and challenge.
    auto session = std::make_shared<OsdpSecureChannel>();
    if (!session->DeriveSessionKeys(baseKey))
        return nullptr;
    if (!Handshake(engine, address, session, defaultKey))
        return nullptr;
    return session;
}

OsdpSecureChannel::SetupResult OsdpSecureChannel::Setup(IOsdpCommandQueue& engine, uint8_t address,
                                                       const uint8_t cUid[kUidBytes], bool installAllowed)
{
    std::vector<uint8_t> ownKey;
    if (!DeriveReaderKey(cUid, ownKey)) {
        engine.SetSecureChannel(address, nullptr);
        return SetupFailed;
    }
    // The default key is tried only for a reader that was never given its
    // own: a device that accepts it is handed the reader's key.
    SetupResult result = SetupOwnKey;
    auto session = Connect(engine, address, ownKey.data(), false);
    if (!session && installAllowed) {
        auto installSession = Connect(engine, address, kDefaultBaseKey, true);
        if (installSession) {
            // The reader still has the default key: give it its own, inside that session.
            engine.SetSecureChannel(address, installSession);
            auto answer = AwaitReply(engine, std::make_shared<OsdpCommandKeySet>(address, ownKey));
            if (!answer || !answer->IsValid() || answer->Code() != OsdpCode::kAck)
                ZR5_LOG(3, "OSDP: reader %u did not acknowledge its new key\n", address);
            // A missing acknowledgement is only logged; whether the reader took the key is decided
            // by this second handshake.
            session = Connect(engine, address, ownKey.data(), false);
            result = SetupKeyInstalled;
        }
    }
    OPENSSL_cleanse(ownKey.data(), ownKey.size());
    // A null session here clears the line, which also removes the temporary default-key session.
    engine.SetSecureChannel(address, session);
    return session ? result : SetupFailed;
}
