/*
 * Runs CWatchdog against SimWatchdog, a driver model that records the requests it gets, and checks
 * what the supervisor thread sends and when. Tasks register a bit and report alive; when the
 * reported bits match the registered ones, the supervisor sends the time-out again, which
 * refreshes the hardware. Because that happens on another thread, the tests wait for a number of
 * recorded requests before looking at them. The second fixture lets the time-out run out: the
 * reset ends a forked child with exit code 64, and the cause reaches the parent through a file in
 * the shared board root.
 */
#include <gtest/gtest.h>
#include <unistd.h>
#include <cerrno>
#include <memory>
#include <string>
#include "platform/CWatchdog.h"
#include "platform/PlatformClock.h"
#include "platform/WinApi.h"
#include "platform/sim/BoardControlSocket.h"
#include "platform/sim/SimBoard.h"
#include "platform/sim/SimWatchdog.h"
#include "platform/tests/TempBoardRoot.h"

namespace {
const unsigned kWaitMs = 5000;   // bound of a wait for the supervisor thread

// A refresh and a changed time-out are the same request to the driver. The first pass sends one
// too, so a count of 1 means that no refresh has happened yet.
size_t CountOf(const SimWatchdog& model, uint32_t request)
{
    size_t n = 0;
    for (const SimWatchdog::Request& r : model.Requests())
        n += r.request == request ? 1 : 0;
    return n;
}

// Waits until the driver has had `count` refreshes (set-time-out requests).
bool WaitForRefreshes(const SimWatchdog& model, size_t count)
{
    // Returns as soon as the count is reached; the limit matters only when the refresh doesn't
    // come.
    for (unsigned waited = 0; waited < kWaitMs; ++waited) {
        if (CountOf(model, kWatchdogSetTimeout) >= count)
            return true;
        Sleep(1);
    }
    return false;
}

// Waits until the supervisor has been quiet for a while.
void Settle(const SimWatchdog& model)
{
    // Used to show that something did not happen, where there is no request to wait for. A new
    // request starts the quiet stretch of about 20 ms again.
    size_t seen = model.Requests().size();
    for (int quiet = 0; quiet < 20; ++quiet) {
        Sleep(1);
        size_t now = model.Requests().size();
        if (now != seen) {
            seen = now;
            quiet = 0;
        }
    }
}

bool WaitForEnabled(const SimWatchdog& model)
{
    for (unsigned waited = 0; waited < kWaitMs && !model.Enabled(); ++waited)
        Sleep(1);
    return model.Enabled();
}

class WatchdogTest : public ::testing::Test {
protected:
    // The model must be registered before a test constructs its CWatchdog, which opens the device.
    // The watchdog is a local of the test body, so it is gone before TearDown takes the model
    // away.
    void SetUp() override { model = RegisterWatchdogModel(); }
    void TearDown() override
    {
        UnregisterWatchdogModel();
        model.reset();
        PlatformClock::Reset();
    }

