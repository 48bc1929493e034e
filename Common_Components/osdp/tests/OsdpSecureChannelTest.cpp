/*
 * Checks the OSDP secure channel from its cryptography, through encoded and decoded frames, up to
 * the complete key set-up with a simulated reader. Expected bytes come from the reference helpers
 * of the test support. The cryptography and frame tests mostly start from a Session whose
 * handshake is already done, then set the last MACs by hand, because a command's MAC and
 * encryption start from the last reply MAC and a reply's from the last command MAC. The set-up
 * tests let Setup talk to a TestReader through a TestEngine and judge it by the recorded command
 * codes, frames and installed sessions.
 */
#include <gtest/gtest.h>
#include <cstring>
#include "BuildSettings.h"
#include "osdp/OsdpCommandChallenge.h"
#include "osdp/OsdpCommandLed.h"
#include "osdp/OsdpCommandPoll.h"
#include "osdp/OsdpCommandServerCryptogram.h"
#include "osdp/OsdpReplyRawDataReport.h"
#include "osdp/OsdpSecureChannel.h"
#include "osdp/tests/OsdpTestSupport.h"

using namespace osdptest;

namespace {

// The controller's challenge. Its bytes share no value with the reader's number below, so swapped
// halves of a cryptogram show up in a comparison.
const uint8_t kRndA[8] = {0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7};
const uint8_t kRndB[8] = {0xB0, 0xB1, 0xB2, 0xB3, 0xB4, 0xB5, 0xB6, 0xB7};

// Reads two digits per byte and ignores a lone last digit: "ABC" gives the single byte 0xAB.
// std::stoi throws if a pair does not start with a hex digit.
Bytes Hex(const char* text)
{
    Bytes out;
    for (size_t i = 0; text[i] && text[i + 1]; i += 2)
        out.push_back(static_cast<uint8_t>(std::stoi(std::string(text + i, 2), nullptr, 16)));
    return out;
}

// A session over SCBK-D with a fixed challenge, its handshake done by hand.
struct Session {
    std::shared_ptr<OsdpSecureChannel> channel = std::make_shared<OsdpSecureChannel>(kRndA);
    // Reference keys from the same base key and challenge as the channel, so both sides can be
    // compared byte for byte.
    SessionKeys keys{OsdpSecureChannel::kDefaultBaseKey, kRndA};
    Session()
    {
        // The keys must exist before the cryptogram can be verified. EXPECT is used since a fatal
        // ASSERT cannot return from a constructor.
        EXPECT_TRUE(channel->DeriveSessionKeys(OsdpSecureChannel::kDefaultBaseKey));
        Bytes ab(kRndA, kRndA + 8);
        // The client cryptogram is the challenge followed by the reader's number, encrypted under
        // the session's encryption key.
        ab.insert(ab.end(), kRndB, kRndB + 8);
        EXPECT_TRUE(channel->VerifyClientCryptogram(kRndB, EcbEncrypt(keys.enc.data(), ab).data()));
    }
};

}

TEST(OsdpSecureChannel, AesKnownAnswerAndSessionKeysCryptogramsAgainstEvp)
{
    // The AES-128 example of FIPS-197 grounds the reference.
    EXPECT_EQ(EcbEncrypt(Hex("000102030405060708090a0b0c0d0e0f").data(), Hex("00112233445566778899aabbccddeeff")),
              Hex("69c4e0d86a7b0430d8cdb78070b4c55a"));

    Session s;
    // The channel has kept the reader's number from the verification in Session; the server
    // cryptogram below is built from it.
    EXPECT_EQ(memcmp(s.channel->RandomB(), kRndB, 8), 0);
    uint8_t server[16];
    s.channel->MakeServerCryptogram(server);
    // The halves are reversed here, B before A, so the server cryptogram differs from the client's
    // for the same two numbers.
    Bytes ba(kRndB, kRndB + 8);
    ba.insert(ba.end(), kRndA, kRndA + 8);
    EXPECT_EQ(Bytes(server, server + 16), EcbEncrypt(s.keys.enc.data(), ba));

    // A cryptogram under another key, or of other numbers, is refused.
    OsdpSecureChannel other(kRndA);
    ASSERT_TRUE(other.DeriveSessionKeys(Hex("000102030405060708090a0b0c0d0e0f").data()));
    Bytes ab(kRndA, kRndA + 8);
    ab.insert(ab.end(), kRndB, kRndB + 8);
    EXPECT_FALSE(other.VerifyClientCryptogram(kRndB, EcbEncrypt(s.keys.enc.data(), ab).data()));
    // Right key, wrong number: the channel is told B equals A and so expects the block A A, while
    // the cryptogram holds A B.
    EXPECT_FALSE(s.channel->VerifyClientCryptogram(kRndA, EcbEncrypt(s.keys.enc.data(), ab).data()));

    // Fresh challenges for fresh sessions.
    OsdpSecureChannel a, b;
    EXPECT_NE(memcmp(a.RandomA(), b.RandomA(), 8), 0);
}

