/*
 * Checks how the controller turns week days, times and holidays into schedule states, and which
 * events it posts on the way. A test defines schedules, moves the simulated board clock with At,
 * lets the controller evaluate and then reads the states or the posted events. The controller runs
 * no thread of its own here, so events stay queued until a test takes them and hands them back for
 * processing. Because the queue is shared by all steps, leftovers must be drained before a test
 * counts new events.
 */
#include <gtest/gtest.h>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <vector>
#include "core/CController.h"
#include "platform/WinApi.h"
#include "TempBoardRoot.h"

namespace {

// Takes plain ints and narrows them, since brace initialization of the byte fields would not
// accept int variables. The masks come last: week days, then holiday types.
ScheduleInterval Interval(int sh, int sm, int eh, int em, uint8_t days, uint8_t holidays = 0)
{
    return ScheduleInterval{static_cast<uint8_t>(sh), static_cast<uint8_t>(sm), static_cast<uint8_t>(eh),
                            static_cast<uint8_t>(em), days, holidays};
}

// Week days are a bit mask with Sunday in bit 0 and Saturday in bit 6. Bit 7 of the day mask is
// set on a holiday.
const uint8_t kSunday = 1 << 0;
const uint8_t kMonday = 1 << 1;
const uint8_t kSaturday = 1 << 6;

class Schedules : public TempBoardRoot {
protected:
    void SetUp() override
    {
        TempBoardRoot::SetUp();
        // A fixed zone without daylight saving keeps the local times of the tables the same on
        // every machine. The new value is applied by tzset.
        setenv("TZ", "UTC0", 1);
        tzset();
        controller.reset(new CController(false));
        g_Controller = controller.get();
    }
    void TearDown() override
    {
        // The global pointer is cleared before the controller goes, so that it does not point to a
        // deleted object.
        g_Controller = nullptr;
        controller.reset();
        TempBoardRoot::TearDown();
    }
    // Sets the board clock and lets the controller see the new time of day.
    void At(int year, int month, int day, int hour, int minute)
    {
        SYSTEMTIME st = {};
        st.wYear = static_cast<WORD>(year);
        st.wMonth = static_cast<WORD>(month);
        st.wDay = static_cast<WORD>(day);
        st.wHour = static_cast<WORD>(hour);
        st.wMinute = static_cast<WORD>(minute);
        st.wSecond = 5;
        ASSERT_TRUE(SetLocalTime(&st));
        // The date has to reach the controller before today's holidays are worked out from it.
        controller->UpdateTimeOfDay();
        controller->EvaluateTodayHolidays();
    }
    void Define(unsigned number, std::vector<ScheduleInterval> intervals)
    {
        // Slots that are not filled stay zero and match no day. A record takes 20 intervals, and
        // further ones are dropped without a message.
        ScheduleRecord r = {};
        for (size_t i = 0; i < intervals.size() && i < 20; ++i)
            r.intervals[i] = intervals[i];
        // An ASSERT in a helper leaves just the helper; the test is marked as failed but goes on.
        ASSERT_TRUE(controller->SetSchedule(number, r));
    }
    std::vector<ControllerEvent> Events()
    {
        // Empties the queue in posting order. Calling it and ignoring the result is how the tests
        // throw away earlier events.
        std::vector<ControllerEvent> out;
        ControllerEvent e;
        while (controller->TakeControllerEvent(&e))
            out.push_back(e);
        return out;
    }
    std::unique_ptr<CController> controller;
};

}  // namespace

