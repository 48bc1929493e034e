/*
 * Checks the OSDP frame layer in both directions. Check values are compared with known numbers and
 * a bitwise CRC; commands are then encoded into a reused buffer and compared byte for byte, and
 * replies built by the test helpers go through the parser, first well-formed and then damaged or
 * cut short. No test passes a session, so a reply that needs one is refused.
 */
#include <gtest/gtest.h>
#include <cstring>
#include "osdp/OsdpChecks.h"
#include "osdp/OsdpCommand.h"
#include "osdp/OsdpCommandComSet.h"
#include "osdp/OsdpCommandIdRequestReport.h"
#include "osdp/OsdpCommandPoll.h"
#include "osdp/OsdpReply.h"
#include "osdp/OsdpReplyFactory.h"
#include "osdp/tests/OsdpTestSupport.h"

using namespace osdptest;

TEST(OsdpChecks, CrcMatchesTheCheckValueAndABitwiseCrcAndTheChecksumZeroesTheSum)
{
    const char* digits = "123456789";
    EXPECT_EQ(OsdpCrc16(reinterpret_cast<const uint8_t*>(digits), 9), 0xE5CC);
    // With no bytes the result is the start value of the CRC.
    EXPECT_EQ(OsdpCrc16(nullptr, 0), 0x1D0F);
    Bytes all;
    // As 37 is odd, the low byte of i * 37 + 11 takes each of the 256 values before it repeats, so
    // 600 bytes reach each value at least twice.
    for (int i = 0; i < 600; ++i)
        all.push_back(static_cast<uint8_t>(i * 37 + 11));
    EXPECT_EQ(OsdpCrc16(all.data(), all.size()), BitwiseCrc(all.data(), all.size()));

    const uint8_t frame[] = {0x53, 0x01, 0x07, 0x00, 0x00, 0x60};
    // The bytes add up to 0xBB, and 0x100 - 0xBB = 0x45 brings the sum to zero modulo 256.
    EXPECT_EQ(OsdpChecksum(frame, sizeof(frame)), 0x45);
    uint8_t sum = OsdpChecksum(all.data(), all.size());
    for (uint8_t b : all)
        sum = static_cast<uint8_t>(sum + b);
    EXPECT_EQ(sum, 0);
    const uint8_t le[] = {0x00, 0xC2, 0x01, 0x00};
    EXPECT_EQ(OsdpReadLe32(le), 115200u);
}

TEST(OsdpEncode, ClearCommandsByteForByteWithChecksumAndCrc)
{
    Bytes out;
    OsdpCommandPoll poll(1);
    poll.Encode(out, 0, false, nullptr);
    EXPECT_EQ(out, (Bytes{0xFF, 0x53, 0x01, 0x07, 0x00, 0x00, 0x60, 0x45}));
    EXPECT_EQ(poll.Sequence(), 0);

    OsdpCommandIdRequestReport id(2);
    id.Encode(out, 1, false, nullptr);
    EXPECT_EQ(out, (Bytes{0xFF, 0x53, 0x02, 0x08, 0x00, 0x01, 0x61, 0x00, 0x41}));

    // With CRC: LEN counts two check bytes, CTRL bit 2, CRC low byte first.
    poll.Encode(out, 3, true, nullptr);
    ASSERT_EQ(out.size(), 9u);
    // LEN is 8 because the 0xFF mark is not counted: six bytes from 0x53 to the code plus two of
    // CRC. CTRL 0x07 is sequence 3 with the CRC bit (4) added.
    EXPECT_EQ(Bytes(out.begin(), out.begin() + 7), (Bytes{0xFF, 0x53, 0x01, 0x08, 0x00, 0x07, 0x60}));
    // The CRC also starts behind the mark, at 0x53.
    const uint16_t crc = BitwiseCrc(out.data() + 1, 6);
    EXPECT_EQ(out[7], crc & 0xFF);
    EXPECT_EQ(out[8], crc >> 8);
    EXPECT_EQ(poll.Sequence(), 3);

    // Encoding again replaces the frame instead of appending to it.
    OsdpCommandComSet comset(0, 3, 115200);
    comset.Encode(out, 2, false, nullptr);
    // The rate 115200 is 0x0001C200 and goes out low byte first, after the new address 3.
    EXPECT_EQ(out, (Bytes{0xFF, 0x53, 0x00, 0x0C, 0x00, 0x02, 0x6E, 0x03, 0x00, 0xC2, 0x01, 0x00, 0x6B}));
}

