#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <linux/rtc.h>
#include <unistd.h>
#include <atomic>
#include <memory>
#include <set>
#include <string>
#include <tuple>
#include "platform/BoardDevice.h"
#include "platform/PlatformClock.h"
#include "platform/sim/SimClock.h"
#include "platform/sim/SimClockChip.h"
#include "platform/sim/SimRtcDevice.h"
#include "platform/tests/SimBoardFixture.h"
#include "rtcsync/CClockSetWatch.h"
#include "rtcsync/CRtcSync.h"

using testing::ElementsAre;
using testing::HasSubstr;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

namespace {
// The board's RTC device over a chip that counts with the test's clock, and
// counts the settings it is given.
class CountingRtc : public SimRtcDevice {
public:
    explicit CountingRtc(std::shared_ptr<SimClockChip> chip) : SimRtcDevice(std::move(chip)) {}
    int Ioctl(int fd, unsigned long request, void* arg) override
    {
        if (request == RTC_SET_TIME)
            ++sets;
        return SimRtcDevice::Ioctl(fd, request, arg);
    }
    std::atomic<int> sets{0};
};

time_t Utc(int year, int month, int day, int hour, int minute, int second)
{
    struct tm t;
    memset(&t, 0, sizeof(t));
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_sec = second;
    return timegm(&t);
}

class RtcSyncTest : public SimBoardTest {
protected:
    void SetUp() override
    {
        SimBoardTest::SetUp();
        PlatformClock::StartManual();
        m_chip = std::make_shared<SimClockChip>();
        m_chip->SetTimeSource([this] { return m_chipSeconds.load(); });
        m_rtc = std::make_shared<CountingRtc>(m_chip);
        RegisterSimDevice("/dev/rtc0", m_rtc);
    }

    void TearDown() override
    {
        PlatformClock::Reset();
        SimBoardTest::TearDown();
    }

    static void SetSystem(time_t utc)
    {
        timespec ts = {utc, 0};
        ASSERT_TRUE(PlatformClock::SetWallClock(ts));
    }
    static time_t System()
    {
        timespec ts;
        PlatformClock::WallClock(ts);
        return ts.tv_sec;
    }
    void SetRtc(time_t utc)
    {
        struct tm t;
        gmtime_r(&utc, &t);
        ASSERT_TRUE(m_chip->SetTime(t));
    }
    time_t Rtc()
    {
        struct tm t;
        EXPECT_TRUE(m_chip->GetTime(&t));
        return timegm(&t);
    }
    // Time goes on for the system clock and the chip alike.
    void Advance(unsigned seconds)
    {
        PlatformClock::Advance(seconds * 1000ull);
        m_chipSeconds += seconds;
    }

    // Runs the loop from the given start for the given time. Each wait runs
    // its full 55 s unless the clock watch saw a setting; returns the
    // minutes (day, hour, minute) in which the system clock was corrected.
    std::set<std::tuple<int, int, int>> RunSchedule(uint32_t refreshPeriod, time_t start, unsigned hours)
    {
        SetSystem(start);
        SetRtc(start);
        CRtcSync sync;
        sync.SetSchedule(refreshPeriod);
        CClockSetWatch watch;
        EXPECT_TRUE(watch.IsOpen());
        std::set<std::tuple<int, int, int>> corrections;
        bool clockSet = false;
        auto wait = [&](unsigned seconds) {
            if (clockSet) {
                clockSet = false;
                return CRtcSync::kClockSet;
            }
            Advance(seconds);
            return CRtcSync::kDeadline;
        };
        while (System() < start + static_cast<time_t>(hours) * 3600) {
            sync.Iterate(wait);
            if (watch.Wait(0) > 0) {
                clockSet = true;
                time_t now = System();
                struct tm t;
                gmtime_r(&now, &t);
                corrections.insert(std::make_tuple(t.tm_mday, t.tm_hour, t.tm_min));
            }
        }
        EXPECT_EQ(m_rtc->sets.load(), 0) << "a correction wrote the real-time clock back";
        return corrections;
    }

    std::atomic<int64_t> m_chipSeconds{1000};
    std::shared_ptr<SimClockChip> m_chip;
    std::shared_ptr<CountingRtc> m_rtc;
};

typedef std::tuple<int, int, int> Minute;
}  // namespace

TEST_F(RtcSyncTest, CorrectionsFollowTheRefreshPeriod)
{
    EXPECT_THAT(RunSchedule((24u << 8) | 5, Utc(2030, 6, 1, 10, 30, 0), 50),
                ElementsAre(Minute(2, 10, 5), Minute(3, 10, 5)));
    EXPECT_THAT(RunSchedule((1u << 8) | 0, Utc(2030, 6, 1, 10, 30, 0), 4),
                ElementsAre(Minute(1, 11, 0), Minute(1, 12, 0), Minute(1, 13, 0), Minute(1, 14, 0)));
    EXPECT_THAT(RunSchedule((0u << 8) | 30, Utc(2030, 6, 1, 10, 10, 0), 25),
                ElementsAre(Minute(1, 10, 30), Minute(2, 10, 30)));
}

