/*
 * Checks the conversions between FILETIME ticks, SYSTEMTIME fields, CTime seconds, UTC text,
 * timespec deadlines and typed times of day. Expected values are mostly literal numbers, so an
 * offset or carry that is wrong in both directions of a conversion still shows. Tests that depend
 * on the local zone derive from LocalZone and call Use before converting anything, because the
 * zone is process-wide state held in the TZ variable.
 */
#include <gtest/gtest.h>
#include <cstdlib>
#include <ctime>
#include <string>
#include "platform/CTime.h"
#include "platform/DateTime.h"
#include "platform/MonotonicTime.h"
#include "platform/TimeConversion.h"

namespace {

uint64_t Ticks(const FILETIME& f)
{
    // The high half is widened before the shift; shifting a 32-bit value by 32 would be undefined.
    return (static_cast<uint64_t>(f.dwHighDateTime) << 32) | f.dwLowDateTime;
}

FILETIME MakeFileTime(uint64_t ticks)
{
    FILETIME f;
    f.dwLowDateTime = static_cast<DWORD>(ticks);
    f.dwHighDateTime = static_cast<DWORD>(ticks >> 32);
    return f;
}

// Runs a test body in a given local zone (POSIX rule text, no zone files needed).
class LocalZone : public ::testing::Test {
protected:
    void TearDown() override
    {
        if (m_had)
            setenv("TZ", m_old.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }
    void Use(const char* zone)
    {
        // The old text is copied into a string, since setenv may replace the storage that getenv
        // pointed to.
        const char* old = getenv("TZ");
        m_had = old != nullptr;
        if (old)
            m_old = old;
        setenv("TZ", zone, 1);
        // The C library keeps its own parsed copy of TZ, so a changed variable takes effect
        // reliably only after tzset.
        tzset();
    }

private:
    bool m_had = false;
    std::string m_old;
};

// FILETIME counts 100 ns steps from 1601, and this is the count at the start of 1970:
// 11,644,473,600 seconds times 10,000,000.
const uint64_t kEpoch1970 = 116444736000000000ULL;

}  // namespace

TEST(FileTime, ToAndFromFileTime)
{
    EXPECT_EQ(Ticks(DateTime::ToFileTime({0, 0})), kEpoch1970);
    // One second is 10,000,000 ticks, so 1 s and 2,345,678 ticks add 12,345,678.
    EXPECT_EQ(Ticks(DateTime::ToFileTime({1, 2345678})), kEpoch1970 + 12345678);
    EXPECT_EQ(Ticks(DateTime::ToFileTime({-1, 0})), kEpoch1970 - 10000000);

    SecondsAndTicks zero = DateTime::FromFileTime(MakeFileTime(kEpoch1970));
    EXPECT_EQ(zero.seconds, 0);
    EXPECT_EQ(zero.ticks, 0);
    SecondsAndTicks later = DateTime::FromFileTime(MakeFileTime(kEpoch1970 + 12345678));
    EXPECT_EQ(later.seconds, 1);
    EXPECT_EQ(later.ticks, 2345678);
    // 9,999,999 is the largest tick part before a carry into the seconds, so both parts must come
    // back unchanged.
    SecondsAndTicks big = DateTime::FromFileTime(DateTime::ToFileTime({1700000000, 9999999}));
    EXPECT_EQ(big.seconds, 1700000000);
    EXPECT_EQ(big.ticks, 9999999);
}

TEST_F(LocalZone, SystemTimeRoundTripRecomputesDayOfWeek)
{
    // POSIX rules count the offset westwards: CET-1 is one hour ahead of UTC and EST5 five hours
    // behind.
    const char* zones[] = {"UTC0", "CET-1CEST,M3.5.0,M10.5.0/3", "EST5EDT,M3.2.0,M11.1.0"};
    for (const char* zone : zones) {
        Use(zone);
        SYSTEMTIME in = {2024, 1, 6 /* wrong on purpose */, 31, 12, 34, 56, 789};
        FILETIME f;
        ASSERT_TRUE(SystemTimeToFileTime(&in, &f));
        SYSTEMTIME out = {};
        ASSERT_TRUE(FileTimeToSystemTime(&f, &out));
        EXPECT_EQ(out.wYear, 2024);
        EXPECT_EQ(out.wMonth, 1);
        EXPECT_EQ(out.wDayOfWeek, 3) << zone;  // a Wednesday
        EXPECT_EQ(out.wDay, 31);
        EXPECT_EQ(out.wHour, 12);
        EXPECT_EQ(out.wMinute, 34);
        EXPECT_EQ(out.wSecond, 56);
        EXPECT_EQ(out.wMilliseconds, 789) << zone;
        // A summer date keeps its wall-clock hour across the daylight-saving change.
        SYSTEMTIME summer = {2024, 7, 0, 15, 8, 0, 0, 0};
        // An offset applied in one direction but not in the other would show here as a shifted
        // hour.
        ASSERT_TRUE(SystemTimeToFileTime(&summer, &f));
        ASSERT_TRUE(FileTimeToSystemTime(&f, &out));
        EXPECT_EQ(out.wHour, 8) << zone;
    }
}

TEST_F(LocalZone, CTimeUsesLocalTimeInAndUtcOut)
{
    Use("UTC0");
    EXPECT_EQ(CTime(2024, 1, 31, 12, 34, 56, 0).GetTime(), 1706704496);
    Use("CET-1CEST,M3.5.0,M10.5.0/3");
    CTime berlin(2024, 1, 31, 12, 34, 56, 0);
    // 12:34:56 in this zone is 11:34:56 UTC in January, hence 3600 seconds less than the same
    // fields read as UTC.
    EXPECT_EQ(berlin.GetTime(), 1706704496 - 3600);
    SYSTEMTIME st = {2024, 1, 0, 31, 12, 34, 56, 999};
    // The 999 ms are dropped, not rounded up to the next second.
    EXPECT_EQ(CTime(st, 0).GetTime(), berlin.GetTime());

    // 1,700,000,000 is 2023-11-14 22:13:20 UTC but already the 15th in Tokyo.
    Use("JST-9");
    CTime t(1700000000ULL);
    EXPECT_EQ(t.GetYear(), 2023);
    EXPECT_EQ(t.GetMonth(), 11);
    EXPECT_EQ(t.GetDay(), 14);
}

TEST(CTime, KeepsLow32BitsSignExtended)
{
    // Only 0x80000000 is left of the argument, and as a signed 32-bit number that is -2147483648.
    EXPECT_EQ(CTime(0x1234567880000000ULL).GetTime(), -2147483647LL - 1);
    EXPECT_EQ(CTime(0xFFFFFFFFULL).GetTime(), -1);
    EXPECT_EQ(CTime(42ULL).GetTime(), 42);
    int64_t now = time(nullptr);
    int64_t got = CTime::GetCurrentTime().GetTime();
    EXPECT_LE(now, got);
    EXPECT_LE(got, now + 2);
}

TEST(DateTime, FormatIdZeroIsUtcText)
{
    time_t t = 1700000000;
    EXPECT_STREQ(DateTime::Format(&t, DateTime::YYYYMMDD_HHMMSS).c_str(), "2023/11/14, 22:13:20");
    EXPECT_STREQ(DateTime::Format(&t, 1).c_str(), "");
    EXPECT_STREQ(DateTime::Format(nullptr, 0).c_str(), "");
    // "YYYY/MM/DD, HH:MM:SS" takes 20 characters and the terminator; a fifth year digit would need
    // one more byte, and the result is then empty, not cut short.
    time_t far = 253402300800;  // year 10000 no longer fits the 21-byte text
    EXPECT_STREQ(DateTime::Format(&far, 0).c_str(), "");
}

TEST(MonotonicTime, AddMillisecondsCarriesIntoSeconds)
{
    struct Case {
        time_t sec;
        long nsec;
        uint64_t ms;
        time_t wantSec;
        long wantNsec;
    };
    // The first row adds 1.5 s to 10.9 s: the nanoseconds reach 1,400,000,000, so one more second
    // is carried and 400,000,000 remain. The last row has a millisecond count whose nanoseconds
    // would overflow 32 bits.
    const Case cases[] = {
        {10, 900000000, 1500, 12, 400000000},
        {0, 999999999, 1, 1, 999999},
        {5, 0, 0, 5, 0},
        {0, 0, 4294967295ULL, 4294967, 295000000},
    };
    for (const Case& c : cases) {
        timespec ts = {c.sec, c.nsec};
        AddMilliseconds(ts, c.ms);
        EXPECT_EQ(ts.tv_sec, c.wantSec);
        EXPECT_EQ(ts.tv_nsec, c.wantNsec);
    }
}

TEST(TimeOfDay, ParseByFormatId)
{
    struct Case {
        const char* text;
        int id;
        unsigned expected;
    };
    // Id 0 reads minutes and seconds, id 1 hours and minutes, id 2 all three, so "01:30" is 90 or
    // 5400 and is refused under id 2. Text that doesn't fit its id, or an unknown id, gives 0.
    const Case cases[] = {
        {"01:30", 1, 5400}, {"01:30", 2, 0},  {"01:30", 0, 90},   {"1:2:3", 2, 3723}, {"1:2:3", 1, 0},
        {"", 0, 0},         {"12", 1, 0},     {"01:30", 3, 0},    {"01:30", -1, 0},   {"123:4", 1, 0},
        {"23:59:59", 2, 86399},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ParseTimeOfDay(c.text, c.id), c.expected) << '"' << c.text << "\" id " << c.id;
    EXPECT_EQ(ParseTimeOfDay(nullptr, 1), 0u);
}