TEST(OsdpParse, ClearRepliesWithOrWithoutMarkAndEitherCheck)
{
    const Bytes ack = Reply(1, 0x40, Bytes());
    // A reply carries its address with bit 7 set, so 0x81 must parse back to 1.
    EXPECT_EQ(ack, (Bytes{0x53, 0x81, 0x07, 0x00, 0x00, 0x40, 0xE5}));
    struct Case {
        const char* name;
        Bytes frame;
    } cases[] = {
        {"plain", ack},
        {"with mark and noise", [&] {
             Bytes f{0x00, 0x12, 0xFF};
             f.reserve(f.size() + ack.size());
             f.insert(f.end(), ack.begin(), ack.end());
             return f;
         }()},
        {"crc", Reply(1, 0x40, Bytes(), true)},
    };
    for (const Case& c : cases) {
        OsdpReply r(c.frame, nullptr);
        EXPECT_TRUE(r.IsValid()) << c.name;
        EXPECT_EQ(r.Address(), 1) << c.name;
        EXPECT_EQ(r.Code(), 0x40) << c.name;
        EXPECT_TRUE(r.Data().empty()) << c.name;
        EXPECT_EQ(OsdpReply::PeekCode(c.frame), 0x40) << c.name;
    }

    OsdpReply data(Reply(5, 0x49, Bytes{1, 0, 1}, true, 2), nullptr);
    EXPECT_TRUE(data.IsValid());
    EXPECT_EQ(data.Address(), 5);
    EXPECT_EQ(data.Sequence(), 2);
    // Eleven bytes: five of header, the code, three of data and two of CRC.
    EXPECT_EQ(data.LenLow(), 11);
    EXPECT_EQ(data.LenHigh(), 0);
    EXPECT_EQ(data.Ctrl(), 0x06);
    EXPECT_EQ(data.Data(), (Bytes{1, 0, 1}));
    const uint8_t zero[16] = {0};
    EXPECT_EQ(memcmp(data.Mac(), zero, 16), 0);

    // A security block without MAC (the handshake's types) only moves the code.
    const Bytes withBlock = Reply(1, 0x40, Bytes{9}, false, 0, Bytes{3, 0x12, 1});
    // The block's first byte is its own length, so the code moves from index 5 to 5 + 3 = 8.
    EXPECT_EQ(OsdpReply::PeekCode(withBlock), 0x40);
    OsdpReply block(withBlock, nullptr);
    EXPECT_TRUE(block.IsValid());
    EXPECT_EQ(block.Data(), (Bytes{9}));
}

TEST(OsdpParse, BadFramesAreRefusedAndKeepTheFieldsStoredBeforeTheFailure)
{
    const Bytes good = Reply(3, 0x45, Bytes(12, 7), false, 1);
    Bytes badSum = good;
    badSum.back() ^= 1;
    Bytes badCrc = Reply(3, 0x45, Bytes(12, 7), true);
    badCrc[badCrc.size() - 2] ^= 0x10;
    Bytes trailing = good;
    trailing.push_back(0x00);
    Bytes crcFlagFlipped = good;   // says CRC, carries a checksum
    crcFlagFlipped[4] |= 4;
    Bytes shortLen = good;
    shortLen[2] = static_cast<uint8_t>(shortLen[2] - 1);

    // headerStored is true where the lengths fit and the refusal comes later, from the check
    // value, the code or the absent session; the address must then be readable. Where it is false
    // the stored fields are not examined.
    struct Case {
        const char* name;
        Bytes frame;
        bool headerStored;
    } cases[] = {
        {"empty", Bytes(), false},
        {"no start mark", Bytes{0xFF, 0x00, 0x81, 0x07}, false},
        {"five bytes", Bytes{0x53, 0x81, 0x05, 0x00, 0x00}, false},
        {"checksum", badSum, true},
        {"crc", badCrc, true},
        {"trailing byte", trailing, false},
        {"check type", crcFlagFlipped, true},
        {"len too small", shortLen, false},
        {"len below minimum", Finish(Bytes{0x53, 0x81, 0, 0, 0x04}, false), false},
        {"busy", Reply(3, 0x79, Bytes()), true},
        {"manufacturer reply", Reply(3, 0x90, Bytes{1, 2, 3}), true},
        {"unknown code", Reply(3, 0xB1, Bytes()), true},
        {"security block of one byte", Reply(3, 0x40, Bytes(), false, 0, Bytes{1}), false},
        {"security block of zero bytes", Reply(3, 0x40, Bytes(), false, 0, Bytes{0}), false},
        {"security block longer than the frame", Reply(3, 0x40, Bytes(), false, 0, Bytes{40, 0x12}), false},
        {"MAC block without room for a MAC", Reply(3, 0x40, Bytes{1, 2}, false, 0, Bytes{2, 0x16}), false},
        {"encrypted block without room for a MAC", Reply(3, 0x40, Bytes{1, 2}, false, 0, Bytes{2, 0x18}), false},
        {"MAC without a session", Reply(3, 0x40, Bytes{1, 2, 3, 4, 5}, false, 0, Bytes{2, 0x16}), true},
        {"encrypted without a session",
         Reply(3, 0x50, Bytes(20, 0), false, 0, Bytes{2, 0x18}), true},
    };
    for (const Case& c : cases) {
        auto r = CreateOsdpReply(c.frame, nullptr);
        ASSERT_TRUE(r) << c.name;
        EXPECT_FALSE(r->IsValid()) << c.name;
        if (c.headerStored) {
            EXPECT_EQ(r->Address(), 3) << c.name;
        }
        // headerStored is tested first, which keeps index 5 away from the empty and five-byte
        // frames. Without a security block that index holds the code, so this picks the refused
        // codes 0x79, 0x90 and 0xB1, which must not be stored.
        if (c.headerStored && c.frame[5] >= 0x79) {
            EXPECT_EQ(r->Code(), 0) << c.name;
        }
    }

    // Every cut-short form of a valid frame is refused without reading past it.
    const Bytes crcFrame = Reply(3, 0x50, Bytes{0, 1, 26, 0, 1, 2, 3, 4}, true, 0, Bytes{3, 0x12, 0});
    for (const Bytes& frame : {good, crcFrame}) {
        // The whole frame must be valid first, or the refusals below would prove nothing about the
        // cut.
        ASSERT_TRUE(CreateOsdpReply(frame, nullptr)->IsValid());
        for (size_t n = 0; n < frame.size(); ++n) {
            const Bytes cut(frame.begin(), frame.begin() + n);
            EXPECT_FALSE(CreateOsdpReply(cut, nullptr)->IsValid()) << n;
            // The result is not compared; the call only has to cope with each length, including
            // zero.
            OsdpReply::PeekCode(cut);
        }
    }
}
