// The cipher and password hash through the library loaded at run time (this
// test program does not link it), against published vectors.
#include <gtest/gtest.h>
#include <cstring>
#include <string>
#include <vector>
#include "platform/CryptoLibrary.h"

namespace {

// Reads two digits per byte and stops at the terminator. An odd last digit is dropped, so "abc"
// gives the single byte 0xab. Text that does not start as a hex number makes std::stoul throw.
std::vector<uint8_t> Hex(const char* text)
{
    std::vector<uint8_t> out;
    for (size_t i = 0; text[i] != 0 && text[i + 1] != 0; i += 2)
        out.push_back(static_cast<uint8_t>(std::stoul(std::string(text + i, 2), nullptr, 16)));
    return out;
}

}  // namespace

TEST(CryptoLibrary, LoadsAtFirstUse)
{
    std::string reason;
    EXPECT_TRUE(CryptoLibrary::Load(&reason)) << reason;
}

// FIPS-197 appendix C.1 (AES-128), each block alone in place and through a
// second buffer.
TEST(CryptoLibrary, AesBlocksMatchThePublishedVector)
{
    const std::vector<uint8_t> key = Hex("000102030405060708090a0b0c0d0e0f");
    const std::vector<uint8_t> plain = Hex("00112233445566778899aabbccddeeff");
    const std::vector<uint8_t> cipher = Hex("69c4e0d86a7b0430d8cdb78070b4c55a");
    std::vector<uint8_t> two(plain);
    two.insert(two.end(), plain.begin(), plain.end());
    // Input and output are the same buffer here. A chained mode would encrypt the equal second
    // block differently, so the two comparisons below also pin down the mode.
    ASSERT_TRUE(CryptoLibrary::AesEcb(key.data(), two.data(), two.data(), two.size(), true));
    EXPECT_EQ(std::vector<uint8_t>(two.begin(), two.begin() + 16), cipher);
    EXPECT_EQ(std::vector<uint8_t>(two.begin() + 16, two.end()), cipher);
    std::vector<uint8_t> back(32);
    // The last argument gives the direction, true to encrypt and false to decrypt.
    ASSERT_TRUE(CryptoLibrary::AesEcb(key.data(), two.data(), back.data(), two.size(), false));
    EXPECT_EQ(std::vector<uint8_t>(back.begin(), back.begin() + 16), plain);
    // A length of zero is a success with nothing to do, not a refusal.
    EXPECT_TRUE(CryptoLibrary::AesEcb(key.data(), two.data(), back.data(), 0, true));
}

TEST(CryptoLibrary, AesRefusesPartBlocksAndMissingBuffersLeavingOutput)
{
    const uint8_t key[16] = {};
    uint8_t in[32] = {}, out[32];
    // The fill pattern exposes a write by a refused call. With 17 bytes, for example, the first
    // whole block must not be encrypted before the odd byte is noticed.
    memset(out, 0xA5, sizeof(out));
    EXPECT_FALSE(CryptoLibrary::AesEcb(key, in, out, 17, true));
    EXPECT_FALSE(CryptoLibrary::AesEcb(nullptr, in, out, 16, true));
    EXPECT_FALSE(CryptoLibrary::AesEcb(key, nullptr, out, 16, true));
    EXPECT_FALSE(CryptoLibrary::AesEcb(key, in, nullptr, 16, true));
    for (uint8_t b : out)
        ASSERT_EQ(b, 0xA5);
}

// RFC 7914 section 11: PBKDF2-HMAC-SHA-256, "passwd", "salt", one iteration.
TEST(CryptoLibrary, PasswordHashMatchesThePublishedVector)
{
    // 64 bytes take two SHA-256 results of 32 bytes, so the joining of derived blocks is tested
    // too.
    uint8_t out[64];
    ASSERT_TRUE(CryptoLibrary::Pbkdf2Sha256(out, sizeof(out), reinterpret_cast<const uint8_t*>("passwd"), 6,
                                            reinterpret_cast<const uint8_t*>("salt"), 4, 1));
    EXPECT_EQ(std::vector<uint8_t>(out, out + 64),
              Hex("55ac046e56e3089fec1691c22544b605f94185216dde0465e68b9d57c20dacbc"
                  "49ca9cccf179b645991664b39d77ef317c71b845b1e30bd509112041d3a19783"));
}
