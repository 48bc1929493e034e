/*
 * Feeds hand-made Wiegand frames to CCardDriver and checks the number returned, the controller
 * event posted, the log text and the notice sent to the panels. The helpers build compact or
 * extended driver records from tables of bit positions, and ApplyDriver puts such a record in
 * force on a driver. WiegandFrame packs a value into a read buffer whose first byte carries the
 * length or an error code, with the data bits after it. DecodeCardData returns 0 for a refused
 * frame, and the events it queues stay until TakeEvents collects them.
 */
#include "access/tests/CardDriverFixture.h"

namespace {

// Data bit positions (1-based) from high to low.
std::vector<uint8_t> Positions(unsigned highest, unsigned lowest)
{
    std::vector<uint8_t> p;
    // The test for i > 0 ends the loop when lowest is 0; without it the unsigned counter would
    // wrap and the loop would not end. Positions(33, 2) gives the 32 entries 33 down to 2, and a
    // highest below lowest gives none.
    for (unsigned i = highest; i >= lowest && i > 0; --i)
        p.push_back(static_cast<uint8_t>(i));
    return p;
}

// 34 bits: even parity (first bit) over the next 16, odd parity (last bit)
// over the 16 before it, card number = the 32 bits between.
void Compact34(CompactWiegandFormat& f)
{
    memset(&f, 0, sizeof(f));
    // The arguments are reversal, end bit test, first parity, second parity and retry with
    // reversed bits. For parity, 2 means even, 1 odd and 0 no test.
    f.flags = WiegandFlags(false, 0, 2, 1, false);
    // Mask ranges count bits from 0 and include the parity bit itself: 17..33 is bit 33 with the
    // 16 bits it covers. The position table counts from 1, so positions 33..2 are bits 32..1.
    SetParityMaskRange(f.parityMask1, 6, 17, 33);
    SetParityMaskRange(f.parityMask2, 6, 0, 16);
    std::vector<uint8_t> p = Positions(33, 2);
    SetBitTable(f.numberBits, 32, p.data(), static_cast<unsigned>(p.size()));
}

DriverRecord TwoFormatRecord()
{
    DriverRecord r;
    BuildDefaultDriverRecord(r);
    // Clearing this field switches the second format on; CompactRecord sets it to 0x80 for a
    // single format.
    r.u.compact.noFormat2 = 0;
    r.u.compact.format2BitCount = 34;
    Compact34(r.u.compact.format2);
    SetDriverName(r, "Wiegand 26 and 34 bits");
    // Sealing comes last, when no field changes any more.
    SealDriverRecord(r);
    return r;
}

// Compact record of one format: bit count, flags, number = data bits
// (highest..lowest, 1-based), optional parity masks.
DriverRecord CompactRecord(unsigned bits, uint8_t flags, unsigned highest, unsigned lowest)
{
    DriverRecord r;
    memset(&r, 0, sizeof(r));
    // In a compact record the type is also the bit count of the first format. An extended record
    // has type 63 and carries its bit count separately.
    r.type = static_cast<uint8_t>(bits);
    r.u.compact.noFormat2 = 0x80;
    r.u.compact.format1.flags = flags;
    std::vector<uint8_t> p = Positions(highest, lowest);
    SetBitTable(r.u.compact.format1.numberBits, 32, p.data(), static_cast<unsigned>(p.size()));
    return r;
}

// Extended record: number = data bits 32..1 positions (bits 31..0), fixed
// field = the data bits above them up to the bit count, in the given mode.
DriverRecord ExtendedRecord(unsigned bits, uint8_t mode, uint64_t fixedValue)
{
    DriverRecord r;
    memset(&r, 0, sizeof(r));
    r.type = 63;
    r.u.extended.bitCount = static_cast<uint8_t>(bits);
    r.u.extended.fixedFieldMode = mode;
    WiegandFormatDescription& w = r.u.extended.format;
    std::vector<uint8_t> number = Positions(32, 1);
    SetBitTable(w.numberBits, 64, number.data(), 32);
    // For 40 bits these are positions 40..33, eight entries for bits 39..32. With 32 bits or fewer
    // the list is empty.
    std::vector<uint8_t> fixed = Positions(bits, 33);
    SetBitTable(w.fixedBits, 64, fixed.data(), static_cast<unsigned>(fixed.size()));
    // Highest byte first: a value of 0xA5 lands in fixedValue[7] and leaves the other seven bytes
    // 0.
    for (unsigned i = 0; i < 8; ++i)
        w.fixedValue[i] = static_cast<uint8_t>(fixedValue >> (8 * (7 - i)));
    SealDriverRecord(r);
    return r;
}

// The last bit sent is bit 0 of frame, so the first bit sent is bit (bits - 1).
struct WiegandCase {
    const char* what;
    unsigned bits;
    uint64_t frame;
    uint64_t number;   // 0 = refused
};

}  // namespace

