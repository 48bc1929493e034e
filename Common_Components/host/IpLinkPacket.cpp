/*
 * Turns packet bytes into integers and back one byte at a time, so neither alignment nor the
 * processor's byte order matters, and cuts a datagram into packets by the N in each clear header.
 * Sum and encrypted body are not looked at here.
 */
#include "host/IpLinkPacket.h"

#include "BuildSettings.h"

static_assert(sizeof(ZR5_IPLINK_DEFAULT_KEY) == IpLink::kKeySize + 1, "the built-in key is 16 characters");

const uint8_t* IpLinkBuiltInKey()
{
    static const char key[] = ZR5_IPLINK_DEFAULT_KEY;
    return reinterpret_cast<const uint8_t*>(key);
}

uint16_t IpLinkGetU16(const uint8_t* p)
{
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

uint32_t IpLinkGetU32(const uint8_t* p)
{
    return IpLinkGetU16(p) | (static_cast<uint32_t>(IpLinkGetU16(p + 2)) << 16);
}

void IpLinkPutU16(uint8_t* p, uint16_t v)
{
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}

void IpLinkPutU32(uint8_t* p, uint32_t v)
{
    IpLinkPutU16(p, static_cast<uint16_t>(v));
    IpLinkPutU16(p + 2, static_cast<uint16_t>(v >> 16));
}

IpLinkSplit IpLinkNextPacket(const uint8_t* data, unsigned available, unsigned* size)
{
    *size = 0;
    if (available < IpLink::kHeaderSize)
        return kIpSplitEnd;
    const unsigned n = IpLinkGetU16(data + 1);
    if (n > IpLink::kMaxN)
        return kIpSplitTooLong;
    // N already counts the 2 sum bytes: a 32-byte body gives N = 34 and a packet of 41 bytes.
    const unsigned whole = n + IpLink::kHeaderSize;
    if (whole > available)
        return kIpSplitEnd;
    *size = whole;
    return kIpSplitPacket;
}
