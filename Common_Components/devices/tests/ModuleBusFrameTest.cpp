// The expansion-module bus frames: CRC, encryption, building, checking,
// the receiver and authentication, cross-checked against OpenSSL and a
// bitwise CRC written here.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <cstring>
#include <vector>
#include "BuildSettings.h"
#include "devices/CModuleAuthentication.h"
#include "devices/CModuleBusCodec.h"
#include "devices/CModuleFrameReceiver.h"
#include "devices/ModuleBusBodies.h"
#include "devices/ModuleBusFrame.h"

using Bytes = std::vector<uint8_t>;

namespace {
// Only changes the pointer type: nothing is copied, so the text must outlive the result, and a
// text used as a key must hold at least 16 bytes.
const uint8_t* KeyOf(const char* text)
{
    return reinterpret_cast<const uint8_t*>(text);
}

// Reference AES-128-ECB without padding.
Bytes OpenSslEcb(const uint8_t* key, const Bytes& in, bool encrypt)
{
    // One spare block is reserved because the update call may write up to a block less one byte
    // beyond the input length. The vector is cut to the real length at the end.
    Bytes out(in.size() + 16);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int n = 0, tail = 0;
    EXPECT_EQ(EVP_CipherInit_ex(ctx, EVP_aes_128_ecb(), nullptr, key, nullptr, encrypt ? 1 : 0), 1);
    // Must follow the init call. With padding left on, encryption would append a whole extra
    // block; with it off, the final call fails unless the input is a multiple of 16.
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    EXPECT_EQ(EVP_CipherUpdate(ctx, out.data(), &n, in.data(), static_cast<int>(in.size())), 1);
    EXPECT_EQ(EVP_CipherFinal_ex(ctx, out.data() + n, &tail), 1);
    EVP_CIPHER_CTX_free(ctx);
    out.resize(static_cast<size_t>(n + tail));
    return out;
}

// Bit by bit: polynomial 0x1021, MSB first, initial 0.
uint16_t BitwiseCrc(const uint8_t* p, size_t n)
{
    uint16_t crc = 0;
    for (size_t i = 0; i < n; ++i) {
        // The byte enters at the top of the register. A single 0x01 gives 0x0100, reaches 0x8000
        // after seven shifts, and the eighth shifts that bit out and leaves 0x1021.
        crc ^= static_cast<uint16_t>(p[i] << 8);
        for (int b = 0; b < 8; ++b)
            crc = static_cast<uint16_t>(crc & 0x8000 ? (crc << 1) ^ 0x1021 : crc << 1);
    }
    return crc;
}

// Covers all bytes present so far, the start byte included, so it has to be the last step in
// building a frame. The CRC goes out low byte first.
void AppendCrc(Bytes& frame)
{
    uint16_t crc = static_cast<uint16_t>(BitwiseCrc(frame.data(), frame.size()) ^ ZR5_MODULE_CRC_XOR);
    frame.push_back(static_cast<uint8_t>(crc));
    frame.push_back(static_cast<uint8_t>(crc >> 8));
}

// A frame as a module sends it: plain block padded, encrypted, CRC behind.
Bytes ModuleFrameBytes(uint8_t address, uint8_t keyIndex, const uint8_t* key, Bytes plain)
{
    // Rounds up to whole AES blocks with zeros: 17 bytes become 32, and 16 stay 16. Key index 0
    // leaves the block in clear.
    plain.resize((plain.size() + 15) / 16 * 16);
    Bytes block = keyIndex == 0 ? plain : OpenSslEcb(key, plain, true);
    // The length byte counts the block alone; with four header bytes and two CRC bytes the frame
    // is six bytes longer.
    Bytes frame = {0xA5, static_cast<uint8_t>(block.size()), address, keyIndex};
    frame.reserve(frame.size() + block.size());
    frame.insert(frame.end(), block.begin(), block.end());
    AppendCrc(frame);
    return frame;
}

Bytes PlainBlock(uint8_t seq, uint8_t code, Bytes body)
{
    // The marker goes low byte first between sequence and code. The first byte of the body is its
    // own length, itself included, so eight data bytes are preceded by 9.
    Bytes b = {seq, static_cast<uint8_t>(ZR5_MODULE_FRAME_MARKER & 0xFF), static_cast<uint8_t>(ZR5_MODULE_FRAME_MARKER >> 8),
               code};
    b.reserve(b.size() + body.size());
    b.insert(b.end(), body.begin(), body.end());
    return b;
}
}  // namespace

