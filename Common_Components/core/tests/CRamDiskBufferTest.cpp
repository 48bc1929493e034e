#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <functional>
#include <memory>
#include "core/CController.h"
#include "core/CRamDiskBuffer.h"
#include "core/tests/EventRingTestSupport.h"

namespace {

const char* kDir = "/RamDisk/EventBuffer/";
// The worker never times out on its own in these tests: they drive it.
const uint32_t kNoTimeouts = 3600u * 1000u;

class RingTest : public ::testing::Test {
public:
    std::unique_ptr<CRamDiskBuffer> Make(uint32_t capacity, uint32_t warning, uint32_t kept)
    {
        return std::unique_ptr<CRamDiskBuffer>(new CRamDiskBuffer(capacity, warning, kept, kDir, "", kNoTimeouts));
    }
    static std::vector<EventRecord> ReadAll(CRamDiskBuffer& ring)
    {
        std::vector<EventRecord> out;
        uint32_t count = ring.GetCount();
        for (uint32_t i = 0; i < count; ++i) {
            EventRecord r;
            EXPECT_EQ(ring.Read(&r, i), CRamDiskBuffer::kReadOk) << "index " << i;
            out.push_back(r);
        }
        EventRecord r;
        EXPECT_EQ(ring.Read(&r, count), CRamDiskBuffer::kReadNoRecord);
        return out;
    }
    static int Append(CRamDiskBuffer& ring, uint32_t sequence)
    {
        EventRecord r = SequenceRecord(sequence);
        return ring.Append(r);
    }
    std::string DataPath() const { return BoardPath("/RamDisk/EventBuffer/RamDiskBuffer.dat"); }
    std::string PropertiesPath() const { return BoardPath("/RamDisk/EventBuffer/RamDiskBuffer.pro"); }
    std::string OverflowPath() const { return BoardPath("/RamDisk/EventBuffer/RamDiskBuffer.old"); }

    ScopedBoardRoot root;
};

bool IsOverflowRecord(const EventRecord& r)
{
    return r.code == 2 && ReadLe32(&r.data[4]) == 8;
}

}  // namespace

TEST_F(RingTest, SmallRingFillsOverflowsAndLaysOutItsFiles)
{
    auto ring = Make(3, 50, 1);
    ASSERT_TRUE(ring->IsOpen());
    EXPECT_EQ(ring->GetStatus(), unsigned(CRamDiskBuffer::kStatusNewRing));
    EXPECT_EQ(Append(*ring, 1), 0);
    EXPECT_EQ(Append(*ring, 2), 0);
    EXPECT_EQ(Append(*ring, 3), 1);
    EXPECT_EQ(Append(*ring, 4), 3);
    EXPECT_EQ(ring->GetCount(), 5u);
    EXPECT_TRUE(ring->IsChangedSinceCopy());

    // Kept record, overflow record with the kept record's stamp, then the data file.
    std::vector<EventRecord> all = ReadAll(*ring);
    ASSERT_EQ(all.size(), 5u);
    EXPECT_EQ(SequenceOf(all[0]), 1u);
    EXPECT_TRUE(IsOverflowRecord(all[1]));
    EXPECT_EQ(memcmp(&all[1], &all[0], 8), 0);
    EXPECT_EQ(SequenceOf(all[2]), 2u);
    EXPECT_EQ(SequenceOf(all[3]), 3u);
    EXPECT_EQ(SequenceOf(all[4]), 4u);

    EXPECT_EQ(Append(*ring, 5), 4);
    EXPECT_EQ(ring->GetCount(), 5u);
    all = ReadAll(*ring);
    ASSERT_EQ(all.size(), 5u);
    EXPECT_EQ(SequenceOf(all[0]), 1u);
    EXPECT_EQ(SequenceOf(all[2]), 3u);
    EXPECT_EQ(SequenceOf(all[4]), 5u);

    // Data file: slot i at 26 * i, each record with its check.
    std::vector<uint8_t> data = ReadWholeFile(DataPath());
    ASSERT_EQ(data.size(), 3u * 26u);
    const uint32_t inSlot[3] = {4, 5, 3};
    for (int i = 0; i < 3; ++i) {
        EventRecord r;
        memcpy(&r, &data[26 * i], 26);
        EXPECT_TRUE(IsEventRecordCheckValid(r));
        EXPECT_EQ(SequenceOf(r), inSlot[i]);
    }
    std::vector<uint8_t> old = ReadWholeFile(OverflowPath());
    ASSERT_EQ(old.size(), 2u * 26u);
    // Properties: overflow read position, read, write, count, state, checksum.
    std::vector<uint8_t> pro = ReadWholeFile(PropertiesPath());
    ASSERT_EQ(pro.size(), 24u);
    EXPECT_EQ(ReadLe32(&pro[0]), 0u);
    EXPECT_EQ(ReadLe32(&pro[4]), 2u);
    EXPECT_EQ(ReadLe32(&pro[8]), 2u);
    EXPECT_EQ(ReadLe32(&pro[12]), 5u);
    EXPECT_EQ(ReadLe32(&pro[16]), 4u);
    uint32_t sum = 0;
    for (int i = 0; i < 20; ++i)
        sum += pro[i];
    EXPECT_EQ(ReadLe32(&pro[20]), sum);

    // Acknowledging the overflow part removes the overflow file.
    EXPECT_FALSE(ring->RemoveRead(6));
    EXPECT_TRUE(ring->RemoveRead(3));
    EXPECT_FALSE(FileExists(OverflowPath()));
    all = ReadAll(*ring);
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(SequenceOf(all[0]), 4u);
}

