// Feeds arbitrary ring files to the event ring as the program opens it at
// start: the properties file RamDiskBuffer.pro, the data file
// RamDiskBuffer.dat and the overflow file RamDiskBuffer.old in the ring's
// folder on the RAM disk. Whatever the files hold, the ring opens (loaded,
// repaired or rebuilt with the damaged files kept aside), every record it
// counts can be read, it takes new records, and once closed it opens again
// with the same records: nothing it accepted is lost afterwards.
//
// Input: byte 0 flags, bytes 1-24 the properties record, byte 25 the length
// of the overflow file in records, then the overflow file's bytes and the
// data file's bytes.
//   bit 0  the ring of the program (60000 records, 50 kept at overflow,
//          through the event buffer) instead of a small ring of 24 records
//          with 5 kept, which the same code runs and the fuzzer can fill
//   bit 1  the properties record's checksum is made right
//   bit 2  there is no properties file
//   bit 3  there is no overflow file
//   bit 4  the small ring's data file is padded to its full size
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>
#include "FileFuzzSupport.h"
#include "core/CEventBuffer.h"
#include "core/CEventProperties.h"
#include "core/CRamDiskBuffer.h"
#include "core/EventRecord.h"

namespace {
const char kFolder[] = "/RamDisk/EventBuffer/";
const uint32_t kSmallCapacity = 24;
const uint32_t kSmallKept = 5;
const uint32_t kHourMs = 3600000;

[[noreturn]] void Fault(const char* what, uint32_t a, uint32_t b)
{
    fprintf(stderr, "event ring: %s (%u, %u)\n", what, a, b);
    abort();
}

EventRecord NewRecord(uint8_t n)
{
    EventRecord r;
    memset(&r, 0, sizeof(r));
    r.day = 1;
    r.month = 1;
    r.year = 26;
    r.century = 20;
    r.code = 2;
    r.data[0] = n;
    return r;
}

// Reads every record the ring counts; each must be there.
void ReadAll(CRamDiskBuffer& ring)
{
    const uint32_t count = ring.GetCount();
    for (uint32_t i = 0; i < count; ++i) {
        EventRecord r;
        const int result = ring.Read(&r, i);
        if (result != CRamDiskBuffer::kReadOk && result != CRamDiskBuffer::kReadBadCheck)
            Fault("a counted record cannot be read", i, static_cast<uint32_t>(result));
    }
}

void Exercise(CRamDiskBuffer& ring, uint32_t capacity, uint32_t kept)
{
    if (!ring.IsOpen())
        Fault("the ring does not open", ring.GetStatus(), 0);
    if (ring.GetCount() > capacity + kept + 1)
        Fault("the ring counts more than it holds", ring.GetCount(), capacity);
    ReadAll(ring);
    for (uint8_t n = 0; n < 3; ++n) {
        EventRecord r = NewRecord(n);
        ring.Append(r);
    }
    ring.RemoveRead(1);
    ReadAll(ring);
}
}  // namespace

// A ring the program wrote with n records, as one input.
void RingSeed(const std::string& name, bool programRing, unsigned records, unsigned removed)
{
    filefuzz::EmptyFolder(kFolder);
    {
        const uint32_t capacity = programRing ? CEventBuffer::kCapacity : kSmallCapacity;
        const uint32_t kept = programRing ? CEventBuffer::kKeptAtOverflow : kSmallKept;
        CRamDiskBuffer ring(capacity, 70, kept, kFolder, "RamDiskBuffer", kHourMs);
        for (unsigned n = 0; n < records; ++n) {
            EventRecord r = NewRecord(static_cast<uint8_t>(n));
            ring.Append(r);
        }
        ring.RemoveRead(removed);
        ring.Close();
    }
    const std::string base = std::string(kFolder) + "RamDiskBuffer";
    std::vector<uint8_t> pro = filefuzz::ReadBoardFile(base + ".pro");
    std::vector<uint8_t> old = filefuzz::ReadBoardFile(base + ".old");
    std::vector<uint8_t> dat = filefuzz::ReadBoardFile(base + ".dat");
    if (pro.size() != sizeof(EventPropertiesRecord) || old.size() % kEventRecordSize != 0 ||
        old.size() / kEventRecordSize > 255)
        Fault("the ring the program wrote has an unexpected form", static_cast<uint32_t>(pro.size()),
              static_cast<uint32_t>(old.size()));
    std::vector<uint8_t> input = pro;
    input.push_back(static_cast<uint8_t>(old.size() / kEventRecordSize));
    input.insert(input.end(), old.begin(), old.end());
    input.insert(input.end(), dat.begin(), dat.end());
    filefuzz::WriteSeed(name, static_cast<uint8_t>((programRing ? 0x01 : 0x00) | (old.empty() ? 0x08 : 0)), input);
}