TEST(ModuleBusCrc, MatchesThePublishedCheckValueAndABitwiseCrc)
{
    const char* check = "123456789";
    // 0x31C3 is the known result for these nine digits with polynomial 0x1021 and initial value 0.
    // A fixed value would expose a mistake shared by both implementations.
    EXPECT_EQ(ModuleBus::Crc16(KeyOf(check), 9), 0x31C3);
    // As 37 is odd, the first 256 bytes take every byte value once, and 300 bytes also go beyond
    // what an 8-bit length could count.
    Bytes data(300);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<uint8_t>(i * 37 + 11);
    EXPECT_EQ(ModuleBus::Crc16(data.data(), data.size()), BitwiseCrc(data.data(), data.size()));
    EXPECT_EQ(ModuleBus::FrameCrc(data.data(), data.size()),
              static_cast<uint16_t>(BitwiseCrc(data.data(), data.size()) ^ ZR5_MODULE_CRC_XOR));
}

TEST(ModuleBusAes, RoundTripAgreesWithOpenSsl)
{
    // 240 bytes are 15 blocks, and the fill repeats no byte value. All blocks therefore differ,
    // and under ECB a swapped or repeated block would show.
    Bytes plain(240);
    for (size_t i = 0; i < plain.size(); ++i)
        plain[i] = static_cast<uint8_t>(i ^ 0x5C);
    const uint8_t* key = KeyOf(ZR5_MODULE_BROADCAST_KEY);
    Bytes cipher(plain.size());
    ASSERT_TRUE(ModuleBus::AesEcb(key, plain.data(), cipher.data(), plain.size(), true));
    EXPECT_EQ(cipher, OpenSslEcb(key, plain, true));
    Bytes back = cipher;
    ASSERT_TRUE(ModuleBus::AesEcb(key, back.data(), back.data(), back.size(), false));   // in place
    EXPECT_EQ(back, plain);

    // Only whole, non-empty blocks are taken; out stays untouched.
    Bytes out(32, 0xEE);
    for (size_t length : {size_t(0), size_t(1), size_t(15), size_t(17), size_t(31)}) {
        EXPECT_FALSE(ModuleBus::AesEcb(key, plain.data(), out.data(), length, true)) << length;
        EXPECT_EQ(out, Bytes(32, 0xEE));
    }
    // The length is valid here, so the null key is the only reason for the refusal.
    EXPECT_FALSE(ModuleBus::AesEcb(nullptr, plain.data(), out.data(), 16, true));
}

TEST(ModuleBusTable, BodyLengthsAndBlockSizes)
{
    // The block is the body plus four bytes for sequence, marker and code, rounded up to 16: code
    // 5 has 13 + 4 = 17, so 32, while code 101 has 124 + 4 = 128 and fits exactly. A body of 0
    // marks a code without a block.
    const struct {
        unsigned code, body, block;
    } cases[] = {{0, 0, 0}, {1, 3, 16}, {5, 13, 32}, {11, 106, 112}, {13, 1, 16}, {15, 33, 48}, {19, 134, 144},
                 {32, 93, 112}, {101, 124, 128}, {104, 11, 16}, {4, 0, 0}, {105, 0, 0}, {255, 0, 0}};
    for (const auto& c : cases) {
        EXPECT_EQ(ModuleBus::BodyLength(c.code), c.body) << c.code;
        EXPECT_EQ(ModuleBus::BlockSize(c.code), c.block) << c.code;
    }
    unsigned defined = 0;
    // Each comparison adds 0 or 1, so this counts the codes with a body. Adding or removing a
    // table entry must change the number below.
    for (unsigned code = 0; code < ModuleBus::kCodeCount; ++code)
        defined += ModuleBus::ModuleBodyLengths[code] != 0;
    EXPECT_EQ(defined, 46u);
}

TEST(ModuleBusBuild, PollAllIsSixBytes)
{
    CModuleBusCodec codec;
    uint8_t out[16];
    // Code 0 has no body, so the frame is the four header bytes and the CRC, with key index 0 and
    // no sequence byte.
    ASSERT_EQ(codec.BuildFrame(out, sizeof(out), ModuleBus::kAddressPollAll, MODULE_CMD_POLL_ALL, 0, nullptr, 0), 6u);
    Bytes expected = {0xA5, 0, 128, 0};
    AppendCrc(expected);
    EXPECT_EQ(Bytes(out, out + 6), expected);
}

