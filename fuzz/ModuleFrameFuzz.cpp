// Feeds arbitrary bytes to the expansion-module bus receiver and checks each
// frame it delimits, and checks the raw bytes at every offset as well. A
// frame that passes must be a whole number of AES blocks with a good CRC,
// and its sequence counter must have moved to its SEQ; nothing may read past
// the bytes given.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include "devices/CModuleBusCodec.h"
#include "devices/CModuleFrameReceiver.h"
#include "devices/ModuleBusFrame.h"

namespace {
void Require(bool condition)
{
    if (!condition)
        abort();
}

struct Fixture {
    CModuleBusCodec codec;
    CModuleFrameReceiver receiver;
    Fixture()
    {
        uint8_t key[16];
        for (uint8_t slot = 2; slot <= 6; ++slot) {
            memset(key, slot, sizeof(key));
            codec.SetFrameKey(slot, key);
        }
        for (uint8_t address = 0; address < 64; ++address) {
            memset(key, 0x40 + address, sizeof(key));
            codec.SetSessionKey(address, key);
        }
    }
};

void Check(const CModuleBusCodec& codec, const uint8_t* data, unsigned available, uint8_t* counters)
{
    ModuleFrame frame;
    uint8_t before = 0;
    const uint8_t address = available > 2 ? data[2] : 0;
    if (address < 64)
        before = counters[address];
    ModuleFrameCheck c = codec.ParseFrame(data, available, address < 64 ? &counters[address] : nullptr, &frame);
    Require(c.size <= available);
    if (!c.isFrame)
        return;
    Require(c.size == frame.len + ModuleBus::kFrameOverhead || c.state != MODULE_REPLY_ACCEPTED);
    if (c.state != MODULE_REPLY_ACCEPTED) {
        if (address != 0)
            Require(counters[address] == before);
        return;
    }
    Require(frame.len % 16 == 0 && frame.len != 0);
    Require(ModuleBus::Get16(data + 4 + frame.len) == ModuleBus::FrameCrc(data, 4 + frame.len));
    if (address != 0)
        Require(counters[address] == frame.seq && frame.seq == static_cast<uint8_t>(before + 1));
    if (CModuleBusCodec::ReplyLengthAccepted(frame)) {
        // A handler reads up to the body length inside the block room.
        unsigned sum = 0;
        for (unsigned i = 0; i + 1 < frame.bodyLength; ++i)
            sum += frame.Data()[i];
        Require(sum <= 255u * 255u);
    }
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static Fixture* f = new Fixture();
    uint8_t counters[64];
    for (unsigned i = 0; i < 64; ++i)
        counters[i] = static_cast<uint8_t>(i * 7);

    // The raw bytes at every offset, in a buffer of exactly their size.
    std::unique_ptr<uint8_t[]> copy(new uint8_t[size ? size : 1]);
    if (size != 0)
        memcpy(copy.get(), data, size);
    for (size_t offset = 0; offset < size && offset < 512; ++offset)
        Check(f->codec, copy.get() + offset, static_cast<unsigned>(size - offset), counters);

    // Through the receiver: only whole frames become visible.
    f->receiver.Clear();
    for (size_t i = 0; i < size; ++i) {
        if (!f->receiver.Feed(data[i]))
            continue;
        Require(f->receiver.TakeFrame());
        const unsigned available = f->receiver.Available();
        ModuleFrameCheck c = f->codec.ParseFrame(f->receiver.Data(), available, nullptr, nullptr);
        Require(c.size != 0 && c.size <= available);
        f->receiver.Advance(c.size);
        Require(f->receiver.Available() == 0);
        Check(f->codec, f->receiver.Data() - c.size, c.size, counters);
    }
    return 0;
}
