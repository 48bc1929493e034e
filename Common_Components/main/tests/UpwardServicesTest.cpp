// The upward services of every area on the program's own start-up, on the
// simulated board: the composition fills every entry (apart from the named
// gaps), and a start with an empty entry is refused with its name.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <cstring>
#include <string>
#include "access/CDoor.h"
#include "access/CInput.h"
#include "access/DriverRecordBuilder.h"
#include "core/CController.h"
#include "core/CIpConfig.h"
#include "devices/CMcuCoProcessor.h"
#include "devices/sim/SimCoProcessor.h"
#include "devices/sim/SimIoControlModule.h"
#include "main/Components.h"
#include "main/ProgramStop.h"
#include "main/ReaderWiring.h"
#include "main/Startup.h"
#include "main/tests/CompositionTeardown.h"
#include "main/UpwardServices.h"
#include "platform/CTimerService.h"
#include "platform/DebugLog.h"
#include "platform/PlatformClock.h"
#include "platform/SignalThread.h"
#include "platform/tests/SimBoardFixture.h"

namespace {

class UpwardServices : public SimBoardTest {
protected:
    void SetUp() override
    {
        SimBoardTest::SetUp();
        ASSERT_TRUE(SignalThread::BlockSignals());
        ASSERT_TRUE(SignalThread::Start());
        RegisterIoControlModel();
        RegisterCoProcessorModel();
        ASSERT_TRUE(WriteDefaultDriverFile());
        delete[] g_PcbData;
        g_PcbData = nullptr;
        memset(&ApplicationImageInfo, 0, sizeof(ApplicationImageInfo));
        PlatformClock::StartManual();
        logStart = DebugLog::Instance().Used();
    }

    void TearDown() override
    {
        ReleaseComposition(g_McuCoProcessor);
        delete g_McuCoProcessor;
        g_McuCoProcessor = nullptr;
        UnregisterCoProcessorModel();
        UnregisterSimDevice("/dev/ICM0");
        delete[] g_PcbData;
        g_PcbData = nullptr;
        PlatformClock::Reset();
        SimBoardTest::TearDown();
    }

    // The start-up as main runs it, with the timer service driven by the test.
    int Start()
    {
        StartupSteps steps = DefaultStartupSteps();
        CTimerService::SetManualTicksDefault(true);
        int code = RunStartup(steps);
        CTimerService::SetManualTicksDefault(false);
        return code;
    }

    // What the log gained since the test began.
    std::string LogSinceStart() const
    {
        const DebugLog& log = DebugLog::Instance();
        uint32_t used = log.Used();
        if (used < logStart)
            return std::string(log.Buffer(), used);
        return std::string(log.Buffer() + logStart, used - logStart);
    }

    uint32_t logStart = 0;
};

}  // namespace

TEST_F(UpwardServices, TheProgramsCompositionFillsEveryEntry)
{
    InstallComponentFactories();
    ASSERT_EQ(Start(), 0);
    ASSERT_NE(g_Controller, nullptr);
    ASSERT_TRUE(g_Controller->IsInEventLoop());
    unsigned entries = 0, gaps = 0;
    {
        MutexLocker lock(g_Controller->ComponentLock());
        for (const CServiceTable& table : UpwardServiceTables(*g_Controller)) {
            entries += static_cast<unsigned>(table.Entries().size());
            for (const std::string& name : table.Missing())
                ADD_FAILURE() << "missing upward service: " << name;
            // A gap that is wired now must leave the list.
            for (const std::string& name : table.FilledGaps())
                ADD_FAILURE() << "listed as a known gap but wired: " << name;
            for (const CServiceTable::Entry* gap : table.OpenGaps()) {
                ++gaps;
                EXPECT_FALSE(gap->note.empty()) << gap->name << " needs its reason";
                printf("known gap: %s (%s)\n", gap->name.c_str(), gap->note.c_str());
            }
        }
    }
    EXPECT_GT(entries, 300u);
    EXPECT_EQ(LogSinceStart().find("missing upward service"), std::string::npos);
    if (gaps != 0) {
        EXPECT_NE(LogSinceStart().find(std::to_string(gaps) + " upward services are not wired yet"),
                  std::string::npos);
    }
}

TEST_F(UpwardServices, AnEmptyEntryRefusesTheStartNamingIt)
{
    InstallComponentFactories();
    // The IP configuration's board-data service, which the composition
    // fills before the controller starts, is taken away again.
    CIpConfig::s_hooks.boardData = nullptr;
    EXPECT_EQ(Start(), 1);
    ASSERT_NE(g_Controller, nullptr);
    EXPECT_TRUE(g_Controller->StartRefused());
    EXPECT_FALSE(g_Controller->IsRunning());
    EXPECT_FALSE(g_Controller->IsInEventLoop());
    std::string log = LogSinceStart();
    EXPECT_NE(log.find("missing upward service: core: CIpConfig.boardData"), std::string::npos) << log;
    EXPECT_NE(log.find("the controller does not start"), std::string::npos);
    CIpConfig::s_hooks = IpConfigHooks();
}

// The refused start ends the process as main ends it: in order, with exit
// code 1 and without a report of the sanitizers the tests run under (the
// static objects' destructors must not meet a component still alive).
TEST_F(UpwardServices, ARefusedStartEndsTheProcessCleanlyWithCode1)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            InstallComponentFactories();
            CIpConfig::s_hooks.boardData = nullptr;
            EndStartup(Start());
        },
        ::testing::ExitedWithCode(1),
        ::testing::AllOf(::testing::Not(::testing::HasSubstr("runtime error")),
                         ::testing::Not(::testing::HasSubstr("Sanitizer"))));
}
