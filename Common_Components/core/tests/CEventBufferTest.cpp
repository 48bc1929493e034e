/*
 * Exercises the event ring that keeps 26-byte records in a data file and a properties file under a
 * simulated board root. The tests append numbered records, then read, acknowledge, rewind or wipe
 * them as a host link would, and some reopen the same folder to see what survived. Reading only
 * moves a cursor; stored records leave through acknowledging, removing, clearing, wiping or the
 * end of offline mode. The buffer and the fixture's controller work together through g_Controller:
 * status bits set on the controller show up in new records, and a passed warning level comes back
 * as a controller event.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <vector>
#include "core/CController.h"
#include "core/CEventBuffer.h"
#include "core/tests/EventRingTestSupport.h"

namespace {

class EventBufferTest : public ::testing::Test {
public:
    // Runs after the members are built, so the global points at a finished controller.
    EventBufferTest() { g_Controller = &controller; }
    ~EventBufferTest() override
    {
        // Both are global state. The backup hook of the wipe test refers to a local counter, so it
        // must not survive that test.
        g_Controller = nullptr;
        CEventBuffer::SetDeleteBackupHook(nullptr);
    }

    // Empties the controller's queue, so a second call returns only the events raised since the
    // first.
    std::vector<ControllerEvent> TakeEvents()
    {
        std::vector<ControllerEvent> out;
        ControllerEvent e;
        while (controller.TakeControllerEvent(&e))
            out.push_back(e);
        return out;
    }
    static size_t CountOf(const std::vector<ControllerEvent>& events, uint16_t type)
    {
        size_t n = 0;
        for (const ControllerEvent& e : events)
            n += e.type == type ? 1 : 0;
        return n;
    }
    // A failed ASSERT leaves only this helper, not the calling test; the helper must return void
    // for ASSERT to compile.
    static void Add(CEventBuffer& buffer, uint32_t count, uint32_t first = 0)
    {
        for (uint32_t i = 0; i < count; ++i) {
            EventRecord r = SequenceRecord(first + i);
            ASSERT_TRUE(buffer.AddEvent(r));
        }
    }
    std::string DataPath() const { return BoardPath("/RamDisk/EventBuffer/RamDiskBuffer.dat"); }
    std::string PropertiesPath() const { return BoardPath("/RamDisk/EventBuffer/RamDiskBuffer.pro"); }

    // Declared before the controller, so the board root is set up first and taken down last.
    ScopedBoardRoot root;
    CController controller{false};
};

const char* kDir = "/RamDisk/EventBuffer/";

}  // namespace

TEST_F(EventBufferTest, RecordIsStampedAndSealedInTheCallersCopy)
{
    EventRecord r;
    // The filler shows which bytes the stamp really writes.
    memset(&r, 0xEE, sizeof(r));
    SYSTEMTIME t = {2099, 12, 4, 31, 23, 59, 59, 999};
    StampEventRecord(r, t);
    // Year 2099 is split into 99 and century 20. The day of the week (4) and the milliseconds
    // (999) are left out, and the eighth byte becomes 0 instead of 0xEE.
    const uint8_t expected[8] = {59, 59, 23, 31, 12, 99, 20, 0};
    EXPECT_EQ(memcmp(&r, expected, 8), 0);

    CEventBuffer buffer(kDir);
    ASSERT_TRUE(buffer.IsEnabled());
    EventRecord added = SequenceRecord(5);
    // A wrong check value goes in, so the match below proves that AddEvent calculated it and wrote
    // it to the caller's record.
    memset(added.check, 0xAA, sizeof(added.check));
    ASSERT_TRUE(buffer.AddEvent(added));
    EXPECT_EQ(ReadLe32(added.check), EventRecordCheck(added));
    EXPECT_EQ(added.zero, 0);
    EXPECT_GE(added.century, 20);
    EventRecord read;
    ASSERT_TRUE(buffer.ReadNextEvent(read));
    EXPECT_EQ(memcmp(&read, &added, sizeof(read)), 0);
}

TEST_F(EventBufferTest, WarningLevelIsPassedOnceAboveSeventyPercent)
{
    CEventBuffer buffer(kDir);
    Add(buffer, 42001);
    // Stored 42,000 before the last append: 100 x 42,000 is not above 70 x 60,000.
    EXPECT_EQ(controller.GetStatus() & 2u, 0u);
    EXPECT_EQ(CountOf(TakeEvents(), CONTROLLER_EVENT_STATUS_CHANGE), 0u);
    // This append finds 42,001 stored: 4,200,100 is above 4,200,000, so status bit 1 is set and
    // one event is sent.
    Add(buffer, 1);
    EXPECT_EQ(controller.GetStatus() & 2u, 2u);
    std::vector<ControllerEvent> events = TakeEvents();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].type, CONTROLLER_EVENT_STATUS_CHANGE);
    EXPECT_EQ(events[0].sub, 0);
    EXPECT_EQ(events[0].value, 2u);
    // Further records above the level send no second event.
    Add(buffer, 10);
    EXPECT_EQ(TakeEvents().size(), 0u);
    EXPECT_EQ(buffer.GetEventCount(), 42012u);
}

TEST_F(EventBufferTest, HostReadsAcknowledgesAndReadsAgain)
{
    CEventBuffer buffer(kDir);
    EventRecord r;
    // On an empty ring the read fails, and stepping back leaves the cursor at 0 instead of running
    // below it.
    EXPECT_FALSE(buffer.ReadNextEvent(r));
    buffer.UnreadEvent();
    EXPECT_EQ(buffer.GetReadCursor(), 0u);
    EXPECT_FALSE(buffer.HasUnsentEvents());

    Add(buffer, 10);
    for (uint32_t i = 0; i < 4; ++i) {
        ASSERT_TRUE(buffer.ReadNextEvent(r));
        EXPECT_EQ(SequenceOf(r), i);
    }
    buffer.UnreadEvent();   // the fourth did not fit into the answer
    // Four records were read and one was put back, so three are removed and 10 - 3 = 7 remain.
    ASSERT_TRUE(buffer.AcknowledgeRead());
    EXPECT_EQ(buffer.GetEventCount(), 7u);
    // Reads records 3, 4 and 5. The rewind returns to the oldest stored record, 3, and removes
    // nothing.
    for (uint32_t i = 0; i < 3; ++i)
        ASSERT_TRUE(buffer.ReadNextEvent(r));
    buffer.RewindRead();   // the answer was lost
    ASSERT_TRUE(buffer.ReadNextEvent(r));
    EXPECT_EQ(SequenceOf(r), 3u);
    // Only one record has been read since the rewind, so removing two is refused as a whole;
    // removing one takes record 3 and leaves 4 to 9.
    EXPECT_FALSE(buffer.RemoveRead(2));
    EXPECT_TRUE(buffer.RemoveRead(1));
    EXPECT_EQ(buffer.GetReadCursor(), 0u);
    EXPECT_EQ(buffer.GetEventCount(), 6u);
    EXPECT_TRUE(buffer.HasUnsentEvents());
    // The cursor stays at 0 and the records stay stored: record 4 is still there after the
    // reopening below.
    buffer.ReadThrough();
    EXPECT_EQ(buffer.GetReadCursor(), 0u);

    // After a restart every stored record is sent again from the oldest.
    buffer.Close();
    CEventBuffer again(kDir);
    EXPECT_EQ(again.GetStatus(), unsigned(CRamDiskBuffer::kStatusLoaded));
    EXPECT_FALSE(again.HasFault());
    ASSERT_TRUE(again.ReadNextEvent(r));
    EXPECT_EQ(SequenceOf(r), 4u);

    again.Clear();
    EXPECT_EQ(again.GetEventCount(), 0u);
    EXPECT_EQ(again.GetReadCursor(), 0u);
}

TEST_F(EventBufferTest, BadRecordsAreSkippedAndTheGoodOnesAroundThemAllRead)
{
    CEventBuffer buffer(kDir);
    Add(buffer, 80);
    // 25 damaged records, each between good ones.
    uint8_t junk = 0xFF;
    // Hits byte 12 of records 21, 23 and so on up to 69; for k = 0 the offset is 26 x 21 + 12 =
    // 558.
    for (uint32_t k = 0; k < 25; ++k)
        ASSERT_TRUE(PatchFile(DataPath(), 26 * (21 + 2 * k) + 12, &junk, 1));
    // Drops whatever the appends raised, so the later check sees only events of the reading.
    TakeEvents();

    auto readToTheEnd = [&](std::vector<uint32_t>& good) {
        EventRecord r;
        while (buffer.ReadNextEvent(r))
            good.push_back(SequenceOf(r));
        // Skipped records count as read: the cursor ends behind all 80, not at 55.
        EXPECT_EQ(buffer.GetReadCursor(), buffer.GetEventCount());
    };
    std::vector<uint32_t> good;
    readToTheEnd(good);
    // 80 - 25 = 55 good records; the strictly rising numbers below rule out repeats.
    ASSERT_EQ(good.size(), 55u);
    for (size_t i = 1; i < good.size(); ++i)
        EXPECT_LT(good[i - 1], good[i]);
    // No hard reset: that would wipe the good records with the bad.
    EXPECT_TRUE(TakeEvents().empty());
    buffer.RewindRead();
    good.clear();
    readToTheEnd(good);
    EXPECT_EQ(good.size(), 55u);
    // Acknowledged with the records around them, the bad ones leave too.
    ASSERT_TRUE(buffer.AcknowledgeRead());
    EXPECT_EQ(buffer.GetEventCount(), 0u);
}

TEST_F(EventBufferTest, NewTimeStampComparesTheFirstSevenBytes)
{
    CEventBuffer buffer(kDir);
    EventRecord r;
    memset(&r, 0, sizeof(r));
    // A new buffer treats an all-zero stamp as already seen.
    EXPECT_FALSE(buffer.IsNewTimeStamp(r));
    r = SequenceRecord(1);
    // The call also remembers the stamp, so asking again with the same record gives false.
    EXPECT_TRUE(buffer.IsNewTimeStamp(r));
    EXPECT_FALSE(buffer.IsNewTimeStamp(r));
    // These fields lie behind the seven compared bytes; century is the seventh of them.
    r.zero = 9;
    r.code = 77;
    EXPECT_FALSE(buffer.IsNewTimeStamp(r));
    r.century = 21;
    EXPECT_TRUE(buffer.IsNewTimeStamp(r));
}

TEST_F(EventBufferTest, FaultIsReportedForARebuiltOrUnusableStore)
{
    {
        // The scope ends this object before its properties file is altered.
        CEventBuffer fresh(kDir);
        EXPECT_EQ(fresh.GetStatus(), unsigned(CRamDiskBuffer::kStatusNewRing));
        EXPECT_FALSE(fresh.HasFault());
        Add(fresh, 3);
    }
    std::vector<uint8_t> pro = ReadWholeFile(PropertiesPath());
    // One flipped bit is enough for the ring to be rebuilt, and the three records are lost with
    // it.
    pro[12] ^= 1;
    ASSERT_TRUE(WriteWholeFile(PropertiesPath(), pro.data(), pro.size()));
    {
        CEventBuffer rebuilt(kDir);
        EXPECT_EQ(rebuilt.GetStatus(), unsigned(CRamDiskBuffer::kStatusRebuilt));
        EXPECT_TRUE(rebuilt.HasFault());
        EXPECT_EQ(rebuilt.GetEventCount(), 0u);
    }
    // The folder cannot be made: no record is taken, and the caller is told.
    CRamDiskBuffer::DeleteDirectoryEntries(BoardPath("/RamDisk"));
    // A plain file now occupies the folder's name.
    ASSERT_TRUE(WriteWholeFile(BoardPath("/RamDisk/EventBuffer"), "x", 1));
    CEventBuffer unusable(kDir);
    EXPECT_EQ(unusable.GetStatus(), unsigned(CRamDiskBuffer::kStatusNoDirectory));
    EXPECT_TRUE(unusable.HasFault());
    EventRecord r = SequenceRecord(1);
    EXPECT_FALSE(unusable.AddEvent(r));
    EXPECT_EQ(unusable.GetEventCount(), 0u);
}

TEST_F(EventBufferTest, FailSoftRecordsCarryTheOfflineFlag)
{
    CEventBuffer buffer(kDir);
    // Status bit 15 is looked at when a record is appended, so each record keeps the state of its
    // own moment.
    controller.SetStatusBits(1u << 15, true);
    EventRecord r = SequenceRecord(1);
    ASSERT_TRUE(buffer.AddEvent(r));
    EXPECT_EQ(r.offline, 1);
    controller.SetStatusBits(1u << 15, false);
    r = SequenceRecord(2);
    ASSERT_TRUE(buffer.AddEvent(r));
    EXPECT_EQ(r.offline, 0);

    // Offline mode flags what is read; leaving it drops every record.
    buffer.SetOffline(true);
    EventRecord got;
    // The first record was stored with the flag set and proves nothing; the second was stored with
    // 0, so its 1 comes from offline mode.
    buffer.ReadNextEvent(got);
    ASSERT_TRUE(buffer.ReadNextEvent(got));
    EXPECT_EQ(got.offline, 1);
    buffer.SetOffline(false);
    buffer.RewindRead();
    EXPECT_EQ(buffer.GetEventCount(), 0u);
    EXPECT_FALSE(buffer.ReadNextEvent(got));
}

TEST_F(EventBufferTest, OverflowRecordNamesTheOverflow)
{
    // Set beforehand to show that making the overflow record clears status bit 0.
    controller.SetStatusBits(1u, true);
    EventRecord r;
    memset(&r, 0x55, sizeof(r));
    CEventBuffer::MakeOverflowRecord(r);
    EXPECT_EQ(controller.GetStatus() & 1u, 0u);
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(ReadLe32(&r.data[4]), 8u);
    EXPECT_EQ(ReadLe32(&r.data[0]), 0u);
    EXPECT_EQ(r.zero, 0);
    EXPECT_GE(r.century, 20);
}

TEST_F(EventBufferTest, WipeEmptiesTheStoreAndItsBackup)
{
    int backupDeletes = 0;
    CEventBuffer::SetDeleteBackupHook([&] { ++backupDeletes; });
    CEventBuffer buffer(kDir);
    Add(buffer, 5);
    buffer.Wipe();
    EXPECT_EQ(backupDeletes, 1);
    EXPECT_FALSE(FileExists(DataPath()));
    EXPECT_FALSE(FileExists(PropertiesPath()));
    // After the wipe there is no ring: appending is refused, and Close must not write the
    // properties file again.
    EventRecord r = SequenceRecord(9);
    EXPECT_FALSE(buffer.AddEvent(r));
    buffer.Close();
    EXPECT_FALSE(FileExists(PropertiesPath()));
    EXPECT_EQ(buffer.GetStatus(), CEventBuffer::kStatusNoRing);
    // Without a ring the folder is emptied all the same.
    ASSERT_TRUE(WriteWholeFile(BoardPath("/RamDisk/EventBuffer/left"), "x", 1));
    buffer.Wipe();
    EXPECT_FALSE(FileExists(BoardPath("/RamDisk/EventBuffer/left")));
    EXPECT_EQ(backupDeletes, 2);
}
