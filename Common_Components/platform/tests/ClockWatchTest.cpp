/*
 * Drives a clock watch from a settable fake clock and compares the codes it reports, in order,
 * with the expected ones. A test sets the time, makes the watch read it by a wake or a timer tick,
 * and then collects the codes that came back through the callback. Each reading is judged against
 * the one before it, so a test must have the starting time read before it moves the clock. Times
 * the watch itself sets are recorded, which shows the daylight saving changes.
 */
#include <gtest/gtest.h>
#include <vector>
#include "platform/CClockWatch.h"
#include "platform/CTimerService.h"
#include "platform/PThreadMutex.h"
#include "platform/MutexLocker.h"

namespace {

SYSTEMTIME At(int year, int month, int day, int hour, int minute, int second = 0)
{
    SYSTEMTIME t = {};
    t.wYear = static_cast<WORD>(year);
    t.wMonth = static_cast<WORD>(month);
    t.wDay = static_cast<WORD>(day);
    t.wHour = static_cast<WORD>(hour);
    t.wMinute = static_cast<WORD>(minute);
    t.wSecond = static_cast<WORD>(second);
    return t;
}

// A settable local clock that records what the watch sets; the codes the
// watch reports go to the same object.
struct FakeClock {
    // Guards the time, the refusal switch and the recorded sets inside the clock functions. The
    // codes are collected outside it, so take them only once the watch has finished its reading.
    PThreadMutex lock;
    SYSTEMTIME now = {};
    std::vector<SYSTEMTIME> sets;
    bool refuseSet = false;
    std::vector<int> codes;

    // Both functions capture this object, so it has to outlive the watch or service that receives
    // them. The tests declare the clock first, which destroys it last.
    LocalClock Clock()
    {
        return LocalClock{[this](SYSTEMTIME* t) {
                              MutexLocker l(lock);
                              *t = now;
                          },
                          [this](const SYSTEMTIME* t) -> BOOL {
                              MutexLocker l(lock);
                              // A refusal returns before anything is recorded or changed, so the
                              // time stays as it was and sets stays empty.
                              if (refuseSet)
                                  return FALSE;
                              sets.push_back(*t);
                              now = *t;
                              return TRUE;
                          }};
    }
    void Set(const SYSTEMTIME& t)
    {
        MutexLocker l(lock);
        now = t;
    }
    static void OnClock(void* owner, int code) { static_cast<FakeClock*>(owner)->codes.push_back(code); }
    // The swap empties the list, so the next call returns just the codes reported since this one.
    std::vector<int> TakeCodes()
    {
        std::vector<int> c;
        c.swap(codes);
        return c;
    }
};

bool OnFired(void*, const TimerMessage*, const TimerEntry*)
{
    return true;
}

}

TEST(ClockWatch, ReportsMinuteHourlyDailyAndDateChanges)
{
    struct Case { const char* what; SYSTEMTIME from, to; std::vector<int> codes; };
    // The last two cases separate time from date: 10:15 on 6 May to 10:15 on 6 July gives the date
    // code alone, although the day number is equal, while 23:59 to 00:00 gives the minute code
    // first and the date code second.
    const std::vector<Case> cases = {
        {"same minute", At(2024, 5, 6, 10, 15, 0), At(2024, 5, 6, 10, 15, 40), {}},
        {"new minute", At(2024, 5, 6, 10, 15), At(2024, 5, 6, 10, 16), {kClockNewMinute}},
        {"new hour, same minute", At(2024, 5, 6, 10, 15), At(2024, 5, 6, 11, 15), {kClockNewMinute}},
        {"minute 47", At(2024, 5, 6, 10, 46), At(2024, 5, 6, 10, 47), {kClockNewMinute, kClockHourlyCheck}},
        {"minute 47 of hour 13", At(2024, 5, 6, 13, 46), At(2024, 5, 6, 13, 47),
         {kClockNewMinute, kClockHourlyCheck, kClockDailyCheck}},
        {"other day, same time", At(2024, 5, 6, 10, 15), At(2024, 7, 6, 10, 15), {kClockNewDate}},
        {"midnight", At(2024, 12, 31, 23, 59), At(2025, 1, 1, 0, 0), {kClockNewMinute, kClockNewDate}},
    };
    for (const Case& c : cases) {
        FakeClock clock;
        clock.Set(c.from);
        // Built while the clock still shows the starting time, which becomes the previous time for
        // the first wake.
        CClockWatch watch(&clock, &FakeClock::OnClock, clock.Clock());
        ASSERT_TRUE(watch.Started());
        clock.Set(c.to);
        watch.Wake();
        // The wake is only a request. Without this wait the codes could be taken before the
        // reading is done.
        watch.WaitIdle();
        EXPECT_EQ(clock.TakeCodes(), c.codes) << c.what;
        watch.Wake();   // the time just read is now the previous time
        watch.WaitIdle();
        EXPECT_TRUE(clock.TakeCodes().empty()) << c.what;
    }
}