TEST(ModuleBusBuild, AddressAssignmentFrameByteForByte)
{
    CModuleBusCodec codec;
    uint8_t data[ModuleBusBody::kMaxBodyData];
    // The 12 bytes are the address 9, the first 32-bit value low byte first, the three single
    // bytes, and the last 32-bit value low byte first: 1 + 4 + 3 + 4.
    ASSERT_EQ(ModuleBusBody::AssignAddress(data, 9, 0x12345678, 0x21, 0x43, 0x65, 0xCAFEF00D), 12u);
    uint8_t out[64];
    ASSERT_EQ(codec.BuildFrame(out, sizeof(out), ModuleBus::kAddressBroadcast, MODULE_CMD_ASSIGN_ADDRESS, 0x77, data, 12),
              38u);
    // A body of 13 bytes: a plain block of 17 bytes, LEN 32, broadcast key.
    Bytes plain = PlainBlock(0x77, 5, {13, 9, 0x78, 0x56, 0x34, 0x12, 0x21, 0x43, 0x65, 0x0D, 0xF0, 0xFE, 0xCA});
    EXPECT_EQ(plain.size(), 17u);
    // The frame is 32 + 6 = 38 bytes. The expected side is encrypted by OpenSSL, so the codec is
    // not compared with itself.
    EXPECT_EQ(Bytes(out, out + 38), ModuleFrameBytes(192, 7, KeyOf(ZR5_MODULE_BROADCAST_KEY), plain));
}

TEST(ModuleBusBuild, KeyChoiceByCommandAndAddress)
{
    // Commands 15, 21 and 32 to a single module use key 1, while 3, 5 and 13 use key 7 and so does
    // anything here sent to address 192. Command 9 picks among keys 2 to 6 as 2 + pick % 5: pick 4
    // gives 6, and pick 7 gives 2 + 2 = 4.
    const struct {
        uint8_t command, address, pick, key;
    } cases[] = {
        {15, 5, 0, 1}, {21, 5, 0, 1}, {32, 5, 0, 1}, {32, 192, 0, 7}, {3, 192, 0, 7}, {5, 192, 0, 7},
        {13, 5, 0, 7}, {9, 5, 0, 2},  {9, 5, 4, 6},  {9, 5, 7, 4},    {10, 192, 3, 7},
    };
    for (const auto& c : cases)
        EXPECT_EQ(CModuleBusCodec::KeyIndexFor(c.command, c.address, c.pick), c.key) << int(c.command);
}

TEST(ModuleBusBuild, RefusesWhatCannotBeAFrame)
{
    CModuleBusCodec codec;
    uint8_t data[300] = {};
    uint8_t out[300];
    EXPECT_EQ(codec.BuildFrame(out, sizeof(out), 5, 16, 0, nullptr, 0), 0u);        // 251-byte body
    EXPECT_EQ(codec.BuildFrame(out, sizeof(out), 5, 105, 0, nullptr, 0), 0u);       // past the table
    EXPECT_EQ(codec.BuildFrame(out, sizeof(out), 5, 9, 0, data, 2), 0u);            // body holds 1 data byte
    EXPECT_EQ(codec.BuildFrame(out, sizeof(out), 128, 0, 0, data, 1), 0u);          // no block
    EXPECT_EQ(codec.BuildFrame(out, 21, 5, 9, 0, data, 1), 0u);                     // no room
    EXPECT_EQ(codec.BuildFrame(out, sizeof(out), 200, 15, 0, data, 32, 1), 0u);     // no session key past 63
    // Command 9 has a 16-byte block, so 22 is the exact size and the 21 refused above was one byte
    // short. The success also shows that the codec was usable all along.
    EXPECT_EQ(codec.BuildFrame(out, 22, 5, 9, 0, data, 1), 22u);
}

