/*
 * Builds command and reply objects directly, with no bus or engine, and checks them byte by byte.
 * Commands are compared with a table of expected code, data and key type, then encoded so that the
 * frame's length field and checksum can be recomputed. Replies go the other way: a complete frame
 * from the support header passes through the factory, and the object that comes back is cast to
 * the expected class and read. The tests share no state, so they can run in any order.
 */
#include <gtest/gtest.h>
#include "osdp/OsdpCommandBuzzer.h"
#include "osdp/OsdpCommandCapabilitiesRequest.h"
#include "osdp/OsdpCommandChallenge.h"
#include "osdp/OsdpCommandComSet.h"
#include "osdp/OsdpCommandIdRequestReport.h"
#include "osdp/OsdpCommandKeySet.h"
#include "osdp/OsdpCommandLed.h"
#include "osdp/OsdpCommandLocalStatusRequest.h"
#include "osdp/OsdpCommandPoll.h"
#include "osdp/OsdpCommandServerCryptogram.h"
#include "osdp/OsdpReplyCapabilitiesReport.h"
#include "osdp/OsdpReplyCharacterDataReport.h"
#include "osdp/OsdpReplyClientCryptogram.h"
#include "osdp/OsdpReplyCom.h"
#include "osdp/OsdpReplyFactory.h"
#include "osdp/OsdpReplyIdReport.h"
#include "osdp/OsdpReplyInitialRMAC.h"
#include "osdp/OsdpReplyInputStatusReport.h"
#include "osdp/OsdpReplyKeypad.h"
#include "osdp/OsdpReplyLocalStatusReport.h"
#include "osdp/OsdpReplyNAK.h"
#include "osdp/OsdpReplyOutputStatusReport.h"
#include "osdp/OsdpReplyRawDataReport.h"
#include "osdp/OsdpReplyReaderStatusReport.h"
#include "osdp/tests/OsdpTestSupport.h"

using namespace osdptest;