TEST(OsdpSecureChannel, MacsPaddingAndDataEncryptionAgainstEvp)
{
    Session s;
    uint8_t replyMac[16], commandMac[16];
    // The two MACs get different values, so a command chained from the command MAC, or a reply
    // from the reply MAC, would fail.
    for (int i = 0; i < 16; ++i) {
        replyMac[i] = static_cast<uint8_t>(0x10 + i);
        commandMac[i] = static_cast<uint8_t>(0xC0 + i);
    }
    s.channel->SetReplyMac(replyMac);
    s.channel->SetCommandMac(commandMac);

    // The lengths lie on both sides of the 16-byte block edges. The expected values keep using the
    // same two starting MACs, so the test also shows that computing a MAC does not move the chain
    // on; that takes the Set calls.
    for (size_t n : {1u, 15u, 16u, 17u, 32u, 45u}) {
        Bytes frame;
        for (size_t i = 0; i < n; ++i)
            frame.push_back(static_cast<uint8_t>(i * 3 + 1));
        uint8_t mac[16];
        s.channel->ComputeCommandMac(frame.data(), frame.size(), mac);
        EXPECT_EQ(Bytes(mac, mac + 16), s.keys.Mac(frame, replyMac)) << n;
        s.channel->ComputeReplyMac(frame.data(), frame.size(), mac);
        EXPECT_EQ(Bytes(mac, mac + 16), s.keys.Mac(frame, commandMac)) << n;
    }
    // 32 bytes are MACed as they are: padding them would give another MAC.
    Bytes whole(32, 0x5A), padded(whole);
    PadTo16(padded);
    uint8_t mac[16];
    s.channel->ComputeCommandMac(whole.data(), whole.size(), mac);
    EXPECT_NE(Bytes(mac, mac + 16), s.keys.Mac(padded, replyMac));

    // Unlike the MAC, encryption pads whole blocks too: 0, 5 and 15 bytes become 16, while 16 and
    // 31 become 32.
    for (size_t n : {0u, 5u, 15u, 16u, 31u}) {
        Bytes data(n, 0x42), out;
        s.channel->EncryptCommandData(data, out);
        EXPECT_EQ(out.size(), (n / 16 + 1) * 16) << n;
        Bytes clear(n, 0x42);
        PadTo16(clear);
        // EncryptCommandData pads its input in place, so a caller that still needs the clear bytes
        // must keep a copy.
        EXPECT_EQ(data, clear) << n;
        // The CBC start value is the last reply MAC with its bits inverted; replies use the
        // inverted last command MAC in the same way.
        EXPECT_EQ(out, CbcEncrypt(s.keys.enc.data(), Complement(replyMac).data(), clear)) << n;
    }

    // The second block has 0x80 but ends in 0xFF, so it is no regular padding. The full 32 bytes
    // must still come back, since decryption leaves padding to its caller.
    const Bytes clear = Hex("0102030405060708090a0b0c0d0e0f10800000000000000000000000000000ff");
    const Bytes cipher = CbcEncrypt(s.keys.enc.data(), Complement(commandMac).data(), clear);
    Bytes out;
    ASSERT_TRUE(s.channel->DecryptReplyData(cipher, out));
    EXPECT_EQ(out, clear);
    // Empty input and partial blocks are refused, and the output buffer keeps its old content.
    for (size_t bad : {0u, 1u, 15u, 17u, 31u}) {
        Bytes keep{9};
        EXPECT_FALSE(s.channel->DecryptReplyData(Bytes(bad, 1), keep)) << bad;
        EXPECT_EQ(keep, Bytes{9});
    }

    Bytes p{1};
    // The second argument is the number of bytes to add, not a block size: one byte plus 4 gives
    // five, the first added being 0x80.
    OsdpSecureChannel::Pad(p, 4);
    EXPECT_EQ(p, (Bytes{1, 0x80, 0, 0, 0}));
}

