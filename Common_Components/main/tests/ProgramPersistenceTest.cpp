// The real ZR-5 on a simulated board with a saved database: killed at
// random moments while cards are read and inputs change, it loses no
// completed event and no saved definition; started on damaged files, it
// starts, keeps the events, names the damage in its log and never crashes.
//
// The ring and the component files are read here from their stored layout:
// the properties file (overflow read position, read position, write
// position, count, state, checksum; six little-endian words with the sum of
// the first twenty bytes last), the data file of 26-byte records at fixed
// slots and the overflow file of the kept records. The properties are saved
// some time after the appends: the records appended since run from the
// saved write position to the end mark (a slot of 26 bytes 0xFF).
#include <gtest/gtest.h>
#include <dirent.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>
#include "devices/tests/AteFixture.h"
#include "main/tests/ProgramOnBoard.h"
#include "main/tests/WebRequests.h"

namespace {

using programtest::ProgramOnBoard;
using programtest::WaitFor;
using namespace programtest::web;
typedef std::map<std::string, Bytes> Files;

const uint32_t kRingCapacity = 60000;
const uint32_t kRingKept = 50;
const uint32_t kNoOverflow = 0xFFFFFFFFu;
const char kRunning[] = "the controller runs";
const char kRing[] = "/RamDisk/EventBuffer";
const char kNandRing[] = "/NandDisk/RamDisk/EventBuffer";

Bytes ReadFile(const std::string& path)
{
    std::ifstream f(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

void WriteFile(const std::string& path, const Bytes& bytes)
{
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

uint32_t Le32(const uint8_t* p)
{
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}

// The records the ring in folder holds, oldest first, as its files say.
// An empty list when there is no ring; false when the files form none.
bool ReadRing(const std::string& folder, std::vector<Bytes>& records, std::string& why)
{
    records.clear();
    std::error_code ignored;
    if (!std::filesystem::exists(folder + "/RamDiskBuffer.pro", ignored))
        return true;
    Bytes pro = ReadFile(folder + "/RamDiskBuffer.pro");
    uint32_t sum = 0;
    for (size_t i = 0; i < 20 && i < pro.size(); ++i)
        sum += pro[i];
    if (pro.size() < 24 || sum != Le32(&pro[20])) {
        why = "the properties file is damaged";
        return false;
    }
    const uint32_t overflow = Le32(&pro[0]), read = Le32(&pro[4]), count = Le32(&pro[12]);
    const Bytes data = ReadFile(folder + "/RamDiskBuffer.dat");
    const Bytes old = ReadFile(folder + "/RamDiskBuffer.old");
    const uint32_t fromOverflow = overflow == kNoOverflow ? 0 : kRingKept + 1 - overflow;
    for (uint32_t i = 0; i < count; ++i) {
        const Bytes& file = i < fromOverflow ? old : data;
        const uint64_t slot = i < fromOverflow ? overflow + i : (read + (i - fromOverflow)) % kRingCapacity;
        if ((slot + 1) * 26 > file.size()) {
            why = "record " + std::to_string(i) + " of " + std::to_string(count) + " is not in the files";
            return false;
        }
        records.emplace_back(file.begin() + slot * 26, file.begin() + (slot + 1) * 26);
    }
    const uint32_t write = Le32(&pro[8]), state = Le32(&pro[16]);
    const uint32_t inData = count - fromOverflow;
    std::vector<Bytes> later;
    for (uint32_t i = 0; state != 8 && inData + i < kRingCapacity; ++i) {
        const uint64_t slot = (write + i) % kRingCapacity;
        if ((slot + 1) * 26 > data.size())
            break;
        const Bytes record(data.begin() + slot * 26, data.begin() + (slot + 1) * 26);
        if (record == Bytes(26, 0xFF)) {
            records.insert(records.end(), later.begin(), later.end());
            break;
        }
        uint32_t check = 0;
        for (size_t b = 0; b < 22; ++b)
            check += record[b];
        if (check != Le32(&record[22]) || record == Bytes(26, 0))
            break;
        later.push_back(record);
    }
    return true;
}

// Every definition file in a folder, by name.
Files DefinitionFiles(const std::string& folder)
{
    Files files;
    if (DIR* dir = opendir(folder.c_str())) {
        while (dirent* e = readdir(dir)) {
            const std::string name = e->d_name;
            if (name.size() > 4 && name.compare(name.size() - 4, 4, ".DAT") == 0)
                files[name] = ReadFile(folder + "/" + name);
        }
        closedir(dir);
    }
    return files;
}

// Where two record lists part: -1 when all of before is the start of after.
long FirstDifference(const std::vector<Bytes>& after, const std::vector<Bytes>& before)
{
    for (size_t i = 0; i < before.size(); ++i)
        if (i >= after.size() || after[i] != before[i])
            return static_cast<long>(i);
    return -1;
}

// The 26-bit Wiegand frame of a 24-bit card number on reader 1.
std::string WiegandCommand(uint32_t number)
{
    const uint32_t data = number & 0xFFFFFF;
    const uint32_t even = __builtin_popcount(data >> 12) & 1;
    const uint32_t odd = (__builtin_popcount(data & 0xFFF) & 1) ^ 1;
    char text[40];
    snprintf(text, sizeof(text), "wiegand 1 26 %X", (even << 25) | (data << 1) | odd);
    return text;
}

class ProgramPersistence : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(programtest::EnterPrivateNetwork()); }

    std::string Log() const { return board.Read("/ZR-5.log"); }
    // Log lines written since the mark.
    std::string LogSince(size_t mark) const
    {
        const std::string log = Log();
        return mark < log.size() ? log.substr(mark) : std::string();
    }
    ::testing::AssertionResult StartRunning()
    {
        const size_t mark = Log().size();
        ::testing::AssertionResult started = board.Start();
        if (!started)
            return started;
        if (!WaitFor([&] { return LogSince(mark).find(kRunning) != std::string::npos; }, std::chrono::seconds(60)))
            return ::testing::AssertionFailure() << "the controller did not run:\n" << LogSince(mark);
        return ::testing::AssertionSuccess();
    }
    std::vector<Bytes> Ring(const char* folder) const
    {
        std::vector<Bytes> records;
        std::string why;
        EXPECT_TRUE(ReadRing(board.File(folder), records, why)) << why;
        return records;
    }

    // A board with a saved database and some events: the first start in
    // web mode writes the whole database; back in link mode 0 (no host) a
    // few cards and input changes; each stop is orderly.
    void MakeSavedBoard()
    {
        ASSERT_TRUE(StartRunning());
        ASSERT_EQ(board.Board("linkmode 4"), "ok");
        ASSERT_TRUE(board.Stop());
        ASSERT_TRUE(StartRunning());
        ASSERT_TRUE(WaitFor([&] { return board.Exists("/RamDisk/Controller.DAT"); })) << "no database was saved";
        ASSERT_EQ(board.Board("linkmode 0"), "ok");
        ASSERT_TRUE(board.Stop());
        const size_t mark = Log().size();
        ASSERT_TRUE(StartRunning());
        for (uint32_t n = 1; n <= 3; ++n)
            ASSERT_EQ(board.Board(WiegandCommand(0x100 + n)), "ok");
        ASSERT_EQ(board.Board("input 1 1"), "ok");
        ASSERT_EQ(board.Board("input 1 0"), "ok");
        ASSERT_TRUE(WaitFor([&] { return Ring(kRing).size() >= 5; })) << "the cards and inputs left no events";
        ASSERT_TRUE(board.Stop());
        ASSERT_EQ(LogSince(mark).find("hard start"), std::string::npos) << "no saved database:\n" << LogSince(mark);
        ASSERT_TRUE(board.Exists("/RamDisk/Controller.DAT"));
    }

    // The next start is no hard start and brings back the events and the
    // definitions; it ends with an orderly stop.
    void ExpectStartBringsBack(const std::vector<Bytes>& ring, const Files& definitions)
    {
        const size_t again = Log().size();
        ASSERT_TRUE(StartRunning());
        EXPECT_EQ(LogSince(again).find("hard start"), std::string::npos) << LogSince(again);
        EXPECT_EQ(FirstDifference(Ring(kRing), ring), -1);
        EXPECT_EQ(DefinitionFiles(board.File("/RamDisk")), definitions);
        ASSERT_TRUE(board.Stop());
    }

    ProgramOnBoard board;
};

}  // namespace

// SIGKILL at random moments (during the start, while cards are read and
// inputs change), then a restart: every record the ring held at the kill is
// there after it, in its order, once; every saved definition stays as it
// was saved, and after a last orderly stop the NAND copy equals the RAM disk.
TEST_F(ProgramPersistence, KilledAtRandomMomentsLosesNoCompletedEventOrDefinition)
{
    ASSERT_NO_FATAL_FAILURE(MakeSavedBoard());
    std::mt19937 random(20261219);
    std::vector<Bytes> ring = Ring(kRing);
    const Files definitions = DefinitionFiles(board.File("/RamDisk"));
    const int kKills = 200;
    uint32_t card = 0x2000;
    size_t written = 0;
    for (int kill = 0; kill < kKills; ++kill) {
        SCOPED_TRACE("kill " + std::to_string(kill));
        if (random() % 3 == 0) {
            // Somewhere in the start.
            ASSERT_TRUE(board.Start());
            std::this_thread::sleep_for(std::chrono::microseconds(random() % 300000));
        } else {
            ASSERT_TRUE(StartRunning());
            std::vector<Bytes> now = Ring(kRing);
            ASSERT_EQ(FirstDifference(now, ring), -1) << "the start lost or changed a record";
            ASSERT_EQ(DefinitionFiles(board.File("/RamDisk")), definitions) << "the start lost a definition";
            const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(random() % 600);
            while (std::chrono::steady_clock::now() < until) {
                board.Board(random() % 2 ? WiegandCommand(++card) : "input 1 " + std::to_string(random() % 2));
                std::this_thread::sleep_for(std::chrono::microseconds(random() % 15000));
            }
        }
        board.Kill();
        std::vector<Bytes> now;
        std::string why;
        ASSERT_TRUE(ReadRing(board.File(kRing), now, why)) << why;
        ASSERT_EQ(FirstDifference(now, ring), -1) << "a completed record was lost or changed";
        written += now.size() - ring.size();
        ring = now;
        ASSERT_EQ(DefinitionFiles(board.File("/RamDisk")), definitions);
    }
    // The kills came while records were being written.
    EXPECT_GT(written, size_t(kKills));
    ASSERT_TRUE(StartRunning());
    ASSERT_TRUE(board.Stop());
    const std::vector<Bytes> last = Ring(kRing);
    EXPECT_EQ(FirstDifference(last, ring), -1);
    EXPECT_EQ(Ring(kNandRing), last);
    EXPECT_EQ(DefinitionFiles(board.File("/NandDisk/RamDisk")), DefinitionFiles(board.File("/RamDisk")));
}

// A definition saved from the web pages and then killed before the backup
// copied it to NAND (which waits 30 s after a start) comes back after the
// restart: the RAM disk that survived the kill is the newer copy.
TEST_F(ProgramPersistence, ADefinitionSavedJustBeforeAKillComesBack)
{
    ASSERT_TRUE(StartRunning());
    ASSERT_EQ(board.Board("linkmode 4"), "ok");
    ASSERT_TRUE(board.Stop());
    // The first start in web mode writes the whole database.
    ASSERT_TRUE(StartRunning());
    ASSERT_TRUE(WaitFor([&] { return board.Exists("/RamDisk/Doors.DAT"); })) << "no database was saved";
    ASSERT_TRUE(board.Stop());
    for (const char* unlock : {"00:00:07", "00:00:11"}) {
        SCOPED_TRACE(unlock);
        ASSERT_TRUE(StartRunning());
        ASSERT_TRUE(WaitFor([&] { return !ProgramOnBoard::WebExchange({0}).empty(); }));
        const std::string session = SessionOf(Login(ZR5_WEB_INSTALLER_LOGIN, ZR5_WEB_INSTALLER_LOGIN));
        ASSERT_EQ(session.size(), 16u);
        const std::string door = SessionRequest(session, "\"FunctionCall\":\"WebGetDoor\",\"ComponentNumber\":\"0\"");
        const Bytes before = ReadFile(board.File("/RamDisk/Doors.DAT"));
        const std::string saved =
            SessionRequest(session, AsSave(door, "WebGetDoor", "WebSaveDoor", "DoorUnlockTime", unlock));
        ASSERT_NE(saved.find("Success"), std::string::npos) << saved;
        // The delayed save has written the file: then the kill.
        ASSERT_TRUE(WaitFor([&] { return ReadFile(board.File("/RamDisk/Doors.DAT")) != before; }))
            << "the door was not saved";
        board.Kill();
        ASSERT_TRUE(StartRunning());
        ASSERT_TRUE(WaitFor([&] { return !ProgramOnBoard::WebExchange({0}).empty(); }));
        const std::string again = SessionOf(Login(ZR5_WEB_INSTALLER_LOGIN, ZR5_WEB_INSTALLER_LOGIN));
        ASSERT_EQ(again.size(), 16u);
        const std::string now = SessionRequest(again, "\"FunctionCall\":\"WebGetDoor\",\"ComponentNumber\":\"0\"");
        EXPECT_EQ(ValueOf(now, "DoorUnlockTime"), unlock) << now;
        SessionRequest(again, "\"FunctionCall\":\"Logout\"");
        ASSERT_TRUE(board.Stop());
    }
}

// A critical battery while the mains is lost powers the panel off (exit code
// 65 on the simulated board) after its own shut-down: the restart's safe
// state and saves, then the orderly stop. The RAM disk is gone at the next
// power-up; the NAND copy brings back the database and the events.
TEST_F(ProgramPersistence, APowerOffOnACriticalBatteryKeepsTheDatabaseAndEvents)
{
    ASSERT_NO_FATAL_FAILURE(MakeSavedBoard());
    const size_t mark = Log().size();
    ASSERT_TRUE(StartRunning());
    ASSERT_EQ(board.Board(WiegandCommand(0x300)), "ok");
    ASSERT_TRUE(WaitFor([&] { return !Ring(kRing).empty(); }));
    ASSERT_EQ(board.Board("battery 100"), "ok");
    ASSERT_EQ(board.Board("mains 0"), "ok");
    EXPECT_EQ(board.WaitForExit(), 65) << LogSince(mark);
    const std::string log = LogSince(mark);
    EXPECT_NE(log.find("the board stops the program for a power-off"), std::string::npos) << log;
    EXPECT_NE(log.find("stopped"), std::string::npos) << log;
    // The status light takes the power-off pattern (a single word).
    EXPECT_EQ(log.find("status light:"), std::string::npos) << log;
    const std::string commands = board.Read("/sim/commands.log");
    EXPECT_TRUE(commands.size() >= 9 && commands.compare(commands.size() - 9, 9, "poweroff\n") == 0) << commands;
    const std::vector<Bytes> ring = Ring(kRing);
    const Files definitions = DefinitionFiles(board.File("/RamDisk"));
    EXPECT_EQ(Ring(kNandRing), ring);
    EXPECT_EQ(DefinitionFiles(board.File("/NandDisk/RamDisk")), definitions);

    std::error_code ignored;
    std::filesystem::remove_all(board.File("/RamDisk"), ignored);
    std::filesystem::create_directory(board.File("/RamDisk"), ignored);
    ASSERT_NO_FATAL_FAILURE(ExpectStartBringsBack(ring, definitions));
}

namespace {

struct Damage {
    const char* name;
    std::function<void(const std::string& path)> apply;
};

const Damage kDamages[] = {
    {"flipped byte",
     [](const std::string& path) {
         Bytes bytes = ReadFile(path);
         if (!bytes.empty())
             bytes[bytes.size() / 2] ^= 0x20;
         WriteFile(path, bytes);
     }},
    {"truncation", [](const std::string& path) { (void)truncate(path.c_str(), std::filesystem::file_size(path) / 2); }},
    {"zero length", [](const std::string& path) { (void)truncate(path.c_str(), 0); }},
    {"oversize", [](const std::string& path) { (void)truncate(path.c_str(), 64ll << 20); }},
};

// One case: a copy of the saved board, one file damaged, one start and an
// orderly stop. What went wrong, or "".
std::string RunDamagedBoard(const std::string& saved, const std::string& file, bool inNand, const Damage& damage,
                            const std::vector<Bytes>& events)
{
    ProgramOnBoard board;
    std::filesystem::copy(saved, board.Root(), std::filesystem::copy_options::recursive);
    const std::string name = file.substr(file.rfind('/') + 1);
    if (inNand) {
        // As after a power cut: the RAM disk is empty and comes from NAND.
        std::filesystem::remove_all(board.File("/RamDisk"));
        std::filesystem::create_directory(board.File("/RamDisk"));
    }
    damage.apply(board.File((inNand ? "/NandDisk" : "") + file));
    std::string what = std::string(damage.name) + " of " + (inNand ? "the NAND copy of " : "") + file + ": ";
    if (!board.Start())
        return what + "the program did not start\n" + board.Log();
    const bool ran = WaitFor([&] { return board.Read("/ZR-5.log").find(kRunning) != std::string::npos; },
                             std::chrono::seconds(60));
    const ::testing::AssertionResult stopped = board.Stop();
    const std::string log = board.Read("/ZR-5.log");
    if (!ran || !stopped)
        return what + "the program did not run and stop in order (" + stopped.message() + ")\n" + log;
    const size_t at = log.find(name);
    const size_t word = at == std::string::npos ? std::string::npos : log.find("damaged", at);
    if (word == std::string::npos || log.find('\n', at) < word)
        return what + "the log does not name the damaged file\n" + log;
    std::vector<Bytes> now;
    std::string why;
    if (!ReadRing(board.File(kRing), now, why))
        return what + "the ring after the start: " + why;
    // The ring's own NAND copy, damaged after a power cut, is the only copy
    // left: what it lost is lost (and its files are kept to be looked at).
    const bool ringFile = name.compare(0, 13, "RamDiskBuffer") == 0;
    if (ringFile && inNand)
        return std::string();
    // Every record is kept; a flipped byte in the data file of the ring on
    // the RAM disk damages one record, which is skipped.
    long differ = FirstDifference(now, events);
    if (differ >= 0 && ringFile && std::string(damage.name) == "flipped byte" && now.size() >= events.size()) {
        std::vector<Bytes> rest = now;
        rest[static_cast<size_t>(differ)] = events[static_cast<size_t>(differ)];
        differ = FirstDifference(rest, events);
    }
    if (differ >= 0)
        return what + "event " + std::to_string(differ) + " of " + std::to_string(events.size()) + " was lost\n" + log;
    return std::string();
}

}  // namespace

// Each definition file and the ring files, damaged on the RAM disk (a kill or
// a crash) or in the NAND copy (restored after a power cut) in four ways:
// the program starts, keeps the events, names the damaged file in its log
// at the default level and stops in order.
TEST_F(ProgramPersistence, DamagedFilesAreReportedByNameAndTheEventsKept)
{
    ASSERT_NO_FATAL_FAILURE(MakeSavedBoard());
    const std::vector<Bytes> events = Ring(kRing);
    ASSERT_EQ(Ring(kNandRing), events);
    std::vector<std::string> files;
    for (const auto& entry : DefinitionFiles(board.File("/RamDisk")))
        files.push_back("/RamDisk/" + entry.first);
    files.push_back("/RamDisk/EventBuffer/RamDiskBuffer.pro");
    files.push_back("/RamDisk/EventBuffer/RamDiskBuffer.dat");
    ASSERT_GE(files.size(), 12u);
    std::filesystem::remove(board.File("/ZR-5.log"));
    std::filesystem::remove(board.File("/program.log"));
    std::filesystem::remove(board.File("/sim/board.sock"));

    struct Case {
        std::string file;
        bool inNand;
        const Damage* damage;
    };
    std::vector<Case> cases;
    for (const std::string& file : files)
        for (bool inNand : {false, true})
            for (const Damage& damage : kDamages)
                cases.push_back({file, inNand, &damage});
    // Workers of their own, each in a network namespace of its own so that
    // the programs' fixed ports never meet; each reports what went wrong.
    const unsigned kWorkers = 6;
    std::vector<pid_t> workers;
    for (unsigned w = 0; w < kWorkers; ++w) {
        const std::string report = board.Root() + "/report" + std::to_string(w);
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            std::string failures;
            if (!::EnterPrivateNetwork().empty())
                failures = "no network namespace for a worker\n";
            unsigned ran = 0;
            for (size_t i = w; i < cases.size() && failures.empty(); i += kWorkers, ++ran) {
                const std::string failure =
                    RunDamagedBoard(board.Root(), cases[i].file, cases[i].inNand, *cases[i].damage, events);
                if (!failure.empty())
                    failures += failure + "\n";
            }
            WriteFile(report, Bytes(failures.begin(), failures.end()));
            _exit(static_cast<int>(ran));
        }
        workers.push_back(pid);
    }
    unsigned ran = 0;
    for (unsigned w = 0; w < kWorkers; ++w) {
        int status = 0;
        waitpid(workers[w], &status, 0);
        EXPECT_TRUE(WIFEXITED(status)) << "worker " << w << " ended with " << status;
        ran += WIFEXITED(status) ? WEXITSTATUS(status) : 0;
        const Bytes report = ReadFile(board.Root() + "/report" + std::to_string(w));
        EXPECT_TRUE(report.empty()) << std::string(report.begin(), report.end());
        EXPECT_TRUE(std::filesystem::exists(board.Root() + "/report" + std::to_string(w))) << "worker " << w;
    }
    EXPECT_EQ(ran, cases.size());
}

