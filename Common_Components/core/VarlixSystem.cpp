/*
 * Sums, validates and fills the IP configuration record as one block of raw bytes. The checksum
 * field and the end magic lie beyond the summed range, so storing the sum does not change it.
 */
#include "core/VarlixSystem.h"

#include <cstring>
#include "BuildSettings.h"

// The literal's 17 bytes include its terminator; the copy into linkKey takes only the first 16.
static_assert(sizeof(ZR5_IPLINK_DEFAULT_KEY) == 17, "the IP host link's built-in key is 16 bytes");

uint16_t VarlixChecksum(const _VarlixSystem& record)
{
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(&record);
    uint16_t sum = 0;
    // The sum wraps modulo 65536: a total of 65546 is kept as 10.
    for (uint32_t i = 0; i < kVarlixSummedBytes; ++i)
        sum = static_cast<uint16_t>(sum + bytes[i]);
    return sum;
}

bool IsVarlixRecordValid(const _VarlixSystem& record)
{
    return record.magic == kVarlixMagic && record.magicEnd == kVarlixMagic && record.size == kVarlixSize &&
           record.checksum == VarlixChecksum(record);
}

void SetVarlixDefaults(_VarlixSystem& record)
{
    // Clearing first leaves unset texts empty and linkMode at 0, the automatic mode.
    memset(&record, 0, sizeof(record));
    record.magic = kVarlixMagic;
    // These offsets come out as 108 and 188 in the present layout.
    record.oldNetworkBlockOffset = offsetof(_VarlixSystem, networkBlockLength);
    record.oldLinkModeOffset = offsetof(_VarlixSystem, linkMode);
    record.flag112 = 1;
    record.eth0Dhcp = 1;
    record.localUdpPort = 18810;
    memcpy(record.linkKey, ZR5_IPLINK_DEFAULT_KEY, sizeof(record.linkKey));
    record.keepAlive = 20;
    record.hostTimeout = 60;
    record.retries = 6;
    record.flag242 = 1;
    record.defaultKeyAllowed = 1;
    record.transport = 0xFFAE;
    record.eth1Enabled = 1;
    static const char kEth1Ip[] = "192.168.254.254";
    static const char kEth1Netmask[] = "255.255.255.0";
    static_assert(sizeof(kEth1Ip) <= sizeof(record.eth1Ip), "address text fits");
    static_assert(sizeof(kEth1Netmask) <= sizeof(record.eth1Netmask), "netmask text fits");
    // The address text with its terminator fills all 16 bytes of eth1Ip.
    memcpy(record.eth1Ip, kEth1Ip, sizeof(kEth1Ip));
    memcpy(record.eth1Netmask, kEth1Netmask, sizeof(kEth1Netmask));
    record.magicEnd = kVarlixMagic;
}