TEST(OsdpSecureChannel, ReaderKeyIsTheUidBlockUnderTheMasterKey)
{
    const Bytes master = Hex(ZR5_OSDP_MASTER_KEY);
    ASSERT_EQ(master.size(), 16u);
    const uint8_t uid[8] = {0x5C, 0x26, 0x23, 0x00, 0x01, 0x02, 0x03, 0x04};
    // The 8-byte cUID is filled up to one AES block with its own complement: 0x5C at the front
    // gives 0xA3 at index 8.
    Bytes block(uid, uid + 8);
    for (int i = 0; i < 8; ++i)
        block.push_back(static_cast<uint8_t>(~uid[i]));
    Bytes key, again, other;
    ASSERT_TRUE(OsdpSecureChannel::DeriveReaderKey(uid, key));
    EXPECT_EQ(key, EcbEncrypt(master.data(), block));
    ASSERT_TRUE(OsdpSecureChannel::DeriveReaderKey(uid, again));
    EXPECT_EQ(key, again);
    uint8_t uid2[8];
    memcpy(uid2, uid, 8);
    // One changed bit in the cUID, 0x04 to 0x05 in its last byte, must lead to a different reader
    // key.
    uid2[7] ^= 1;
    ASSERT_TRUE(OsdpSecureChannel::DeriveReaderKey(uid2, other));
    EXPECT_NE(key, other);
}

