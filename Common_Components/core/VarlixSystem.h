// The IP configuration record at the start of the flash IP sector: network
// settings, host-link mode, IP host link settings and the cloud settings.
// 1452 bytes, little-endian; texts are zero-terminated in fixed fields.
#pragma once
#include <cstddef>
#include <cstdint>

const uint32_t kVarlixMagic = 0x14922169u;
const uint32_t kVarlixSize = 1452;
// The 16-bit sum covers bytes 0 to 1445.
const uint32_t kVarlixSummedBytes = 1446;
// Length of the network block (offsets 108 to 187).
const uint32_t kVarlixNetworkBlockLength = 80;

// Host-link modes (offset 188).
enum : uint8_t {
    kLinkModeAutomatic = 0,
    kLinkModeRs485 = 1,
    kLinkModeRs232 = 2,
    kLinkModeIp = 3,
    kLinkModeWebOnly = 4,
    kLinkModeIp2 = 5,
    kLinkModeNone = 6,
};

// Cloud settings (record offsets 1000 to 1181).
struct VarlixCloudBlock {
    char brokerHost[64];
    uint16_t brokerPort;   // 443: secure WebSocket scheme
    char userName[32];
    char password[40];
    char deviceId[16];
    char customerId[16];
    char serialNumber[10];
    uint8_t provisioned;
    uint8_t uriType;       // 1 TLS, 2 secure WebSocket, other plain TCP
};
static_assert(sizeof(VarlixCloudBlock) == 182, "cloud block is 182 bytes");
static_assert(offsetof(VarlixCloudBlock, brokerPort) == 64, "cloud block layout");
static_assert(offsetof(VarlixCloudBlock, userName) == 66, "cloud block layout");
static_assert(offsetof(VarlixCloudBlock, password) == 98, "cloud block layout");
static_assert(offsetof(VarlixCloudBlock, deviceId) == 138, "cloud block layout");
static_assert(offsetof(VarlixCloudBlock, customerId) == 154, "cloud block layout");
static_assert(offsetof(VarlixCloudBlock, serialNumber) == 170, "cloud block layout");
static_assert(offsetof(VarlixCloudBlock, provisioned) == 180, "cloud block layout");
static_assert(offsetof(VarlixCloudBlock, uriType) == 181, "cloud block layout");

