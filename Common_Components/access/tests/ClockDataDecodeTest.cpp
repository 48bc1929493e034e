/*
 * Decodes clock-and-data card reads with hand-built format descriptions and checks the returned
 * card number, and in places the posted event. A test fills a format, ClockRecord wraps and seals
 * it into a driver record, ApplyDriver hands it to a CCardDriver, and DigitFrame turns digits into
 * the frame that DecodeCardData reads. A result of 0 means the read was refused. The date set with
 * SetDate decides the expiry cases, so it has to be set before the decode.
 */
#include "access/tests/CardDriverFixture.h"

namespace {

// The array size N is deduced from the field. The whole field is zeroed first, so unused slots
// hold 0, which is no position since positions count from 1; values beyond N are dropped.
template <size_t N>
void SetList(uint8_t (&field)[N], std::initializer_list<uint8_t> values)
{
    memset(field, 0, N);
    size_t i = 0;
    for (uint8_t v : values)
        if (i < N)
            field[i++] = v;
}

// Magnetic-stripe style: after the start sentinel (a digit above 9) come a
// 3-digit facility, a 7-digit card number and the expiry YYMM.
ClockDataFormatDescription TrackFormat(bool expiryB)
{
    ClockDataFormatDescription f;
    memset(&f, 0, sizeof(f));
    f.options = 0x80 | 10;   // strip to the sentinel, at least 10 digits
    f.maxDigits = 40;
    // Position lists run from the units digit upwards. Position 1 is the first digit after the
    // sentinel, so 3, 2, 1 reads the digits 0, 4, 2 as 42.
    SetList(f.facilityPositions, {3, 2, 1});
    SetList(f.numberPositions, {10, 9, 8, 7, 6, 5, 4});
    // The two expiry fields hold the same digits but end differently: with A the card is refused
    // from its expiry month on, with B it is good through the end of that month.
    if (expiryB)
        SetList(f.expiryB, {14, 13, 12, 11});
    else
        SetList(f.expiryA, {14, 13, 12, 11});
    return f;
}

// A fixed 5 in front, 16 number digits (most significant first) whose units
// digit is corrected by the sum of the first three, number mode 1.
ClockDataFormatDescription LongNumberFormat()
{
    ClockDataFormatDescription f;
    memset(&f, 0, sizeof(f));
    f.options = 10;
    f.maxDigits = 20;
    SetList(f.fixedPositions, {1});
    SetList(f.fixedValues, {5});
    SetList(f.sumPositions, {2, 3, 4});
    f.computedPosition = 17;
    // The three lists together cover positions 2 to 17: the lowest ten digits here, the next three
    // as facility and the top three as high digits.
    SetList(f.numberPositions, {17, 16, 15, 14, 13, 12, 11, 10, 9, 8});
    SetList(f.facilityPositions, {7, 6, 5});
    SetList(f.highPositions, {4, 3, 2});
    return f;
}

DriverRecord ClockRecord(uint8_t type, const ClockDataFormatDescription& first)
{
    DriverRecord r;
    memset(&r, 0, sizeof(r));
    r.type = type;
    r.u.clockData.format1 = first;
    SetDriverName(r, "Clock and data");
    // Sealing comes last because later changes would no longer match the seal; a test that edits
    // the record must seal it again.
    SealDriverRecord(r);
    return r;
}

std::vector<uint8_t> Concat(std::vector<uint8_t> a, const std::vector<uint8_t>& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Facility 042, card 1234567, expiry 26/05, behind the sentinel 11.
const std::vector<uint8_t> kTrack = {11, 0, 4, 2, 1, 2, 3, 4, 5, 6, 7, 2, 6, 0, 5};
// The facility sits above the low 24 bits, which 1234567 fits into: 42 * 16777216 + 1234567 =
// 705877639.
const uint64_t kTrackNumber = 1234567 + (42ull << 24);

// One read on a given date. A number of 0 expects a refusal, and then no event either.
struct ClockCase {
    const char* what;
    std::vector<uint8_t> nibbles;
    uint8_t flags;
    unsigned year, month;
    uint64_t number;
};

}  // namespace

TEST_F(CardDriverTest, TrackFormatDecodesFacilityNumberAndExpiry)
{
    CCardDriver driver(2);
    driver.ApplyDriver(ClockRecord(0x60, TrackFormat(false)), 0, false);
    ASSERT_EQ(driver.GetDriverType(), 3);
    const ClockCase cases[] = {
        {"plain", Concat({15}, kTrack), 0, 2024, 6, kTrackNumber},
        {"3 digits before the track sentinel", Concat({15, 9, 9, 9}, kTrack), 0, 2024, 6, kTrackNumber},
        {"digits before the start marker", Concat({3, 3, 15}, kTrack), 0, 2024, 6, kTrackNumber},
        {"double start marker", Concat({15, 15}, kTrack), 0, 2024, 6, kTrackNumber},
        {"no start marker", kTrack, 0, 2024, 6, 0},
        {"expiry month reached", Concat({15}, kTrack), 0, 2026, 5, 0},
        {"month before expiry", Concat({15}, kTrack), 0, 2026, 4, kTrackNumber},
        {"expiry year passed", Concat({15}, kTrack), 0, 2027, 1, 0},
        {"error flag", Concat({15}, kTrack), 0x80, 2024, 6, 0},
        {"too few digits", {15, 11, 0, 4, 2, 1, 2}, 0, 2024, 6, 0},
        {"read flag accepted", Concat({15}, kTrack), 0x40, 2024, 6, kTrackNumber},
    };
    for (const ClockCase& c : cases) {
        SCOPED_TRACE(c.what);
        SetDate(c.year, c.month, 1);
        // The flags travel with the frame: 0x80 reports a read error and refuses it, while 0x40 is
        // accepted unless the format's own 0x40 option is set.
        std::vector<uint8_t> frame = DigitFrame(c.nibbles, c.flags);
        EXPECT_EQ(driver.DecodeCardData(frame.data()), c.number);
        std::vector<ControllerEvent> events = TakeEvents();
        ASSERT_EQ(events.size(), c.number ? 1u : 0u);
        if (c.number) {
            EXPECT_EQ(events[0].type, CONTROLLER_EVENT_CARD_READ);
            EXPECT_EQ(events[0].sub, 2);
            EXPECT_EQ(events[0].value, c.number);
        }
    }
    std::vector<uint8_t> frame = DigitFrame(Concat({15}, kTrack));
    // The first byte holds the digit count, so overwriting it tests the count check with the
    // digits unchanged. The date is still June 2024, well before expiry.
    frame[0] = 63;
    EXPECT_EQ(driver.DecodeCardData(frame.data()), 0u);
    frame[0] = 2;   // fewer than the three counted extra digits
    EXPECT_EQ(driver.DecodeCardData(frame.data()), 0u);
}

TEST_F(CardDriverTest, ExpiryBIsValidThroughItsMonthAndFlaggedReadsCanBeRefused)
{
    ClockDataFormatDescription f = TrackFormat(true);
    f.options |= 0x40;
    CCardDriver driver(0);
    driver.ApplyDriver(ClockRecord(0x40, f), 0, false);
    EXPECT_EQ(driver.GetDriverType(), 5);
    std::vector<uint8_t> frame = DigitFrame(Concat({15}, kTrack));
    SetDate(2026, 5, 31);
    EXPECT_EQ(driver.DecodeCardData(frame.data()), kTrackNumber);
    SetDate(2026, 6, 1);
    EXPECT_EQ(driver.DecodeCardData(frame.data()), 0u);
    // Back to a date well before expiry, so only the read flag can cause the refusal.
    SetDate(2024, 1, 1);
    frame = DigitFrame(Concat({15}, kTrack), 0x40);
    EXPECT_EQ(driver.DecodeCardData(frame.data()), 0u);
}

TEST_F(CardDriverTest, FixedDigitsComputedDigitAndSixteenDigitNumbers)
{
    CCardDriver driver(0);
    ClockDataFormatDescription f = LongNumberFormat();
    driver.ApplyDriver(ClockRecord(0xC0, f), 0, false);   // number mode 1
    // Units digit 6 becomes (1 + 2 + 3 + 6) mod 10 = 2.
    std::vector<uint8_t> frame = DigitFrame({15, 5, 1, 2, 3, 4, 5, 6, 7, 8, 9, 0, 1, 2, 3, 4, 5, 6});
    EXPECT_EQ(driver.DecodeCardData(frame.data()), 1234567890123452ull);
    // The first digit is 4 where the format demands a fixed 5.
    frame = DigitFrame({15, 4, 1, 2, 3, 4, 5, 6, 7, 8, 9, 0, 1, 2, 3, 4, 5, 6});
    EXPECT_EQ(driver.DecodeCardData(frame.data()), 0u);
    // Sum positions without a computed-digit position refuse the read.
    f.computedPosition = 0;
    // ClockRecord copies the format, so a change to f reaches the driver only through a new
    // record.
    driver.ApplyDriver(ClockRecord(0xC0, f), 0, false);
    frame = DigitFrame({15, 5, 1, 2, 3, 4, 5, 6, 7, 8, 9, 0, 1, 2, 3, 4, 5, 6});
    EXPECT_EQ(driver.DecodeCardData(frame.data()), 0u);
    // Positions beyond the 62 digits of a read are refused.
    f.computedPosition = 17;
    f.numberPositions[9] = 63;
    driver.ApplyDriver(ClockRecord(0xC0, f), 0, false);
    EXPECT_EQ(driver.DecodeCardData(frame.data()), 0u);
}

TEST_F(CardDriverTest, SecondClockDataFormatIsTriedAfterTheFirst)
{
    ClockDataFormatDescription first = TrackFormat(false);
    // The first format wants a 9 at position 1, where the track has a 0. It therefore fails, and
    // the number can only come from the second format.
    SetList(first.fixedPositions, {1});
    SetList(first.fixedValues, {9});
    DriverRecord r = ClockRecord(0x60, first);
    r.u.clockData.format2 = TrackFormat(false);
    // The second format was added after ClockRecord had sealed the record.
    SealDriverRecord(r);
    CCardDriver driver(1);
    driver.ApplyDriver(r, 0, false);
    EXPECT_EQ(driver.GetDriverType(), 4);
    EXPECT_EQ(driver.GetMaxDigitCount(), 40u);
    std::vector<uint8_t> frame = DigitFrame(Concat({15}, kTrack));
    EXPECT_EQ(driver.DecodeCardData(frame.data()), kTrackNumber);
    // A Wiegand frame against clock-and-data formats decodes nothing.
    frame = WiegandFrame(26, 0x2020002);
    EXPECT_EQ(driver.DecodeCardData(frame.data()), 0u);
}