TEST(OsdpSecureFrames, CommandsCarryTheRightBlockMacAndEncryptedData)
{
    Session s;
    uint8_t replyMac[16];
    memset(replyMac, 0x33, sizeof(replyMac));
    s.channel->SetReplyMac(replyMac);

    // No data: SCS_15 and a MAC over SOM .. code.
    Bytes out;
    OsdpCommandPoll poll(4);
    poll.Encode(out, 2, false, s.channel);
    // 14 bytes are the mark, 5 of header, 2 of security block, the code, 4 of MAC and the
    // checksum. The length field says 13 because it leaves out the mark; control 0x0A is sequence
    // 2 plus the security block bit 8.
    ASSERT_EQ(out.size(), 14u);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + 9), (Bytes{0xFF, 0x53, 0x04, 13, 0x00, 0x0A, 0x02, 0x15, 0x60}));
    const Bytes mac = s.keys.Mac(Bytes(out.begin() + 1, out.begin() + 9), replyMac);
    // The frame carries just the first four MAC bytes, but the command keeps all 16, which the
    // next reply's MAC and decryption start from.
    EXPECT_EQ(Bytes(poll.Mac(), poll.Mac() + 16), mac);
    EXPECT_EQ(Bytes(out.begin() + 9, out.begin() + 13), Bytes(mac.begin(), mac.begin() + 4));
    EXPECT_EQ(out.back(), Sum8(out.data() + 1, out.size() - 2));

    // 14 data bytes: SCS_17, one encrypted block, CRC.
    OsdpLedTemporarySettings temporary;
    temporary.controlCode = 2;
    temporary.onTime = 5;
    temporary.timer = 0x0102;
    OsdpLedPermanentSettings permanent;
    permanent.onColour = 1;
    OsdpCommandLed led(4, 0, 0, temporary, permanent);
    const Bytes clear = led.Data();
    led.Encode(out, 1, true, s.channel);
    ASSERT_EQ(out.size(), 1u + 5 + 2 + 1 + 16 + 4 + 2);
    // Sequence 1, plus 4 for a CRC and 8 for the security block.
    EXPECT_EQ(out[5], 0x0D);
    EXPECT_EQ(out[7], 0x17);
    Bytes padded(clear);
    PadTo16(padded);
    EXPECT_EQ(Bytes(out.begin() + 9, out.begin() + 25), CbcEncrypt(s.keys.enc.data(), Complement(replyMac).data(), padded));
    // The MAC covers the encrypted bytes, so encryption has to come before it; a MAC over the
    // clear data would not match.
    const Bytes ledMac = s.keys.Mac(Bytes(out.begin() + 1, out.begin() + 25), replyMac);
    EXPECT_EQ(Bytes(out.begin() + 25, out.begin() + 29), Bytes(ledMac.begin(), ledMac.begin() + 4));
    EXPECT_EQ(Bytes(led.Mac(), led.Mac() + 16), ledMac);
    // The CRC leaves out the mark and its own two bytes, hence size minus 3, and is sent low byte
    // first.
    const uint16_t crc = BitwiseCrc(out.data() + 1, out.size() - 3);
    EXPECT_EQ(out[out.size() - 2], crc & 0xFF);
    EXPECT_EQ(out[out.size() - 1], crc >> 8);
    // The clear data are kept, so a resend encodes the same frame.
    EXPECT_EQ(led.Data(), clear);
    Bytes again;
    led.Encode(again, 1, true, s.channel);
    EXPECT_EQ(again, out);

    // 16 data bytes encrypt to 32.
    OsdpCommand sixteen(4, 0x80, Bytes(16, 0xEE));
    sixteen.Encode(out, 0, false, s.channel);
    EXPECT_EQ(out.size(), 1u + 5 + 2 + 1 + 32 + 4 + 1);

    // The handshake commands keep their own blocks and carry no MAC, with
    // or without a session; key type 0 for the default key.
    OsdpCommandChallenge challenge(4, kRndA, true);
    for (const auto& channel : {std::shared_ptr<OsdpSecureChannel>(), s.channel}) {
        challenge.Encode(out, 0, false, channel);
        // The two zeros hold the place of the length, which Finish fills in along with the check.
        // The mark is inserted afterwards because neither counts it.
        Bytes expected{0x53, 0x04, 0, 0, 0x08, 3, 0x11, 0, 0x76};
        expected.insert(expected.end(), kRndA, kRndA + 8);
        expected = Finish(expected, false);
        expected.insert(expected.begin(), 0xFF);
        EXPECT_EQ(out, expected);
    }
    uint8_t cryptogram[16];
    memset(cryptogram, 0x77, sizeof(cryptogram));
    OsdpCommandServerCryptogram scrypt(4, cryptogram, false);
    scrypt.Encode(out, 1, false, s.channel);
    // Control 0x09 is sequence 1 with a security block; the 1 after 0x13 says the key is not the
    // default one. The 16 cryptogram bytes follow in clear and without padding, which gives 27
    // bytes in total.
    EXPECT_EQ(Bytes(out.begin() + 5, out.begin() + 10), (Bytes{0x09, 3, 0x13, 1, 0x77}));
    EXPECT_EQ(out.size(), 1u + 5 + 3 + 1 + 16 + 1);
}