TEST_F(RingTest, OverflowCopiesTheOldestRecordsAcrossTheWrap)
{
    auto ring = Make(5, 90, 2);
    uint32_t seq = 0;
    for (int i = 0; i < 5; ++i)
        Append(*ring, seq++);
    ASSERT_TRUE(ring->RemoveRead(4));   // read position 4, write position 0
    for (int i = 0; i < 4; ++i)
        Append(*ring, seq++);
    ASSERT_EQ(ring->GetCount(), 5u);
    EXPECT_EQ(Append(*ring, seq++), 3);
    std::vector<EventRecord> all = ReadAll(*ring);
    ASSERT_EQ(all.size(), 7u);
    EXPECT_EQ(SequenceOf(all[0]), 4u);   // slot 4
    EXPECT_EQ(SequenceOf(all[1]), 5u);   // slot 0, after the wrap
    EXPECT_TRUE(IsOverflowRecord(all[2]));
    for (int i = 3; i < 7; ++i)
        EXPECT_EQ(SequenceOf(all[i]), uint32_t(i + 3));
}

TEST_F(RingTest, OverwriteKeepsTheReadersRecordsAndAcknowledgesWhatIsStillThere)
{
    auto ring = Make(4, 90, 1);
    uint32_t seq = 0;
    for (int i = 0; i < 5; ++i)
        Append(*ring, seq++);   // overflow: [0, ov], data 1..4
    ASSERT_TRUE(ring->RemoveRead(2));   // overflow part gone: 1..4
    Append(*ring, seq++);               // 5 replaces 1: 2..5
    ASSERT_EQ(ring->GetCount(), 4u);

    // The host reads two records; two new records replace the oldest ones.
    EventRecord r;
    ASSERT_EQ(ring->Read(&r, 0), 0);
    EXPECT_EQ(SequenceOf(r), 2u);
    ASSERT_EQ(ring->Read(&r, 1), 0);
    EXPECT_EQ(SequenceOf(r), 3u);
    EXPECT_EQ(Append(*ring, seq++), 4);
    // Index 2 still gives the record that followed the ones read.
    ASSERT_EQ(ring->Read(&r, 2), 0);
    EXPECT_EQ(SequenceOf(r), 4u);
    ASSERT_EQ(ring->Read(&r, 3), 0);
    EXPECT_EQ(SequenceOf(r), 5u);
    // Acknowledging the four read, one of them overwritten since: 4 - 4 + 1.
    ASSERT_TRUE(ring->RemoveRead(4));
    std::vector<EventRecord> all = ReadAll(*ring);
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(SequenceOf(all[0]), 6u);

    // More records overwritten than acknowledged: what replaced them stays.
    for (int i = 0; i < 3; ++i)
        Append(*ring, seq++);   // 6..9, full
    ASSERT_EQ(ring->Read(&r, 0), 0);
    EXPECT_EQ(SequenceOf(r), 6u);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(Append(*ring, seq++), 4);   // 10, 11, 12 replace 6, 7, 8
    ASSERT_TRUE(ring->RemoveRead(1));
    all = ReadAll(*ring);
    ASSERT_EQ(all.size(), 4u);
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(SequenceOf(all[i]), uint32_t(9 + i));
}

