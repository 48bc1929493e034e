/*
 * Supplies the primitives that frames are built and checked with: body and block sizes per code,
 * the CRC, the AES call and random bytes. The sparse list of defined lengths is expanded at
 * compile time into one array indexed by code, and block sizes are derived from that array, so
 * both follow a single entry. The functions share only this constant table and keep no state
 * between calls.
 */
#include "devices/ModuleBusFrame.h"

#include <sys/random.h>
#include <cerrno>
#include <cstring>
#include "BuildSettings.h"
#include "platform/CryptoLibrary.h"

namespace ModuleBus {

namespace {
struct BodyLengthEntry {
    uint8_t code;
    uint8_t length;
};
constexpr BodyLengthEntry kDefinedLengths[] = {
    {1, 3},    {2, 8},    {3, 5},    {5, 13},   {6, 5},   {7, 6},    {9, 2},    {10, 5},   {11, 106},
    {12, 6},   {13, 1},   {14, 17},  {15, 33},  {16, 251}, {17, 7},  {18, 251}, {19, 134}, {20, 16},
    {21, 46},  {32, 93},  {33, 16},  {34, 18},  {35, 4},  {36, 18},  {37, 104}, {38, 7},   {39, 2},
    {64, 2},   {65, 3},   {66, 7},   {67, 3},   {68, 3},  {69, 20},  {70, 35},  {71, 9},   {72, 12},
    {73, 22},  {96, 5},   {97, 8},   {98, 24},  {99, 38}, {100, 20}, {101, 124}, {102, 11}, {103, 12},
    {104, 11},
};

struct BodyLengthTable {
    uint8_t values[kCodeCount] = {};
    constexpr BodyLengthTable()
    {
        for (const BodyLengthEntry& e : kDefinedLengths)
            values[e.code] = e.length;
    }
};
constexpr BodyLengthTable kTable;
}  // namespace

const uint8_t (&ModuleBodyLengths)[kCodeCount] = kTable.values;

uint8_t BodyLength(unsigned code)
{
    return code < kCodeCount ? kTable.values[code] : 0;
}

unsigned BlockSize(unsigned code)
{
    unsigned body = BodyLength(code);
    if (body == 0)
        return 0;
    // The length byte is already counted in body, so only the bytes in front of it are added. Code
    // 19 gives 4 + 134 = 138, rounded up to 144.
    return (kBodyOffset + body + kAesBlock - 1) / kAesBlock * kAesBlock;
}

uint16_t Crc16(const uint8_t* data, size_t length)
{
    uint16_t crc = 0;
    for (size_t i = 0; i < length; ++i) {
        unsigned x = ((crc >> 8) ^ data[i]) & 0xFF;
        x ^= x >> 4;
        crc = static_cast<uint16_t>((crc << 8) ^ (x << 12) ^ (x << 5) ^ x);
    }
    return crc;
}

uint16_t FrameCrc(const uint8_t* data, size_t length)
{
    return static_cast<uint16_t>(Crc16(data, length) ^ ZR5_MODULE_CRC_XOR);
}

bool AesEcb(const uint8_t* key, const uint8_t* in, uint8_t* out, size_t length, bool encrypt)
{
    if (length == 0 || length % kAesBlock != 0)
        return false;
    return CryptoLibrary::AesEcb(key, in, out, length, encrypt);
}

bool RandomBytes(void* out, size_t length)
{
    uint8_t* p = static_cast<uint8_t*>(out);
    size_t done = 0;
    // getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop goes
    // on behind the bytes already obtained.
    while (done < length) {
        ssize_t n = getrandom(p + done, length - done, 0);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            memset(out, 0, length);
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

}  // namespace ModuleBus