// Standard 26-bit frames worked out by hand: bit 25 even parity over bits
// 24..13, bits 24..17 facility, 16..1 card code, bit 0 odd parity over 12..1.
TEST_F(CardDriverTest, DefaultDriverDecodesWiegand26AndRefusesBadFrames)
{
    // Facility 1 card 1 is 0x010001, shifted left by one to 0x20002. The upper half then has a
    // single one, so even parity sets bit 25; the lower half has one as well, so the odd parity
    // bit stays 0, giving 0x2020002. Facility 123 card 4567 is 123 * 65536 + 4567 = 8065495.
    const WiegandCase cases[] = {
        {"facility 1 card 1", 26, 0x2020002, 0x010001},
        {"facility 123 card 4567", 26, 0x2F623AE, 8065495},
        {"facility 255 card 65535", 26, 0x1FFFFFF, 0xFFFFFF},
        {"even parity bit flipped", 26, 0x0020002, 0},
        {"odd parity bit flipped", 26, 0x2F623AF, 0},
        {"one data bit flipped", 26, 0x2F623AA, 0},
        {"25 bits", 25, 0x2020002, 0},
        {"34 bits", 34, 0x2020002, 0},
    };
    // No driver is applied, so this tests the 26-bit format a new driver starts with.
    CCardDriver driver(0);
    ASSERT_EQ(driver.GetDriverType(), 1);
    for (const WiegandCase& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<uint8_t> frame = WiegandFrame(c.bits, c.frame);
        EXPECT_EQ(driver.DecodeCardData(frame.data()), c.number);
        // Collecting the events for each case also empties the queue, so one case cannot be
        // credited with another's event.
        std::vector<ControllerEvent> events = TakeEvents();
        if (c.number == 0) {
            EXPECT_TRUE(events.empty());
            continue;
        }
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].type, CONTROLLER_EVENT_CARD_READ);
        // The event carries the index the driver was built with.
        EXPECT_EQ(events[0].sub, 0);
        EXPECT_EQ(events[0].value, c.number);
    }
}

TEST_F(CardDriverTest, ReadErrorsAndCodesBeyondTheBufferAreRefused)
{
    CCardDriver driver(2);
    std::vector<uint8_t> frame = WiegandFrame(26, 0x2020002);
    // The data bits stay those of a good card, so the refusal can come only from the first byte.
    for (uint8_t code : {uint8_t(255), uint8_t(254), uint8_t(246), uint8_t(0)}) {
        frame[0] = code;
        EXPECT_EQ(driver.DecodeCardData(frame.data()), 0u) << int(code);
    }
    EXPECT_EQ(driver.DecodeCardData(nullptr), 0u);
    EXPECT_TRUE(TakeEvents().empty());

    // A format whose bit count and table reach past the 248 bits of a read.
    DriverRecord r = ExtendedRecord(250, 2, 0);
    // A read buffer has 32 bytes: the code and 31 data bytes, which make 248 bits. Position 250
    // would lie behind its end.
    r.u.extended.format.numberBits[63] = 250;
    SealDriverRecord(r);
    driver.ApplyDriver(r, 0, false);
    // All data bits are ones, so a number put together from them could not be 0 by chance.
    std::vector<uint8_t> full(32, 0xFF);
    full[0] = 247;
    EXPECT_EQ(driver.DecodeCardData(full.data()), 0u);
    r = ExtendedRecord(40, 2, 0);
    // Here the bit count of 40 fits and a single table entry points past bit 248, so the table has
    // to be checked as well as the count. Mode 2 keeps the fixed field from being the cause of the
    // refusal.
    r.u.extended.format.numberBits[63] = 249;
    driver.ApplyDriver(r, 0, false);
    full[0] = 37;
    EXPECT_EQ(driver.DecodeCardData(full.data()), 0u);
    EXPECT_TRUE(TakeEvents().empty());
}