TEST(OsdpSecureFrames, RepliesAreDecryptedAndCheckedByTheirMac)
{
    Session s;
    TestReader reader;
    reader.address = 4;
    reader.sessionOpen = true;
    reader.keys = s.keys;
    uint8_t commandMac[16];
    memset(commandMac, 0x5E, sizeof(commandMac));
    // Channel and reader must hold the same last command MAC, as it starts both the reply's MAC
    // and its decryption.
    s.channel->SetCommandMac(commandMac);
    reader.lastCommandMac.assign(commandMac, commandMac + 16);

    // Bytes 2 and 3 are the bit count, low byte first: 26 bits, which take up the four card bytes
    // that follow.
    const Bytes card{0, 1, 26, 0, 0x12, 0x34, 0x56, 0xC0};
    const Bytes raw = reader.SecureReply(0x50, card);
    auto reply = CreateOsdpReply(raw, s.channel);
    ASSERT_TRUE(reply->IsValid());
    EXPECT_EQ(Bytes(reply->Mac(), reply->Mac() + 16), reader.lastReplyMac);
    Bytes padded(card);
    PadTo16(padded);
    EXPECT_EQ(reply->Data(), padded);   // padding is kept
    auto rawReply = std::dynamic_pointer_cast<OsdpReplyRawDataReport>(reply);
    ASSERT_TRUE(rawReply);
    // The bit count removes the padding here: 26 bits round up to 4 bytes, although Data() holds
    // 16.
    EXPECT_EQ(rawReply->CardData(), (Bytes{0x12, 0x34, 0x56, 0xC0}));

    // SCS_16: data in clear behind a MAC.
    reader.encryptReplies = false;
    auto clear = CreateOsdpReply(reader.SecureReply(0x49, Bytes{1, 0}), s.channel);
    EXPECT_TRUE(clear->IsValid());
    EXPECT_EQ(clear->Data(), (Bytes{1, 0}));
    reader.encryptReplies = true;

    // A MAC that does not match: invalid for every class, whatever its data.
    reader.corruptReplyMac = true;
    auto forged = CreateOsdpReply(reader.SecureReply(0x50, card), s.channel);
    EXPECT_FALSE(forged->IsValid());
    // The reply object still gets the class of its code, so callers have to test IsValid and not
    // rely on the cast failing.
    EXPECT_TRUE(std::dynamic_pointer_cast<OsdpReplyRawDataReport>(forged)->CardData().empty());
    reader.corruptReplyMac = false;

    // Without the session the same encrypted reply is refused.
    EXPECT_FALSE(CreateOsdpReply(raw, nullptr)->IsValid());

    // Encrypted data that are not whole blocks are refused, not read as zeros.
    Bytes f{0x53, 0x84, 0, 0, 0x08, 2, 0x18, 0x50};
    f.insert(f.end(), 20, 0xAB);
    // 28 bytes so far, plus 4 of MAC and 1 of checksum, make 33. It is set before the MAC is
    // computed, which leaves the 20-byte data as the sole reason for refusal.
    f[2] = static_cast<uint8_t>(f.size() + 5);
    Bytes m = s.keys.Mac(f, commandMac);
    f.insert(f.end(), m.begin(), m.begin() + 4);
    f.push_back(Sum8(f.data(), f.size()));
    EXPECT_FALSE(CreateOsdpReply(f, s.channel)->IsValid());
}

