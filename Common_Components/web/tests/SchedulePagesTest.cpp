// The schedule and holiday pages.
#include "web/tests/ComponentPagesFixture.h"

using SchedulePages = ComponentPagesFixture;

namespace {
// Moves on by one character after each match, so overlapping matches are counted too.
size_t Count(const std::string& text, const std::string& what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}
}  // namespace

TEST_F(SchedulePages, ScheduleGetShowsFiveIntervalsOfTheShiftedSchedule)
{
    // Page numbers are shifted by two against the controller's table: schedule 19 on the page is
    // record 21 here, and page 0 is record 2 in the save test below.
    ScheduleRecord& r = controller->schedules[21];
    // 0x3E has bits 1 to 5 set, so days 1 to 5 show 1 and days 0 and 6 show 0. Key 7 is the
    // holiday flag, shown as 1 here with holiday mask 1.
    r.intervals[0] = {7, 30, 18, 5, 0x3E | 0x80, 1};
    r.intervals[1] = {0, 0, 23, 59, 0x01, 2};   // holiday type 2 only: shown as 0
    const std::string answer = WebGetSchedule(*web, 19, false).c_str();
    const std::string head =
              "{\"FunctionCall\":\"WebGetSchedule\",\"ComponentNumber\":\"19\",\"I1-1\":\"07:30\",\"I0-1\":\"18:05\","
              "\"0-1\":\"0\",\"1-1\":\"1\",\"2-1\":\"1\",\"3-1\":\"1\",\"4-1\":\"1\",\"5-1\":\"1\",\"6-1\":\"0\"";
    EXPECT_EQ(answer.substr(0, head.size()), head);
    EXPECT_NE(answer.find("\"7-1\":\"1\",\"I1-2\":\"00:00\",\"I0-2\":\"23:59\",\"0-2\":\"1\""), std::string::npos);
    EXPECT_NE(answer.find("\"7-2\":\"0\""), std::string::npos);
    // Two leading pairs, then five intervals of ten keys each (two times and eight flags), plus
    // one colon inside each of the ten times: 2 + 50 + 10 = 62.
    EXPECT_EQ(Count(answer, ":"), 2 + 5 * 10 + 5 * 2) << "pairs plus the colons of the times";
    EXPECT_EQ(answer.substr(answer.size() - 10), "\"7-5\":\"0\"}");
    // 19 is the last schedule the pages accept; 20 is refused by get and save alike.
    EXPECT_EQ(WebGetSchedule(*web, 20, false), kError);
    EXPECT_EQ(Page("\"FunctionCall\":\"WebSaveSchedule\",\"ComponentNumber\":\"20\""), kError);
}

TEST_F(SchedulePages, ScheduleSaveBuildsTheRecordAndReplays)
{
    ScheduleRecord& r = controller->schedules[2];
    // Fills all the intervals with nonzero values, so each zero found later was written by the
    // save.
    for (ScheduleInterval& i : r.intervals)
        i = {1, 2, 3, 4, 5, 6};
    EXPECT_EQ(Page("\"FunctionCall\":\"WebSaveSchedule\",\"ComponentNumber\":\"0\",\"I1-1\":\"08:15\","
                   "\"I0-1\":\"17:45\",\"1-1\":\"1\",\"5-1\":\"1\",\"7-2\":\"1\",\"I0-3\":\"12:00\""),
              kSuccess);
    EXPECT_EQ(r.intervals[0].startHour, 8);
    EXPECT_EQ(r.intervals[0].startMinute, 15);
    EXPECT_EQ(r.intervals[0].endHour, 17);
    EXPECT_EQ(r.intervals[0].endMinute, 45);
    // Days 1 and 5 give 0x02 | 0x20 = 0x22; the days not sent are cleared.
    EXPECT_EQ(r.intervals[0].dayMask, 0x22);
    EXPECT_EQ(r.intervals[0].holidayMask, 0);
    // Holiday key alone: bit 7 of the day mask as well.
    EXPECT_EQ(r.intervals[1].dayMask, 0x80);
    EXPECT_EQ(r.intervals[1].holidayMask, 1);
    EXPECT_EQ(r.intervals[2].endHour, 12);
    // The page carries five intervals but the record holds twenty; a save also clears those the
    // page cannot show.
    for (unsigned i = 3; i < 20; ++i)
        EXPECT_EQ(r.intervals[i].dayMask | r.intervals[i].startHour | r.intervals[i].holidayMask, 0) << i;
    EXPECT_TRUE(Has(TakeEvents(), CONTROLLER_EVENT_COMPONENT_MODIFIED, 12));

    // A real copy is needed, since r refers to the live record that is overwritten below.
    const ScheduleRecord before = r;
    const std::string asSave = WebGetSchedule(*web, 0, true).c_str();
    EXPECT_EQ(asSave.substr(0, 34), "{\"FunctionCall\":\"WebSaveSchedule\",");
    for (ScheduleInterval& i : r.intervals)
        i = {9, 9, 9, 9, 9, 9};
    EXPECT_EQ(Replay(asSave), kSuccess);
    // Every byte of the intervals must return, which works because the saved schedule used only
    // values the page can show.
    EXPECT_EQ(memcmp(before.intervals, r.intervals, sizeof r.intervals), 0);
}