TEST_F(CardDriverTest, WrongBitCountIsLoggedPerFormat)
{
    // The messages checked below are expected at this log level.
    SetLogLevel(5);
    CCardDriver driver(0);
    DriverRecord r = ExtendedRecord(34, 2, 0);
    driver.ApplyDriver(r, 0, false);
    std::vector<uint8_t> frame = WiegandFrame(26, 0x2020002);
    EXPECT_EQ(driver.DecodeCardData(frame.data()), 0u);
    // The log counts readers from 1, so driver 0 appears as Reader 1.
    EXPECT_NE(LogText().find("WiegandDriver => Incorrect bitcount Reader 1, Bitcount 26\n"), std::string::npos);
    frame[0] = 255;
    driver.DecodeCardData(frame.data());
    EXPECT_NE(LogText().find("WiegandDriver => Read ERROR Reader 1\n"), std::string::npos);
    // The same driver accepts a frame of the right length, which shows that the refusals above
    // came from the count and the error code.
    frame = WiegandFrame(34, 1);
    EXPECT_EQ(driver.DecodeCardData(frame.data()), 1u);
    EXPECT_NE(LogText().find("WiegandDriver => Proceeding with Reader 1, Bitcount 34\n"), std::string::npos);
}

// 34-bit: bit 33 even parity over 32..17, number bits 32..1, bit 0 odd parity over 16..1.
TEST_F(CardDriverTest, TwoFormatDriverTriesBothFormats)
{
    CCardDriver driver(5);
    driver.ApplyDriver(TwoFormatRecord(), 0, true);
    EXPECT_EQ(driver.GetDriverType(), 2);
    // The larger bit count of the two formats, 26 and 34.
    EXPECT_EQ(driver.GetMaxBitCount(), 34u);
    // 0x12345678 shifted left by one is 0x2468ACF0. Its upper half 0x1234 has five ones, so even
    // parity sets bit 33; the lower half 0x5678 has eight, so odd parity sets bit 0, giving
    // 0x22468ACF1. The bad frame is the same without bit 33, and 30 bits match neither format.
    const WiegandCase cases[] = {
        {"26 bits", 26, 0x2F623AE, 8065495},
        {"34 bits, number 1", 34, 0x2, 1},
        {"34 bits, number 0x12345678", 34, 0x22468ACF1, 0x12345678},
        {"34 bits, bad even parity", 34, 0x02468ACF1, 0},
        {"30 bits", 30, 0x2, 0},
    };
    // Empties the queue, so that each case counts its own events.
    TakeEvents();
    for (const WiegandCase& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<uint8_t> frame = WiegandFrame(c.bits, c.frame);
        EXPECT_EQ(driver.DecodeCardData(frame.data()), c.number);
        std::vector<ControllerEvent> events = TakeEvents();
        ASSERT_EQ(events.size(), c.number ? 1u : 0u);
        if (c.number) {
            EXPECT_EQ(events[0].sub, 5);
            EXPECT_EQ(events[0].value, c.number);
        }
    }
}

TEST_F(CardDriverTest, ReversedFormatReversesExactlyTheFrameBits)
{
    CCardDriver driver(0);
    // With both parities at 0 nothing but the reversal affects the result, and the number takes in
    // all 32 bits.
    driver.ApplyDriver(CompactRecord(32, WiegandFlags(true, 0, 0, 0, false), 32, 1), 0, false);
    const WiegandCase cases[] = {
        {"0x12345678", 32, 0x12345678, 0x1E6A2C48},
        {"first bit only", 32, 0x80000000, 0x1},
        {"last bit only", 32, 0x1, 0x80000000},
    };
    for (const WiegandCase& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<uint8_t> frame = WiegandFrame(c.bits, c.frame);
        // The 32 data bits fill bytes 1 to 4, so byte 5 is the first one outside the frame.
        // Reversing the whole buffer would pull these ones into the number.
        frame[5] = 0xFF;   // bits past the frame stay where they are
        EXPECT_EQ(driver.DecodeCardData(frame.data()), c.number);
    }
}