TEST_F(RingTest, EmptiedRingKeepsSmallPositionsAndResetsLargeOnes)
{
    auto ring = Make(100, 90, 5);
    for (uint32_t i = 0; i < 10; ++i)
        Append(*ring, i);
    ASSERT_TRUE(ring->RemoveRead(10));
    CEventProperties p = ring->GetProperties();
    EXPECT_EQ(p.readPosition, 10u);
    EXPECT_EQ(p.writePosition, 10u);
    Append(*ring, 10);
    ASSERT_TRUE(ring->RemoveRead(1));
    p = ring->GetProperties();
    EXPECT_EQ(p.readPosition, 0u);
    EXPECT_EQ(p.writePosition, 0u);
    EXPECT_EQ(p.state, 0u);
    EXPECT_EQ(p.count, 0u);
}

TEST_F(RingTest, OfflineRecordsAreFlaggedAndLeavingOfflineDropsThem)
{
    auto ring = Make(100, 90, 5);
    ring->SetOffline(true);
    Append(*ring, 1);
    EventRecord r;
    ASSERT_EQ(ring->Read(&r, 0), 0);
    EXPECT_EQ(r.offline, 1);
    ring->SetOffline(false);
    EXPECT_EQ(ring->GetCount(), 0u);
    // The drop is on disk at once.
    ring.reset();
    ring = Make(100, 90, 5);
    EXPECT_EQ(ring->GetCount(), 0u);
}

namespace {

// The ring files as they are at one moment, as a killed program leaves them.
struct RingFiles {
    bool present[3] = {};
    std::vector<uint8_t> bytes[3];
};

const char* const kRingFileNames[3] = {"RamDiskBuffer.pro", "RamDiskBuffer.dat", "RamDiskBuffer.old"};

RingFiles TakeFiles()
{
    RingFiles files;
    for (int i = 0; i < 3; ++i) {
        std::string path = BoardPath(std::string(kDir) + kRingFileNames[i]);
        files.present[i] = FileExists(path);
        files.bytes[i] = ReadWholeFile(path);
    }
    return files;
}

void PutFiles(const RingFiles& files)
{
    for (int i = 0; i < 3; ++i) {
        std::string path = BoardPath(std::string(kDir) + kRingFileNames[i]);
        unlink(path.c_str());
        if (files.present[i]) {
            ASSERT_TRUE(WriteWholeFile(path, files.bytes[i].data(), files.bytes[i].size()));
        }
    }
}

}  // namespace