TEST_F(Schedules, DayAndTimeTable)
{
    // 2026-12-14 is a Monday, 2026-12-19 a Saturday, 2026-12-20 a Sunday.
    Define(2, {Interval(8, 0, 17, 0, kMonday)});
    // The end minute is not part of an interval: 23:59 as the end makes the schedule inactive at
    // 23:59, as the Saturday case shows.
    Define(3, {Interval(0, 0, 23, 59, kSaturday | kSunday)});
    // A span over midnight is written as two intervals, one for each day. With the exclusive end
    // there is a gap of one minute, 23:59, before Sunday 0:00 takes over.
    Define(4, {Interval(22, 0, 23, 59, kSaturday), Interval(0, 0, 6, 0, kSunday)});
    struct Case {
        int day, hour, minute;
        bool s2, s3, s4;
    };
    // Both edges are covered: 7:59 is off, 8:00 on, 16:59 on and 17:00 off. All cases run on one
    // controller, so each evaluation must also undo the state left by the one before.
    const Case cases[] = {
        {14, 7, 59, false, false, false}, {14, 8, 0, true, false, false},  {14, 16, 59, true, false, false},
        {14, 17, 0, false, false, false}, {14, 0, 0, false, false, false}, {19, 12, 0, false, true, false},
        {19, 22, 30, false, true, true},  {19, 23, 59, false, false, false}, {20, 0, 0, false, true, true},
        {20, 6, 0, false, true, false},   {20, 10, 0, false, true, false},
    };
    for (const auto& c : cases) {
        At(2026, 12, c.day, c.hour, c.minute);
        controller->EvaluateSchedules();
        EXPECT_EQ(controller->ScheduleState(2), c.s2) << c.day << " " << c.hour << ":" << c.minute;
        EXPECT_EQ(controller->ScheduleState(3), c.s3) << c.day << " " << c.hour << ":" << c.minute;
        EXPECT_EQ(controller->ScheduleState(4), c.s4) << c.day << " " << c.hour << ":" << c.minute;
    }
    // Schedules 0 and 1 are fixed and need no definition: 0 is inactive, 1 active. 0x82 is 130,
    // beyond the numbers that can be defined, and reads as inactive.
    EXPECT_FALSE(controller->ScheduleState(0));
    EXPECT_TRUE(controller->ScheduleState(1));
    EXPECT_FALSE(controller->ScheduleState(0x82));
    EXPECT_TRUE(CController::IsScheduleValid(1));
    EXPECT_FALSE(CController::IsScheduleValid(0));
}

TEST_F(Schedules, HolidaysReplaceTheWeekDayRules)
{
    // Type 1 holiday this year, type 2 recurring from another year, type 4
    // from another year without the recurring mask.
    controller->holidays[0] = HolidayRecord{26, 12, 14, 0x01, 0x00};
    // The type 0x02 is contained in the recurring mask 0xFF, so the year 20 is ignored and the
    // holiday also counts in 2026. In the next record the mask is 0, so the year must match and
    // does not.
    controller->holidays[1] = HolidayRecord{20, 12, 21, 0x02, 0xFF};
    controller->holidays[2] = HolidayRecord{20, 12, 22, 0x04, 0x00};
    Define(2, {Interval(8, 0, 17, 0, kMonday)});
    // These three have no week days at all, so only a holiday of the matching type can make them
    // active.
    Define(5, {Interval(8, 0, 17, 0, 0, 0x01)});
    Define(6, {Interval(8, 0, 17, 0, 0, 0x02)});
    Define(7, {Interval(8, 0, 17, 0, 0, 0x04)});
    struct Case {
        int day;
        uint8_t types;
        bool s2, s5, s6, s7;
    };
    const Case cases[] = {
        {14, 0x01, false, true, false, false},   // holiday on a Monday: the week-day rule does not apply
        {21, 0x02, false, false, true, false},   // recurring type of another year
        {22, 0x00, false, false, false, false},  // another year, not recurring: a plain Tuesday
        {28, 0x00, true, false, false, false},   // a plain Monday
    };
    for (const auto& c : cases) {
        At(2026, 12, c.day, 9, 0);
        EXPECT_EQ(controller->TodayHolidayTypes(), c.types) << c.day;
        // Bit 7 must agree with the type mask: set as soon as there is any holiday type today.
        EXPECT_EQ((controller->DayMask() & 0x80) != 0, c.types != 0) << c.day;
        controller->EvaluateSchedules();
        EXPECT_EQ(controller->ScheduleState(2), c.s2) << c.day;
        EXPECT_EQ(controller->ScheduleState(5), c.s5) << c.day;
        EXPECT_EQ(controller->ScheduleState(6), c.s6) << c.day;
        EXPECT_EQ(controller->ScheduleState(7), c.s7) << c.day;
    }
}