TEST_F(CardDriverTest, RetryWithReversedBitsAcceptsFramesSentBackwards)
{
    // The 26-bit frame of facility 123 card 4567 sent last bit first.
    const uint64_t backwards = 0x1D711BD;
    DriverRecord retry;
    BuildDefaultDriverRecord(retry);
    CCardDriver driver(0);
    std::vector<uint8_t> frame = WiegandFrame(26, backwards);
    // The driver still has its default format, which makes no second attempt with the bits
    // reversed.
    EXPECT_EQ(driver.DecodeCardData(frame.data()), 0u);
    retry.u.compact.format1.flags = WiegandFlags(false, 0, 2, 1, true);
    driver.ApplyDriver(retry, 0, false);
    EXPECT_EQ(driver.DecodeCardData(frame.data()), 8065495u);
    // With the retry on, a frame sent the right way round must still decode to the same card.
    frame = WiegandFrame(26, 0x2F623AE);
    EXPECT_EQ(driver.DecodeCardData(frame.data()), 8065495u);

    // Last bit must be 1, both parities odd over all 26 bits: a frame whose
    // last bit is 0 and first bit 1 is taken reversed.
    DriverRecord lastBit = CompactRecord(26, WiegandFlags(false, 1, 1, 1, false), 25, 2);
    // Both masks cover the whole frame, and reversing a frame does not change how many ones it
    // has. Parity therefore cannot tell the direction, and the end bits have to.
    SetParityMaskRange(lastBit.u.compact.format1.parityMask1, 6, 0, 25);
    SetParityMaskRange(lastBit.u.compact.format1.parityMask2, 6, 0, 25);
    driver.ApplyDriver(lastBit, 0, false);
    // 0x1800001 is 0x2000006 with its 26 bits reversed, and the number 3 comes from bits 2 and 1.
    // The three frames have three ones each, so odd parity holds for them and refuses none.
    const WiegandCase cases[] = {
        {"forward", 26, 0x2000006, 3},
        {"backward without retry", 26, 0x1800001, 0},
        {"last bit wrong, first bit also 0", 26, 0x0000007, 0},
    };
    for (const WiegandCase& c : cases) {
        SCOPED_TRACE(c.what);
        frame = WiegandFrame(c.bits, c.frame);
        EXPECT_EQ(driver.DecodeCardData(frame.data()), c.number);
    }
    lastBit.u.compact.format1.flags = WiegandFlags(false, 1, 1, 1, true);
    driver.ApplyDriver(lastBit, 0, false);
    // The frame refused above now decodes, with the retry flag as the one difference in the
    // record.
    frame = WiegandFrame(26, 0x1800001);
    EXPECT_EQ(driver.DecodeCardData(frame.data()), 3u);
}

TEST_F(CardDriverTest, ComplementOfAPairedReaderPostsInvertedRead)
{
    CCardDriver driver(1);
    std::vector<uint8_t> frame = WiegandFrame(26, 0x2020002);
    // Starts at 1 because byte 0 holds the length code and must stay as it is.
    for (size_t i = 1; i < frame.size(); ++i)
        frame[i] = static_cast<uint8_t>(~frame[i]);
    // Each parity covers 13 bits, parity bit included. Inverting an odd number of bits turns even
    // into odd, so the complement fails both tests.
    EXPECT_EQ(driver.DecodeCardData(frame.data()), 0u);
    EXPECT_TRUE(TakeEvents().empty());

    // With this option a refused frame is tried again inverted. The number is the same, and the
    // event type tells the two kinds of read apart.
    controller->definition.pairedReaders = 1;
    EXPECT_EQ(driver.DecodeCardData(frame.data()), 0x010001u);
    std::vector<ControllerEvent> events = TakeEvents();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].type, CONTROLLER_EVENT_CARD_READ_INVERTED);
    EXPECT_EQ(events[0].sub, 1);
    EXPECT_EQ(events[0].value, 0x010001u);

    // A frame that decodes as it is stays event 5 with the option on.
    frame = WiegandFrame(26, 0x2020002);
    EXPECT_EQ(driver.DecodeCardData(frame.data()), 0x010001u);
    events = TakeEvents();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].type, CONTROLLER_EVENT_CARD_READ);
}

TEST_F(CardDriverTest, ExtendedFormatComparesItsFixedField)
{
    CCardDriver driver(0);
    driver.ApplyDriver(ExtendedRecord(40, 0, 0xA5), 0, false);
    EXPECT_EQ(driver.GetMaxBitCount(), 40u);
    // The fixed field is bits 39..32, the top two hex digits of the frame: 0xA5 matches and 0xA4
    // does not. The third frame has the right field and is refused for its length.
    const WiegandCase cases[] = {
        {"fixed field matches", 40, 0xA500001234ull, 0x1234},
        {"fixed field differs", 40, 0xA400001234ull, 0},
        {"39 bits", 39, 0xA500001234ull, 0},
    };
    for (const WiegandCase& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<uint8_t> frame = WiegandFrame(c.bits, c.frame);
        EXPECT_EQ(driver.DecodeCardData(frame.data()), c.number);
    }
    // Mode 2 does not test the field.
    driver.ApplyDriver(ExtendedRecord(40, 2, 0xA5), 0, false);
    std::vector<uint8_t> frame = WiegandFrame(40, 0x0000001234ull);
    EXPECT_EQ(driver.DecodeCardData(frame.data()), 0x1234u);

    // A 64-entry table assembles all 64 bits.
    DriverRecord wide = ExtendedRecord(64, 2, 0);
    std::vector<uint8_t> all = Positions(64, 1);
    // Replaces the 32-entry number table, so the number also takes in the bits the record lists as
    // its fixed field; mode 2 leaves that field untested.
    SetBitTable(wide.u.extended.format.numberBits, 64, all.data(), 64);
    driver.ApplyDriver(wide, 0, false);
    // The first and last bits are set, which shows that both ends of the table reach the result
    // and nothing is cut to 32 bits.
    frame = WiegandFrame(64, 0x8000000000000001ull);
    EXPECT_EQ(driver.DecodeCardData(frame.data()), 0x8000000000000001ull);
}