// The files left after each kind of change, before any save of the worker
// or a close: a ring opened on them holds exactly the records the ring held
// at that moment (an append writes the record with the end mark behind it
// and no properties; removals, clears and changes of state save them).
TEST_F(RingTest, FilesLeftAfterEveryKindOfChangeHoldExactlyTheStoredRecords)
{
    typedef std::function<void(CRamDiskBuffer&, uint32_t&)> Steps;
    auto append = [](CRamDiskBuffer& ring, uint32_t& seq, uint32_t n) {
        for (uint32_t i = 0; i < n; ++i)
            ASSERT_LT(Append(ring, seq++), CRamDiskBuffer::kAppendOverflowFailed);
    };
    const struct {
        const char* name;
        uint32_t capacity, kept;
        Steps steps;
    } cases[] = {
        {"appends after the last save", 50, 5, [&](CRamDiskBuffer& r, uint32_t& s) { append(r, s, 30); }},
        {"appends after acknowledgements", 50, 5,
         [&](CRamDiskBuffer& r, uint32_t& s) {
             append(r, s, 30);
             ASSERT_TRUE(r.RemoveRead(7));
             append(r, s, 4);
         }},
        {"appends across the end of the data file", 50, 5,
         [&](CRamDiskBuffer& r, uint32_t& s) {
             append(r, s, 45);
             ASSERT_TRUE(r.RemoveRead(40));
             append(r, s, 20);
         }},
        {"emptied with large positions, then appends", 50, 5,
         [&](CRamDiskBuffer& r, uint32_t& s) {
             append(r, s, 30);
             ASSERT_TRUE(r.RemoveRead(30));
             append(r, s, 3);
         }},
        {"emptied with large positions", 50, 5,
         [&](CRamDiskBuffer& r, uint32_t& s) {
             append(r, s, 30);
             ASSERT_TRUE(r.RemoveRead(30));
         }},
        {"cleared by the host, then appends", 50, 5,
         [&](CRamDiskBuffer& r, uint32_t& s) {
             append(r, s, 30);
             r.Clear();
             append(r, s, 2);
         }},
        {"cleared by the host", 50, 5,
         [&](CRamDiskBuffer& r, uint32_t& s) {
             append(r, s, 30);
             r.Clear();
         }},
        {"the warning level passed", 50, 5, [&](CRamDiskBuffer& r, uint32_t& s) { append(r, s, 47); }},
        {"filled by the last append", 50, 5, [&](CRamDiskBuffer& r, uint32_t& s) { append(r, s, 50); }},
        {"filled, then acknowledgements", 50, 5,
         [&](CRamDiskBuffer& r, uint32_t& s) {
             append(r, s, 50);
             ASSERT_TRUE(r.RemoveRead(3));
         }},
        {"filled, acknowledged, appended", 50, 5,
         [&](CRamDiskBuffer& r, uint32_t& s) {
             append(r, s, 50);
             ASSERT_TRUE(r.RemoveRead(3));
             append(r, s, 2);
         }},
        {"overwriting", 50, 5, [&](CRamDiskBuffer& r, uint32_t& s) { append(r, s, 61); }},
        {"overwriting, acknowledged, appended", 50, 5,
         [&](CRamDiskBuffer& r, uint32_t& s) {
             append(r, s, 61);
             ASSERT_TRUE(r.RemoveRead(20));
             append(r, s, 4);
         }},
        {"worker saves between appends", 50, 5,
         [&](CRamDiskBuffer& r, uint32_t& s) {
             append(r, s, 10);
             for (int i = 0; i < 20; ++i)
                 r.WorkerTimeout();
             append(r, s, 5);
         }},
        {"a copy taken between appends", 50, 5,
         [&](CRamDiskBuffer& r, uint32_t& s) {
             append(r, s, 10);
             r.Lock();
             r.Unlock();
             append(r, s, 5);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CRamDiskBuffer::DeleteDirectoryEntries(BoardPath("/RamDisk/EventBuffer"));
        auto ring = Make(c.capacity, 90, c.kept);
        uint32_t seq = 0;
        ASSERT_NO_FATAL_FAILURE(c.steps(*ring, seq));
        const std::vector<EventRecord> held = ReadAll(*ring);
        const RingFiles files = TakeFiles();
        ring.reset();
        ASSERT_NO_FATAL_FAILURE(PutFiles(files));

        auto again = Make(c.capacity, 90, c.kept);
        EXPECT_EQ(again->GetStatus(), unsigned(CRamDiskBuffer::kStatusLoaded));
        EXPECT_EQ(again->DamagedAtOpen(), 0u);
        const std::vector<EventRecord> found = ReadAll(*again);
        ASSERT_EQ(found.size(), held.size());
        for (size_t i = 0; i < held.size(); ++i)
            EXPECT_EQ(memcmp(&found[i], &held[i], sizeof(EventRecord)), 0) << "index " << i;
        // And it goes on from there.
        EXPECT_LT(Append(*again, 1000), CRamDiskBuffer::kAppendOverflowFailed);
        EXPECT_EQ(SequenceOf(ReadAll(*again).back()), 1000u);
    }
}

// Appends and removals alone do not ask for a NAND copy (the worker's save
// does); a copy of the ring files taken under the ring lock is whole: its
// properties count every record appended before it.
TEST_F(RingTest, ACopyUnderTheRingLockHoldsEveryRecord)
{
    auto ring = Make(50, 90, 5);
    for (uint32_t i = 0; i < 12; ++i)
        Append(*ring, i);
    ASSERT_TRUE(ring->RemoveRead(2));
    for (uint32_t i = 12; i < 15; ++i)
        Append(*ring, i);
    EXPECT_FALSE(ring->IsChangedSinceCopy());
    ring->Lock();
    std::vector<uint8_t> pro = ReadWholeFile(PropertiesPath());
    ring->Unlock();
    ASSERT_EQ(pro.size(), 24u);
    EXPECT_EQ(ReadLe32(&pro[4]), 2u);     // read position
    EXPECT_EQ(ReadLe32(&pro[8]), 15u);    // write position
    EXPECT_EQ(ReadLe32(&pro[12]), 13u);   // count
}

// Files of a ring that saved its properties with every change: the slot at
// the write position holds no end mark (an old record, or nothing), so the
// properties alone say what the ring holds; records of an earlier pass
// behind the write position stay out. Behind an end mark they come in.
TEST_F(RingTest, OnlyRecordsBeforeAnEndMarkAreTakenUpBehindTheSavedPositions)
{
    const struct {
        const char* name;
        uint32_t endMarkAt, zeroAt, damagedAt;   // slots; 0 = none
        uint32_t expected;
    } cases[] = {
        {"old records up to the end of the file", 0, 0, 0, 5},
        {"old records, then a slot never written", 0, 12, 0, 5},
        {"end mark at the write position", 5, 0, 0, 5},
        {"two records before the end mark", 7, 0, 0, 7},
        {"a damaged record before the end mark", 8, 0, 6, 5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CRamDiskBuffer::DeleteDirectoryEntries(BoardPath("/RamDisk/EventBuffer"));
        mkdir(BoardPath("/RamDisk").c_str(), 0755);
        mkdir(BoardPath("/RamDisk/EventBuffer").c_str(), 0755);
        // Slots 0 to 19 hold records 0 to 19; the properties count 0 to 4.
        std::vector<uint8_t> data;
        for (uint32_t i = 0; i < 20; ++i) {
            EventRecord r = SequenceRecord(i);
            SealEventRecord(r);
            data.insert(data.end(), reinterpret_cast<uint8_t*>(&r), reinterpret_cast<uint8_t*>(&r) + 26);
        }
        if (c.endMarkAt != 0)
            memset(&data[26 * c.endMarkAt], 0xFF, 26);
        if (c.zeroAt != 0)
            memset(&data[26 * c.zeroAt], 0, 26);
        if (c.damagedAt != 0)
            data[26 * c.damagedAt + 12] ^= 0x10;
        ASSERT_TRUE(WriteWholeFile(DataPath(), data.data(), data.size()));
        CEventProperties p;
        p.writePosition = 5;
        p.count = 5;
        p.Seal();
        EventPropertiesRecord record;
        p.ToRecord(record);
        ASSERT_TRUE(WriteWholeFile(PropertiesPath(), &record, sizeof(record)));

        auto ring = Make(50, 90, 5);
        EXPECT_EQ(ring->GetStatus(), unsigned(CRamDiskBuffer::kStatusLoaded));
        std::vector<EventRecord> all = ReadAll(*ring);
        ASSERT_EQ(all.size(), c.expected);
        for (uint32_t i = 0; i < c.expected; ++i)
            EXPECT_EQ(SequenceOf(all[i]), i);
    }
}

TEST_F(RingTest, VanishedFilesAreSetUpAgain)
{
    auto ring = Make(50, 90, 5);
    for (uint32_t i = 0; i < 5; ++i)
        Append(*ring, i);
    // The RAM disk emptied under the ring: the worker finds it at its next
    // time-out, and the next record starts a new ring.
    ASSERT_TRUE(CRamDiskBuffer::DeleteDirectoryEntries(BoardPath("/RamDisk")));
    ring->WorkerTimeout();
    EXPECT_EQ(Append(*ring, 100), 0);
    EXPECT_EQ(ring->GetCount(), 1u);
    EXPECT_TRUE(FileExists(DataPath()));
    EXPECT_TRUE(FileExists(PropertiesPath()));
    // The properties file alone deleted: written again at the next time-out.
    ASSERT_EQ(unlink(PropertiesPath().c_str()), 0);
    ring->WorkerTimeout();
    EXPECT_EQ(ReadWholeFile(PropertiesPath()).size(), 24u);
    ring.reset();
    auto again = Make(50, 90, 5);
    EXPECT_EQ(again->GetStatus(), unsigned(CRamDiskBuffer::kStatusLoaded));
    std::vector<EventRecord> all = ReadAll(*again);
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(SequenceOf(all[0]), 100u);
}

TEST_F(RingTest, WorkerSavesAfterItsCountdownOrAboveTheChangeLimit)
{
    auto ring = Make(1000, 90, 5);
    ring->TakeChangedSinceCopy();
    Append(*ring, 1);
    for (int i = 0; i < 19; ++i)
        ring->WorkerTimeout();
    EXPECT_FALSE(ring->IsChangedSinceCopy());
    ring->WorkerTimeout();   // the 20th time-out
    EXPECT_TRUE(ring->TakeChangedSinceCopy());
    ring->WorkerTimeout();   // nothing changed: nothing saved
    EXPECT_FALSE(ring->IsChangedSinceCopy());

    // More than 100 records since the last save: saved at the next time-out.
    for (uint32_t i = 0; i < 101; ++i)
        Append(*ring, i);
    ring->WorkerTimeout();
    EXPECT_TRUE(ring->TakeChangedSinceCopy());

    // Offline: 15 records and a countdown of 10.
    ring->SetOffline(true);
    ring->WorkerTimeout();   // the switch itself is saved at the next time-out
    EXPECT_TRUE(ring->TakeChangedSinceCopy());
    Append(*ring, 1);
    for (int i = 0; i < 9; ++i)
        ring->WorkerTimeout();
    EXPECT_FALSE(ring->IsChangedSinceCopy());
    ring->WorkerTimeout();
    EXPECT_TRUE(ring->TakeChangedSinceCopy());
    // Above 15 the worker is woken and saves at once, or at its next time-out.
    for (uint32_t i = 0; i < 16; ++i)
        Append(*ring, i);
    ring->WorkerTimeout();
    EXPECT_TRUE(ring->TakeChangedSinceCopy());
}

TEST_F(RingTest, BadParametersLeaveTheRingClosed)
{
    const struct {
        uint32_t capacity, warning, kept;
        const char* dir;
    } cases[] = {{0, 70, 5, kDir}, {10, 0, 5, kDir}, {10, 70, 0, kDir}, {10, 70, 10, kDir}, {10, 70, 5, ""}};
    for (const auto& c : cases) {
        CRamDiskBuffer ring(c.capacity, c.warning, c.kept, c.dir, "", kNoTimeouts);
        EXPECT_FALSE(ring.IsOpen());
        EXPECT_EQ(ring.GetStatus(), unsigned(CRamDiskBuffer::kStatusBadParameters));
        EventRecord r = SequenceRecord(1);
        EXPECT_EQ(ring.Append(r), CRamDiskBuffer::kAppendNotOpen);
        EXPECT_EQ(ring.Read(&r, 0), CRamDiskBuffer::kReadNoRecord);
        EXPECT_EQ(ring.Read(nullptr, 0), CRamDiskBuffer::kReadNoBuffer);
    }
}

// Damaged or impossible ring files found at the start: the ring is rebuilt
// empty and says so (status 10).
TEST_F(RingTest, DamagedFilesAreRebuiltEmpty)
{
    struct Damage {
        const char* name;
        std::function<void(RingTest&)> apply;
    };
    auto patchWord = [](RingTest& t, unsigned offset, uint32_t value, bool reseal) {
        std::vector<uint8_t> pro = ReadWholeFile(t.PropertiesPath());
        WriteLe32(&pro[offset], value);
        if (reseal) {
            uint32_t sum = 0;
            for (int i = 0; i < 20; ++i)
                sum += pro[i];
            WriteLe32(&pro[20], sum);
        }
        WriteWholeFile(t.PropertiesPath(), pro.data(), pro.size());
    };
    const Damage damages[] = {
        {"wrong checksum", [&](RingTest& t) { patchWord(t, 12, 29, false); }},
        {"short properties", [](RingTest& t) { truncate(t.PropertiesPath().c_str(), 10); }},
        {"no data file", [](RingTest& t) { unlink(t.DataPath().c_str()); }},
        {"read position past the ring", [&](RingTest& t) { patchWord(t, 4, 60, true); }},
        {"write position past the ring", [&](RingTest& t) { patchWord(t, 8, 0xFFFFFFF0u, true); }},
        {"count above the ring", [&](RingTest& t) { patchWord(t, 12, 1000, true); }},
        {"count not matching the positions", [&](RingTest& t) { patchWord(t, 12, 25, true); }},
        {"overflow position past the kept records", [&](RingTest& t) { patchWord(t, 0, 7, true); }},
        {"unknown state", [&](RingTest& t) { patchWord(t, 16, 3, true); }},
        {"properties file is a folder",
         [](RingTest& t) {
             unlink(t.PropertiesPath().c_str());
             mkdir(t.PropertiesPath().c_str(), 0755);
         }},
    };
    for (const Damage& d : damages) {
        SCOPED_TRACE(d.name);
        CRamDiskBuffer::DeleteDirectoryEntries(BoardPath("/RamDisk/EventBuffer"));
        {
            auto ring = Make(50, 90, 5);
            for (uint32_t i = 0; i < 30; ++i)
                Append(*ring, i);
            ring->RemoveRead(3);
        }
        d.apply(*this);
        auto ring = Make(50, 90, 5);
        EXPECT_TRUE(ring->IsOpen());
        EXPECT_EQ(ring->GetStatus(), unsigned(CRamDiskBuffer::kStatusRebuilt));
        EXPECT_EQ(ring->GetCount(), 0u);
        EXPECT_EQ(Append(*ring, 7), 0);
        ASSERT_EQ(ReadAll(*ring).size(), 1u);
        // The damaged files are kept beside the ring to be looked at.
        struct stat st;
        EXPECT_EQ(stat(BoardPath("/RamDisk/EventBuffer.damaged").c_str(), &st), 0);
    }
}

// Each record carries its own check: damaged records are counted and
// skipped, every good one stays; a properties file with one damaged byte is
// repaired when its checksum points to exactly one repair.
TEST_F(RingTest, DamagedRecordsAreSkippedAndTheGoodOnesKept)
{
    struct Damage {
        const char* name;
        std::function<void(RingTest&)> apply;
        uint32_t damaged;
    };
    auto flip = [](const std::string& path, unsigned offset) {
        std::vector<uint8_t> bytes = ReadWholeFile(path);
        bytes[offset] ^= 0x10;
        WriteWholeFile(path, bytes.data(), bytes.size());
    };
    const Damage damages[] = {
        {"bad record at the start", [&](RingTest& t) { flip(t.DataPath(), 26 * 3 + 12); }, 1},
        {"bad record in the middle", [&](RingTest& t) { flip(t.DataPath(), 26 * 14 + 3); }, 1},
        {"truncated data file", [](RingTest& t) { truncate(t.DataPath().c_str(), 26 * 29 + 5); }, 1},
        {"two bad records", [&](RingTest& t) { flip(t.DataPath(), 26 * 4); flip(t.DataPath(), 26 * 28 + 25); }, 2},
        {"flipped byte in the state word", [&](RingTest& t) { flip(t.PropertiesPath(), 16); }, 0},
        {"flipped byte in the checksum", [&](RingTest& t) { flip(t.PropertiesPath(), 21); }, 0},
        {"longer properties file", [](RingTest& t) {
             std::vector<uint8_t> pro = ReadWholeFile(t.PropertiesPath());
             pro.resize(100, 0x33);
             WriteWholeFile(t.PropertiesPath(), pro.data(), pro.size());
         }, 0},
    };
    for (const Damage& d : damages) {
        SCOPED_TRACE(d.name);
        CRamDiskBuffer::DeleteDirectoryEntries(BoardPath("/RamDisk/EventBuffer"));
        {
            auto ring = Make(50, 90, 5);
            for (uint32_t i = 0; i < 30; ++i)
                Append(*ring, i);
            ring->RemoveRead(3);
        }
        d.apply(*this);
        auto ring = Make(50, 90, 5);
        ASSERT_TRUE(ring->IsOpen());
        EXPECT_EQ(ring->GetStatus(), unsigned(CRamDiskBuffer::kStatusLoaded));
        EXPECT_EQ(ring->GetCount(), 27u);
        EXPECT_EQ(ring->DamagedAtOpen(), d.damaged);
        std::vector<uint32_t> good;
        for (uint32_t i = 0; i < ring->GetCount(); ++i) {
            EventRecord r;
            int result = ring->Read(&r, i);
            if (result == CRamDiskBuffer::kReadOk)
                good.push_back(SequenceOf(r));
            else
                EXPECT_EQ(result, CRamDiskBuffer::kReadBadCheck) << "index " << i;
        }
        EXPECT_EQ(good.size(), 27u - d.damaged);
        for (size_t i = 1; i < good.size(); ++i)
            EXPECT_LT(good[i - 1], good[i]);
        EXPECT_EQ(Append(*ring, 77), 0);
        EXPECT_EQ(ring->GetCount(), 28u);
    }
}

TEST_F(RingTest, LoadedRingMatchesItsFilesOrIsRefused)
{
    // An overflow file left over without an overflow position is deleted;
    // a bad record behind the checked start is found when it is read.
    {
        auto ring = Make(50, 90, 5);
        for (uint32_t i = 0; i < 30; ++i)
            Append(*ring, i);
    }
    uint8_t junk[26] = {1, 2, 3};
    ASSERT_TRUE(WriteWholeFile(OverflowPath(), junk, sizeof(junk)));
    ASSERT_TRUE(PatchFile(DataPath(), 26 * 25 + 10, junk, 3));
    auto ring = Make(50, 90, 5);
    EXPECT_EQ(ring->GetStatus(), unsigned(CRamDiskBuffer::kStatusLoaded));
    EXPECT_FALSE(FileExists(OverflowPath()));
    EventRecord r;
    EXPECT_EQ(ring->Read(&r, 24), CRamDiskBuffer::kReadOk);
    EXPECT_EQ(ring->Read(&r, 25), CRamDiskBuffer::kReadBadCheck);
    EXPECT_EQ(ring->Read(&r, 26), CRamDiskBuffer::kReadOk);

    // Overflow position set but the overflow file gone.
    ring.reset();
    CRamDiskBuffer::DeleteDirectoryEntries(BoardPath("/RamDisk/EventBuffer"));
    {
        auto full = Make(10, 90, 2);
        for (uint32_t i = 0; i < 11; ++i)
            Append(*full, i);
        ASSERT_TRUE(FileExists(OverflowPath()));
    }
    ASSERT_EQ(unlink(OverflowPath().c_str()), 0);
    auto rebuilt = Make(10, 90, 2);
    EXPECT_EQ(rebuilt->GetStatus(), unsigned(CRamDiskBuffer::kStatusRebuilt));
}

TEST_F(RingTest, FailedWritesAreReportedAndNotCounted)
{
    auto ring = Make(50, 90, 5);
    for (uint32_t i = 0; i < 10; ++i)
        ASSERT_EQ(Append(*ring, i), 0);

    // No file may grow past slot 13: the 13th record cannot be written with
    // the end mark behind it.
    struct sigaction ignore = {}, previous = {};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGXFSZ, &ignore, &previous);
    struct rlimit saved;
    getrlimit(RLIMIT_FSIZE, &saved);
    struct rlimit limit = saved;
    limit.rlim_cur = 26 * 13;
    setrlimit(RLIMIT_FSIZE, &limit);
    int results[3];
    for (uint32_t i = 0; i < 3; ++i)
        results[i] = Append(*ring, 10 + i);
    setrlimit(RLIMIT_FSIZE, &saved);
    sigaction(SIGXFSZ, &previous, nullptr);

    EXPECT_EQ(results[0], 0);
    EXPECT_EQ(results[1], 0);
    EXPECT_EQ(results[2], CRamDiskBuffer::kAppendFileError);
    EXPECT_EQ(ring->GetCount(), 12u);
    EXPECT_EQ(Append(*ring, 12), 0);
    ring.reset();
    auto again = Make(50, 90, 5);
    std::vector<EventRecord> all = ReadAll(*again);
    ASSERT_EQ(all.size(), 13u);
    for (uint32_t i = 0; i < 13; ++i)
        EXPECT_EQ(SequenceOf(all[i]), i);
}

TEST_F(RingTest, FailedOverflowCopyStoresNothingAndIsTriedAgain)
{
    auto ring = Make(4, 90, 1);
    for (uint32_t i = 0; i < 4; ++i)
        Append(*ring, i);
    ASSERT_EQ(mkdir(OverflowPath().c_str(), 0755), 0);   // cannot be created
    EXPECT_EQ(Append(*ring, 4), CRamDiskBuffer::kAppendOverflowFailed);
    EXPECT_EQ(ring->GetCount(), 4u);
    EXPECT_EQ(ring->GetProperties().state, CEventProperties::kStateOverflowFailed);
    ASSERT_EQ(rmdir(OverflowPath().c_str()), 0);
    EXPECT_EQ(Append(*ring, 4), CRamDiskBuffer::kAppendOverwriteEntered);
    std::vector<EventRecord> all = ReadAll(*ring);
    ASSERT_EQ(all.size(), 6u);
    EXPECT_EQ(SequenceOf(all[0]), 0u);
    EXPECT_TRUE(IsOverflowRecord(all[1]));
    for (uint32_t i = 2; i < 6; ++i)
        EXPECT_EQ(SequenceOf(all[i]), i - 1);
}

TEST_F(RingTest, WipeEmptiesTheFolderAndClosesTheRing)
{
    auto ring = Make(50, 90, 5);
    Append(*ring, 1);
    ASSERT_TRUE(WriteWholeFile(BoardPath("/RamDisk/EventBuffer/other"), "x", 1));
    ring->Wipe();
    EXPECT_FALSE(ring->IsOpen());
    EXPECT_FALSE(FileExists(DataPath()));
    EXPECT_FALSE(FileExists(BoardPath("/RamDisk/EventBuffer/other")));
    EventRecord r = SequenceRecord(2);
    EXPECT_EQ(ring->Append(r), CRamDiskBuffer::kAppendNotOpen);
    ring.reset();
    EXPECT_FALSE(FileExists(PropertiesPath()));
}