TEST_F(SchedulePages, HolidaySaveGetListAndIndex)
{
    // The index is the lowest free holiday number, so an empty table answers 0.
    EXPECT_EQ(GetHolidayIndex(*web), "{\"HI\":\"0\"}");
    EXPECT_EQ(WebGetHoliday(*web, 0, false),
              "{\"FunctionCall\":\"WebGetHoliday\",\"HI\":\"0\",\"Des\":\"\",\"Bank\":\"0\",\"YMD\":\"\","
              "\"Recuring\":\"0\"}");
    EXPECT_EQ(Page("\"FunctionCall\":\"WebSaveHoliday\",\"HI\":\"0\",\"Des\":\"New Year\",\"Bank\":\"3\","
                   "\"YMD\":\"2025/01/01\",\"Recuring\":\"1\""),
              kSuccess);
    const HolidayRecord& h = controller->holidays[0];
    // Bank n is stored as bit n - 1: bank 3 becomes 1 << 2 = 4. The recurring mask uses the same
    // bit, and the year is kept as an offset from 2000, so 2025 is 25.
    EXPECT_EQ(h.types, 4);
    EXPECT_EQ(h.recurringMask, 4);
    EXPECT_EQ(h.year, 25);
    EXPECT_EQ(h.month, 1);
    EXPECT_EQ(h.day, 1);
    const auto events = TakeEvents();
    typedef std::pair<uint16_t, uint16_t> Event;
    // Compared as a whole list, so the order counts: the day change comes first, then the two
    // component events, with nothing besides.
    const std::vector<Event> expected = {Event(CONTROLLER_EVENT_DAY_CHANGE, 0),
                                         Event(CONTROLLER_EVENT_COMPONENT_MODIFIED, 11),
                                         Event(CONTROLLER_EVENT_COMPONENT_MODIFIED, 32)};
    EXPECT_EQ(events, expected);

    const std::string asSave = WebGetHoliday(*web, 0, true).c_str();
    EXPECT_EQ(asSave, "{\"FunctionCall\":\"WebSaveHoliday\",\"HI\":\"0\",\"Des\":\"New Year\",\"Bank\":\"3\","
                      "\"YMD\":\"2025/01/01\",\"Recuring\":\"1\"}");
    // Sent without the Recuring key, which is then stored as not recurring and shown as 0.
    EXPECT_EQ(Page("\"FunctionCall\":\"WebSaveHoliday\",\"HI\":\"1\",\"Des\":\"Fair\",\"Bank\":\"1\","
                   "\"YMD\":\"2025/06/30\""),
              kSuccess);
    EXPECT_EQ(WebGetHoliday(*web, 1, false).c_str(),
              std::string("{\"FunctionCall\":\"WebGetHoliday\",\"HI\":\"1\",\"Des\":\"Fair\",\"Bank\":\"1\","
                          "\"YMD\":\"2025/06/30\",\"Recuring\":\"0\"}"));
    EXPECT_EQ(GetHolidayIndex(*web), "{\"HI\":\"2\"}");
    const std::string list = WebGetHolidayList(*web).c_str();
    EXPECT_NE(list.find("\"List\":[{\"HI\":\"0\",\"Des\":\"New Year\",\"YMD\":\"2025/01/01\",\"Recuring\":\"1\"},"
                        "{\"HI\":\"1\",\"Des\":\"Fair\",\"YMD\":\"2025/06/30\",\"Recuring\":\"0\"}]}"),
              std::string::npos)
        << list;

    // Bank 0 deletes the holiday and its description; its number is free again.
    EXPECT_EQ(Page("\"FunctionCall\":\"WebSaveHoliday\",\"HI\":\"0\",\"Des\":\"x\",\"Bank\":\"0\",\"YMD\":\"2025/01/01\""),
              kSuccess);
    // h refers to the controller's own record, so it shows the deletion here and the restored type
    // after the replay.
    EXPECT_EQ(memcmp(&h, "\0\0\0\0\0\0", 6), 0);
    // Bank 0 wins over the description sent with it: the "x" is not stored.
    EXPECT_STREQ(web->Definitions().HolidayNames[0], "");
    EXPECT_EQ(GetHolidayIndex(*web), "{\"HI\":\"0\"}");
    EXPECT_NE(WebGetHolidayList(*web).std_str().find("\"List\":[{\"HI\":\"1\""), std::string::npos);
    // A replay of the stored request restores it.
    EXPECT_EQ(Replay(asSave), kSuccess);
    EXPECT_EQ(h.types, 4);

    EXPECT_EQ(Page("\"FunctionCall\":\"WebSaveHoliday\",\"HI\":\"25\",\"Bank\":\"1\""), kError);
    EXPECT_EQ(WebGetHoliday(*web, 25, false), kError);
    // The type byte alone marks a number as taken. With all 25 set there is no free number and the
    // index is an error; clearing the byte of holiday 4 makes 4 the answer.
    for (unsigned n = 0; n < 25; ++n)
        controller->holidays[n].types = 0x80;
    EXPECT_EQ(GetHolidayIndex(*web), kError);
    // This helper counts from 0, unlike the Bank key: 3 gives 1 << 3 = 8, while bank 3 was stored
    // as 4.
    EXPECT_EQ(HolidayTypeOf(3), 8);
    controller->holidays[4].types = 0;
    EXPECT_EQ(GetHolidayIndex(*web), "{\"HI\":\"4\"}");
}