// Gives the codec a session key for address 9 and a frame key in slot 4, with different contents,
// so that a frame decrypted with the other one is noticed.
class ModuleBusParse : public ::testing::Test {
protected:
    void SetUp() override
    {
        for (unsigned i = 0; i < 16; ++i) {
            session[i] = static_cast<uint8_t>(0xA0 + i);
            frameKey[i] = static_cast<uint8_t>(0x10 * i + 3);
        }
        codec.SetSessionKey(9, session);
        codec.SetFrameKey(4, frameKey);
    }
    // Reply 71 (status word, body 9) from address 9 under the frame key of slot 4.
    Bytes StatusWordReply(uint8_t seq, uint8_t keyIndex = 4)
    {
        // An index of 1 encrypts with the session key; other indexes encrypt with the slot 4 key
        // whatever slot they name, which is how a frame with the wrong key is made. The block is 4
        // + 9 bytes padded to 16, so the frame has 22 bytes.
        return ModuleFrameBytes(9, keyIndex, keyIndex == 1 ? session : frameKey,
                                PlainBlock(seq, 71 | 0x80, {9, 1, 2, 3, 4, 5, 6, 7, 8}));
    }
    ModuleFrameCheck Parse(const Bytes& frame, uint8_t* counter, ModuleFrame* out = nullptr)
    {
        // The bytes sit at the end of a buffer of exactly their size, so a
        // read past them is caught by the sanitizer.
        std::unique_ptr<uint8_t[]> copy(new uint8_t[frame.size() ? frame.size() : 1]);
        if (!frame.empty())
            memcpy(copy.get(), frame.data(), frame.size());
        // The copy is freed on return while the tests go on reading the frame, so the parsed frame
        // must not point into the input. A null counter means that no sequence is checked.
        return codec.ParseFrame(copy.get(), static_cast<unsigned>(frame.size()), counter, out);
    }

    CModuleBusCodec codec;
    uint8_t session[16];
    uint8_t frameKey[16];
};

TEST_F(ModuleBusParse, AcceptsAModuleFrameAndTakesItsSequence)
{
    // The counter holds the last sequence taken, so the frame must carry 0x41 + 1 = 0x42 to be
    // accepted.
    uint8_t counter = 0x41;
    ModuleFrame frame;
    Bytes bytes = StatusWordReply(0x42);
    ModuleFrameCheck c = Parse(bytes, &counter, &frame);
    ASSERT_TRUE(c.isFrame);
    EXPECT_EQ(c.state, MODULE_REPLY_ACCEPTED);
    EXPECT_EQ(c.address, 9);
    EXPECT_EQ(c.size, 22u);
    EXPECT_EQ(counter, 0x42);
    // The code was sent as 71 | 0x80; ReplyCode takes the reply bit off.
    EXPECT_EQ(frame.ReplyCode(), 71);
    EXPECT_EQ(frame.bodyLength, 9);
    EXPECT_EQ(Bytes(frame.Data(), frame.Data() + 8), Bytes({1, 2, 3, 4, 5, 6, 7, 8}));
    EXPECT_TRUE(CModuleBusCodec::ReplyLengthAccepted(frame));

    // The same SEQ again is a sequence error; the counter stays.
    c = Parse(bytes, &counter);
    // After the first frame the next accepted value is 0x43, so a repeated reply is refused.
    EXPECT_EQ(c.state, MODULE_REPLY_SEQUENCE_ERROR);
    EXPECT_EQ(counter, 0x42);
    // The counter wraps: 0xFF is followed by 0.
    counter = 0xFF;
    EXPECT_EQ(Parse(StatusWordReply(0x00, 1), &counter).state, MODULE_REPLY_ACCEPTED);
    // This frame was sent with key index 1, so the case also proves that the session key of
    // address 9 is found.
    EXPECT_EQ(counter, 0);
}

TEST_F(ModuleBusParse, AddressZeroIsNeverSequenceChecked)
{
    // Sequence 0x13 does not follow 0x50, and the same frame is then sent again. Both are accepted
    // and the counter is not touched.
    Bytes bytes = ModuleFrameBytes(0, 7, KeyOf(ZR5_MODULE_BROADCAST_KEY), PlainBlock(0x13, 11, {106}));
    uint8_t counter = 0x50;
    EXPECT_EQ(Parse(bytes, &counter).state, MODULE_REPLY_ACCEPTED);
    EXPECT_EQ(Parse(bytes, &counter).state, MODULE_REPLY_ACCEPTED);
    EXPECT_EQ(counter, 0x50);
}