TEST_F(Schedules, LookAheadSeesTomorrowAcrossTheWeekWrap)
{
    Define(2, {Interval(0, 0, 6, 0, kSunday)});
    Define(3, {Interval(0, 0, 6, 0, kMonday)});
    At(2026, 12, 19, 23, 55);   // Saturday
    // The arguments are the minute of the day and a look-ahead in minutes. 23:55 is 1435, and 10
    // more gives 1445, which is past 1440 and means 0:05 on Sunday. Saturday is the last bit of
    // the week mask, so the day has to wrap to bit 0.
    EXPECT_TRUE(controller->IsScheduleActiveAt(2, 23 * 60 + 55, 10));
    EXPECT_FALSE(controller->IsScheduleActiveAt(3, 23 * 60 + 55, 10));
    // 23:40 plus 10 is 23:50, still Saturday, so the Sunday interval must not be seen.
    EXPECT_FALSE(controller->IsScheduleActiveAt(2, 23 * 60 + 40, 10));
    // A look-ahead within today.
    Define(4, {Interval(12, 0, 13, 0, kSaturday)});
    // 11:55 plus 5 reaches 12:00, the first active minute; 11:54 plus 5 stops at 11:59.
    EXPECT_TRUE(controller->IsScheduleActiveAt(4, 11 * 60 + 55, 5));
    EXPECT_FALSE(controller->IsScheduleActiveAt(4, 11 * 60 + 54, 5));
}

TEST_F(Schedules, MomentaryIntervalReportsAChangeWithoutChangingState)
{
    // Start and end are equal, so with an exclusive end there is no active minute. Such an
    // interval only signals that its time has come.
    Define(2, {Interval(8, 0, 8, 0, kMonday)});
    At(2026, 12, 14, 8, 0);
    Events();
    controller->EvaluateSchedules();
    EXPECT_FALSE(controller->ScheduleState(2));
    std::vector<ControllerEvent> events = Events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].type, CONTROLLER_EVENT_SCHEDULES_CHANGED);

    std::vector<std::tuple<int, bool, bool>> seen;
    controller->onScheduleChanged = [&](uint8_t s, bool state, bool momentary) { seen.emplace_back(s, state, momentary); };
    // Processing the event calls the hook and clears the change marks; without that, the same
    // change would be reported again.
    controller->ProcessControllerEvent(events[0]);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0], std::make_tuple(2, false, true));
    EXPECT_EQ(controller->schedules[2].changed, 0);
    EXPECT_EQ(controller->schedules[2].momentary, 0);
}

TEST_F(Schedules, ClockEventsDriveTheMinuteCheck)
{
    Define(2, {Interval(8, 0, 17, 0, kMonday)});
    At(2026, 12, 14, 7, 59);
    controller->EvaluateSchedules();
    Events();
    At(2026, 12, 14, 8, 0);
    // The clock event only posts a check. The schedules are evaluated when that check is
    // processed, which then posts the change and the run of actions.
    controller->OnClockEvent(0);
    std::vector<ControllerEvent> events = Events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].type, CONTROLLER_EVENT_SCHEDULE_CHECK);
    controller->ProcessControllerEvent(events[0]);
    events = Events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].type, CONTROLLER_EVENT_SCHEDULES_CHANGED);
    EXPECT_EQ(events[1].type, CONTROLLER_EVENT_RUN_ACTIONS);
    EXPECT_EQ(events[1].sub, 0x100);
    EXPECT_TRUE(controller->ScheduleState(2));

    controller->OnClockEvent(3);
    events = Events();
    ASSERT_EQ(events.size(), 2u);
    // The day change is queued ahead of the check, so the check is processed after it.
    EXPECT_EQ(events[0].type, CONTROLLER_EVENT_DAY_CHANGE);
    EXPECT_EQ(events[1].type, CONTROLLER_EVENT_SCHEDULE_CHECK);

    ScheduleRecord r = {};
    // 128 is refused, which keeps definitions below the 0x80 bit.
    EXPECT_FALSE(controller->SetSchedule(128, r));
}

TEST_F(Schedules, DaylightSavingChangeClearsItsDate)
{
    controller->definition.dstForwardDay = 29;
    controller->definition.dstForwardMonth = 3;
    controller->definition.dstBackDay = 25;
    controller->definition.dstBackMonth = 10;
    // Clock event 5 clears the forward date and leaves the back date alone; event 6 clears the
    // back date. A cleared date is all zero.
    controller->OnClockEvent(5);
    EXPECT_EQ(controller->definition.dstForwardDay, 0);
    EXPECT_EQ(controller->definition.dstForwardMonth, 0);
    EXPECT_EQ(controller->definition.dstBackMonth, 10);
    controller->OnClockEvent(6);
    EXPECT_EQ(controller->definition.dstBackMonth, 0);
}