    TempBoardRoot root;
    std::shared_ptr<SimWatchdog> model;
};

TEST_F(WatchdogTest, TheFirstPassSendsTheTimeOutAndEnables)
{
    CWatchdog watchdog(CWatchdog::kControllerTimeoutMs, false);
    ASSERT_TRUE(watchdog.IsOpen());
    // Two requests are the whole first pass, and their order is part of the check: the time-out
    // has to be set before counting starts.
    ASSERT_TRUE(model->WaitForRequests(2, kWaitMs));
    std::vector<SimWatchdog::Request> requests = model->Requests();
    EXPECT_EQ(requests[0].request, kWatchdogSetTimeout);
    EXPECT_EQ(requests[0].value, 120000u);
    EXPECT_EQ(requests[1].request, kWatchdogEnable);
    EXPECT_TRUE(model->Enabled());
    EXPECT_NE(BoardControlSocket::StatusJson().find("\"watchdog\":{\"enabled\":1,\"timeout\":120000,"),
              std::string::npos);
    // With no task registered nothing refreshes the hardware.
    EXPECT_TRUE(watchdog.ReportAlive(kWatchdogTaskController));
    Settle(*model);
    EXPECT_EQ(CountOf(*model, kWatchdogSetTimeout), 1u);
}

TEST_F(WatchdogTest, OnlyWhenEveryRegisteredTaskReportedIsTheHardwareRefreshed)
{
    CWatchdog watchdog(CWatchdog::kControllerTimeoutMs, false);
    ASSERT_TRUE(WaitForEnabled(*model));
    watchdog.RegisterTask(kWatchdogTaskController | kWatchdogTaskRamdiskBackup);
    // Three reports of one task don't stand in for the missing report of the other; they set the
    // same bit again.
    for (int i = 0; i < 3; ++i)
        watchdog.ReportAlive(kWatchdogTaskController);
    Settle(*model);
    EXPECT_EQ(CountOf(*model, kWatchdogSetTimeout), 1u);
    EXPECT_EQ(watchdog.AliveMask(), uint32_t(kWatchdogTaskController));

    watchdog.ReportAlive(kWatchdogTaskRamdiskBackup);
    ASSERT_TRUE(WaitForRefreshes(*model, 2));
    Settle(*model);
    EXPECT_EQ(CountOf(*model, kWatchdogSetTimeout), 2u);
    EXPECT_EQ(model->Requests().back().value, 120000u);
    // A refresh clears the reported bits, so both tasks have to report anew for the next one.
    EXPECT_EQ(watchdog.AliveMask(), 0u);

    // The backup thread ends: its bit no longer holds the refresh back.
    watchdog.ReportAlive(kWatchdogTaskController);
    Settle(*model);
    EXPECT_EQ(CountOf(*model, kWatchdogSetTimeout), 2u);
    // The controller's bit is already waiting, so taking the backup bit out of the registered mask
    // makes the two masks match without another report.
    watchdog.UnregisterTask(kWatchdogTaskRamdiskBackup);
    ASSERT_TRUE(WaitForRefreshes(*model, 3));
    watchdog.ReportAlive(kWatchdogTaskController);
    ASSERT_TRUE(WaitForRefreshes(*model, 4));
}

TEST_F(WatchdogTest, ReportsOfUnregisteredBitsCountForNothing)
{
    CWatchdog watchdog(CWatchdog::kControllerTimeoutMs, false);
    ASSERT_TRUE(WaitForEnabled(*model));
    // The IP host link and the web server share bit 8: one unregistering
    // leaves neither supervised.
    watchdog.RegisterTask(kWatchdogTaskController | kWatchdogTaskIpLink);
    // Registration is a mask, not a counter: registering the bit twice and unregistering it once
    // leaves it clear.
    watchdog.RegisterTask(kWatchdogTaskIpLink);
    watchdog.UnregisterTask(kWatchdogTaskIpLink);
    EXPECT_EQ(watchdog.RegisteredMask(), uint32_t(kWatchdogTaskController));
    watchdog.ReportAlive(kWatchdogTaskIpLink);
    watchdog.ReportAlive(kWatchdogTaskWebService);
    // Bits that aren't registered are dropped when reported, not stored for later.
    EXPECT_EQ(watchdog.AliveMask(), 0u);
    // A report naming a registered and an unregistered bit still lets the
    // masks match.
    watchdog.ReportAlive(kWatchdogTaskController | kWatchdogTaskWebService);
    ASSERT_TRUE(WaitForRefreshes(*model, 2));
}

TEST_F(WatchdogTest, DisableTimeOutAndEnableReachTheDriverInPassOrder)
{
    CWatchdog watchdog(CWatchdog::kControllerTimeoutMs, false);
    // Waiting after each call fixes the place of its request in the list, so the indices below are
    // certain.
    ASSERT_TRUE(model->WaitForRequests(2, kWaitMs));
    EXPECT_TRUE(watchdog.Disable());
    ASSERT_TRUE(model->WaitForRequests(3, kWaitMs));
    EXPECT_FALSE(model->Enabled());
    EXPECT_TRUE(watchdog.SetTimeout(5000));
    ASSERT_TRUE(model->WaitForRequests(4, kWaitMs));
    // Zero keeps the present time-out and sends the enable alone, one request. A non-zero value,
    // as in the next call, sends the time-out first and so adds two.
    EXPECT_TRUE(watchdog.Enable(0));
    ASSERT_TRUE(model->WaitForRequests(5, kWaitMs));
    EXPECT_TRUE(watchdog.Enable(3000));
    ASSERT_TRUE(model->WaitForRequests(7, kWaitMs));
    std::vector<SimWatchdog::Request> r = model->Requests();
    ASSERT_EQ(r.size(), 7u);
    EXPECT_EQ(r[2].request, kWatchdogDisable);
    EXPECT_EQ(r[3].request, kWatchdogSetTimeout);
    EXPECT_EQ(r[3].value, 5000u);
    EXPECT_EQ(r[4].request, kWatchdogEnable);
    EXPECT_EQ(r[5].request, kWatchdogSetTimeout);
    EXPECT_EQ(r[5].value, 3000u);
    EXPECT_EQ(r[6].request, kWatchdogEnable);
    EXPECT_TRUE(model->Enabled());
    EXPECT_EQ(model->TimeoutMs(), 3000u);
}

TEST_F(WatchdogTest, WithoutTheDeviceEveryRequestFails)
{
    // Done before construction, so the open fails. The object must still be usable: calls answer
    // false, and the cause and the mask read as 0.
    UnregisterWatchdogModel();
    CWatchdog watchdog(CWatchdog::kControllerTimeoutMs, false);
    EXPECT_FALSE(watchdog.IsOpen());
    EXPECT_FALSE(watchdog.RegisterTask(1));
    EXPECT_FALSE(watchdog.ReportAlive(1));
    EXPECT_FALSE(watchdog.UnregisterTask(1));
    EXPECT_FALSE(watchdog.SetTimeout(1000));
    EXPECT_FALSE(watchdog.Enable(1));
    EXPECT_FALSE(watchdog.Disable());
    EXPECT_EQ(watchdog.GetResetCause(), 0u);
    EXPECT_EQ(watchdog.RegisteredMask(), 0u);
}

TEST_F(WatchdogTest, TheDriverRefusesMalformedRequests)
{
    // Opened directly, without a CWatchdog, so no supervisor adds requests of its own.
    HANDLE fd = CreateFile("/dev/watchdog0", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING);
    ASSERT_NE(fd, INVALID_HANDLE_VALUE);
    uint32_t zero = 0, ms = 60000;
    // Filled with 0xff so that the zeros expected at the end prove the driver wrote the whole four
    // bytes.
    uint8_t out[4] = {0xff, 0xff, 0xff, 0xff};
    struct Case {
        uint32_t request;
        void* in;
        DWORD inSize;
        DWORD outSize;
        int error;   // 0: accepted
    };
    // A size other than four bytes or a zero time-out gives EINVAL, a null input buffer EFAULT, an
    // unknown code ENOTTY. The accepted requests come last, so their effect is what the checks
    // after the loop see.
    const Case cases[] = {
        {kWatchdogSetTimeout, &ms, 2, 0, EINVAL},   {kWatchdogSetTimeout, &zero, 4, 0, EINVAL},
        {kWatchdogSetTimeout, nullptr, 4, 0, EFAULT}, {kWatchdogGetStatus, nullptr, 0, 2, EINVAL},
        {kWatchdogGetResetCause, nullptr, 0, 3, EINVAL}, {0xc0105760u, nullptr, 0, 4, ENOTTY},
        {kWatchdogSetTimeout, &ms, 4, 0, 0},        {kWatchdogGetResetCause, nullptr, 0, 4, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.request) + " in " + std::to_string(c.inSize));
        // Cleared so that a left-over error can't pass for this call's.
        errno = 0;
        bool ok = DeviceIoControl(fd, c.request, c.in, c.inSize, out, c.outSize, nullptr, nullptr) != FALSE;
        EXPECT_EQ(ok, c.error == 0);
        if (!ok) {
            EXPECT_EQ(errno, c.error);
        }
    }
    EXPECT_EQ(model->TimeoutMs(), 60000u);
    EXPECT_FALSE(model->Enabled());
    EXPECT_EQ(out[0], kResetCausePowerOn);
    EXPECT_EQ(out[1] | out[2] | out[3], 0);
    CloseHandle(fd);
}

