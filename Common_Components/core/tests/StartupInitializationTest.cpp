/*
 * Checks how a controller start decides its reset cause from the database files, the watchdog
 * flags and the saved status bits. SaveDatabase leaves files in the temporary board root through
 * one controller, and a fresh controller then starts on them, so the files carry the state from
 * one to the next. The cause is read back both as a status bit and as a code. Other tests restart
 * a controller in a child process, or damage a file, and look at what is left on the board.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <memory>
#include "core/CController.h"
#include "platform/WinApi.h"
#include "TempBoardRoot.h"

namespace {

const uint64_t kHardReset = 1ull << 22;
const uint64_t kFactoryDefault = 1ull << 23;
const uint64_t kOperatorReset = 1ull << 26;
const uint64_t kWarmReset = 1ull << 28;
const uint64_t kPowerOnReset = 1ull << 25;

class StartupInitialization : public TempBoardRoot {
protected:
    void SetUp() override
    {
        TempBoardRoot::SetUp();
        // Fixes the zone so that the default clock reads as the same date on every machine.
        setenv("TZ", "UTC0", 1);
        tzset();
    }
    // A controller whose every always-present component type saves and loads.
    std::unique_ptr<CController> MakeController()
    {
        std::unique_ptr<CController> c(new CController(false));
        // The owners for types 5 to 10 report success without storing anything, so these
        // components cannot turn a start into a hard one.
        for (uint32_t type = 5; type <= 10; ++type)
            c->SetComponentOwner(type, {[](uint8_t) { return true; }, [] { return true; }, nullptr});
        return c;
    }
    // Saves a complete database with the given status bits in the runtime variables.
    void SaveDatabase(uint64_t statusBits)
    {
        std::unique_ptr<CController> c = MakeController();
        c->SetDefaultControllerDefinition();
        // The bits must be in place before the loop, because processing the events is what writes
        // the files. This controller is then dropped and just its files remain.
        c->SetStatusBits(statusBits, true);
        for (uint16_t type : {1, 5, 6, 7, 8, 9, 10, 20})
            c->ProcessControllerEvent(ControllerEvent{CONTROLLER_EVENT_COMPONENT_MODIFIED, type, {}, 0, {}});
    }
};

}  // namespace

TEST_F(StartupInitialization, MissingDatabaseIsAHardStartWithTheDefaultClock)
{
    // Nothing was saved, so the board root has no database.
    std::unique_ptr<CController> c = MakeController();
    uint64_t reported = 0;
    c->processStatusChange = [&](uint64_t mask) { reported = mask; };
    c->InitializeZrController();
    EXPECT_NE(c->GetStatus() & kHardReset, 0u);
    EXPECT_EQ(reported & kHardReset, kHardReset);
    EXPECT_EQ(c->GetResetCause(), 2);
    EXPECT_EQ(c->definition.pinLength, 5);   // factory definition
    SYSTEMTIME now;
    GetLocalTime(&now);
    EXPECT_EQ(now.wYear, 2005);
    EXPECT_EQ(now.wMonth, 1);

    // Factory network settings make it a factory-default start.
    std::unique_ptr<CController> d = MakeController();
    // The second controller starts on what the first one left behind. With unconfigured network
    // settings the factory-default bit takes the place of the hard-reset bit.
    d->ipConfigured = [] { return false; };
    d->InitializeZrController();
    EXPECT_EQ(d->GetStatus() & (kHardReset | kFactoryDefault), kFactoryDefault);
    EXPECT_EQ(d->GetResetCause(), 3);
}

TEST_F(StartupInitialization, SoftStartCausesFromTheWatchdogAndTheRuntimeVariables)
{
    struct Case {
        uint64_t saved;
        uint32_t watchdog;
        uint64_t bit;
        uint8_t code;
    };
    // Without watchdog flag 3 the start counts as power-on, code 4. With the flag, a saved cause
    // is taken over, such as operator reset with code 6, and with none saved it is a warm reset,
    // code 3.
    const Case cases[] = {
        {0, 0, kPowerOnReset, 4},
        {0, 1u << 3, kWarmReset, 3},
        {kOperatorReset, 1u << 3, kOperatorReset, 6},
        {kPowerOnReset, 1u << 3, kPowerOnReset, 4},
    };
    for (const auto& k : cases) {
        SaveDatabase(k.saved);
        std::unique_ptr<CController> c = MakeController();
        c->watchdogResetFlags = [&] { return k.watchdog; };
        c->InitializeZrController();
        EXPECT_EQ(c->GetStatus() & kHardReset, 0u) << k.code;
        EXPECT_NE(c->GetStatus() & k.bit, 0u) << k.code;
        EXPECT_EQ(c->GetResetCause(), k.code);
    }
}

TEST_F(StartupInitialization, RestartRecordsItsCauseOrWipesTheDatabase)
{
    // The fast style forks at the EXPECT_EXIT statement, so the child goes on with this fixture
    // and its files. The threadsafe style would run the test again from its beginning in a new
    // process.
    GTEST_FLAG_SET(death_test_style, "fast");
    SaveDatabase(0);
    std::unique_ptr<CController> c = MakeController();
    ASSERT_TRUE(c->ReloadAllDefinitions(nullptr));
    // On the simulated board the reset of the board ends the program with 64.
    EXPECT_EXIT(c->RestartController(6), ::testing::ExitedWithCode(64), "");
    std::unique_ptr<CController> after = MakeController();
    after->watchdogResetFlags = [] { return 1u << 3; };
    after->InitializeZrController();
    EXPECT_EQ(after->GetResetCause(), 6);

    // Cause 2 removes the database instead of recording a cause. The files are checked from the
    // parent after the child has ended.
    EXPECT_EXIT(after->RestartController(2), ::testing::ExitedWithCode(64), "");
    struct stat st;
    EXPECT_NE(stat(Path("/RamDisk/RuntimeVariables.DAT").c_str(), &st), 0);
    EXPECT_NE(stat(Path("/RamDisk/Index.DAT").c_str(), &st), 0);
}

TEST_F(StartupInitialization, FirstStartOfAnUnconfiguredBoardSaysSo)
{
    std::unique_ptr<CController> c = MakeController();
    testing::internal::CaptureStdout();
    c->InitializeZrController();
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("first start: this panel is not configured yet"), std::string::npos) << out;
    // An empty board gets the friendly message in place of a complaint about missing components.
    EXPECT_EQ(out.find("Component missing"), std::string::npos) << out;
    EXPECT_NE(c->GetStatus() & kHardReset, 0u);   // still a hard start
}

TEST_F(StartupInitialization, DamagedControllerFileMakesAHardStart)
{
    SaveDatabase(0);
    // Opening for both input and output keeps the content, so one byte changes and the length
    // stays the same. The damage must be found from the content.
    std::fstream f(Path("/RamDisk/Controller.DAT"), std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(20);
    f.put('\x55');
    f.close();
    // Plants stored events before the start, to show that a hard start does not take them along
    // with the database.
    mkdir(Path("/RamDisk/EventBuffer").c_str(), 0755);
    std::ofstream(Path("/RamDisk/EventBuffer/RamDiskBuffer.dat")) << "records owed to the host";
    std::unique_ptr<CController> c = MakeController();
    testing::internal::CaptureStdout();
    c->InitializeZrController();
    std::string out = testing::internal::GetCapturedStdout();
    // The file is there: it is damaged, not missing, and kept to be looked at.
    EXPECT_NE(out.find("***Reset caused by Component damaged: 1***"), std::string::npos) << out;
    EXPECT_NE(c->GetStatus() & kHardReset, 0u);
    struct stat st;
    // The damaged file is kept under a second name.
    EXPECT_EQ(stat(Path("/RamDisk/Controller.DAT.damaged").c_str(), &st), 0);
    EXPECT_EQ(stat(Path("/RamDisk/EventBuffer/RamDiskBuffer.dat").c_str(), &st), 0);   // the events stay
}