namespace {

// The board's factory block (the first bytes of /dev/mtd3) with the
// tested-board status set or clear: a board that is not tested starts the
// factory production test when the test jumper is fitted.
void MarkBoardTested(const ProgramOnBoard& board, bool tested)
{
    const std::string path = board.File("/dev/mtd3");
    Bytes flash = ReadFile(path);
    ASSERT_GE(flash.size(), sizeof(PCB_DATA));
    PCB_DATA pcb;
    memcpy(&pcb, flash.data(), sizeof pcb);
    pcb.Options2 = tested ? (pcb.Options2 | kPcbOptions2Tested)
                          : (pcb.Options2 & ~(kPcbOptions2Tested | kPcbOptions2Locked));
    pcb.EEpromCksm = PcbDataChecksum(pcb);
    memcpy(flash.data(), &pcb, sizeof pcb);
    WriteFile(path, flash);
}

// A start option of the simulated board for the programs started while it
// lives (the test jumper, the boot kind).
struct StartOption {
    StartOption(const char* name, const char* value) : name(name) { setenv(name, value, 1); }
    ~StartOption() { unsetenv(name); }
    const char* name;
};

// The factory tester's acknowledge frame.
const Bytes kAteAcknowledge = {0x7E, 0x00, 0x05, 0x00, 0x04, 0x09, 0x00, 0x12, 0x7F};

}  // namespace