TEST_F(WatchdogTest, ARefreshedWatchdogCountsOnThePlatformClock)
{
    // Started before the watchdog, so that its whole countdown runs on the manual clock.
    PlatformClock::StartManual();
    CWatchdog watchdog(CWatchdog::kControllerTimeoutMs, false);
    ASSERT_TRUE(WaitForEnabled(*model));
    watchdog.RegisterTask(kWatchdogTaskController);
    for (size_t i = 0; i < 4; ++i) {
        // Four steps make 400,000 ms, far beyond one time-out of 120,000; only the refresh in
        // between keeps the process alive. The expected count is the first pass plus i + 1
        // refreshes.
        PlatformClock::Advance(100000);
        watchdog.ReportAlive(kWatchdogTaskController);
        ASSERT_TRUE(WaitForRefreshes(*model, 2 + i));
    }
    EXPECT_EQ(model->MsLeft(), 119999u);
    PlatformClock::Advance(119998);
    Sleep(5);
    EXPECT_EQ(model->MsLeft(), 1u);   // still counting; the next millisecond resets
    // Counted before Disable, which may have its request served before it returns.
    const size_t before = model->Requests().size();
    watchdog.Disable();
    ASSERT_TRUE(model->WaitForRequests(before + 1, kWaitMs));
    // More than a full time-out passes, so had the disable not worked, the reset would end the
    // test process here.
    PlatformClock::Advance(200000);
    Sleep(5);
    EXPECT_FALSE(model->Enabled());
}