TEST_F(RtcSyncTest, CorrectionCopiesTheRtcIntoTheSystemClock)
{
    SetSystem(Utc(2030, 6, 1, 10, 59, 30));
    SetRtc(Utc(2030, 6, 1, 10, 58, 0));   // the system clock ran 90 s fast
    CRtcSync sync;
    CaptureStdout();
    sync.SetSchedule((1u << 8) | 59);
    EXPECT_EQ(GetCapturedStdout(), "wSyncHour:1, wSyncMin:59\n");
    EXPECT_EQ(sync.NextHour(), 11);

    Advance(60);   // 11:00:30 on the system clock, 10:59:00 on the RTC
    sync.OnDeadline();
    EXPECT_FALSE(sync.OwnChangePending());
    Advance(3540);   // 11:59:30
    sync.OnDeadline();
    EXPECT_TRUE(sync.OwnChangePending());
    EXPECT_NEAR(static_cast<double>(System()), static_cast<double>(Utc(2030, 6, 1, 11, 58, 0)), 1);
    EXPECT_EQ(sync.NextHour(), 12);

    // The setting's own signal is absorbed: nothing goes back to the RTC.
    sync.OnClockSet();
    EXPECT_FALSE(sync.OwnChangePending());
    EXPECT_EQ(m_rtc->sets.load(), 0);
    EXPECT_EQ(sync.NextHour(), 12);
}

TEST_F(RtcSyncTest, SettingTheClockByHandReachesTheRtcAndRestartsTheSchedule)
{
    SetSystem(Utc(2030, 6, 1, 10, 30, 0));
    SetRtc(Utc(2030, 6, 1, 10, 30, 0));
    CRtcSync sync;
    sync.SetSchedule((2u << 8) | 15);
    EXPECT_EQ(sync.NextHour(), 12);
    CClockSetWatch watch;
    ASSERT_TRUE(watch.IsOpen());
    EXPECT_EQ(watch.Wait(0), 0);

    SetSystem(Utc(2031, 3, 4, 5, 6, 7));   // as the controller would
    ASSERT_EQ(watch.Wait(1000), 1);
    sync.SignalClockSet();
    sync.Iterate();   // woken at once, no real wait
    EXPECT_EQ(m_rtc->sets.load(), 1);
    EXPECT_NEAR(static_cast<double>(Rtc()), static_cast<double>(Utc(2031, 3, 4, 5, 6, 7)), 1);
    EXPECT_EQ(sync.NextHour(), 7);
    EXPECT_EQ(System(), Utc(2031, 3, 4, 5, 6, 7));
}

// As on the board, a setting to the time the clock already shows is a
// setting: a correction that finds the system clock right is still seen, and
// its own signal absorbed, not taken for a setting by hand later on.
TEST_F(RtcSyncTest, ASettingToTheSameOffsetIsStillSeen)
{
    ASSERT_TRUE(SetSimClockOffsetMs(5000));
    CClockSetWatch watch;
    ASSERT_TRUE(watch.IsOpen());
    ASSERT_TRUE(SetSimClockOffsetMs(5000));
    EXPECT_EQ(watch.Wait(0), 1);
    EXPECT_EQ(watch.Wait(0), 0);
}

TEST_F(RtcSyncTest, SignalsAreKeptUntilTheNextWait)
{
    CRtcSync sync;
    EXPECT_EQ(sync.WaitForWake(0), CRtcSync::kDeadline);
    sync.SignalClockSet();
    sync.SignalClockSet();
    EXPECT_EQ(sync.WaitForWake(CRtcSync::kWaitSeconds), CRtcSync::kClockSet);
    EXPECT_EQ(sync.WaitForWake(0), CRtcSync::kDeadline);
}

TEST_F(RtcSyncTest, FailedCorrectionDoesNotSwallowTheNextSetting)
{
    SetSystem(Utc(2030, 6, 1, 10, 0, 10));
    CRtcSync sync;
    sync.SetSchedule((1u << 8) | 0);
    Advance(3600);   // 11:00:10
    const uint8_t halted = 0x80;
    ASSERT_TRUE(m_chip->WriteRegisters(0, 1, &halted));
    time_t before = System();
    CaptureStdout();
    sync.OnDeadline();
    EXPECT_THAT(GetCapturedStdout(), HasSubstr("RTC_RD_TIME ioctl error:22\n"));
    EXPECT_FALSE(sync.OwnChangePending());
    EXPECT_EQ(System(), before);

    sync.OnClockSet();   // a setting from outside
    EXPECT_EQ(m_rtc->sets.load(), 1);
    EXPECT_NEAR(static_cast<double>(Rtc()), static_cast<double>(before), 1);

    UnregisterSimDevice("/dev/rtc0");   // no device: both copies leave the clocks alone
    CaptureStdout();
    EXPECT_FALSE(sync.UpdateExtRTC());
    EXPECT_FALSE(sync.UpdateIntRTC());
    EXPECT_THAT(GetCapturedStdout(), HasSubstr("UpdateExtRTC open error:2\n"));
    EXPECT_EQ(System(), before);
}

TEST_F(RtcSyncTest, ScheduleComesFromTheBoardData)
{
    DRIVER_GLOBALS window = Window();
    window.pcb.RTCRefreshPeriod = (24u << 8) | 5;
    SetWindow(window);
    CRtcSync sync;
    CaptureStdout();
    EXPECT_TRUE(sync.LoadSchedule());
    EXPECT_EQ(GetCapturedStdout(), "wSyncHour:24, wSyncMin:5\n");
    EXPECT_EQ(sync.SyncHourPeriod(), 24u);
    EXPECT_EQ(sync.SyncMinute(), 5u);

    // Without the board data nothing is corrected, but settings are copied.
    ASSERT_EQ(unlink(File("/dev/mem").c_str()), 0);
    SetSystem(Utc(2030, 6, 1, 0, 0, 10));
    SetRtc(Utc(2030, 6, 1, 0, 5, 0));
    CRtcSync unscheduled;
    CaptureStdout();
    EXPECT_FALSE(unscheduled.LoadSchedule());
    GetCapturedStdout();
    EXPECT_FALSE(unscheduled.Scheduled());
    unscheduled.OnDeadline();
    EXPECT_EQ(System(), Utc(2030, 6, 1, 0, 0, 10));
    unscheduled.OnClockSet();
    EXPECT_EQ(m_rtc->sets.load(), 1);
}
