// Command and reply codes of the OSDP reader bus and the values of its frame
// header and security blocks.
#pragma once
#include <cstdint>

namespace OsdpFrame {
const uint8_t kMark = 0xFF;
const uint8_t kSom = 0x53;
const uint8_t kCtrlSequenceMask = 0x03;
const uint8_t kCtrlCrc = 0x04;
const uint8_t kCtrlSecurityBlock = 0x08;
const uint8_t kReplyAddressBit = 0x80;
const unsigned kMacBytes = 4;          // MAC bytes carried in a frame
const unsigned kHeaderBytes = 5;       // SOM, ADDR, LEN (2), CTRL

// Security block types.
const uint8_t kScs11 = 0x11;   // osdp_CHLNG
const uint8_t kScs12 = 0x12;   // osdp_CCRYPT
const uint8_t kScs13 = 0x13;   // osdp_SCRYPT
const uint8_t kScs14 = 0x14;   // osdp_RMAC_I
const uint8_t kScs15 = 0x15;   // command, MAC, no data
const uint8_t kScs16 = 0x16;   // reply, MAC, data in clear
const uint8_t kScs17 = 0x17;   // command, MAC, encrypted data
const uint8_t kScs18 = 0x18;   // reply, MAC, encrypted data
}

namespace OsdpCode {
// Commands.
const uint8_t kPoll = 0x60;
const uint8_t kId = 0x61;
const uint8_t kCap = 0x62;
const uint8_t kLstat = 0x64;
const uint8_t kLed = 0x69;
const uint8_t kBuz = 0x6A;
const uint8_t kComSet = 0x6E;
const uint8_t kKeySet = 0x75;
const uint8_t kChlng = 0x76;
const uint8_t kScrypt = 0x77;

// Replies.
const uint8_t kAck = 0x40;
const uint8_t kNak = 0x41;
const uint8_t kPdId = 0x45;
const uint8_t kPdCap = 0x46;
const uint8_t kLstatr = 0x48;
const uint8_t kIstatr = 0x49;
const uint8_t kOstatr = 0x4A;
const uint8_t kRstatr = 0x4B;
const uint8_t kRaw = 0x50;
const uint8_t kFmt = 0x51;
const uint8_t kKeypad = 0x53;
const uint8_t kCom = 0x54;
const uint8_t kBioReadR = 0x57;
const uint8_t kBioMatchR = 0x58;
const uint8_t kCcrypt = 0x76;
const uint8_t kRmacI = 0x78;
const uint8_t kBusy = 0x79;
const uint8_t kFtStat = 0x7A;
const uint8_t kMfgRep = 0x90;
}