// The resets end the process, so they run in a child without the parent's
// model (a fork keeps only the forking thread).
class WatchdogResetTest : public ::testing::Test {
protected:
    // The fast style forks at the statement, so the child shares the board root already made. The
    // threadsafe style would run the test again from its start, with a root of its own.
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "fast"); }
    void TearDown() override
    {
        UnregisterWatchdogModel();
        PlatformClock::Reset();
    }

    // The cause the driver reports at the next start, as the controller reads it.
    uint8_t CauseAtNextStart()
    {
        RegisterWatchdogModel();
        CWatchdog watchdog(CWatchdog::kControllerTimeoutMs, false);
        uint8_t cause = watchdog.GetResetCause();
        // The constructor's supervisor enables the countdown; without this it would go on in the
        // test process.
        watchdog.Disable();
        return cause;
    }

    TempBoardRoot root;
};

[[noreturn]] void WaitForTheReset()
{
    // Reached only while a reset is due. Exit code 1 then tells a missing reset from the expected
    // 64, and _exit keeps the child from running the parent's exit handlers.
    Sleep(kWaitMs);
    _exit(1);
}

TEST_F(WatchdogResetTest, ATimeOutThatRunsOutResetsTheBoardWarm)
{
    EXPECT_EQ(CauseAtNextStart(), kResetCausePowerOn);   // a fresh root
    // The child needs a model with a thread of its own, so the parent gives up its model before
    // the fork.
    UnregisterWatchdogModel();
    // The task registers but doesn't report, so nothing refreshes. A time-out of T runs out at T -
    // 1 ms, hence 119,999 for 120,000. Exit code 2 means the watchdog was never enabled.
    EXPECT_EXIT(
        {
            std::shared_ptr<SimWatchdog> model = RegisterWatchdogModel();
            PlatformClock::StartManual();
            CWatchdog watchdog(CWatchdog::kControllerTimeoutMs, false);
            watchdog.RegisterTask(kWatchdogTaskController);
            if (!WaitForEnabled(*model))
                _exit(2);
            PlatformClock::Advance(119999);
            WaitForTheReset();
        },
        ::testing::ExitedWithCode(64), "");
    EXPECT_EQ(CauseAtNextStart(), kResetCauseWarm);
    // The cause tells of the reset that started the program, once.
    EXPECT_EQ(CauseAtNextStart(), kResetCausePowerOn);
}