class ClockWatchDst : public ::testing::Test {
protected:
    FakeClock clock;
    CTimerService service{&clock, &OnFired, 1000, 2, true};

    void SetUp() override
    {
        clock.Set(At(2024, 3, 31, 1, 59));
        ASSERT_TRUE(service.CreateClockWatch(&FakeClock::OnClock, clock.Clock()));
    }
    std::vector<int> TickAt(const SYSTEMTIME& t)
    {
        clock.Set(t);
        service.AdvanceTicks(1);
        return clock.TakeCodes();
    }
};

TEST_F(ClockWatchDst, ForwardDateTurnsTwoIntoThree)
{
    // The arguments are month and day for going back, then month and day for going forward: 27
    // October and 31 March.
    service.SetDstChangeDates(10, 27, 3, 31);
    EXPECT_EQ(TickAt(At(2024, 3, 31, 2, 0)), (std::vector<int>{kClockWentForward, kClockNewMinute}));
    ASSERT_EQ(clock.sets.size(), 1u);
    EXPECT_EQ(clock.sets[0].wHour, 3);
    EXPECT_EQ(clock.sets[0].wMinute, 0);
    EXPECT_EQ(clock.sets[0].wDay, 31);
    EXPECT_TRUE(TickAt(clock.now).empty());   // 03:00 is already the previous time
}

TEST_F(ClockWatchDst, BackDateTurnsTwoIntoOneOnlyOnce)
{
    // Makes 01:59 on 27 October the previous time before the dates are armed, and drops the codes
    // of that jump from March.
    clock.Set(At(2024, 10, 27, 1, 59));
    service.AdvanceTicks(1);
    clock.TakeCodes();
    service.SetDstChangeDates(10, 27, 3, 31);
    EXPECT_EQ(TickAt(At(2024, 10, 27, 2, 0)), (std::vector<int>{kClockWentBack, kClockNewMinute}));
    ASSERT_EQ(clock.sets.size(), 1u);
    EXPECT_EQ(clock.sets[0].wHour, 1);
    // After the set the clock runs through the hour again. The second arrival at 02:00 must pass
    // as a plain new minute, or the clock would go back every time and never get beyond two.
    EXPECT_EQ(TickAt(At(2024, 10, 27, 1, 59)), (std::vector<int>{kClockNewMinute}));
    EXPECT_EQ(TickAt(At(2024, 10, 27, 2, 0)), (std::vector<int>{kClockNewMinute}));
    EXPECT_EQ(clock.sets.size(), 1u);
}

TEST_F(ClockWatchDst, UnarmedOrOtherDatesAndARefusedClockChangeNothing)
{
    struct Case { const char* what; int backMonth, backDay, forwardMonth, forwardDay; bool refuse; };
    const Case cases[] = {
        {"day 0", 0, 0, 3, 0, false},
        {"other date", 10, 27, 3, 30, false},
        {"clock refuses", 0, 0, 3, 31, true},
    };
    for (const Case& c : cases) {
        clock.refuseSet = c.refuse;
        // The cases share one service, so each first brings the previous time back to 01:59. The
        // codes of this step are not of interest.
        TickAt(At(2024, 3, 31, 1, 59));
        service.SetDstChangeDates(c.backMonth, c.backDay, c.forwardMonth, c.forwardDay);
        EXPECT_EQ(TickAt(At(2024, 3, 31, 2, 0)), (std::vector<int>{kClockNewMinute})) << c.what;
        EXPECT_TRUE(clock.sets.empty()) << c.what;
        EXPECT_EQ(clock.now.wHour, 2) << c.what;
    }
}