// 58 bits: bits 57..32 carry the date YYYYMMDD, bits 31..0 the number.
TEST_F(CardDriverTest, EmbeddedExpiryDatePostsEvent6Once)
{
    struct DateCase {
        const char* what;
        uint64_t date;
        unsigned year, month, day;
        bool expired;
    };
    // A card counts as expired on the date itself. Month 13 and year 1999 are taken as expired
    // even though the reading date lies before them, so an unusable date refuses the card.
    const DateCase cases[] = {
        {"31 Dec 2020 read on 1 Jan 2021", 0x1343F0F /*20201231*/, 2021, 1, 1, true},
        {"31 Dec 2020 read on 30 Dec 2020", 0x1343F0F, 2020, 12, 30, false},
        {"31 Dec 2020 read on the day", 0x1343F0F, 2020, 12, 31, true},
        {"month 13", 0x1343F73 /*20201331*/, 2020, 1, 1, true},
        {"year 1999", 19991231, 1999, 1, 1, true},
    };
    CCardDriver driver(3);
    // Mode 1 takes the field above the number as an expiry date. For 58 bits that is 26 bits,
    // enough for 20201231.
    driver.ApplyDriver(ExtendedRecord(58, 1, 0), 0, false);
    controller->definition.pairedReaders = 1;   // an expired card is not retried inverted
    for (const DateCase& c : cases) {
        SCOPED_TRACE(c.what);
        SetDate(c.year, c.month, c.day);
        std::vector<uint8_t> frame = WiegandFrame(58, c.date << 32 | 0xABCDEF);
        // An expired card returns 0 like an undecodable frame, yet its event still carries the
        // number.
        EXPECT_EQ(driver.DecodeCardData(frame.data()), c.expired ? 0u : 0xABCDEFu);
        std::vector<ControllerEvent> events = TakeEvents();
        // Exactly one event per read, either the card read or the expiry.
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].type, c.expired ? CONTROLLER_EVENT_CARD_DATE_EXPIRED : CONTROLLER_EVENT_CARD_READ);
        EXPECT_EQ(events[0].sub, 3);
        EXPECT_EQ(events[0].value, 0xABCDEFu);
    }
}

TEST_F(CardDriverTest, NothingDecodedSendsTheIntegrationNoticeOfTheDoor)
{
    std::vector<std::vector<uint32_t>> sent;
    bool notice = false;
    // The hook answers yes for door 6 alone and only once notice is set, so the same bad frame can
    // be sent with and without it.
    GetCardDriverHooks().doorIntegrationNotice = [&](unsigned door) { return notice && door == 6; };
    GetCardDriverHooks().sendToPanels = [&](uint32_t a, uint32_t b, uint32_t c) { sent.push_back({a, b, c}); };
    CCardDriver driver(6);
    // The card of facility 1 card 1 with its even parity bit cleared, so nothing is decoded.
    std::vector<uint8_t> bad = WiegandFrame(26, 0x0020002);
    driver.DecodeCardData(bad.data());
    EXPECT_TRUE(sent.empty());
    notice = true;
    driver.DecodeCardData(bad.data());
    ASSERT_EQ(sent.size(), 1u);
    // The last value is the door counted from 1, here 6 + 1 = 7.
    EXPECT_EQ(sent[0], (std::vector<uint32_t>{0, 17, 7}));
    std::vector<uint8_t> good = WiegandFrame(26, 0x2020002);
    driver.DecodeCardData(good.data());
    // The count is still 1 because a frame that decodes sends no notice, even with the hook
    // answering yes.
    EXPECT_EQ(sent.size(), 1u);
}
