// The 128-byte identity a controller on the IP network sends to make itself
// known (to the host, or broadcast), optionally carrying a peer's identity.
#pragma once
#include <cstddef>
#include <cstdint>

#pragma pack(push, 1)
struct NetworkIdentityRecord {
    uint8_t header[4];          // 0: 1, 0, 128, 0
    uint8_t serial[4];          // 4: first four bytes of the product serial number
    uint8_t address[4];         // 8: eth0 IPv4 address, network order
    uint8_t mask[4];            // 12
    uint8_t gateway[4];         // 16
    uint8_t dns[4];             // 20
    uint8_t mac[6];             // 24
    uint8_t localPort[2];       // 30: from the IP host-link definition
    uint8_t hostAddress[4];     // 32: the IP link's host address
    uint8_t addressMode;        // 36: 1 = DHCP
    uint8_t hostLinkMode;       // 37
    uint8_t linkType;           // 38
    uint8_t pad39[5];           // 39
    uint8_t peer[35];           // 44: bytes 4 to 38 of a peer's identity
    uint8_t pad79[5];           // 79
    uint8_t flags;              // 84: bit 4 peer included; bits 0-3 status flags
    uint8_t status85[6];        // 85
    uint8_t status91;           // 91
    uint8_t status92;           // 92
    uint8_t memory[4];          // 93: memory in use, percent
    uint8_t memoryDisk[4];      // 97: u16 free memory MiB, u16 RAM disk used percent
    uint8_t diskSpace[8];       // 101: u32 RAM disk and u32 NAND disk available KiB
    uint8_t pad109[19];         // 109
};
#pragma pack(pop)

static_assert(sizeof(NetworkIdentityRecord) == 128, "NetworkIdentityRecord is 128 bytes");
static_assert(offsetof(NetworkIdentityRecord, serial) == 4, "serial at 4");
static_assert(offsetof(NetworkIdentityRecord, mac) == 24, "MAC at 24");
static_assert(offsetof(NetworkIdentityRecord, localPort) == 30, "port at 30");
static_assert(offsetof(NetworkIdentityRecord, hostAddress) == 32, "host address at 32");
static_assert(offsetof(NetworkIdentityRecord, linkType) == 38, "link type at 38");
static_assert(offsetof(NetworkIdentityRecord, peer) == 44, "peer at 44");
static_assert(offsetof(NetworkIdentityRecord, flags) == 84, "flags at 84");
static_assert(offsetof(NetworkIdentityRecord, status85) == 85, "status at 85");
static_assert(offsetof(NetworkIdentityRecord, memory) == 93, "memory at 93");
static_assert(offsetof(NetworkIdentityRecord, memoryDisk) == 97, "memory and disk at 97");
static_assert(offsetof(NetworkIdentityRecord, diskSpace) == 101, "disk space at 101");