TEST_F(ModuleBusParse, BadFramesAreRefusedWithTheirState)
{
    Bytes good = StatusWordReply(0x01);
    Bytes badCrc = good;
    // Byte 10 lies in the encrypted block, which starts at byte 4.
    badCrc[10] ^= 0x01;
    Bytes badCrcByte = good;
    badCrcByte.back() ^= 0x80;
    Bytes wrongKey = StatusWordReply(0x01, 3);    // slot 3 was never given this key
    // Puts a real but different key in slot 3, so the frame fails on the marker after decryption
    // rather than on an empty slot.
    codec.SetFrameKey(3, session);
    Bytes key8 = good;
    key8[3] = 8;
    // The old CRC is cut off and a new one computed over the changed header. The frame must pass
    // the CRC check, or the key index would never be the reason for the refusal.
    AppendCrc(key8 = Bytes(key8.begin(), key8.end() - 2));
    Bytes notWhole = {0xA5, 20, 9, 4};              // LEN 20: not whole blocks
    // Four header bytes and 20 bytes of block, matching the length byte, so that the frame is
    // complete and only the block size is wrong.
    notWhole.resize(24, 0x33);
    AppendCrc(notWhole);
    Bytes empty = {0xA5, 0, 9, 0};                   // no block: no marker
    AppendCrc(empty);
    // The two marker bytes are zero here; they are the only sign that a block has been decrypted
    // correctly or was sent in clear as intended.
    Bytes plainNoMarker = ModuleFrameBytes(9, 0, nullptr, Bytes{0x01, 0, 0, 71, 9});
    Bytes plain = ModuleFrameBytes(9, 0, nullptr, PlainBlock(0x01, 71, {9}));

    const struct {
        const char* name;
        const Bytes* frame;
        uint8_t state;
    } cases[] = {
        {"a changed block byte", &badCrc, MODULE_REPLY_CRC_ERROR},
        {"a changed CRC byte", &badCrcByte, MODULE_REPLY_CRC_ERROR},
        {"the wrong key", &wrongKey, MODULE_REPLY_KEY_FAILURE},
        {"key index 8", &key8, MODULE_REPLY_KEY_FAILURE},
        {"a block not of whole AES blocks", &notWhole, MODULE_REPLY_KEY_FAILURE},
        {"no block", &empty, MODULE_REPLY_KEY_FAILURE},
        {"a clear block without marker", &plainNoMarker, MODULE_REPLY_KEY_FAILURE},
        {"a clear block with marker", &plain, MODULE_REPLY_ACCEPTED},
    };
    for (const auto& c : cases) {
        uint8_t counter = 0;
        ModuleFrameCheck check = Parse(*c.frame, &counter);
        EXPECT_TRUE(check.isFrame) << c.name;
        EXPECT_EQ(check.state, c.state) << c.name;
        // The size is reported for refused frames too, which tells a caller how many bytes belong
        // to the frame.
        EXPECT_EQ(check.size, c.frame->size()) << c.name;
        // Only an accepted frame moves the counter; otherwise a damaged frame would make the next
        // good one a sequence error.
        EXPECT_EQ(counter, c.state == MODULE_REPLY_ACCEPTED ? 1 : 0) << c.name;
    }
}

TEST_F(ModuleBusParse, DataThatIsNoFrameIsNotAttributed)
{
    Bytes good = StatusWordReply(0x01);
    Bytes address64 = good;
    // Address 63 is the last one for a single module, so 64 is one past it.
    address64[2] = 64;
    const struct {
        const char* name;
        Bytes data;
        unsigned size;
    } cases[] = {
        {"nothing", {}, 0},
        {"five bytes", {0xA5, 0, 9, 0, 0}, 0},
        {"no start byte", Bytes{0x5A, 16, 9, 4}, 0},
        {"a LEN of 251", Bytes{0xA5, 251, 9, 0, 0, 0}, 0},
        {"fewer bytes than LEN says", Bytes(good.begin(), good.end() - 1), 0},
        {"address 64", address64, 22},
    };
    for (const auto& c : cases) {
        uint8_t counter = 0;
        ModuleFrameCheck check = Parse(c.data, &counter);
        EXPECT_FALSE(check.isFrame) << c.name;
        // The size is 0 where no whole frame could be marked off. The frame for address 64 is
        // whole, so its 22 bytes are reported although it belongs to no module.
        EXPECT_EQ(check.size, c.size) << c.name;
    }
}