TEST_F(WatchdogResetTest, TheRestartsEnableWithOneMillisecondResetsAtOnce)
{
    // The manual clock isn't advanced at all: a time-out of 1 ms runs out at 1 - 1 = 0 ms.
    EXPECT_EXIT(
        {
            std::shared_ptr<SimWatchdog> model = RegisterWatchdogModel();
            PlatformClock::StartManual();
            CWatchdog watchdog(CWatchdog::kControllerTimeoutMs, false);
            if (!WaitForEnabled(*model))
                _exit(2);
            watchdog.Enable(1);
            WaitForTheReset();
        },
        ::testing::ExitedWithCode(64), "");
    EXPECT_EQ(CauseAtNextStart(), kResetCauseWarm);
}

TEST_F(WatchdogResetTest, AWatchdogThatResetsOnDestroyLeavesOneSecond)
{
    // The inner block destroys the watchdog, which leaves 1000 ms running. At 998 ms the child
    // must still be alive and at 999 it resets. A reset that came too early would also exit with
    // 64, so the child leaves a file as proof that it got past 998.
    EXPECT_EXIT(
        {
            std::shared_ptr<SimWatchdog> model = RegisterWatchdogModel();
            PlatformClock::StartManual();
            {
                CWatchdog watchdog(CWatchdog::kControllerTimeoutMs, true);
                if (!WaitForEnabled(*model))
                    _exit(2);
            }
            if (model->TimeoutMs() != 1000 || !model->Enabled())
                _exit(3);
            PlatformClock::Advance(998);
            Sleep(5);
            root.Write("/sim/alive-at-998", "1");
            PlatformClock::Advance(1);
            WaitForTheReset();
        },
        ::testing::ExitedWithCode(64), "");
    EXPECT_TRUE(root.Exists("/sim/alive-at-998"));
    EXPECT_EQ(CauseAtNextStart(), kResetCauseWarm);
}

TEST_F(WatchdogResetTest, TheResetButtonAndAPowerUpSetTheirCauses)
{
    RegisterWatchdogModel();
    // An extra word is refused with the usage text and must not press the button.
    EXPECT_EQ(BoardControlSocket::Execute("resetbutton now"), "error usage: resetbutton");
    UnregisterWatchdogModel();
    EXPECT_EXIT(
        {
            RegisterWatchdogModel();
            if (BoardControlSocket::Execute("resetbutton") != "ok")
                _exit(2);
            WaitForTheReset();
        },
        ::testing::ExitedWithCode(64), "");
    // Read before the next start, which uses the recorded cause up.
    EXPECT_EQ(root.Read("/sim/resetcause"), "0x10\n");
    EXPECT_EQ(CauseAtNextStart(), kResetCausePushButton);

    // A power-up forgets a recorded cause; a file that holds none gives a
    // power-on cause.
    root.Write("/sim/resetcause", "0x08\n");
    root.Write("/dev/mem", "");
    ASSERT_TRUE(SimBoardPowerUp());
    EXPECT_EQ(CauseAtNextStart(), kResetCausePowerOn);
    // No number, a number too large for a byte, zero and an empty file are taken as no record.
    for (const char* text : {"junk\n", "0x100\n", "0\n", ""}) {
        SCOPED_TRACE(text);
        root.Write("/sim/resetcause", text);
        EXPECT_EQ(CauseAtNextStart(), kResetCausePowerOn);
    }
    // Decimal 16 is the same value as 0x10, and the line end may be missing.
    root.Write("/sim/resetcause", "16");
    EXPECT_EQ(CauseAtNextStart(), kResetCausePushButton);
}
}  // namespace
