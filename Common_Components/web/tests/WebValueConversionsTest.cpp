/*
 * Pins down how dates, times, card numbers and dotted addresses turn from text into values and
 * back. Dates and card numbers are taken in both directions, with loops for the round trips and
 * tables for odd input. The parsers answer refused text with 0, while the address function reports
 * refusal through its return value. The tests do not build on each other; the current-time test is
 * the one that switches the platform clock to manual, and it resets it at its end.
 */
#include <gtest/gtest.h>
#include <cstring>
#include <regex>
#include <string>
#include "platform/PlatformClock.h"
#include "platform/WinApi.h"
#include "web/WebValueConversions.h"

TEST(WebDates, EveryDateReadsBackUnchanged)
{
    // Day 31 is tried in every month, February included, so packing and parsing must not check
    // days against the calendar.
    for (unsigned year = 2000; year <= 2127; ++year)
        for (unsigned month = 1; month <= 12; ++month)
            for (unsigned day = 1; day <= 31; ++day) {
                PackedDate d = MakePackedDate(year, month, day);
                AnsiString text = PackedDateToText(d);
                ASSERT_EQ(ParseDateText(text), d) << text.c_str();
            }
    EXPECT_EQ(PackedDateToText(MakePackedDate(2021, 9, 8)), "2021/09/08");
}

TEST(WebDates, EmptyDatesAndTextForms)
{
    EXPECT_EQ(PackedDateToText(0), "");
    // A day of 0 makes the whole text empty even though year and month are set.
    EXPECT_EQ(PackedDateToText(MakePackedDate(2021, 5, 0)), "");
    EXPECT_EQ(ParseDateText(""), 0);
    EXPECT_EQ(ParseDateText("2021/9/8"), ParseDateText("2021/09/08"));
    // Spaces before a number are skipped and text after the day is ignored, but a space after a
    // number, as in "2021 /5/1" below, refuses the date.
    EXPECT_EQ(ParseDateText(" 2021/ 9/ 8 and more"), MakePackedDate(2021, 9, 8));
    // The year is kept as its distance from 2000 modulo 128: 2128 gives 128, which wraps to 0, and
    // 21 gives -1979, which wraps to 69.
    EXPECT_EQ(ParseDateText("2128/1/1"), MakePackedDate(2000, 1, 1));
    EXPECT_EQ(ParseDateText("21/1/1"), MakePackedDate(2069, 1, 1));
    // No range test: month 13 and day 32 wrap into their fields.
    EXPECT_EQ(ParseDateText("2021/13/32"), MakePackedDate(2021, 13, 32));
    for (const char* bad : {"abc", "2021/5", "2021-05-01", "2021 /5/1", "/5/1", "99999999999/1/1", "2021/5/-"})
        EXPECT_EQ(ParseDateText(bad), 0) << bad;
}

TEST(WebTimes, MinutesForTwoFieldsSecondsForThree)
{
    // The number of fields picks the unit, and the result does not tell which: "08:30" is 8 * 60 +
    // 30 = 510 minutes, " 1: 2: 3" is 3600 + 120 + 3 = 3723 seconds. Refused text gives 0, the
    // same value as midnight.
    struct {
        const char* text;
        uint32_t value;
    } const cases[] = {
        {"08:30", 510},     {"00:01:30", 90}, {"23:59", 1439},        {"23:59:00", 86340},
        {"12:30x", 750},    {" 1: 2: 3", 3723}, {"12", 0},            {"", 0},
        {"x:10", 0},        {"12 :30", 0},    {"99999999999:00", 0},  {"1:2:3:4", 3723},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ParseTimeText(c.text), c.value) << c.text;
}

TEST(WebTimes, CurrentTimeShowsSecondsInStepsOfFive)
{
    PlatformClock::StartManual();
    std::regex form("[0-9]{4}/[0-9]{2}/[0-9]{2}, [0-9]{2}:[0-9]{2}:[0-9]{2}");
    for (int i = 0; i < 12; ++i) {
        SYSTEMTIME now;
        GetLocalTime(&now);
        std::string text = CurrentDateTimeText().std_str();
        // Asserted first because the fixed offsets below rely on this form: the seconds start at
        // index 18.
        ASSERT_TRUE(std::regex_match(text, form)) << text;
        int seconds = std::stoi(text.substr(18));
        EXPECT_EQ(seconds % 5, 0) << text;
        EXPECT_EQ(std::stoi(text.substr(0, 4)), now.wYear);
        PlatformClock::Advance(1000);
    }
    PlatformClock::Reset();
}

