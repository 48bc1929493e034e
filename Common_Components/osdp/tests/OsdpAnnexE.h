// The worked examples of the published OSDP protocol (its Annex E): frame
// check values, and the secure channel with the default key SCBK-D. Bytes
// in hex, in the order they stand in a frame or a key.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace osdpannexe {

struct CheckExample {
    const char* frameBeforeCheck;
    const char* check;
};

const CheckExample kCrc16[] = {
    {"537F0D00046E0080250000", "6E38"},
    {"53000900046100", "C066"},
};
const CheckExample kChecksum[] = {
    {"537F0C00006E0080250000", "0F"},
    {"53000800006100", "44"},
};

const char* const kScbkD = "303132333435363738393A3B3C3D3E3F";
const char* const kCpRandom = "B0B1B2B3B4B5B6B7";
const char* const kPdRandom = "A0A1A2A3A4A5A6A7";
const char* const kSEnc = "BF8DC2A8329ACB8C67C6D0CD9A451682";
const char* const kSMac1 = "5E86C676603BDEE2D8BEAFE178637332";
const char* const kSMac2 = "6FDA86E857777E81132035758239172E";
const char* const kPdCryptogram = "FDE5D2F428EC16312471EA3C02BD7796";
const char* const kCpCryptogram = "26D3356E07762D262801FC8E6665A891";
const char* const kRMacI = "B2A30057EB98BA2229EC1F875662B524";

inline std::vector<uint8_t> Hex(const std::string& text)
{
    std::vector<uint8_t> out;
    for (size_t i = 0; i + 1 < text.size(); i += 2)
        out.push_back(static_cast<uint8_t>(std::stoul(text.substr(i, 2), nullptr, 16)));
    return out;
}

}  // namespace osdpannexe