// The factory production test on a board that holds a saved database and
// events: the tester, on "com3:" as on the board, starts the test and asks
// for a reboot, then (after the restart) for a power-off. Each ends the
// real program in order with the simulated board's exit code (64, 65); the
// test touches neither the database nor the events, and the board, marked
// tested again, starts normally with both.
TEST_F(ProgramPersistence, FactoryTestRebootAndPowerOffKeepTheDatabaseAndEvents)
{
    ASSERT_NO_FATAL_FAILURE(MakeSavedBoard());
    const std::vector<Bytes> ring = Ring(kRing);
    const Files definitions = DefinitionFiles(board.File("/RamDisk"));
    ASSERT_FALSE(ring.empty());
    ASSERT_EQ(Ring(kNandRing), ring);
    ASSERT_EQ(DefinitionFiles(board.File("/NandDisk/RamDisk")), definitions);
    ASSERT_NO_FATAL_FAILURE(MarkBoardTested(board, false));
    // The tester's end of "com3:" and the loop ends of "com1:" and "com2:".
    PtyEnd tester, line1, line2;
    for (const char* port : {"/dev/ttyS2", "/dev/ttyS3", "/dev/ttyS4"})
        std::filesystem::remove(board.File(port));
    ASSERT_TRUE(line1.Create(board.Root(), "/dev/ttyS2"));
    ASSERT_TRUE(line2.Create(board.Root(), "/dev/ttyS3"));
    ASSERT_TRUE(tester.Create(board.Root(), "/dev/ttyS4"));
    const StartOption jumper("ZR5_TEST_JUMPER", "1");
    // The test is engaged once its start request is acknowledged (sent
    // again until the program has opened its end of the link).
    auto engage = [&] {
        return WaitFor([&] {
            tester.Send(AteRequest(ATE_START_TEST, {0}));
            return tester.Receive(kAteAcknowledge.size(), 500) == kAteAcknowledge;
        });
    };
    struct Request {
        const char* what;
        Bytes frame;
        int exitCode;
        const char* command;
        const char* boot;   // the start before it: a power-up, or the restart after a reboot
    };
    const Request requests[] = {
        {"reboot", AteRequest(ATE_REBOOT, {}), 64, "reboot\n", "power-up"},
        // Control kind 10 with value bit 0 clear: the board powers off.
        {"power-off", AteRequest(ATE_CONTROL_OUTPUTS, {10, 0x00, 0x01, 0x00, 0x00}), 65, "poweroff\n", "warm"},
    };
    for (const Request& request : requests) {
        SCOPED_TRACE(request.what);
        const std::vector<Bytes> ramRing = Ring(kRing);
        const Files ramDefinitions = DefinitionFiles(board.File("/RamDisk"));
        const size_t mark = Log().size();
        {
            const StartOption boot("ZR5_BOOT", request.boot);
            ASSERT_TRUE(board.Start());
        }
        tester.Receive(4096, 50);
        ASSERT_TRUE(engage()) << "the factory test does not answer on com3:\n" << LogSince(mark);
        tester.Send(request.frame);
        if (request.exitCode == 64) {
            EXPECT_EQ(tester.Receive(kAteAcknowledge.size()), kAteAcknowledge) << "the reboot was not acknowledged";
        }
        EXPECT_EQ(board.WaitForExit(), request.exitCode) << LogSince(mark);
        const std::string log = LogSince(mark);
        EXPECT_NE(log.find(std::string("the board stops the program for a ") + request.what), std::string::npos)
            << log;
        EXPECT_NE(log.find("stopped"), std::string::npos) << log;
        const std::string commands = board.Read("/sim/commands.log");
        const std::string last = request.command;
        EXPECT_TRUE(commands.size() >= last.size() &&
                    commands.compare(commands.size() - last.size(), last.size(), last) == 0)
            << commands;
        // Neither copy of the database or the events was touched.
        EXPECT_EQ(Ring(kNandRing), ring);
        EXPECT_EQ(DefinitionFiles(board.File("/NandDisk/RamDisk")), definitions);
        EXPECT_EQ(Ring(kRing), ramRing);
        EXPECT_EQ(DefinitionFiles(board.File("/RamDisk")), ramDefinitions);
        // The RAM disk does not outlive the reboot or the power-off.
        std::error_code ignored;
        std::filesystem::remove_all(board.File("/RamDisk"), ignored);
        std::filesystem::create_directory(board.File("/RamDisk"), ignored);
    }

    ASSERT_NO_FATAL_FAILURE(MarkBoardTested(board, true));
    ASSERT_NO_FATAL_FAILURE(ExpectStartBringsBack(ring, definitions));
}
