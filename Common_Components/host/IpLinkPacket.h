// Records of the IP host link: the packet with its clear header and
// additive sum, the session at the start of the encrypted body, the
// message codes and the link definition the host reads and writes.
//
//   offset 0      flags 0x98 (0xD8 while the link recovers from a host loss)
//   offset 1      N = encrypted body length + 2 (u16), below 1024
//   offset 3      link id (4 bytes as stored in the link definition)
//   offset 7      N - 2 bytes AES-128 ECB: IpLinkSession, payload, zeros
//   offset N + 5  u16 sum of the N + 5 bytes before it
#pragma once
#include <cstddef>
#include <cstdint>

namespace IpLink {
const uint8_t kFlags = 0x98;
const uint8_t kFlagsRecovery = 0xD8;
const uint16_t kShortKind = 12321;
const uint16_t kLongKind = 23432;
const unsigned kHeaderSize = 7;
const unsigned kSumSize = 2;
const unsigned kShortSessionSize = 15;
const unsigned kLongSessionSize = 23;
const unsigned kShortPayloadOffset = kHeaderSize + kShortSessionSize;   // 22
const unsigned kLongPayloadOffset = kHeaderSize + kLongSessionSize;     // 30
const unsigned kMaxN = 1024;             // N must stay below it
const unsigned kPacketBufferSize = 1024;
const unsigned kReceiveBufferSize = 2048;
const unsigned kBlockSize = 16;
const unsigned kKeySize = 16;
// The longest body that fits below kMaxN in whole blocks.
const unsigned kMaxBody = ((kMaxN - 1 - kSumSize) / kBlockSize) * kBlockSize;
const uint16_t kLocalUdpPort = 18810;
const uint16_t kHostUdpPort = 18801;
const uint16_t kHostTcpPort = 18802;
const uint16_t kDiscoveryPort = 18803;
const uint8_t kTransportUdp = 174;
const uint8_t kTransportTcp = 81;
const unsigned kControllerEntries = 32;
const uint8_t kEntryNone = 127;
const uint8_t kEntryChanged = 99;
}  // namespace IpLink

enum IpLinkMessageCode : uint8_t {
    kIpMsgFrame = 0,
    kIpMsgNotQueued = 2,
    kIpMsgAck = 6,
    kIpMsgIdentityExchange = 88,
    kIpMsgDiscover = 94,
    kIpMsgWriteDefinition = 95,
    kIpMsgLocateSerial = 96,
    kIpMsgReRegister = 97,
    kIpMsgLocateMac = 99,
    kIpMsgNothing = 100,
    kIpMsgWriteDefinition2 = 101,
    kIpMsgReadDefinition = 102,
    kIpMsgRestart = 104,
    kIpMsgRestartHard = 105,
    kIpMsgFactoryReset = 106,
    kIpMsgAckOnly = 107,
    kIpMsgAckOnly2 = 108,
    kIpMsgPollerStart = 109,
    kIpMsgPollerStop = 110,
    kIpMsgDiscover2 = 111,
    kIpMsgSlaveLost = 112,
    kIpMsgSlaveBack = 113,
    kIpMsgHello = 114,
    kIpMsgNewKey = 115,
    kIpMsgIdentity = 116,
    kIpMsgResend = 0xFF,   // internal: a queued packet sent again
};

#pragma pack(push, 1)
struct IpLinkPacketHeader {
    uint8_t flags;
    uint16_t length;    // N
    uint8_t linkId[4];
};

struct IpLinkSession {
    uint16_t kind;             // kShortKind or kLongKind
    uint8_t mac[6];            // the sender's
    uint16_t packetNumber;     // never 0 on reception
    uint32_t requestValue;     // an answer repeats its request's
    uint8_t code;              // IpLinkMessageCode
    uint32_t ownSequence;      // long form only
    uint32_t echoSequence;     // long form only: the last one received from the peer
};

struct IpLinkControllerEntry {
    uint8_t type;       // 127 = none
    uint32_t serial;
    uint8_t state;      // 0 none, 1 online, 2..4 failed polls, 5 lost, 99 changed
};

struct IpLinkDefinition {
    uint16_t length;             // 397
    uint8_t reserved2[8];
    uint16_t reserved10;         // 18001
    uint8_t reserved12[50];
    uint8_t capability;          // low nibble 1: long form supported
    uint8_t linkId[4];           // serial number, most significant byte first
    char linkVersion[16];
    char firmwareVersion[16];
    uint8_t address[4];
    uint8_t netmask[4];
    uint8_t hostAddress[4];
    uint8_t gateway[4];
    uint8_t dns[4];
    uint8_t dhcp;
    uint16_t localPort;
    uint8_t defaultKeyAllowed;
    uint8_t key[16];
    uint8_t transport;           // 174 UDP, 81 TCP
    uint8_t slaveBaudIndex;
    uint16_t keepAlive;          // seconds
    uint16_t slaveInterval;      // kept and handed on to the slaves
    uint16_t lostSlaveRetry;     // seconds
    char hostName[52];
    uint16_t hostTimeout;        // seconds
    uint16_t retries;
    uint16_t reserved203;
    IpLinkControllerEntry controllers[32];
};
#pragma pack(pop)