TEST(WebCardNumbers, TextFormsOfTheCodes)
{
    // 0x1200AB splits into 0x12 (18) above the low 16 bits and 0x00AB (171) within them; codes 0
    // to 4 differ in the base and width of each half.
    const CardNumber card = 0x1200AB;
    EXPECT_EQ(CardNumberToText(card, 0), "12:00AB");
    EXPECT_EQ(CardNumberToText(card, 1), "12:00171");
    EXPECT_EQ(CardNumberToText(card, 2), "00018:00171");
    EXPECT_EQ(CardNumberToText(card, 3), "0012:00AB");
    EXPECT_EQ(CardNumberToText(card, 4), "0012:00171");
    EXPECT_EQ(CardNumberToText(card, 5), "1179819");
    // Code 5 prints seven digits, so a longer number loses its leading ones.
    EXPECT_EQ(CardNumberToText(123456789, 5), "3456789");
    EXPECT_EQ(CardNumberToText(card, 22), "");
    EXPECT_EQ(CardNumberToText(UINT64_MAX, 17), "8446744073709551615");
    EXPECT_EQ(CardNumberToText(UINT64_MAX, 18), "18446744073709551615");
    EXPECT_EQ(CardNumberToText((1ull << 20) + 2, 19), "0001:0000002");
    EXPECT_EQ(CardNumberToText((5ull << 23) + 9, 20), "0000005:0000009");
    // Code 21's 14-bit fields may need five digits.
    EXPECT_EQ(CardNumberToText((16383ull << 34) | (16383ull << 20) | 0xFFFFF, 21), "16383:16383:1048575");
}

TEST(WebCardNumbers, EveryTextReadsBackUnderItsCode)
{
    const CardNumber cards[] = {0,          1,         0x1200AB,           0xFFFFFFFFull, 123456789012345ull,
                                (1ull << 48) - 1, UINT64_MAX, 9999999999999999999ull, 0x0123456789ABCDEFull};
    for (CardFormatCode code = 0; code <= kLastCardFormatCode; ++code)
        for (CardNumber card : cards) {
            AnsiString text = CardNumberToText(card, code);
            // Texts are compared, not numbers, because some codes drop digits: 123456789012345
            // under code 5 becomes "9012345", which parses to another number but prints the same
            // again.
            AnsiString again = CardNumberToText(ParseCardNumberText(text, code), code);
            EXPECT_EQ(again, text) << "code " << int(code) << " text " << text.c_str();
        }
}

TEST(WebCardNumbers, ParsingAndRefusals)
{
    EXPECT_EQ(ParseCardNumberText("0001:0000002", 19), (1ull << 20) + 2);
    // A missing second field counts as 0, whereas an empty first field, ":12" below, is refused.
    EXPECT_EQ(ParseCardNumberText("12", 3), 0x12ull << 16);
    EXPECT_EQ(ParseCardNumberText("12:00ab", 0), 0x1200ABull);
    EXPECT_EQ(ParseCardNumberText("12:00171", 1), 0x1200ABull);
    EXPECT_EQ(ParseCardNumberText("00018:00171", 2), 0x1200ABull);
    EXPECT_EQ(ParseCardNumberText("1:2:3", 21), (1ull << 34) | (2ull << 20) | 3);
    EXPECT_EQ(ParseCardNumberText("123456789", 5), 123456789ull);   // kept whole on input
    EXPECT_EQ(ParseCardNumberText("18446744073709551615", 18), UINT64_MAX);
    EXPECT_EQ(ParseCardNumberText("12:34", 22), 0u);
    struct {
        const char* text;
        CardFormatCode code;
    } const bad[] = {
        {"", 5},    {"card", 5}, {"-1", 5}, {"12:-3", 2}, {"18446744073709551616", 18},
        {"1:99999999999999999999", 19}, {"G1:00", 0}, {":12", 3},
    };
    for (const auto& c : bad)
        EXPECT_EQ(ParseCardNumberText(c.text, c.code), 0u) << c.text << " code " << int(c.code);
}

TEST(WebAddresses, DottedAddressesAreNormalised)
{
    // An empty group becomes 0, so ".." gives "0.0.0". Letters are dropped, while a space or tab
    // ends the address.
    struct {
        const char* source;
        const char* result;
    } const cases[] = {
        {"192.168.001.010", "192.168.1.10"}, {"010.000.000.001", "10.0.0.1"}, {"1.2.3.", "1.2.3.0"},
        {"", "0"},                           {"0.0.0.0", "0.0.0.0"},         {"1a2.3", "12.3"},
        {"10.0.0.1 rest", "10.0.0.1"},       {"10.0\t.0.1", "10.0"},         {"..", "0.0.0"},
        {"255.255.255.255", "255.255.255.255"}, {"1\xE9.2", "1.2"},
    };
    for (const auto& c : cases) {
        char field[kAddressFieldSize];
        // The fill leaves no terminator behind, so the function has to write its own.
        memset(field, 'x', sizeof field);
        EXPECT_TRUE(NormalizeAddressText(c.source, field)) << c.source;
        EXPECT_STREQ(field, c.result) << c.source;
    }
}

TEST(WebAddresses, AddressTooLongForItsFieldIsRefused)
{
    // Char arrays need no padding, so after directly follows field and a write past the field
    // would change its x bytes.
    struct Guarded {
        char field[kAddressFieldSize];
        char after[8];
    } g;
    memset(&g, 'x', sizeof g);
    EXPECT_FALSE(NormalizeAddressText("1111.2222.3333.4444", g.field));
    // A refusal leaves an empty string, not a shortened address.
    EXPECT_STREQ(g.field, "");
    EXPECT_EQ(std::string(g.after, sizeof g.after), std::string(8, 'x'));
    // Fifteen characters still fit.
    EXPECT_TRUE(NormalizeAddressText("111.222.333.444", g.field));
    EXPECT_STREQ(g.field, "111.222.333.444");
    // Leading zeros do not count against the field.
    EXPECT_TRUE(NormalizeAddressText("000192.000168.0001.0010", g.field));
    EXPECT_STREQ(g.field, "192.168.1.10");
}