void MakeSeeds()
{
    filefuzz::Root("ring-seeds");
    RingSeed("small-empty", false, 0, 0);
    RingSeed("small-ten", false, 10, 3);
    RingSeed("small-wrapped", false, 30, 20);
    RingSeed("small-overflowed", false, 40, 0);
    RingSeed("program-five", true, 5, 1);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    filefuzz::Root("ring-fuzz");
    if (size < 26)
        return 0;
    const uint8_t flags = data[0];
    const bool programRing = (flags & 0x01) != 0;
    EventPropertiesRecord properties;
    memcpy(&properties, data + 1, sizeof(properties));
    if (flags & 0x02) {
        const uint32_t sum = CEventProperties::Checksum(properties);
        memcpy(properties.checksum, &sum, 4);
    }
    const size_t oldBytes = std::min<size_t>(size - 26, static_cast<size_t>(data[25]) * kEventRecordSize);
    const uint8_t* old = data + 26;
    const uint8_t* dat = old + oldBytes;
    std::vector<uint8_t> dataFile(dat, data + size);
    if (!programRing && (flags & 0x10) && dataFile.size() < kSmallCapacity * kEventRecordSize)
        dataFile.resize(kSmallCapacity * kEventRecordSize, 0);

    filefuzz::EmptyFolder(kFolder);
    filefuzz::EmptyFolder("/RamDisk/EventBuffer.damaged/");
    const std::string base = std::string(kFolder) + "RamDiskBuffer";
    if (!(flags & 0x04))
        filefuzz::WriteBoardFile(base + ".pro", reinterpret_cast<const uint8_t*>(&properties), sizeof(properties));
    if (!(flags & 0x08))
        filefuzz::WriteBoardFile(base + ".old", old, oldBytes);
    filefuzz::WriteBoardFile(base + ".dat", dataFile);

    const uint32_t capacity = programRing ? CEventBuffer::kCapacity : kSmallCapacity;
    const uint32_t kept = programRing ? CEventBuffer::kKeptAtOverflow : kSmallKept;
    // What the NAND copy's restore asks before it puts a ring back.
    CRamDiskBuffer::RingFilesDamage(BoardPath(kFolder), capacity, kept);

    uint32_t count = 0;
    if (programRing) {
        CEventBuffer buffer(kFolder);
        if (!buffer.IsEnabled() || buffer.Ring() == nullptr)
            Fault("the event buffer does not open", buffer.GetStatus(), 0);
        Exercise(*buffer.Ring(), capacity, kept);
        EventRecord r;
        while (buffer.ReadNextEvent(r)) {
        }
        buffer.RewindRead();
        count = buffer.GetEventCount();
    } else {
        CRamDiskBuffer ring(capacity, 70, kept, kFolder, "RamDiskBuffer", kHourMs);
        Exercise(ring, capacity, kept);
        count = ring.GetCount();
        ring.Close();
    }
    // The ring as it closed opens again whole, with the records it had.
    CRamDiskBuffer again(capacity, 70, kept, kFolder, "RamDiskBuffer", kHourMs);
    if (!again.IsOpen() || again.GetStatus() == CRamDiskBuffer::kStatusRebuilt)
        Fault("a ring closed by the program does not open again", again.GetStatus(), count);
    if (again.GetCount() != count)
        Fault("a ring closed by the program opens with another count", again.GetCount(), count);
    ReadAll(again);
    return 0;
}