TEST(OsdpCommands, EveryClassLaysOutItsCodeAndData)
{
    // Within each settings struct the values differ from one another, so two swapped fields would
    // show in the expected bytes.
    OsdpLedTemporarySettings t;
    t.controlCode = 2;
    t.onTime = 3;
    t.offTime = 4;
    t.onColour = 1;
    t.offColour = 0;
    // A two-byte value with unequal halves pins the byte order: the LED row expects 0x34, then
    // 0x12.
    t.timer = 0x1234;
    OsdpLedPermanentSettings p;
    p.controlCode = 1;
    p.onTime = 5;
    p.offTime = 6;
    p.onColour = 2;
    p.offColour = 3;
    OsdpBuzzerSettings b;
    b.toneCode = 2;
    b.onTime = 1;
    b.offTime = 9;
    b.count = 3;
    const uint8_t rnd[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    uint8_t crypt[16];
    for (int i = 0; i < 16; ++i)
        crypt[i] = static_cast<uint8_t>(0xF0 + i);
    const Bytes key(16, 0xAB);
    // The second byte is the length of the key that follows, so a key of another size needs it
    // changed too; 2 + 16 gives 18 bytes.
    Bytes keySetData{1, 16};
    keySetData.insert(keySetData.end(), key.begin(), key.end());

    struct Case {
        std::shared_ptr<OsdpCommand> command;
        uint8_t code;
        Bytes data;
        // The flag passed to the challenge and the server cryptogram decides this value: true
        // gives 0, false gives 1. Both settings have a row, and the other commands expect 1.
        uint32_t keyType;
    } cases[] = {
        {std::make_shared<OsdpCommandPoll>(7), 0x60, Bytes(), 1},
        {std::make_shared<OsdpCommandIdRequestReport>(7), 0x61, Bytes{0}, 1},
        {std::make_shared<OsdpCommandCapabilitiesRequest>(7), 0x62, Bytes{0}, 1},
        {std::make_shared<OsdpCommandLocalStatusRequest>(7), 0x64, Bytes(), 1},
        {std::make_shared<OsdpCommandLed>(7, 0, 0, t, p), 0x69, Bytes{0, 0, 2, 3, 4, 1, 0, 0x34, 0x12, 1, 5, 6, 2, 3}, 1},
        {std::make_shared<OsdpCommandBuzzer>(7, 0, b), 0x6A, Bytes{0, 2, 1, 9, 3}, 1},
        {std::make_shared<OsdpCommandComSet>(7, 9, 115200), 0x6E, Bytes{9, 0x00, 0xC2, 0x01, 0x00}, 1},
        {std::make_shared<OsdpCommandKeySet>(7, key), 0x75, keySetData, 1},
        {std::make_shared<OsdpCommandChallenge>(7, rnd, true), 0x76, Bytes(rnd, rnd + 8), 0},
        {std::make_shared<OsdpCommandChallenge>(7, rnd, false), 0x76, Bytes(rnd, rnd + 8), 1},
        {std::make_shared<OsdpCommandServerCryptogram>(7, crypt, true), 0x77, Bytes(crypt, crypt + 16), 0},
        {std::make_shared<OsdpCommandServerCryptogram>(7, crypt, false), 0x77, Bytes(crypt, crypt + 16), 1},
    };
    for (const Case& c : cases) {
        // The cast makes a failure print the code as a number; a uint8_t would be streamed as a
        // character.
        EXPECT_EQ(c.command->Address(), 7) << int(c.code);
        EXPECT_EQ(c.command->Code(), c.code);
        EXPECT_EQ(c.command->Data(), c.data) << int(c.code);
        EXPECT_EQ(c.command->KeyType(), c.keyType) << int(c.code);
        // Every command encodes to a frame its own length field describes.
        Bytes out;
        c.command->Encode(out, 1, false, nullptr);
        // Must stop the test here: the next lines index bytes 3 and 4 and subtract 2 from the
        // size. A poll, which has no data, is the shortest frame.
        ASSERT_GE(out.size(), 8u);
        // The length is sent low byte first and leaves out the leading byte. A frame of 8 bytes
        // therefore carries 7 and 0.
        EXPECT_EQ(out[3] | (out[4] << 8), static_cast<int>(out.size() - 1)) << int(c.code);
        // The sum starts after the leading byte and stops before the checksum itself: for 8 bytes
        // it covers indexes 1 to 6.
        EXPECT_EQ(out.back(), Sum8(out.data() + 1, out.size() - 2));
    }
    // 2 leading bytes, 7 temporary ones (the timer takes two) and 5 permanent ones make 14.
    EXPECT_EQ(OsdpCommandLed::kRecordBytes, 14u);
}

// The cast yields null if the factory chose another class, so each assertion checks that choice
// and also guards the dereferences after it.
TEST(OsdpReplies, FactoryPicksTheClassAndFieldsAreReadByPosition)
{
    auto nak = std::dynamic_pointer_cast<OsdpReplyNAK>(CreateOsdpReply(Reply(1, 0x41, Bytes{6, 1, 2}), nullptr));
    ASSERT_TRUE(nak && nak->IsValid());
    EXPECT_EQ(nak->ErrorCode(), 6u);
    EXPECT_EQ(nak->Details(), (Bytes{1, 2}));

    // Multi-byte numbers are low byte first: 5C 26 23 reads as 0x23265C, and 78 56 34 12 as
    // 0x12345678. The widths 3 + 1 + 1 + 4 + 3 fill the 12 bytes.
    const Bytes pdid{0x5C, 0x26, 0x23, 0x07, 0x02, 0x78, 0x56, 0x34, 0x12, 3, 4, 5};
    auto id = std::dynamic_pointer_cast<OsdpReplyIdReport>(CreateOsdpReply(Reply(1, 0x45, pdid), nullptr));
    ASSERT_TRUE(id && id->IsValid());
    EXPECT_EQ(Bytes(id->First8(), id->First8() + 8), Bytes(pdid.begin(), pdid.begin() + 8));
    EXPECT_EQ(id->VendorCode(), 0x23265Cu);
    EXPECT_EQ(id->Model(), 7);
    EXPECT_EQ(id->Version(), 2);
    EXPECT_EQ(id->SerialNumber(), 0x12345678u);
    EXPECT_EQ(id->FirmwareMajor(), 3);
    EXPECT_EQ(id->FirmwareMinor(), 4);
    EXPECT_EQ(id->FirmwareBuild(), 5);

    auto cap = std::dynamic_pointer_cast<OsdpReplyCapabilitiesReport>(
        CreateOsdpReply(Reply(1, 0x46, Bytes{4, 1, 2, 9, 1, 1, 5}), nullptr));
    ASSERT_TRUE(cap && cap->IsValid());
    ASSERT_EQ(cap->Entries().size(), 2u);   // the 7th byte is an incomplete group
    OsdpReplyCapabilitiesReport::Entry e;
    // Entries are found by the first byte of their group of three, not by position: this finds {9,
    // 1, 1}, although {4, 1, 2} comes first.
    ASSERT_TRUE(cap->FindCapability(OsdpReplyCapabilitiesReport::kCommunicationSecurity, e));
    EXPECT_EQ(e.complianceLevel, 1);
    EXPECT_EQ(e.numberOfItems, 1);
    EXPECT_TRUE(cap->FindCapability(OsdpReplyCapabilitiesReport::kLedControl, e));
    EXPECT_EQ(e.numberOfItems, 2);
    EXPECT_FALSE(cap->FindCapability(OsdpReplyCapabilitiesReport::kAudibleOutput, e));

    auto lstat = std::dynamic_pointer_cast<OsdpReplyLocalStatusReport>(CreateOsdpReply(Reply(1, 0x48, Bytes{1, 0}), nullptr));
    ASSERT_TRUE(lstat && lstat->IsValid());
    EXPECT_TRUE(lstat->Tamper());
    EXPECT_FALSE(lstat->PowerFailure());
    EXPECT_EQ(lstat->ReaderNumber(), 1);

    auto in = std::dynamic_pointer_cast<OsdpReplyInputStatusReport>(CreateOsdpReply(Reply(1, 0x49, Bytes{0, 1, 2}), nullptr));
    ASSERT_TRUE(in && in->IsValid());
    // One byte stands for one input, with no count in front. Any non-zero value reads as true, as
    // the 2 shows; the reader status below keeps its raw numbers instead.
    EXPECT_EQ(in->Inputs(), (std::vector<bool>{false, true, true}));
    auto outs = std::dynamic_pointer_cast<OsdpReplyOutputStatusReport>(CreateOsdpReply(Reply(1, 0x4A, Bytes{1}), nullptr));
    ASSERT_TRUE(outs && outs->IsValid());
    EXPECT_EQ(outs->Outputs(), (std::vector<bool>{true}));
    auto rs = std::dynamic_pointer_cast<OsdpReplyReaderStatusReport>(CreateOsdpReply(Reply(1, 0x4B, Bytes{0, 3}), nullptr));
    ASSERT_TRUE(rs && rs->IsValid());
    EXPECT_EQ(rs->Readers(), (std::vector<uint32_t>{0, 3}));

    auto raw = std::dynamic_pointer_cast<OsdpReplyRawDataReport>(
        CreateOsdpReply(Reply(1, 0x50, Bytes{0, 1, 26, 0, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE}), nullptr));
    ASSERT_TRUE(raw && raw->IsValid());
    EXPECT_EQ(raw->ReaderNumber(), 0);
    EXPECT_EQ(raw->FormatCode(), 1u);
    EXPECT_EQ(raw->BitCount(), 26);
    // 26 bits round up to 4 bytes, so the fifth, 0xEE, is dropped.
    EXPECT_EQ(raw->CardData(), (Bytes{0xAA, 0xBB, 0xCC, 0xDD}));
    // A bit count beyond the data takes only the bytes that came.
    auto shortRaw = std::dynamic_pointer_cast<OsdpReplyRawDataReport>(
        CreateOsdpReply(Reply(1, 0x50, Bytes{0, 0, 0x00, 0x01, 0x11, 0x22}), nullptr));
    ASSERT_TRUE(shortRaw && shortRaw->IsValid());
    // The count stays as the reader sent it, although 256 bits would need 32 bytes. Code that
    // walks the bits must also respect the size of the card data.
    EXPECT_EQ(shortRaw->BitCount(), 256);
    EXPECT_EQ(shortRaw->CardData(), (Bytes{0x11, 0x22}));

    auto fmt = std::dynamic_pointer_cast<OsdpReplyCharacterDataReport>(CreateOsdpReply(Reply(1, 0x51, Bytes{0, 1, 3, 'A', 'B', 'C'}), nullptr));
    ASSERT_TRUE(fmt && fmt->IsValid());
    // The second data byte gives the direction: 1 reverses the text, while 0 in the next case
    // keeps its order. There the count of 9 exceeds the two characters sent, and just those two
    // are returned.
    EXPECT_EQ(fmt->Characters(), "CBA");
    auto fmtForward = std::dynamic_pointer_cast<OsdpReplyCharacterDataReport>(
        CreateOsdpReply(Reply(1, 0x51, Bytes{0, 0, 9, 'A', 'B'}), nullptr));
    ASSERT_TRUE(fmtForward && fmtForward->IsValid());
    EXPECT_EQ(fmtForward->Characters(), "AB");

    auto keys = std::dynamic_pointer_cast<OsdpReplyKeypad>(CreateOsdpReply(Reply(1, 0x53, Bytes{0, 2, '1', '#'}), nullptr));
    ASSERT_TRUE(keys && keys->IsValid());
    EXPECT_EQ(keys->Keys(), "1#");
    // Three bytes is the minimum length, so a reply without keys still has a third byte. The count
    // of 0 keeps it out of the result.
    auto noKeys = std::dynamic_pointer_cast<OsdpReplyKeypad>(CreateOsdpReply(Reply(1, 0x53, Bytes{0, 0, 0}), nullptr));
    ASSERT_TRUE(noKeys && noKeys->IsValid());
    EXPECT_EQ(noKeys->Keys(), "");

    auto com = std::dynamic_pointer_cast<OsdpReplyCom>(CreateOsdpReply(Reply(1, 0x54, Bytes{3, 0x80, 0x25, 0, 0}), nullptr));
    ASSERT_TRUE(com && com->IsValid());
    // The address comes first, then the rate in four bytes, low byte first: 80 25 00 00 is 0x2580,
    // or 9600.
    EXPECT_EQ(com->NewAddress(), 3);
    EXPECT_EQ(com->BaudRate(), 9600u);

    // Each byte holds its own index, so a value read back reveals its offset: the second field
    // starts at 8, and the last byte of the cryptogram is 16 + 15 = 31.
    Bytes ccData;
    for (int i = 0; i < 32; ++i)
        ccData.push_back(static_cast<uint8_t>(i));
    auto cc = std::dynamic_pointer_cast<OsdpReplyClientCryptogram>(
        CreateOsdpReply(Reply(1, 0x76, ccData, false, 0, Bytes{3, 0x12, 1}), nullptr));
    ASSERT_TRUE(cc && cc->IsValid());
    EXPECT_EQ(cc->CUid()[0], 0);
    EXPECT_EQ(cc->RndB()[0], 8);
    EXPECT_EQ(cc->ClientCryptogram()[15], 31);
    auto rmac = std::dynamic_pointer_cast<OsdpReplyInitialRMAC>(
        CreateOsdpReply(Reply(1, 0x78, Bytes(ccData.begin(), ccData.begin() + 16), false, 0, Bytes{3, 0x14, 1}), nullptr));
    ASSERT_TRUE(rmac && rmac->IsValid());
    EXPECT_EQ(rmac->InitialRmac()[15], 15);

    // Codes without a class of their own.
    for (uint8_t code : {0x40, 0x57, 0x58}) {
        // The result is used without a null check: the factory has to return an object for these
        // codes too.
        auto r = CreateOsdpReply(Reply(1, code, Bytes{1}), nullptr);
        EXPECT_TRUE(r->IsValid()) << int(code);
        EXPECT_EQ(r->Code(), code);
    }
}

// Tests both sides of each length limit, then shows that an invalid reply yields default fields
// even where some of its bytes would fit.
TEST(OsdpReplies, DataTooShortForTheClassMakesTheReplyInvalidWithEmptyFields)
{
    struct Case {
        uint8_t code;
        size_t shortBy1;   // the smallest valid data length
    } cases[] = {
        {0x41, 1}, {0x45, 12}, {0x48, 2}, {0x49, 1}, {0x4A, 1}, {0x4B, 1},
        {0x50, 4}, {0x51, 3}, {0x53, 3}, {0x54, 5}, {0x76, 32}, {0x78, 16},
    };
    for (const Case& c : cases) {
        // Zeros also serve as the count bytes of the text and keypad replies, so the minimum
        // length holds with nothing following.
        const Bytes enough(c.shortBy1, 0);
        EXPECT_TRUE(CreateOsdpReply(Reply(1, c.code, enough), nullptr)->IsValid()) << int(c.code);
        // A table entry must be at least 1, since 0 - 1 would wrap to a huge size. For 0x41 this
        // gives empty data.
        const Bytes tooShort(c.shortBy1 - 1, 5);
        auto r = CreateOsdpReply(Reply(1, c.code, tooShort), nullptr);
        EXPECT_FALSE(r->IsValid()) << int(c.code);
    }
    // The class still follows from the code when the data is too short. The 7 would read as tamper
    // if the field were taken before the length check.
    auto lstat = std::dynamic_pointer_cast<OsdpReplyLocalStatusReport>(CreateOsdpReply(Reply(1, 0x48, Bytes{7}), nullptr));
    ASSERT_TRUE(lstat);
    EXPECT_EQ(lstat->ReaderNumber(), 0);
    EXPECT_FALSE(lstat->Tamper());
    // With 11 of 12 bytes the serial number is fully present and would read 0x09090909; 0 shows
    // that no field is filled from a short reply.
    auto id = std::dynamic_pointer_cast<OsdpReplyIdReport>(CreateOsdpReply(Reply(1, 0x45, Bytes(11, 9)), nullptr));
    ASSERT_TRUE(id);
    EXPECT_EQ(id->SerialNumber(), 0u);
    // A frame that failed its check stays invalid whatever its data.
    Bytes bad = Reply(1, 0x49, Bytes{1, 1});
    // Changes just the last byte, the checksum. The data would otherwise give two active inputs,
    // so the empty list below comes from the failed check alone.
    bad.back() ^= 0x55;
    auto in = std::dynamic_pointer_cast<OsdpReplyInputStatusReport>(CreateOsdpReply(bad, nullptr));
    ASSERT_TRUE(in);
    EXPECT_FALSE(in->IsValid());
    EXPECT_TRUE(in->Inputs().empty());
    // osdp_PDCAP has no length rule.
    EXPECT_TRUE(CreateOsdpReply(Reply(1, 0x46, Bytes()), nullptr)->IsValid());
}