TEST_F(ModuleBusParse, ShortBodyReadsZerosAndLengthCheck)
{
    // Reply 71 with a body of 3 bytes where the table gives 9.
    ModuleFrame frame;
    ASSERT_EQ(Parse(ModuleFrameBytes(9, 4, frameKey, PlainBlock(1, 71, {3, 0xAA, 0xBB})), nullptr, &frame).state,
              MODULE_REPLY_ACCEPTED);
    // A reply shorter than its table entry is still accepted; the data it does not carry read as
    // zeros.
    EXPECT_TRUE(CModuleBusCodec::ReplyLengthAccepted(frame));
    EXPECT_EQ(Bytes(frame.Data(), frame.Data() + 8), Bytes({0xAA, 0xBB, 0, 0, 0, 0, 0, 0}));

    // For reply 71 a body length of 16 still passes and 17 does not, though the table gives 9.
    // Length 0 and a code past the table are refused, and the reply bit on code 104 is ignored for
    // the lookup.
    const struct {
        uint8_t code, bodyLength;
        bool accepted;
    } cases[] = {{71, 16, true}, {71, 17, false}, {71, 0, false}, {105, 3, false}, {0x80 | 104, 3, true}};
    for (const auto& c : cases) {
        ModuleFrame f;
        // ParseFrame accepts every one of these frames, so the body length is a separate check
        // that the caller has to make before using the data.
        ASSERT_EQ(Parse(ModuleFrameBytes(9, 4, frameKey, PlainBlock(1, c.code, {c.bodyLength})), nullptr, &f).state,
                  MODULE_REPLY_ACCEPTED);
        EXPECT_EQ(CModuleBusCodec::ReplyLengthAccepted(f), c.accepted) << int(c.code) << " " << int(c.bodyLength);
    }
}

TEST_F(ModuleBusParse, BuiltFramesParseBack)
{
    for (uint8_t command = 1; command < ModuleBus::kCodeCount; ++command) {
        // Leaves out codes without a body and those whose block is too large: a body of 251 needs
        // 255 bytes, rounded up to 256, and BuildFrame refuses it.
        if (ModuleBus::BodyLength(command) == 0 || ModuleBus::BlockSize(command) > ModuleBus::kMaxBlock)
            continue;
        uint8_t out[ModuleBus::kMaxFrame];
        // The command number also serves as the sequence. No data is given, yet the body keeps its
        // table length, as the last check in the loop shows.
        unsigned size = codec.BuildFrame(out, sizeof(out), 9, command, command, nullptr, 0);
        ASSERT_NE(size, 0u) << int(command);
        uint8_t counter = static_cast<uint8_t>(command - 1);
        ModuleFrame frame;
        // The same codec builds and parses, so both directions look up the same key, whichever
        // slot the command selects.
        ModuleFrameCheck c = codec.ParseFrame(out, size, &counter, &frame);
        EXPECT_EQ(c.state, MODULE_REPLY_ACCEPTED) << int(command);
        EXPECT_EQ(frame.code, command);
        EXPECT_EQ(frame.bodyLength, ModuleBus::BodyLength(command));
    }
}

TEST(ModuleFrameReceiver, SortsBytesIntoWholeFrames)
{
    CModuleFrameReceiver rx;
    // A length byte of 16 makes a frame of 16 + 6 = 22 bytes. The receiver is not given a key, so
    // the content need not decrypt.
    Bytes frame = {0xA5, 16, 3, 2};
    frame.resize(20, 0x42);
    AppendCrc(frame);
    // Noise, a LEN of 251 (hunting again), a start byte followed by LEN 255, then the frame.
    Bytes stream = {0x00, 0x17, 0xA5, 251, 0x00, 0xA5, 0xFF};
    // The last two noise bytes look like a frame start. The bad length must send the receiver back
    // to hunting without taking the real start byte along.
    stream.insert(stream.end(), frame.begin(), frame.end());
    unsigned completed = 0;
    for (uint8_t b : stream)
        completed += rx.Feed(b);
    EXPECT_EQ(completed, 1u);
    EXPECT_EQ(rx.Frames(), 1u);
    ASSERT_EQ(rx.Available(), frame.size());
    EXPECT_EQ(Bytes(rx.Data(), rx.Data() + rx.Available()), frame);
    // Takes one from the count of completed frames and leaves the bytes in place, as Available
    // still shows further down; Advance is what removes them.
    EXPECT_TRUE(rx.TakeFrame());
    EXPECT_FALSE(rx.TakeFrame());

    // A frame in progress is not visible; its remaining count shows.
    rx.Feed(0xA5);
    rx.Feed(0);
    rx.Feed(128);
    // The length byte is 0, so the frame has six bytes, and three of them have been fed.
    EXPECT_EQ(rx.Remaining(), 3u);
    EXPECT_EQ(rx.Available(), frame.size());
    // Advancing by more than is stored stops at the end instead of letting the count wrap.
    rx.Advance(1000);
    EXPECT_EQ(rx.Available(), 0u);
    // Also gives up the frame in progress, so the next byte is again looked at as a possible
    // start.
    rx.Clear();
    EXPECT_EQ(rx.Remaining(), 0u);
}