static_assert(sizeof(IpLinkPacketHeader) == 7, "IpLinkPacketHeader is 7 bytes");
static_assert(offsetof(IpLinkPacketHeader, length) == 1, "N at 1");
static_assert(offsetof(IpLinkPacketHeader, linkId) == 3, "link id at 3");
static_assert(sizeof(IpLinkSession) == 23, "IpLinkSession is 23 bytes in the long form");
static_assert(offsetof(IpLinkSession, mac) == 2, "MAC at 2");
static_assert(offsetof(IpLinkSession, packetNumber) == 8, "packet number at 8");
static_assert(offsetof(IpLinkSession, requestValue) == 10, "request value at 10");
static_assert(offsetof(IpLinkSession, code) == 14, "code at 14");
static_assert(offsetof(IpLinkSession, ownSequence) == 15, "own sequence at 15");
static_assert(offsetof(IpLinkSession, echoSequence) == 19, "echo at 19");
static_assert(sizeof(IpLinkControllerEntry) == 6, "controller entry is 6 bytes");
static_assert(sizeof(IpLinkDefinition) == 397, "IpLinkDefinition is 397 bytes");
static_assert(offsetof(IpLinkDefinition, reserved10) == 10, "definition layout");
static_assert(offsetof(IpLinkDefinition, capability) == 62, "definition layout");
static_assert(offsetof(IpLinkDefinition, linkId) == 63, "definition layout");
static_assert(offsetof(IpLinkDefinition, linkVersion) == 67, "definition layout");
static_assert(offsetof(IpLinkDefinition, firmwareVersion) == 83, "definition layout");
static_assert(offsetof(IpLinkDefinition, address) == 99, "definition layout");
static_assert(offsetof(IpLinkDefinition, netmask) == 103, "definition layout");
static_assert(offsetof(IpLinkDefinition, hostAddress) == 107, "definition layout");
static_assert(offsetof(IpLinkDefinition, gateway) == 111, "definition layout");
static_assert(offsetof(IpLinkDefinition, dns) == 115, "definition layout");
static_assert(offsetof(IpLinkDefinition, dhcp) == 119, "definition layout");
static_assert(offsetof(IpLinkDefinition, localPort) == 120, "definition layout");
static_assert(offsetof(IpLinkDefinition, defaultKeyAllowed) == 122, "definition layout");
static_assert(offsetof(IpLinkDefinition, key) == 123, "definition layout");
static_assert(offsetof(IpLinkDefinition, transport) == 139, "definition layout");
static_assert(offsetof(IpLinkDefinition, slaveBaudIndex) == 140, "definition layout");
static_assert(offsetof(IpLinkDefinition, keepAlive) == 141, "definition layout");
static_assert(offsetof(IpLinkDefinition, slaveInterval) == 143, "definition layout");
static_assert(offsetof(IpLinkDefinition, lostSlaveRetry) == 145, "definition layout");
static_assert(offsetof(IpLinkDefinition, hostName) == 147, "definition layout");
static_assert(offsetof(IpLinkDefinition, hostTimeout) == 199, "definition layout");
static_assert(offsetof(IpLinkDefinition, retries) == 201, "definition layout");
static_assert(offsetof(IpLinkDefinition, reserved203) == 203, "definition layout");
static_assert(offsetof(IpLinkDefinition, controllers) == 205, "definition layout");

// The built-in key (a build setting), 16 bytes.
const uint8_t* IpLinkBuiltInKey();

// Reads a u16 / u32 stored little-endian at p.
uint16_t IpLinkGetU16(const uint8_t* p);
uint32_t IpLinkGetU32(const uint8_t* p);
void IpLinkPutU16(uint8_t* p, uint16_t v);
void IpLinkPutU32(uint8_t* p, uint32_t v);

// The result of opening one packet of a datagram.
enum IpLinkSplit {
    kIpSplitPacket = 0,   // a whole packet of *size bytes is at the start
    kIpSplitEnd,          // nothing (left) or a truncated packet: the datagram ends
    kIpSplitTooLong,      // N above 1024: the datagram ends
};
// The next packet at data (available bytes): its size is N + 7.
// N = 1024 is passed on (the packet is refused later, the next one read).
IpLinkSplit IpLinkNextPacket(const uint8_t* data, unsigned available, unsigned* size);
