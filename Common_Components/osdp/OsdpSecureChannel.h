// One OSDP secure-channel session with one reader (AES-128): the challenge,
// the session keys and the two MAC chains, and the set-up that brings a
// reader from the default base key to its own derived key.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

class IOsdpCommandQueue;

class OsdpSecureChannel {
public:
    static constexpr unsigned kKeyBytes = 16;
    static constexpr unsigned kBlockBytes = 16;
    static constexpr unsigned kRandomBytes = 8;
    static constexpr unsigned kUidBytes = 8;
    // How long each handshake step waits for its answer.
    static constexpr unsigned kReplyWaitMs = 1000;
    // The published default secure channel base key SCBK-D.
    static const uint8_t kDefaultBaseKey[kKeyBytes];

    // Draws a fresh random challenge.
    OsdpSecureChannel();
    // A session with the given challenge.
    explicit OsdpSecureChannel(const uint8_t rndA[kRandomBytes]);
    ~OsdpSecureChannel();
    OsdpSecureChannel(const OsdpSecureChannel&) = delete;
    OsdpSecureChannel& operator=(const OsdpSecureChannel&) = delete;

    // S-ENC, S-MAC1 and S-MAC2 from the base key and the challenge.
    bool DeriveSessionKeys(const uint8_t baseKey[kKeyBytes]);
    // Stores rndB; true when the cryptogram is rndA followed by rndB under S-ENC.
    bool VerifyClientCryptogram(const uint8_t rndB[kRandomBytes], const uint8_t cryptogram[kBlockBytes]);
    // rndB followed by rndA, encrypted with S-ENC.
    void MakeServerCryptogram(uint8_t out[kBlockBytes]) const;

    void SetReplyMac(const uint8_t mac[kBlockBytes]);
    void SetCommandMac(const uint8_t mac[kBlockBytes]);
    const uint8_t* RandomA() const { return m_rndA; }
    const uint8_t* RandomB() const { return m_rndB; }
    const uint8_t* LastReplyMac() const { return m_lastReplyMac; }
    const uint8_t* LastCommandMac() const { return m_lastCommandMac; }

    // MAC over length bytes (from the frame's start mark), chained from the
    // last reply MAC (commands) or the last command MAC (replies).
    void ComputeCommandMac(const uint8_t* frame, size_t length, uint8_t out[kBlockBytes]) const;
    void ComputeReplyMac(const uint8_t* frame, size_t length, uint8_t out[kBlockBytes]) const;
    // CBC over the bytes padded to whole blocks: S-MAC1 for every block but
    // the last, S-MAC2 for the last. The bytes themselves are not changed.
    void ComputeMac(const uint8_t* frame, size_t length, const uint8_t initial[kBlockBytes],
                    uint8_t out[kBlockBytes]) const;

    // Pads data (always at least one byte, up to a whole block) and writes
    // its encryption under S-ENC into out.
    void EncryptCommandData(std::vector<uint8_t>& data, std::vector<uint8_t>& out) const;
    // Decrypts whole blocks into out (padding kept); false, out untouched,
    // when the length is not a whole number of blocks.
    bool DecryptReplyData(const std::vector<uint8_t>& encrypted, std::vector<uint8_t>& out) const;
    // Appends 0x80 and zero bytes, count bytes in all.
    static void Pad(std::vector<uint8_t>& bytes, size_t count);

    // The reader's own base key from its 8-byte cUID and the maker master
    // key; false when the master key cannot be used as an AES key.
    static bool DeriveReaderKey(const uint8_t cUid[kUidBytes], std::vector<uint8_t>& key);
    // A new session over the base key after a successful handshake, else empty.
    static std::shared_ptr<OsdpSecureChannel> Connect(IOsdpCommandQueue& engine, uint8_t address,
                                                      const uint8_t baseKey[kKeyBytes], bool defaultKey);
    enum SetupResult { SetupFailed = 0, SetupOwnKey = 1, SetupKeyInstalled = 2 };
    // Opens the session with the reader's own key; when that fails and
    // installAllowed (the reader was never given its key), tries the
    // default key and, when the reader still has it, installs the reader's
    // own key inside that session and opens the session with it. Installs
    // the result for the reader (or a clear line). SetupFailed when no
    // session with the reader's own key is in place.
    static SetupResult Setup(IOsdpCommandQueue& engine, uint8_t address, const uint8_t cUid[kUidBytes],
                             bool installAllowed = true);
    // Challenge, client cryptogram check, server cryptogram, initial R-MAC.
    static bool Handshake(IOsdpCommandQueue& engine, uint8_t address,
                          const std::shared_ptr<OsdpSecureChannel>& session, bool defaultKey);

private:
    struct Keys;

    uint8_t m_rndA[kRandomBytes];
    uint8_t m_rndB[kRandomBytes];
    uint8_t m_lastReplyMac[kBlockBytes];
    uint8_t m_lastCommandMac[kBlockBytes];
    std::unique_ptr<Keys> m_keys;
};