TEST(ModuleFrameReceiver, AFrameThatDoesNotFitIsDroppedWhole)
{
    CModuleFrameReceiver rx;
    Bytes frame = {0xA5, 240, 3, 2};
    // The last two bytes are fill and not a computed CRC: the receiver goes by the length, and
    // checking the CRC is left to the codec.
    frame.resize(246, 0x11);
    unsigned whole = 0;
    // 16,384 bytes hold 66 frames of 246 bytes; the 67th is dropped whole.
    for (int i = 0; i < 70; ++i)
        for (uint8_t b : frame)
            whole += rx.Feed(b);
    EXPECT_EQ(whole, 66u);
    // 66 frames take 16,236 bytes and leave 148 free, less than one frame. No part of a dropped
    // frame may remain there, or the reader would lose its place.
    EXPECT_EQ(rx.Available(), 66u * 246u);
    EXPECT_GT(rx.Dropped(), 0u);
}

TEST(ModuleBusBodies, ParametersCarryTheOptionBitsTimingAndKeys)
{
    uint8_t definition[224] = {};
    definition[0] = 0x80 | 0x40 | 0x02;   // defined, options 6 and 1
    definition[1] = 8;
    uint8_t keys[80];
    for (unsigned i = 0; i < 80; ++i)
        keys[i] = static_cast<uint8_t>(i);
    uint8_t out[ModuleBusBody::kMaxBodyData];
    // The 92 bytes are five of settings, 80 of keys and seven zeros.
    ASSERT_EQ(ModuleBusBody::Parameters(out, definition, 20, 100, 100, keys), 92u);
    EXPECT_EQ(out[0], 0x01 | 0x02 | 0x40);    // present, option 6 -> bit 1, option 1 -> bit 6
    EXPECT_EQ(out[1], 20);
    // The same argument of 100 gives 2 here and 10 in the next byte, so the two times are sent in
    // different units, in steps of 50 and of 10.
    EXPECT_EQ(out[2], 2);
    EXPECT_EQ(out[3], 10);
    EXPECT_EQ(out[4], 8);
    EXPECT_EQ(Bytes(out + 5, out + 85), Bytes(keys, keys + 80));
    EXPECT_EQ(Bytes(out + 85, out + 92), Bytes(7, 0));
    // One more than the 92 data bytes, because the body also counts its length byte.
    EXPECT_EQ(ModuleBus::BodyLength(MODULE_CMD_PARAMETERS), 93);

    EXPECT_EQ(ModuleBusBody::BusSpeed(out, 115200), 3u);
    // The speed is sent in hundreds, low byte first: 115200 / 100 = 1152 = 0x0480.
    EXPECT_EQ(Bytes(out, out + 3), Bytes({2, 0x80, 0x04}));
    EXPECT_EQ(ModuleBusBody::Time(out, -60, 0x01020304), 15u);
    // The offset of -60 is a signed 16-bit value, 0xFFC4, sent low byte first, and the time
    // follows in the same order.
    EXPECT_EQ(Bytes(out, out + 7), Bytes({0, 0xC4, 0xFF, 4, 3, 2, 1}));
    uint8_t ip[1219] = {};
    EXPECT_EQ(ModuleBusBody::Network(out, ip, sizeof(ip)), 0u);
}

namespace {
// The module's side of authentication, from the same derivations.
struct ModuleSide {
    uint32_t serial;
    uint8_t challenge[16];
    uint8_t initialKey[16];
    uint8_t sessionKey[16];
};
}  // namespace

