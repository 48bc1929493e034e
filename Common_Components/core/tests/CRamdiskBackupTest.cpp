/*
 * Exercises the copying between a board's RAM disk and its NAND disk on a temporary directory
 * tree, with real files and a real backup thread. The thread's time-outs come from a manual clock:
 * a test writes files, marks a component as changed, moves the clock one time-out at a time and
 * then looks at what reached the other side. Nothing is copied on request until the thread has
 * handled thirty time-outs, so many tests warm it up first. Destroying the object makes one last
 * pass, which several tests use as a step of their own. A second fixture adds a live event ring,
 * whose copy depends on status bits and on a changed mark.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <atomic>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>
#include "core/CController.h"
#include "core/CEventBuffer.h"
#include "core/CRamDiskBuffer.h"
#include "core/CRamdiskBackup.h"
#include "core/RamdiskBackupWiring.h"
#include "core/tests/EventRingTestSupport.h"
#include "platform/CFile.h"
#include "platform/PlatformClock.h"
#include "platform/TFileStreamParity.h"
#include "TempBoardRoot.h"

namespace {

// Bit 15, 0x8000. It does not overlap the battery value, so a test can combine the two with | and
// set either one alone.
const uint64_t kHostLinkLost = 1ull << 15;
// 2 shifted by 29 is bit 30, 0x40000000.
const uint64_t kOnBattery = 2ull << 29;

// Fixture that owns at most one backup and the helpers to drive it. Paths given to the helpers are
// board paths such as "/RamDisk/Cards.DAT"; Path() places them under the temporary root.
class Backup : public TempBoardRoot {
protected:
    void SetUp() override
    {
        TempBoardRoot::SetUp();
        // Manual time begins before any backup exists, so the thread's time-outs come from Tick()
        // and not from real time passing.
        PlatformClock::StartManual();
    }
    void TearDown() override
    {
        // The backup goes first: its destructor makes a last pass over the files and ends the
        // thread, which needs both the directory tree and the manual clock. The write fault is a
        // static setting of CFile and would otherwise carry over into the next test.
        backup.reset();
        CFile::SetWriteFaultAfter(-1);
        PlatformClock::Reset();
        TempBoardRoot::TearDown();
    }

    void Write(const std::string& boardPath, const std::string& text)
    {
        std::string path = Path(boardPath);
        // Makes each missing parent folder in turn. The search starts behind the slash that
        // follows the root, so for "/RamDisk/cloud/a.json" it makes RamDisk and then cloud, never
        // the root itself. A folder that already exists makes mkdir fail, which is harmless here
        // and therefore not checked.
        for (size_t at = path.find('/', root.size() + 1); at != std::string::npos; at = path.find('/', at + 1))
            mkdir(path.substr(0, at).c_str(), 0755);
        // Overwrites in place through a standard stream and not through CFile, so a write fault
        // set for the backup does not hit the test's own files.
        std::ofstream f(path, std::ios::binary | std::ios::trunc);
        f << text;
    }
    std::string Read(const std::string& boardPath)
    {
        std::ifstream f(Path(boardPath), std::ios::binary);
        // A file that cannot be opened reads as an empty string. Comparing with a text that is not
        // empty therefore also proves that the file exists.
        return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    }
    bool Exists(const std::string& boardPath)
    {
        struct stat st;
        // lstat does not follow links, so a dangling symbolic link would count as existing too.
        return lstat(Path(boardPath).c_str(), &st) == 0;
    }
    ino_t Inode(const std::string& boardPath)
    {
        struct stat st;
        // 0 stands for a missing file. An unchanged number between two calls shows that the file
        // was not replaced by a new one.
        return stat(Path(boardPath).c_str(), &st) == 0 ? st.st_ino : 0;
    }

    // Bytes followed by the checksum trailer of the definition files.
    static std::string Checksummed(const std::string& payload)
    {
        uint32_t sum = TFileStreamParity::Checksum(payload.data(), payload.size());
        std::string out = payload;
        // Appends the sum with its lowest byte first: 0x11223344 becomes the bytes 44 33 22 11.
        for (int i = 0; i < 4; ++i)
            out += static_cast<char>((sum >> (8 * i)) & 0xFF);
        return out;
    }

    // Hooks of a board without jumper, watchdog or module poller.
    CRamdiskBackup::Hooks Plain()
    {
        CRamdiskBackup::Hooks hooks;
        hooks.nandCopyDisabled = [] { return false; };
        return hooks;
    }
    // Builds the backup and returns once its thread has reached its first wait, so that Tick()
    // counts from a known point. Not usable where the thread is held up before that wait or where
    // the object is expected to be unusable. A failed ASSERT leaves only this helper, not the test
    // that called it.
    void Make(const CRamdiskBackup::Hooks& hooks)
    {
        backup.reset(new CRamdiskBackup(hooks));
        ASSERT_TRUE(backup->IsUsable());
        ASSERT_TRUE(Until([this] { return backup->WaitCount() >= 1; }));
    }
    // Polls for a few real seconds at most.
    static bool Until(const std::function<bool()>& done)
    {
        // 5000 rounds of 1 ms are about five seconds of real time, since the manual clock does not
        // drive usleep. The condition is tried once more after the last sleep.
        for (int i = 0; i < 5000; ++i) {
            if (done())
                return true;
            usleep(1000);
        }
        return done();
    }
    // n time-outs of the backup thread, each handled before the next.
    void Tick(int n = 1)
    {
        for (int i = 0; i < n; ++i) {
            // The count is taken before the clock moves. Taken afterwards, it could already
            // include the thread's return to its wait, and the poll would then hang on for a
            // time-out that nobody triggers. A higher count means the work of this time-out is
            // done, so files can be checked at once.
            uint32_t waits = backup->WaitCount();
            PlatformClock::Advance(1000);
            ASSERT_TRUE(Until([&] { return backup->WaitCount() > waits; }));
        }
    }
    // Thirty time-outs end the warm-up; from then on a request is handled at the next single
    // Tick().
    void WarmUp() { Tick(30); }

    std::unique_ptr<CRamdiskBackup> backup;
};

}  // namespace

// Files come back already in the constructor, with no request and no time-out needed. The
// definition files carry a valid checksum trailer because a damaged one would be refused for that
// reason and not for its name.
TEST_F(Backup, ConstructionRestoresTheNandCopyByExtensionAndTheCloudFolder)
{
    for (const char* name : {"Cards.DAT", "Doors.DAT", "Application.LZM", "M3_0.MFW", "plugin.so"})
        Write(std::string("/NandDisk/RamDisk/") + name, Checksummed(std::string("nand ") + name));
    // Not restored: other extensions (case counts), leftovers of interrupted
    // copies, and sub-folders.
    Write("/NandDisk/RamDisk/notes.txt", "x");
    Write("/NandDisk/RamDisk/Cards.dat", "x");
    Write("/NandDisk/RamDisk/Cards.DAT.tmp4242_3", "half");
    Write("/NandDisk/RamDisk/Inputs.DAT.tmp", "half");
    Write("/NandDisk/RamDisk/sub.DAT/inner.DAT", "x");
    Write("/NandDisk/RamDisk/EventBuffer/RamDiskBuffer.dat", "ring data");
    Write("/NandDisk/RamDisk/EventBuffer/RamDiskBuffer.pro", "ring properties");
    Write("/NandDisk/cloud/settings.json", "{}");
    Write("/NandDisk/cloud/upload.json.tmp77_1", "half");

    Make(Plain());

    for (const char* name : {"Cards.DAT", "Doors.DAT", "Application.LZM", "M3_0.MFW", "plugin.so"})
        EXPECT_EQ(Read(std::string("/RamDisk/") + name), Checksummed(std::string("nand ") + name)) << name;
    // "sub.DAT" is a folder whose name has a matching extension, which must not be enough to bring
    // it over. The ring's ".old" file has no NAND copy here, so nothing may appear under that
    // name.
    for (const char* name : {"notes.txt", "Cards.dat", "Cards.DAT.tmp4242_3", "Inputs.DAT.tmp", "sub.DAT",
                             "EventBuffer/RamDiskBuffer.old", "cloud/upload.json.tmp77_1"})
        EXPECT_FALSE(Exists(std::string("/RamDisk/") + name)) << name;
    EXPECT_EQ(Read("/RamDisk/EventBuffer/RamDiskBuffer.dat"), "ring data");
    EXPECT_EQ(Read("/RamDisk/EventBuffer/RamDiskBuffer.pro"), "ring properties");
    EXPECT_EQ(Read("/RamDisk/cloud/settings.json"), "{}");
}

// A restart of the program without a reboot finds the RAM disk as it was
// left: what it holds is newer than the NAND copy and stays; only what it
// lacks or holds damaged comes from NAND. The kept newer files go to NAND
// again once the thread is warm.
TEST_F(Backup, RestoreKeepsWhatTheRamDiskHoldsAndTakesOnlyWhatItLacks)
{
    Write("/NandDisk/RamDisk/Doors.DAT", Checksummed("older doors"));
    Write("/RamDisk/Doors.DAT", Checksummed("newer doors"));
    Write("/NandDisk/RamDisk/Inputs.DAT", Checksummed("the input table"));
    Write("/NandDisk/RamDisk/Relays.DAT", Checksummed("the relay table"));
    // Four bytes that are no valid checksum trailer: present but damaged, so the NAND copy
    // replaces them and the torn bytes are kept under ".damaged".
    Write("/RamDisk/Relays.DAT", "torn");
    Write("/NandDisk/RamDisk/EventBuffer/RamDiskBuffer.pro", "older ring");
    Write("/RamDisk/EventBuffer/RamDiskBuffer.pro", "newer ring");

    Make(Plain());

    EXPECT_EQ(Read("/RamDisk/Doors.DAT"), Checksummed("newer doors"));
    EXPECT_EQ(Read("/RamDisk/Inputs.DAT"), Checksummed("the input table"));
    EXPECT_EQ(Read("/RamDisk/Relays.DAT"), Checksummed("the relay table"));
    EXPECT_EQ(Read("/RamDisk/Relays.DAT.damaged"), "torn");
    EXPECT_EQ(Read("/RamDisk/EventBuffer/RamDiskBuffer.pro"), "newer ring");
    // No component is marked as changed in this test; the restore alone leaves the newer doors
    // file to be copied.
    WarmUp();
    EXPECT_EQ(Read("/NandDisk/RamDisk/Doors.DAT"), Checksummed("newer doors"));
}

// A damaged NAND copy is never taken onto the RAM disk: it stays beside the
// copy under a new name, and the file is reported by name.
TEST_F(Backup, DamagedNandCopiesAreNotRestored)
{
    // Each bad file fails for a different reason. The first is cut to "the doors ", so "ors "
    // stands where the checksum belongs. The last has a correct checksum over 600 bytes and is
    // refused for its 604 bytes alone. The explicit length 9 keeps the zero bytes; without it the
    // string would end after four. The intact Cards.DAT shows that bad neighbours do not stop the
    // restore.
    std::string cards = Checksummed("the card database");
    struct Case {
        const char* name;
        std::string bytes;
    } cases[] = {
        {"Doors.DAT", Checksummed("the doors of the panel").substr(0, 10)},   // cut short
        {"Inputs.DAT", ""},                                       // empty
        {"Outputs.DAT", "plain text, no checksum"},               // flipped or foreign bytes
        {"CardSyncs.DAT", std::string("\x32\x46\x99\x21\x00\x05\x00\x00\x00", 9)},   // count without entries
        {"Controller.DAT", Checksummed(std::string(600, 'c'))},  // larger than the definition can be
    };
    for (const Case& c : cases)
        Write(std::string("/NandDisk/RamDisk/") + c.name, c.bytes);
    Write("/NandDisk/RamDisk/Cards.DAT", cards);

    Make(Plain());

    for (const Case& c : cases) {
        EXPECT_FALSE(Exists(std::string("/RamDisk/") + c.name)) << c.name;
        EXPECT_EQ(Read(std::string("/NandDisk/RamDisk/") + c.name + ".damaged"), c.bytes) << c.name;
    }
    EXPECT_EQ(Read("/RamDisk/Cards.DAT"), cards);
}

// The constructor looks for the disk 500 times with 10 ms between looks, five seconds in all. The
// sleep hook only records these pauses, so the test takes no such time. The object is built
// directly because Make() insists on a usable one. The missing disk folder must not be created by
// the probing.
TEST_F(Backup, WithoutTheNandDiskTheObjectIsNotUsableAfter500Probes)
{
    ASSERT_EQ(rmdir(Path("/NandDisk").c_str()), 0);
    std::vector<unsigned> sleeps;
    CRamdiskBackup::Hooks hooks = Plain();
    hooks.sleep = [&](unsigned ms) { sleeps.push_back(ms); };
    CRamdiskBackup b(hooks);
    EXPECT_FALSE(b.IsUsable());
    EXPECT_EQ(sleeps.size(), 500u);
    EXPECT_EQ(sleeps.front(), 10u);
    EXPECT_FALSE(Exists("/NandDisk"));
    // The thread runs all the same and ends with the object.
}

// The folders come from the constructor, before any file has to be copied into them.
TEST_F(Backup, NandFoldersAreMadeOnAFreshDisk)
{
    Make(Plain());
    struct stat st;
    EXPECT_EQ(stat(Path("/NandDisk/RamDisk/EventBuffer").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
}

// With the copy disabled, the constructor leaves the NAND files where they are and the thread
// removes them later. The thread holds back its first wait until the power monitor is reported, so
// Make() would run into its time limit here.
TEST_F(Backup, JumperRestoresOnlyTheCloudAndTheThreadWipesOnceThePowerMonitorExists)
{
    Write("/NandDisk/RamDisk/Cards.DAT", "cards");
    Write("/NandDisk/RamDisk/EventBuffer/RamDiskBuffer.pro", "p");
    Write("/NandDisk/HTML/Data/page.dat", "d");
    Write("/NandDisk/HTML/Users/logins.dat", "u");
    Write("/NandDisk/cloud/settings.json", "{}");
    std::atomic<bool> powerMonitor{false};
    CRamdiskBackup::Hooks hooks;
    hooks.nandCopyDisabled = [] { return true; };
    hooks.powerMonitorReady = [&] { return powerMonitor.load(); };
    backup.reset(new CRamdiskBackup(hooks));
    ASSERT_TRUE(backup->IsUsable());
    EXPECT_FALSE(Exists("/RamDisk/Cards.DAT"));
    EXPECT_EQ(Read("/RamDisk/cloud/settings.json"), "{}");
    // Real time in which a thread that did not hold back would have begun to wipe.
    usleep(20000);
    EXPECT_TRUE(Exists("/NandDisk/RamDisk/Cards.DAT"));   // no power monitor yet

    powerMonitor = true;
    // The wipe comes before the first wait, so a count of 1 means it is complete. The EventBuffer
    // folder goes with its contents, while the RamDisk and Users folders stay and are only
    // emptied.
    ASSERT_TRUE(Until([this] { return backup->WaitCount() >= 1; }));
    EXPECT_FALSE(Exists("/NandDisk/RamDisk/Cards.DAT"));
    EXPECT_FALSE(Exists("/NandDisk/RamDisk/EventBuffer"));
    EXPECT_FALSE(Exists("/NandDisk/HTML/Data/page.dat"));
    EXPECT_FALSE(Exists("/NandDisk/HTML/Users/logins.dat"));
    EXPECT_TRUE(Exists("/NandDisk/RamDisk"));
    EXPECT_TRUE(Exists("/NandDisk/HTML/Users"));
    EXPECT_EQ(Read("/NandDisk/cloud/settings.json"), "{}");
}

// The thread is still held up before its first wait when the object is destroyed. If the
// destructor did not end that wait, joining the thread would block and the test would hang instead
// of failing.
TEST_F(Backup, DestructionEndsTheWaitForAPowerMonitorThatNeverCame)
{
    CRamdiskBackup::Hooks hooks = Plain();
    hooks.powerMonitorReady = [] { return false; };
    backup.reset(new CRamdiskBackup(hooks));
    EXPECT_TRUE(backup->IsThreadRunning());
    backup.reset();   // returns
}

// The request is made before the first time-out and has to survive the whole warm-up. The watchdog
// hooks record the task number with its sign: 64 after registration, -64 after removal. One sign
// of life per time-out gives 29 + 1 = 30.
TEST_F(Backup, ARequestIsCopiedAtTheThirtiethTimeOutAndNotBefore)
{
    std::atomic<int> alive{0};
    std::atomic<int> registered{0};
    CRamdiskBackup::Hooks hooks = Plain();
    hooks.watchdogRegister = [&](uint32_t task) { registered = static_cast<int>(task); };
    hooks.watchdogAlive = [&](uint32_t task) { alive += task == 64 ? 1 : 0; };
    hooks.watchdogUnregister = [&](uint32_t task) { registered = -static_cast<int>(task); };
    Make(hooks);
    EXPECT_EQ(registered.load(), 64);
    // The text has no checksum trailer and is copied all the same: the trailer is not demanded on
    // the way to NAND.
    Write("/RamDisk/Cards.DAT", "card database");
    backup->MarkComponentChanged(21, 0);
    Tick(29);
    EXPECT_FALSE(Exists("/NandDisk/RamDisk/Cards.DAT"));
    EXPECT_FALSE(backup->IsWarmedUp());
    Tick();
    EXPECT_EQ(Read("/NandDisk/RamDisk/Cards.DAT"), "card database");
    EXPECT_EQ(alive.load(), 30);
    // Without a new request nothing is copied again.
    Write("/RamDisk/Cards.DAT", "changed");
    Tick(2);
    EXPECT_EQ(Read("/NandDisk/RamDisk/Cards.DAT"), "card database");
    backup->MarkComponentChanged(21, 0);
    Tick();
    EXPECT_EQ(Read("/NandDisk/RamDisk/Cards.DAT"), "changed");
    // Destroyed here and not in TearDown, because the unregister hook writes to a local variable
    // of this test.
    backup.reset();
    EXPECT_EQ(registered.load(), -64);
}

// Several types may share one file, as 7, 13, 14 and 18 do with Doors.DAT. An empty name means the
// type has no fixed file; for 28, the module firmware, the names come from a hook that is asked by
// module class.
TEST_F(Backup, SlotFileNames)
{
    struct Case {
        uint32_t type;
        const char* name;
    } cases[] = {
        {0, "Index.DAT"},        {2, "SerialLink1.DAT"}, {3, "SerialLink3.DAT"},     {7, "Doors.DAT"},
        {13, "Doors.DAT"},       {14, "Doors.DAT"},      {18, "Doors.DAT"},          {17, "AccessLevelsGroups.DAT"},
        {22, "CardSyncs.DAT"},   {26, "Application.LZM"}, {27, "Image.LZM"},         {28, ""},
        {34, "timezone.DAT"},    {35, "OsdpReaders.DAT"}, {36, ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(CRamdiskBackup::SlotFileName(c.type), c.name) << c.type;
}

TEST_F(Backup, AFileIsWrittenOnlyWhenItsNandCopyDiffersByteForByte)
{
    Make(Plain());
    WarmUp();
    // Doors behind types 7 and 13: one file, written once.
    Write("/RamDisk/Doors.DAT", "doors-1");
    backup->MarkComponentChanged(7, 0);
    backup->MarkComponentChanged(13, 0);
    Tick();
    EXPECT_EQ(Read("/NandDisk/RamDisk/Doors.DAT"), "doors-1");
    // The inode shows what the contents cannot: rewriting equal bytes through a new file would
    // leave the same text but another number.
    ino_t first = Inode("/NandDisk/RamDisk/Doors.DAT");
    backup->MarkComponentChanged(18, 0);
    Tick();
    EXPECT_EQ(Inode("/NandDisk/RamDisk/Doors.DAT"), first);   // equal: left alone

    // A file without a checksum trailer, changed in place at the same length.
    Write("/RamDisk/timezone.DAT", "CET-1CEST");
    backup->MarkComponentChanged(34, 0);
    Tick();
    // Both texts are nine bytes long, so comparing sizes would miss the change.
    Write("/RamDisk/timezone.DAT", "EET-2EEST");
    backup->MarkComponentChanged(34, 0);
    Tick();
    EXPECT_EQ(Read("/NandDisk/RamDisk/timezone.DAT"), "EET-2EEST");
    // A change past the first 1024-byte piece.
    std::string big(3000, 'a');
    Write("/RamDisk/Inputs.DAT", big);
    backup->MarkComponentChanged(8, 0);
    Tick();
    // Offset 2500 lies in the third piece, which runs from 2048 to 3071. A comparison that stopped
    // after the first piece would take the files for equal.
    big[2500] = 'b';
    Write("/RamDisk/Inputs.DAT", big);
    backup->MarkComponentChanged(8, 0);
    Tick();
    EXPECT_EQ(Read("/NandDisk/RamDisk/Inputs.DAT"), big);
}

TEST_F(Backup, ReadOnlyNandCopyIsReplaced)
{
    Write("/NandDisk/RamDisk/Relays.DAT", "old");
    ASSERT_EQ(chmod(Path("/NandDisk/RamDisk/Relays.DAT").c_str(), 0444), 0);
    Make(Plain());
    WarmUp();
    Write("/RamDisk/Relays.DAT", "new relays");
    backup->MarkComponentChanged(10, 0);
    Tick();
    EXPECT_EQ(Read("/NandDisk/RamDisk/Relays.DAT"), "new relays");
}

TEST_F(Backup, AFailedCopyStaysRequestedAndIsMadeOnceTheDiskTakesIt)
{
    Make(Plain());
    WarmUp();
    Write("/RamDisk/Cards.DAT", "cards");
    // 0 makes the backup's writes fail from the first one on; -1 switches the fault off again.
    // Three passes fail in a row, and the request must still be there for the fourth.
    CFile::SetWriteFaultAfter(0);
    backup->MarkComponentChanged(21, 0);
    Tick(3);
    EXPECT_FALSE(Exists("/NandDisk/RamDisk/Cards.DAT"));
    CFile::SetWriteFaultAfter(-1);
    Tick();   // no new request needed
    EXPECT_EQ(Read("/NandDisk/RamDisk/Cards.DAT"), "cards");
}

// Type 22 is left out of the ordinary passes even when it is requested. SaveCardSyncs() makes the
// copy at once on the caller's thread, needs an earlier request to do anything, and reports
// success when there was none.
TEST_F(Backup, CardSyncsWaitForTheFinalPassOrThePowerDownWarning)
{
    Make(Plain());
    WarmUp();
    Write("/RamDisk/CardSyncs.DAT", "syncs-1");
    EXPECT_TRUE(backup->SaveCardSyncs());   // nothing requested: nothing copied
    EXPECT_FALSE(Exists("/NandDisk/RamDisk/CardSyncs.DAT"));
    backup->MarkComponentChanged(22, 0);
    Tick(2);
    EXPECT_FALSE(Exists("/NandDisk/RamDisk/CardSyncs.DAT"));
    backup->Pause();
    EXPECT_TRUE(backup->SaveCardSyncs());   // also while paused
    EXPECT_EQ(Read("/NandDisk/RamDisk/CardSyncs.DAT"), "syncs-1");
    backup->Resume();
    // No new request follows this change, yet the last pass in the destructor takes the file.
    Write("/RamDisk/CardSyncs.DAT", "syncs-2");
    backup.reset();
    EXPECT_EQ(Read("/NandDisk/RamDisk/CardSyncs.DAT"), "syncs-2");
}

// Only one module class is remembered, so class 3 replaces class 2 when both are marked before the
// same time-out. A caller that needs both has to let a pass run in between.
TEST_F(Backup, ModuleFirmwareOfTheLastRequestedClassOnly)
{
    CRamdiskBackup::Hooks hooks = Plain();
    // Returns names without extension, such as "M3_0" and "M3_1"; the backup adds ".MFW".
    // std::to_string turns the uint8_t into a number, not a character.
    hooks.moduleFirmwareNames = [](uint8_t moduleClass) {
        std::vector<AnsiString> names;
        for (int i = 0; i < 2; ++i)
            names.push_back(AnsiString(("M" + std::to_string(moduleClass) + "_" + std::to_string(i)).c_str()));
        return names;
    };
    Make(hooks);
    WarmUp();
    for (const char* name : {"M2_0", "M3_0", "M3_1", "M11_0"})
        Write(std::string("/RamDisk/") + name + ".MFW", name);
    backup->MarkComponentChanged(28, 2);
    backup->MarkComponentChanged(28, 3);
    Tick();
    EXPECT_FALSE(Exists("/NandDisk/RamDisk/M2_0.MFW"));
    EXPECT_EQ(Read("/NandDisk/RamDisk/M3_0.MFW"), "M3_0");
    EXPECT_EQ(Read("/NandDisk/RamDisk/M3_1.MFW"), "M3_1");
    // Class 11 is not copied although the hook names its file and the file exists.
    backup->MarkComponentChanged(28, 11);
    Tick();
    EXPECT_FALSE(Exists("/NandDisk/RamDisk/M11_0.MFW"));
}

TEST_F(Backup, ModuleFirmwareWithoutAModulePollerCopiesNothing)
{
    Make(Plain());
    WarmUp();
    Write("/RamDisk/M3_0.MFW", "image");
    backup->MarkComponentChanged(28, 3);
    Tick();
    EXPECT_FALSE(Exists("/NandDisk/RamDisk/M3_0.MFW"));
}

// There is room for one extra name. A second one is refused, not queued, until a pass has copied
// the first. Queuing is a request in itself, so no component has to be marked. Refused names do
// not take up the place: "libfirst.so" is accepted right after three of them.
TEST_F(Backup, ExtraFileFirstNameWinsAndNamesMustStayInTheRamDisk)
{
    Make(Plain());
    WarmUp();
    Write("/RamDisk/libfirst.so", "first");
    Write("/RamDisk/libsecond.so", "second");
    EXPECT_FALSE(backup->QueueExtraFile("../etc/passwd"));
    EXPECT_FALSE(backup->QueueExtraFile("cloud/x"));
    EXPECT_FALSE(backup->QueueExtraFile(""));
    EXPECT_TRUE(backup->QueueExtraFile("libfirst.so"));
    EXPECT_FALSE(backup->QueueExtraFile("libsecond.so"));
    Tick();
    EXPECT_EQ(Read("/NandDisk/RamDisk/libfirst.so"), "first");
    EXPECT_FALSE(Exists("/NandDisk/RamDisk/libsecond.so"));
    EXPECT_TRUE(backup->QueueExtraFile("libsecond.so"));
    Tick();
    EXPECT_EQ(Read("/NandDisk/RamDisk/libsecond.so"), "second");
}

// Changes in the cloud folder have no component type of their own here; they travel along with a
// pass that another file asked for, in this case type 0.
TEST_F(Backup, CloudFolderGoesWithEveryPassWithoutLeftovers)
{
    Make(Plain());
    WarmUp();
    Write("/RamDisk/cloud/state.json", "{\"a\":1}");
    Write("/RamDisk/cloud/state.json.tmp99_0", "half");
    Write("/RamDisk/Index.DAT", "index");
    backup->MarkComponentChanged(0, 0);
    Tick();
    EXPECT_EQ(Read("/NandDisk/cloud/state.json"), "{\"a\":1}");
    EXPECT_FALSE(Exists("/NandDisk/cloud/state.json.tmp99_0"));
    Write("/RamDisk/cloud/state.json", "{\"a\":2}");
    backup->MarkComponentChanged(0, 0);
    Tick();
    EXPECT_EQ(Read("/NandDisk/cloud/state.json"), "{\"a\":2}");
}

// The return values differ while paused: WipeNandCopy() answers true although nothing is removed,
// and the two firmware deletions answer false. A caller cannot read from the wipe's result that
// files are gone.
TEST_F(Backup, PausedWritesAndRemovesNothing)
{
    Write("/NandDisk/RamDisk/Application.LZM", "app");
    Write("/NandDisk/RamDisk/M3_0.MFW", "image");
    Write("/NandDisk/RamDisk/EventBuffer/RamDiskBuffer.pro", "p");
    Make(Plain());
    WarmUp();
    backup->Pause();
    EXPECT_EQ(backup->IsPaused(), 1);
    Write("/RamDisk/Cards.DAT", "cards");
    backup->MarkComponentChanged(21, 0);
    Tick(2);
    EXPECT_FALSE(Exists("/NandDisk/RamDisk/Cards.DAT"));
    EXPECT_TRUE(backup->WipeNandCopy());
    EXPECT_FALSE(backup->DeleteFirmwareBackups());
    backup->DeleteEventBufferBackup();
    EXPECT_FALSE(backup->DeleteModuleFirmwareCopy("M3_0.MFW"));
    EXPECT_TRUE(Exists("/NandDisk/RamDisk/Application.LZM"));
    EXPECT_TRUE(Exists("/NandDisk/RamDisk/M3_0.MFW"));
    EXPECT_TRUE(Exists("/NandDisk/RamDisk/EventBuffer/RamDiskBuffer.pro"));
    // The request waited through the pause.
    backup->Resume();
    Tick();
    EXPECT_EQ(Read("/NandDisk/RamDisk/Cards.DAT"), "cards");
}

// The deletions work at once on the caller's thread, so neither a warm-up nor a time-out is
// needed.
TEST_F(Backup, DeletionsOfFirmwareAndEventRingCopies)
{
    Make(Plain());
    Write("/NandDisk/RamDisk/Image.LZM", "image");
    Write("/NandDisk/RamDisk/Cards.DAT", "cards");
    for (const char* ext : {".dat", ".pro", ".old"})
        Write(std::string("/NandDisk/RamDisk/EventBuffer/RamDiskBuffer") + ext, "r");
    // A removal that fails: reported, and the other is still removed.
    Write("/NandDisk/RamDisk/Application.LZM/inside", "x");
    EXPECT_FALSE(backup->DeleteFirmwareBackups());
    EXPECT_FALSE(Exists("/NandDisk/RamDisk/Image.LZM"));
    Write("/NandDisk/RamDisk/Image.LZM", "image");
    ASSERT_EQ(unlink(Path("/NandDisk/RamDisk/Application.LZM/inside").c_str()), 0);
    ASSERT_EQ(rmdir(Path("/NandDisk/RamDisk/Application.LZM").c_str()), 0);
    EXPECT_TRUE(backup->DeleteFirmwareBackups());
    EXPECT_FALSE(Exists("/NandDisk/RamDisk/Image.LZM"));
    EXPECT_TRUE(backup->DeleteFirmwareBackups());   // nothing left: nothing failed

    backup->DeleteEventBufferBackup();
    for (const char* ext : {".dat", ".pro", ".old"})
        EXPECT_FALSE(Exists(std::string("/NandDisk/RamDisk/EventBuffer/RamDiskBuffer") + ext));
    EXPECT_TRUE(Exists("/NandDisk/RamDisk/Cards.DAT"));

    // A module firmware image's copy goes; a name that is no module image
    // or leaves the folder is refused.
    Write("/NandDisk/RamDisk/M3_0.MFW", "image");
    EXPECT_TRUE(backup->DeleteModuleFirmwareCopy("M3_0.MFW"));
    EXPECT_FALSE(Exists("/NandDisk/RamDisk/M3_0.MFW"));
    EXPECT_TRUE(backup->DeleteModuleFirmwareCopy("M3_0.MFW"));   // already gone: nothing failed
    for (const char* refused : {"Cards.DAT", "../RamDisk/M3_0.MFW", "EventBuffer/x.MFW", ""})
        EXPECT_FALSE(backup->DeleteModuleFirmwareCopy(refused)) << refused;
    EXPECT_TRUE(Exists("/NandDisk/RamDisk/Cards.DAT"));
}

// The wipe is a direct call and takes effect before the first time-out.
TEST_F(Backup, WipeEmptiesTheNandCopyAndTheWebDataButNotTheCloud)
{
    Make(Plain());
    Write("/NandDisk/RamDisk/Cards.DAT", "c");
    Write("/NandDisk/RamDisk/EventBuffer/RamDiskBuffer.pro", "p");
    Write("/NandDisk/HTML/Users/logins.dat", "u");
    Write("/NandDisk/cloud/settings.json", "{}");
    // No web data folder: the users folder is emptied all the same.
    EXPECT_TRUE(backup->WipeNandCopy());
    EXPECT_FALSE(Exists("/NandDisk/RamDisk/Cards.DAT"));
    EXPECT_FALSE(Exists("/NandDisk/RamDisk/EventBuffer"));
    EXPECT_FALSE(Exists("/NandDisk/HTML/Users/logins.dat"));
    EXPECT_TRUE(Exists("/NandDisk/RamDisk"));
    EXPECT_TRUE(Exists("/NandDisk/HTML/Users"));
    EXPECT_TRUE(Exists("/NandDisk/cloud/settings.json"));
}

// Here the NAND side wins, the opposite of the definition files at construction, where an intact
// file on the RAM disk stays. Both texts are four bytes long, so the difference shows only in the
// contents.
TEST_F(Backup, RestoreCloudFolderBringsBackChangedEntries)
{
    Make(Plain());
    Write("/NandDisk/cloud/a.json", "nand");
    Write("/RamDisk/cloud/a.json", "ram!");
    backup->RestoreCloudFolder();
    EXPECT_EQ(Read("/RamDisk/cloud/a.json"), "nand");
}

namespace {

// Adds a ring with one record on the RAM disk and hooks through which the backup reads the ring
// and the controller status. The ring is made before any backup, so a restore finds its files
// already there.
class BackupRing : public Backup {
protected:
    void SetUp() override
    {
        Backup::SetUp();
        ring.reset(new CRamDiskBuffer(100, 90, 5, "/RamDisk/EventBuffer/", "", 3600u * 1000u));
        ASSERT_TRUE(ring->IsOpen());
        EventRecord r = SequenceRecord(1);
        ASSERT_EQ(ring->Append(r), 0);
    }
    void TearDown() override
    {
        // The hook hands out a bare pointer to the ring, and the backup's last pass still copies
        // from it. The ring must therefore outlive the backup, and both must end before the base
        // class removes the tree.
        backup.reset();
        ring.reset();
        Backup::TearDown();
    }
    // Appends the next record and then plays the ring's worker, up to 25 time-outs, until the ring
    // reports itself as changed. The append alone is not relied on to raise that mark.
    void ChangeRing()
    {
        EventRecord r = SequenceRecord(++sequence);
        ASSERT_LT(ring->Append(r), 5);
        for (int i = 0; i < 25 && !ring->IsChangedSinceCopy(); ++i)
            ring->WorkerTimeout();
        ASSERT_TRUE(ring->IsChangedSinceCopy());
    }
    CRamdiskBackup::Hooks WithRing()
    {
        CRamdiskBackup::Hooks hooks = Plain();
        hooks.eventRing = [this] { return ring.get(); };
        hooks.controllerStatus = [this] { return status.load(); };
        return hooks;
    }
    std::string NandPro() { return "/NandDisk/RamDisk/EventBuffer/RamDiskBuffer.pro"; }
    std::unique_ptr<CRamDiskBuffer> ring;
    // Atomic because the test sets it while the backup thread may read it through the hook.
    std::atomic<uint64_t> status{0};
    // Number of the last record appended. SetUp used 1, so the first ChangeRing() appends 2.
    uint32_t sequence = 1;
};

}  // namespace

TEST_F(BackupRing, TheRingIsCopiedOnlyWhileTheLinkIsLostOnBatteryAndChanged)
{
    struct Case {
        uint64_t status;
        bool changed;
        bool copied;
    } cases[] = {
        {kOnBattery, true, false},                  // host link up
        {kHostLinkLost, true, false},               // mains
        {kHostLinkLost | kOnBattery, false, false}, // nothing new
        {kHostLinkLost | kOnBattery, true, true},
    };
    for (const Case& c : cases) {
        status = c.status;
        // The backup of the previous round left a copy at its end, which would pass for one made
        // in this round. The changed mark is cleared as well, so that each round starts with just
        // the state its case names.
        unlink(Path(NandPro()).c_str());
        ring->TakeChangedSinceCopy();
        if (c.changed)
            ChangeRing();
        Make(WithRing());
        Tick(29);
        EXPECT_FALSE(Exists(NandPro()));
        Tick();
        EXPECT_EQ(Exists(NandPro()), c.copied) << c.status;
        if (c.copied) {
            EXPECT_EQ(Read(NandPro()), Read("/RamDisk/EventBuffer/RamDiskBuffer.pro"));
            EXPECT_TRUE(Exists("/NandDisk/RamDisk/EventBuffer/RamDiskBuffer.dat"));
            EXPECT_FALSE(ring->IsChangedSinceCopy());
        }
        backup.reset();
        // The final copy is made whatever the link and battery.
        EXPECT_TRUE(Exists(NandPro())) << c.status;
    }
}

// The first look is at time-out 30 and the next at 30 + 31 = 61. After the second Tick(30) the
// count stands at 60, so the change is still waiting; one more time-out copies it.
TEST_F(BackupRing, NextRingLookIsThirtyOneTimeOutsLater)
{
    status = kHostLinkLost | kOnBattery;
    Make(WithRing());
    Tick(30);   // looked at, nothing changed
    EXPECT_FALSE(Exists(NandPro()));
    ChangeRing();
    Tick(30);
    EXPECT_FALSE(Exists(NandPro()));
    Tick();
    EXPECT_TRUE(Exists(NandPro()));
}

// The changed mark is taken off the ring even when the copy then fails, so the ring no longer
// shows that a copy is missing. The backup has to remember that itself and try again at its next
// look, time-out 61.
TEST_F(BackupRing, AFailedRingCopyIsOwedUntilMade)
{
    status = kHostLinkLost | kOnBattery;
    ChangeRing();
    Make(WithRing());
    Tick(29);
    CFile::SetWriteFaultAfter(0);
    Tick();
    EXPECT_FALSE(Exists(NandPro()));
    EXPECT_FALSE(ring->IsChangedSinceCopy());
    CFile::SetWriteFaultAfter(-1);
    Tick(30);
    EXPECT_FALSE(Exists(NandPro()));
    Tick();   // the next look copies although the ring did not change again
    EXPECT_EQ(Read(NandPro()), Read("/RamDisk/EventBuffer/RamDiskBuffer.pro"));
}

// Follows three routes to the backup: the controller's component callback, the wipe of an event
// buffer that was never handed the backup, and the controller's own wipe of the RAM disk. Type 11
// is Holidays.DAT.
TEST_F(Backup, WiringLeadsTheControllerAndTheEventBufferToTheBackup)
{
    CController controller(false);
    CRamdiskBackup* wired = CreateRamdiskBackup(controller, Plain());
    ASSERT_NE(wired, nullptr);
    // The fixture holds the object meanwhile, so a failed ASSERT would still have it destroyed in
    // TearDown.
    backup.reset(wired);
    ASSERT_TRUE(Until([this] { return backup->WaitCount() >= 1; }));
    WarmUp();
    Write("/RamDisk/Holidays.DAT", "holidays");
    controller.onBackupComponent(11, 0);
    Tick();
    EXPECT_EQ(Read("/NandDisk/RamDisk/Holidays.DAT"), "holidays");

    Write("/NandDisk/RamDisk/EventBuffer/RamDiskBuffer.pro", "p");
    {
        CEventBuffer events("/RamDisk/EventBuffer/");
        events.Wipe();
    }
    EXPECT_FALSE(Exists("/NandDisk/RamDisk/EventBuffer/RamDiskBuffer.pro"));
    controller.WipeRamDisk();
    EXPECT_FALSE(Exists("/NandDisk/RamDisk/Holidays.DAT"));

    // Gives up the fixture's ownership before the object is destroyed together with its callbacks;
    // otherwise TearDown would delete it a second time.
    backup.release();
    DestroyRamdiskBackup(controller, wired);
    EXPECT_FALSE(controller.onBackupComponent);
    EXPECT_FALSE(controller.onWipeBackup);
}

// The caller gets a null pointer and the controller's callback stays empty, so nothing can call
// into the deleted object. The empty sleep hook lets the 500 probes pass without delay.
TEST_F(Backup, WiringDeletesABackupThatIsNotUsable)
{
    ASSERT_EQ(rmdir(Path("/NandDisk").c_str()), 0);
    CController controller(false);
    CRamdiskBackup::Hooks hooks = Plain();
    hooks.sleep = [](unsigned) {};
    EXPECT_EQ(CreateRamdiskBackup(controller, hooks), nullptr);
    EXPECT_FALSE(controller.onBackupComponent);
}

// The call ends the process, so it runs in a child process of the test. The exit code 64 is what
// carries the request.
TEST_F(Backup, ColdRebootAsksTheBoardForAColdRestart)
{
    EXPECT_EXIT(CRamdiskBackup::ColdReboot(), ::testing::ExitedWithCode(64), "");
}

// Accepted are names ending in ".tmp" or in ".tmp", digits, an underscore and digits. The refused
// names each miss one part: the dot in "tmp", the second number in "a.tmp12" and "a.tmp1_", the
// first in "a.tmp_3"; "a.tmpl_2" has a letter in place of the first number.
TEST(BackupNames, TemporaryNamesOfTheAtomicWriters)
{
    for (const char* name : {"Cards.DAT.tmp123_0", "a.tmp", "x.json.tmp1_22"})
        EXPECT_TRUE(CRamdiskBackup::IsTemporaryName(name)) << name;
    for (const char* name : {"Cards.DAT", "tmp", "a.tmpx", "a.tmp12", "a.tmp_3", "a.tmp1_", "a.tmpl_2"})
        EXPECT_FALSE(CRamdiskBackup::IsTemporaryName(name)) << name;
}