struct _VarlixSystem {
    uint32_t unused0;
    uint32_t magic;                 // kVarlixMagic
    uint32_t size;                  // kVarlixSize
    uint8_t boardToolLinkMode;      // the link mode, 0 for mode 4
    uint8_t sshDisabled;            // 1 once written with board-data Options2 bit 0
    uint8_t reserved14;
    char hostIp[16];                // IP host link: host address text
    char hostName[63];              // IP host link: host name
    uint8_t reserved94[2];
    uint32_t oldNetworkBlockOffset; // older layouts: offset of the network block
    uint32_t oldLinkModeOffset;     // older layouts: offset of the link-mode byte
    uint8_t configured;             // 0 factory network settings
    uint8_t reserved105[3];
    uint32_t networkBlockLength;    // 80
    uint8_t flag112;
    uint8_t eth0Dhcp;               // 1 DHCP, 0 static
    char eth0Mac[18];
    char eth0Ip[16];
    char eth0Netmask[16];
    char eth0Gateway[16];
    uint16_t localUdpPort;
    uint8_t reserved182[6];
    uint8_t linkMode;               // 0 to 6
    uint8_t dnsGiven;               // 1: use dnsServer
    char dnsServer[16];
    uint8_t linkKey[16];            // IP host link AES-128 key
    uint8_t reserved222[2];
    uint32_t linkId;
    uint8_t slaveBaudIndex;
    uint8_t reserved229;
    uint16_t keepAlive;
    uint16_t linkValue232;
    uint16_t lostSlaveRetry;
    uint16_t hostTimeout;
    uint16_t retries;
    uint16_t linkValue240;
    uint8_t flag242;
    uint8_t defaultKeyAllowed;
    uint8_t reserved244[88];
    uint8_t featureLevel;
    uint8_t reserved333[3];
    uint16_t transport;
    uint16_t registered;
    uint8_t reserved340[4];
    uint8_t eth1Enabled;
    uint8_t eth1Dhcp;
    uint8_t reserved346[18];
    char eth1Ip[16];
    char eth1Netmask[16];
    char eth1Gateway[16];
    uint8_t reserved412[8];
    uint8_t hostMac[8];             // u64, little-endian
    uint8_t reserved428[572];
    VarlixCloudBlock cloud;
    uint8_t moduleBusData[38];
    uint8_t reserved1220[226];
    uint16_t checksum;              // sum of bytes 0 to 1445
    uint32_t magicEnd;              // kVarlixMagic
};
static_assert(sizeof(_VarlixSystem) == kVarlixSize, "_VarlixSystem is 1452 bytes");
static_assert(offsetof(_VarlixSystem, magic) == 4, "_VarlixSystem layout");
static_assert(offsetof(_VarlixSystem, size) == 8, "_VarlixSystem layout");
static_assert(offsetof(_VarlixSystem, boardToolLinkMode) == 12, "_VarlixSystem layout");
static_assert(offsetof(_VarlixSystem, sshDisabled) == 13, "_VarlixSystem layout");
static_assert(offsetof(_VarlixSystem, hostIp) == 15, "_VarlixSystem layout");
static_assert(offsetof(_VarlixSystem, hostName) == 31, "_VarlixSystem layout");
static_assert(offsetof(_VarlixSystem, oldNetworkBlockOffset) == 96, "_VarlixSystem layout");
static_assert(offsetof(_VarlixSystem, oldLinkModeOffset) == 100, "_VarlixSystem layout");
static_assert(offsetof(_VarlixSystem, configured) == 104, "_VarlixSystem layout");
static_assert(offsetof(_VarlixSystem, networkBlockLength) == 108, "_VarlixSystem layout");
static_assert(offsetof(_VarlixSystem, flag112) == 112, "_VarlixSystem layout");
static_assert(offsetof(_VarlixSystem, eth0Dhcp) == 113, "_VarlixSystem layout");
static_assert(offsetof(_VarlixSystem, eth0Mac) == 114, "_VarlixSystem layout");
static_assert(offsetof(_VarlixSystem, eth0Ip) == 132, "_VarlixSystem layout");
static_assert(offsetof(_VarlixSystem, eth0Netmask) == 148, "_VarlixSystem layout");
static_assert(offsetof(_VarlixSystem, eth0Gateway) == 164, "_VarlixSystem layout");
static_assert(offsetof(_VarlixSystem, localUdpPort) == 180, "_VarlixSystem layout");
static_assert(offsetof(_VarlixSystem, linkMode) == 188, "_VarlixSystem layout");
static_assert(offsetof(_VarlixSystem, dnsGiven) == 189, "_VarlixSystem layout");
static_assert(offsetof(_VarlixSystem, dnsServer) == 190, "_VarlixSystem layout");
static_assert(offsetof(_VarlixSystem, linkKey) == 206, "_VarlixSystem layout");
static_assert(offsetof(_VarlixSystem, linkId) == 224, "_VarlixSystem layout");
static_assert(offsetof(_VarlixSystem, slaveBaudIndex) == 228, "_VarlixSystem layout");
static_assert(offsetof(_VarlixSystem, keepAlive) == 230, "_VarlixSystem layout");
static_assert(offsetof(_VarlixSystem, linkValue232) == 232, "_VarlixSystem layout");
static_assert(offsetof(_VarlixSystem, lostSlaveRetry) == 234, "_VarlixSystem layout");
static_assert(offsetof(_VarlixSystem, hostTimeout) == 236, "_VarlixSystem layout");
static_assert(offsetof(_VarlixSystem, retries) == 238, "_VarlixSystem layout");
static_assert(offsetof(_VarlixSystem, linkValue240) == 240, "_VarlixSystem layout");
static_assert(offsetof(_VarlixSystem, flag242) == 242, "_VarlixSystem layout");
static_assert(offsetof(_VarlixSystem, defaultKeyAllowed) == 243, "_VarlixSystem layout");
static_assert(offsetof(_VarlixSystem, featureLevel) == 332, "_VarlixSystem layout");
static_assert(offsetof(_VarlixSystem, transport) == 336, "_VarlixSystem layout");
static_assert(offsetof(_VarlixSystem, registered) == 338, "_VarlixSystem layout");
static_assert(offsetof(_VarlixSystem, eth1Enabled) == 344, "_VarlixSystem layout");
static_assert(offsetof(_VarlixSystem, eth1Dhcp) == 345, "_VarlixSystem layout");
static_assert(offsetof(_VarlixSystem, eth1Ip) == 364, "_VarlixSystem layout");
static_assert(offsetof(_VarlixSystem, eth1Netmask) == 380, "_VarlixSystem layout");
static_assert(offsetof(_VarlixSystem, eth1Gateway) == 396, "_VarlixSystem layout");
static_assert(offsetof(_VarlixSystem, hostMac) == 420, "_VarlixSystem layout");
static_assert(offsetof(_VarlixSystem, cloud) == 1000, "_VarlixSystem layout");
static_assert(offsetof(_VarlixSystem, moduleBusData) == 1182, "_VarlixSystem layout");
static_assert(offsetof(_VarlixSystem, checksum) == 1446, "_VarlixSystem layout");
static_assert(offsetof(_VarlixSystem, magicEnd) == 1448, "_VarlixSystem layout");

// The 16-bit sum of bytes 0 to 1445 (unsigned bytes, modulo 65536).
uint16_t VarlixChecksum(const _VarlixSystem& record);
// Both magic words, the size and the sum are right.
bool IsVarlixRecordValid(const _VarlixSystem& record);
// The factory record: all zero but the defaults of each field.
void SetVarlixDefaults(_VarlixSystem& record);