TEST(ModuleAuthentication, AFullExchangeDerivesTheSameSessionKey)
{
    // Plays the module's part by hand. Both derivations are static, so its keys can be computed
    // without a second authentication object.
    ModuleSide module{0x00C0FFEE, {}, {}, {}};
    for (unsigned i = 0; i < 16; ++i)
        module.challenge[i] = static_cast<uint8_t>(0x31 * i + 7);
    ASSERT_TRUE(CModuleAuthentication::DeriveInitialKey(module.serial, module.initialKey));
    // The initial key is the spread serial XOR the base block under the challenge key.
    Bytes spread(16);
    // The low three bytes of the serial, low byte first, are repeated five times, and the
    // sixteenth byte is 0.
    CModuleAuthentication::Spread(module.serial, spread.data());
    EXPECT_EQ(spread, Bytes({0xEE, 0xFF, 0xC0, 0xEE, 0xFF, 0xC0, 0xEE, 0xFF, 0xC0, 0xEE, 0xFF, 0xC0, 0xEE, 0xFF, 0xC0,
                             0x00}));
    for (unsigned i = 0; i < 16; ++i)
        spread[i] ^= static_cast<uint8_t>(ZR5_MODULE_BASE_BLOCK[i]);
    EXPECT_EQ(Bytes(module.initialKey, module.initialKey + 16), OpenSslEcb(KeyOf(ZR5_MODULE_CHALLENGE_KEY), spread, true));

    CModuleAuthentication auth;
    uint8_t slot[16] = {};
    // The first step sends nothing; it puts the initial key in the slot, so that the key is there
    // before the request goes out on the next step.
    EXPECT_EQ(auth.Step(module.serial, slot), CModuleAuthentication::kNothing);
    EXPECT_EQ(Bytes(slot, slot + 16), Bytes(module.initialKey, module.initialKey + 16));
    EXPECT_EQ(auth.Step(module.serial, slot), CModuleAuthentication::kSendRequest);
    EXPECT_TRUE(auth.OnModuleChallenge(module.challenge));
    EXPECT_EQ(auth.State(), MODULE_AUTH_SEND_CHALLENGE);
    ASSERT_EQ(auth.Step(module.serial, slot), CModuleAuthentication::kSendChallenge);
    // The first 16 bytes are the controller's own challenge, and the second 16 prove that the
    // module's challenge was received.
    const uint8_t* body = auth.ChallengeBody();
    // Bytes 17..32 of the body: the module challenge rotated left by one.
    EXPECT_EQ(Bytes(body + 16, body + 31), Bytes(module.challenge + 1, module.challenge + 16));
    EXPECT_EQ(body[31], module.challenge[0]);

    // The module answers with the controller challenge rotated left by one.
    uint8_t answer[16];
    memcpy(answer, body + 1, 15);
    answer[15] = body[0];
    // The session key depends on both challenges, so each side can compute it and the key itself
    // is never sent.
    ASSERT_TRUE(CModuleAuthentication::DeriveSessionKey(module.challenge, body, module.sessionKey));
    // Only a correct answer replaces the initial key in the slot with the session key.
    EXPECT_TRUE(auth.OnChallengeAnswer(answer, slot));
    EXPECT_EQ(auth.State(), MODULE_AUTH_DONE);
    EXPECT_EQ(Bytes(slot, slot + 16), Bytes(module.sessionKey, module.sessionKey + 16));
    EXPECT_EQ(auth.Step(module.serial, slot), CModuleAuthentication::kAuthenticated);
}

TEST(ModuleAuthentication, SilenceWrongAnswersAndUnaskedRepliesFail)
{
    uint8_t slot[16] = {};
    uint8_t data[16] = {1, 2, 3};
    CModuleAuthentication auth;
    // A challenge answer before anything was asked is not taken.
    EXPECT_FALSE(auth.OnChallengeAnswer(data, slot));
    EXPECT_FALSE(auth.OnModuleChallenge(data));
    // Two steps bring the exchange to the point where the request is out and the module's
    // challenge is awaited.
    auth.Step(1, slot);
    auth.Step(1, slot);
    // No challenge since the last turn: failure, back to step 0.
    EXPECT_EQ(auth.Step(1, slot), CModuleAuthentication::kFailed);
    EXPECT_EQ(auth.State(), MODULE_AUTH_START);

    // Starts again on the same object, which shows that a failure leaves it ready for a new
    // attempt.
    auth.Step(1, slot);
    auth.Step(1, slot);
    ASSERT_TRUE(auth.OnModuleChallenge(data));
    // A second module challenge while the answer is awaited does not skip the proof.
    auth.Step(1, slot);
    EXPECT_FALSE(auth.OnModuleChallenge(data));
    EXPECT_EQ(auth.State(), MODULE_AUTH_AWAIT_ANSWER);
    uint8_t before[16];
    // Keeps the slot content from before the answer, to show that a wrong answer does not change
    // the key.
    memcpy(before, slot, 16);
    // True means that an answer was due and has been taken, not that it was right; the state tells
    // the outcome.
    EXPECT_TRUE(auth.OnChallengeAnswer(data, slot));
    EXPECT_EQ(auth.State(), MODULE_AUTH_REFUSED);
    EXPECT_EQ(Bytes(slot, slot + 16), Bytes(before, before + 16));
    // The refusal is reported to the caller on the next step, not by the call that took the
    // answer.
    EXPECT_EQ(auth.Step(1, slot), CModuleAuthentication::kFailed);
}