TEST(OsdpSecureSetup, NewReaderGetsItsOwnKeyThenTalksInTheSession)
{
    TestReader reader;
    TestEngine engine(reader);
    EXPECT_EQ(OsdpSecureChannel::Setup(engine, 1, reader.cUid.data()), OsdpSecureChannel::SetupKeyInstalled);

    // CHLNG(1) that fails, CHLNG(0) SCRYPT KEYSET CHLNG(1) SCRYPT.
    EXPECT_EQ(reader.codes, (std::vector<uint8_t>{0x76, 0x76, 0x77, 0x75, 0x76, 0x77}));
    // Recorded frames start with the mark, so index 7 is the security block type and index 8 the
    // key type: 1 for the reader's own key, 0 for the default.
    EXPECT_EQ(engine.frames[0][8], 1);
    EXPECT_EQ(engine.frames[1][8], 0);
    EXPECT_EQ(engine.frames[4][8], 1);
    EXPECT_EQ(engine.frames[3][7], 0x17);   // key sent encrypted with a MAC
    EXPECT_TRUE(reader.lastMacOk);
    Bytes ownKey;
    ASSERT_TRUE(OsdpSecureChannel::DeriveReaderKey(reader.cUid.data(), ownKey));
    EXPECT_EQ(reader.baseKey, ownKey);
    // The failed first handshake installs nothing. The default-key session comes first, to carry
    // the new key, then a fresh channel for the session under that key.
    ASSERT_EQ(engine.installs.size(), 2u);
    ASSERT_TRUE(engine.installs[0] && engine.installs[1]);
    EXPECT_NE(engine.installs[0], engine.installs[1]);
    EXPECT_EQ(engine.sessions[1], engine.installs[1]);

    // The chains stay in step over several exchanges, with and without data.
    auto session = engine.sessions[1];
    // Polls without data alternate with LED commands that have them. Each MAC builds on the one
    // before, so a step missed by either side makes the next exchange fail.
    for (int i = 0; i < 3; ++i) {
        auto r = engine.Enqueue(std::make_shared<OsdpCommandPoll>(1)).get();
        ASSERT_TRUE(r && r->IsValid()) << i;
        EXPECT_TRUE(reader.lastMacOk);
        auto led = engine.Enqueue(std::make_shared<OsdpCommandLed>(1, 0, 0, OsdpLedTemporarySettings(),
                                                                   OsdpLedPermanentSettings()));
        ASSERT_TRUE(led.get()->IsValid());
        // The reader sees the 14 LED bytes with their padding, one whole block.
        EXPECT_EQ(reader.lastClearData.size(), 16u);
    }

    // A second set-up finds the reader with its own key: the own-key
    // handshake succeeds at once, the default key is not offered.
    reader.codes.clear();
    engine.installs.clear();
    EXPECT_EQ(OsdpSecureChannel::Setup(engine, 1, reader.cUid.data()), OsdpSecureChannel::SetupOwnKey);
    EXPECT_EQ(reader.codes, (std::vector<uint8_t>{0x76, 0x77}));
    ASSERT_EQ(engine.installs.size(), 1u);
    EXPECT_TRUE(engine.installs[0]);
}

TEST(OsdpSecureSetup, DefaultKeyIsOfferedOnlyWhenInstallingIsAllowed)
{
    // A device with the default key at the address of a reader that was
    // given its key gets no default-key handshake and no key.
    TestReader reader;
    TestEngine engine(reader);
    EXPECT_EQ(OsdpSecureChannel::Setup(engine, 1, reader.cUid.data(), false), OsdpSecureChannel::SetupFailed);
    EXPECT_EQ(reader.codes, (std::vector<uint8_t>{0x76}));
    EXPECT_EQ(engine.frames[0][8], 1);
    EXPECT_FALSE(reader.ownKeyInstalled);
    // A failed set-up must end by installing a null session, so that no earlier channel stays in
    // use for the address.
    ASSERT_FALSE(engine.installs.empty());
    EXPECT_FALSE(engine.installs.back());
}

TEST(OsdpSecureSetup, FailedHandshakesLeaveAClearLine)
{
    struct Case {
        const char* name;
        bool corrupt;
        bool silent;
        bool hasOwnKey;
    } cases[] = {
        {"client cryptogram does not verify", true, false, false},
        {"reader silent", false, true, false},
        {"reader has a key of another master", false, false, true},
    };
    for (const Case& c : cases) {
        TestReader reader;
        reader.corruptCryptogram = c.corrupt;
        if (c.hasOwnKey) {
            // With a foreign key in place, neither the derived key nor the default key can
            // complete a handshake.
            reader.ownKeyInstalled = true;
            reader.baseKey = Bytes(16, 0x99);
        }
        TestEngine engine(reader);
        engine.silent = c.silent;
        // The result is read as a boolean, so this relies on the failure value being zero.
        EXPECT_FALSE(OsdpSecureChannel::Setup(engine, 1, reader.cUid.data())) << c.name;
        ASSERT_FALSE(engine.installs.empty()) << c.name;
        EXPECT_FALSE(engine.installs.back()) << c.name;
        EXPECT_FALSE(engine.sessions[1]) << c.name;
        // No server cryptogram follows a client cryptogram that failed.
        for (uint8_t code : reader.codes)
            EXPECT_TRUE(code != 0x77 || !c.corrupt) << c.name;
    }
}
