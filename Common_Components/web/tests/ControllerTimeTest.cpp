#include <gtest/gtest.h>
#include <sys/stat.h>
#include <string>
#include <vector>
#include "access/CActions.h"
#include "core/CController.h"
#include "core/tests/ScopedBoardRoot.h"
#include "platform/WinApi.h"
#include "web/ControllerTime.h"

namespace {

JSON SetTime(const std::string& delayOnAction)
{
    JSON request;
    EXPECT_TRUE(request.ParseValuePairs("{\"FunctionCall\":\"WebOperation\",\"OperationType\":\"SetControllerTime\","
                                        "\"ComponentNumber\":\"0\",\"DelayOnAction\":\"" +
                                        delayOnAction + "\"}"));
    return request;
}

// The simulated board's battery clock lives in the test's own root, so the
// machine's clock is never touched.
class ControllerTime : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(mkdir((root.Root() + "/sim").c_str(), 0755), 0);
        services.applyDaylightSavingDates = [this](bool skipToday) { daylight.push_back(skipToday); };
        services.requestActionListRebuild = [this](uint8_t request) { rebuilds.push_back(request); };
    }
    static SYSTEMTIME Now()
    {
        SYSTEMTIME t;
        GetLocalTime(&t);
        return t;
    }

    ScopedBoardRoot root;
    ControllerTimeServices services;
    std::vector<bool> daylight;
    std::vector<uint8_t> rebuilds;
};

}  // namespace

TEST_F(ControllerTime, DateAndTimeFromTheRequestSetTheBoardClock)
{
    CController controller(false);
    CActions actions(&controller);
    // A daily action due before the new time moves on to the next day.
    ActionDefinition daily = {};
    daily.trigger = ACTION_TRIGGER_TIME;
    daily.type = ACTION_RELAY_ON;
    daily.SetDate(30, 1, 10);
    daily.SetTime(8, 0);
    daily.SetRecurrence(kActionRecurring | kActionDaily);
    ASSERT_TRUE(actions.SetAction(daily, 7, false));
    services.actions = &actions;

    EXPECT_EQ(std::string(SetControllerTime(SetTime("2030/01/15|08:30:00"), services).c_str()),
              "{\"Result\":\"Success\"}");
    const SYSTEMTIME t = Now();
    EXPECT_EQ(t.wYear, 2030);
    EXPECT_EQ(t.wMonth, 1);
    EXPECT_EQ(t.wDay, 15);
    EXPECT_EQ(t.wHour, 8);
    EXPECT_EQ(t.wMinute, 30);
    EXPECT_LE(t.wSecond, 1);
    EXPECT_EQ(daylight, std::vector<bool>({false}));
    EXPECT_EQ(rebuilds, std::vector<uint8_t>({3}));
    ActionDefinition moved;
    actions.GetAction(&moved, 7);
    EXPECT_EQ(moved.Year(), 30u);
    EXPECT_EQ(moved.Month(), 1u);
    EXPECT_EQ(moved.Day(), 16u);
    EXPECT_EQ(moved.Hour(), 8u);
}

TEST_F(ControllerTime, TimeTextThatIsNoTimeKeepsTheTimeOfDay)
{
    ASSERT_TRUE(SetControllerTime("2031/06/20", "23:59:59", services));
    ASSERT_TRUE(SetControllerTime("2031/07/04", "noon", services));
    const SYSTEMTIME t = Now();
    EXPECT_EQ(t.wYear, 2031);
    EXPECT_EQ(t.wMonth, 7);
    EXPECT_EQ(t.wDay, 4);
    // 23:59:59 has run on by a moment at most (a day boundary is crossed
    // only when it ran on into the next day).
    EXPECT_TRUE((t.wHour == 23 && t.wMinute == 59) || (t.wHour == 0 && t.wMinute == 0));
    // No action table: no action list to rebuild.
    EXPECT_EQ(daylight.size(), 2u);
    EXPECT_TRUE(rebuilds.empty());
}

TEST_F(ControllerTime, TextsTheClockRefusesChangeNothing)
{
    ASSERT_TRUE(SetControllerTime("2032/03/03", "10:00:00", services));
    daylight.clear();
    // No "|": the date is empty. Then dates and times that name no moment.
    for (const char* text : {"08:30:00", "|08:30:00", "2032/02/30|08:30:00", "2032/13/01|08:30:00",
                             "2032/00/10|08:30:00", "2032/03/04|24:00:00", "2032/03/04|10:-1:00", "a/b/c|1:2:3"}) {
        EXPECT_EQ(std::string(SetControllerTime(SetTime(text), services).c_str()), "{\"Result\":\"Error\"}") << text;
        const SYSTEMTIME t = Now();
        EXPECT_EQ(t.wYear, 2032) << text;
        EXPECT_EQ(t.wMonth, 3) << text;
        EXPECT_EQ(t.wDay, 3) << text;
    }
    EXPECT_TRUE(daylight.empty());
}
