// The test reader's own frame checks and secure channel against the worked
// examples of the published OSDP protocol, so that it is checked against
// the protocol and not only against the controller it talks to.
#include <gtest/gtest.h>
#include "main/tests/OsdpTestPd.h"
#include "osdp/tests/OsdpAnnexE.h"

using namespace osdpannexe;
using osdppd::Bytes;
using osdppd::Crypto;

TEST(OsdpTestPdAnnexE, ChecksAndSecureChannelOfTheExamples)
{
    for (const CheckExample& e : kCrc16) {
        const Bytes frame = Hex(e.frameBeforeCheck), check = Hex(e.check);
        const uint16_t crc = osdppd::Crc16(frame.data(), frame.size());
        EXPECT_EQ(Bytes({static_cast<uint8_t>(crc), static_cast<uint8_t>(crc >> 8)}), check) << e.frameBeforeCheck;
    }
    for (const CheckExample& e : kChecksum) {
        const Bytes frame = Hex(e.frameBeforeCheck);
        EXPECT_EQ(osdppd::Checksum(frame.data(), frame.size()), Hex(e.check)[0]) << e.frameBeforeCheck;
    }
    const Bytes key = Hex(kScbkD), cp = Hex(kCpRandom), pd = Hex(kPdRandom);
    const Bytes sEnc = Crypto::SessionKey(key, cp, 0x82);
    const Bytes sMac1 = Crypto::SessionKey(key, cp, 0x01);
    const Bytes sMac2 = Crypto::SessionKey(key, cp, 0x02);
    EXPECT_EQ(sEnc, Hex(kSEnc));
    EXPECT_EQ(sMac1, Hex(kSMac1));
    EXPECT_EQ(sMac2, Hex(kSMac2));
    Bytes cpThenPd(cp), pdThenCp(pd);
    cpThenPd.insert(cpThenPd.end(), pd.begin(), pd.end());
    pdThenCp.insert(pdThenCp.end(), cp.begin(), cp.end());
    EXPECT_EQ(Crypto::EcbEncrypt(sEnc, cpThenPd), Hex(kPdCryptogram));
    EXPECT_EQ(Crypto::EcbEncrypt(sEnc, pdThenCp), Hex(kCpCryptogram));
    EXPECT_EQ(Crypto::EcbEncrypt(sMac2, Crypto::EcbEncrypt(sMac1, Hex(kCpCryptogram))), Hex(kRMacI));
    // The MAC of one whole block is that block under S-MAC2 after the chain.
    EXPECT_EQ(Crypto::Mac(sMac1, sMac2, Bytes(16, 0), Hex(kCpCryptogram)), Crypto::EcbEncrypt(sMac2, Hex(kCpCryptogram)));
}
