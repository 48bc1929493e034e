#include <gtest/gtest.h>
#include "access/DriverRecordBuilder.h"
#include "core/CController.h"
#include "main/FactoryTestWiring.h"
#include "main/Startup.h"
#include "devices/CAte.h"
#include "devices/sim/SimCoProcessor.h"
#include "devices/tests/AteFixture.h"

namespace {

class FactoryTestStartup : public SimBoardTest {
protected:
    void SetUp() override
    {
        SimBoardTest::SetUp();
        ASSERT_TRUE(SignalThread::BlockSignals());
        ASSERT_TRUE(SignalThread::Start());
        icm = RegisterIoControlModel();
        RegisterPowerMonitorModel();
        RegisterLedPatternModels();
        RegisterWatchdogModel();
        RegisterCoProcessorModel();
        WriteDefaultDriverFile();
        ASSERT_TRUE(tester.Create(m_root, "/dev/ttyS4"));
        ASSERT_TRUE(line1.Create(m_root, "/dev/ttyS2"));
        ASSERT_TRUE(line2.Create(m_root, "/dev/ttyS3"));
        delete[] g_PcbData;
        g_PcbData = nullptr;
    }
    void TearDown() override
    {
        unsetenv("ZR5_TEST_JUMPER");
        delete g_Controller;
        g_Controller = nullptr;
        delete g_McuCoProcessor;
        g_McuCoProcessor = nullptr;
        delete[] g_PcbData;
        g_PcbData = nullptr;
        CController::s_factoryTest = CController::FactoryTestHooks();
        UnregisterCoProcessorModel();
        UnregisterWatchdogModel();
        UnregisterSimDevice("/dev/ICM0");
        UnregisterSimDevice("/dev/PMM0");
        SimBoardTest::TearDown();
    }
    // The board data of an untested board: Options2 bits 0 and 1 clear.
    void MakeUntestedBoard()
    {
        PCB_DATA pcb;
        Bytes bytes = ReadBytes("/dev/mtd3", 0, sizeof(pcb));
        memcpy(&pcb, bytes.data(), sizeof(pcb));
        pcb.Options2 &= ~3u;
        pcb.EEpromCksm = PcbDataChecksum(pcb);
        WriteBytes("/dev/mtd3", 0, &pcb, sizeof(pcb));
        ASSERT_TRUE(SimBoardPowerUp());
    }
    StartupSteps Steps()
    {
        StartupSteps s = DefaultStartupSteps();
        s.rebootOnBootImages = [] {};
        return s;
    }

    std::shared_ptr<SimIoControlModule> icm;
    PtyEnd tester, line1, line2;
};

}  // namespace

TEST_F(FactoryTestStartup, UntestedBoardWithTheTestJumperRunsTheFactoryTest)
{
    MakeUntestedBoard();
    icm->SetJumpers(0x00);
    InstallFactoryTest([](unsigned) {});
    ASSERT_EQ(RunStartup(Steps()), 0);
    ASSERT_NE(g_Controller, nullptr);
    EXPECT_TRUE(g_Controller->IsRunning());
    CAte* ate = g_Controller->FactoryTest();
    ASSERT_NE(ate, nullptr);

    for (int i = 0; i < 2000 && !ate->Started(); ++i)
        Sleep(1);
    EXPECT_TRUE(ate->DevicesReady());
    // The tester is answered on "com3:".
    tester.Send(AteRequest(0x6000, {0}));
    EXPECT_EQ(tester.Receive(9), (Bytes{0x7E, 0x00, 0x05, 0x00, 0x04, 0x09, 0x00, 0x12, 0x7F}));
    EXPECT_TRUE(ate->IsEngaged());

    // A card on reader 1 goes through the test event thread to its driver
    // and becomes reader 0's last card.
    CoProcessorModel()->PresentWiegand(0, 26, "2F623AE");
    for (int i = 0; i < 2000 && ate->LastCard(0) == 0; ++i)
        Sleep(1);
    EXPECT_EQ(ate->LastCard(0), 8065495u);
}

// The simulated board's start option: a root first made with the test
// jumper fitted (ZR5_TEST_JUMPER=1) holds an untested board, and the jumper
// reads fitted, so the start-up chooses the factory production test.
TEST_F(FactoryTestStartup, TestJumperStartOptionSelectsTheFactoryTest)
{
    setenv("ZR5_TEST_JUMPER", "1", 1);
    ASSERT_EQ(unlink(File("/dev/mtd3").c_str()), 0);
    ASSERT_TRUE(PrepareFactoryBoard());
    ASSERT_TRUE(SimBoardPowerUp());
    LoadPcbData();
    ASSERT_NE(g_PcbData, nullptr);
    // The board data alone does not choose it: without the jumper, normal mode.
    unsetenv("ZR5_TEST_JUMPER");
    icm = RegisterIoControlModel();
    EXPECT_FALSE(IsFactoryTestMode());

    setenv("ZR5_TEST_JUMPER", "1", 1);
    icm = RegisterIoControlModel();
    EXPECT_TRUE(IsFactoryTestMode());
    InstallFactoryTest([](unsigned) {});
    ASSERT_EQ(RunStartup(Steps()), 0);
    ASSERT_NE(g_Controller, nullptr);
    EXPECT_NE(g_Controller->FactoryTest(), nullptr);
}

TEST_F(FactoryTestStartup, WithoutTheFactoryTestTheStartEndsWithOne)
{
    MakeUntestedBoard();
    icm->SetJumpers(0x00);
    EXPECT_EQ(RunStartup(Steps()), 1);
}
