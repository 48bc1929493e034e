// The controller's frame checks, frames and secure channel against the
// worked examples of the published OSDP protocol.
#include <gtest/gtest.h>
#include "osdp/OsdpChecks.h"
#include "osdp/OsdpCommandComSet.h"
#include "osdp/OsdpCommandIdRequestReport.h"
#include "osdp/OsdpSecureChannel.h"
#include "osdp/tests/OsdpAnnexE.h"

using namespace osdpannexe;

TEST(OsdpAnnexE, FrameChecksAndTheCommandsOfTheExamples)
{
    for (const CheckExample& e : kCrc16) {
        const std::vector<uint8_t> frame = Hex(e.frameBeforeCheck), check = Hex(e.check);
        const uint16_t crc = OsdpCrc16(frame.data(), frame.size());
        EXPECT_EQ(crc & 0xFF, check[0]) << e.frameBeforeCheck;
        EXPECT_EQ(crc >> 8, check[1]) << e.frameBeforeCheck;
    }
    for (const CheckExample& e : kChecksum) {
        const std::vector<uint8_t> frame = Hex(e.frameBeforeCheck);
        EXPECT_EQ(OsdpChecksum(frame.data(), frame.size()), Hex(e.check)[0]) << e.frameBeforeCheck;
    }
    // The controller writes the example frames byte for byte (behind its
    // 0xFF mark): osdp_COMSET to the broadcast address and osdp_ID.
    struct Case {
        std::shared_ptr<OsdpCommand> command;
        bool crc;
        const CheckExample& example;
    } cases[] = {
        {std::make_shared<OsdpCommandComSet>(0x7F, 0, 9600), true, kCrc16[0]},
        {std::make_shared<OsdpCommandIdRequestReport>(0), true, kCrc16[1]},
        {std::make_shared<OsdpCommandComSet>(0x7F, 0, 9600), false, kChecksum[0]},
        {std::make_shared<OsdpCommandIdRequestReport>(0), false, kChecksum[1]},
    };
    for (Case& c : cases) {
        std::vector<uint8_t> out;
        c.command->Encode(out, 0, c.crc, nullptr);
        std::vector<uint8_t> expected{0xFF};
        for (const char* part : {c.example.frameBeforeCheck, c.example.check})
            for (uint8_t b : Hex(part))
                expected.push_back(b);
        EXPECT_EQ(out, expected) << c.example.frameBeforeCheck;
    }
}

TEST(OsdpAnnexE, SecureChannelWithTheDefaultKey)
{
    const std::vector<uint8_t> rndA = Hex(kCpRandom), rndB = Hex(kPdRandom);
    OsdpSecureChannel session(rndA.data());
    ASSERT_TRUE(session.DeriveSessionKeys(Hex(kScbkD).data()));
    // S-ENC: the reader's cryptogram verifies and the controller's is the example's.
    EXPECT_TRUE(session.VerifyClientCryptogram(rndB.data(), Hex(kPdCryptogram).data()));
    uint8_t server[16];
    session.MakeServerCryptogram(server);
    EXPECT_EQ(std::vector<uint8_t>(server, server + 16), Hex(kCpCryptogram));
    // S-MAC1 and S-MAC2: the initial R-MAC is the server cryptogram under
    // S-MAC1 then S-MAC2, which is the MAC chain over the cryptogram and a
    // zero block from a zero initial value.
    std::vector<uint8_t> blocks = Hex(kCpCryptogram);
    blocks.resize(32, 0);
    const uint8_t zero[16] = {0};
    uint8_t mac[16];
    session.ComputeMac(blocks.data(), blocks.size(), zero, mac);
    EXPECT_EQ(std::vector<uint8_t>(mac, mac + 16), Hex(kRMacI));
    // A cryptogram that is not the example's is refused.
    std::vector<uint8_t> wrong = Hex(kPdCryptogram);
    wrong[0] ^= 1;
    OsdpSecureChannel other(rndA.data());
    ASSERT_TRUE(other.DeriveSessionKeys(Hex(kScbkD).data()));
    EXPECT_FALSE(other.VerifyClientCryptogram(rndB.data(), wrong.data()));
}
