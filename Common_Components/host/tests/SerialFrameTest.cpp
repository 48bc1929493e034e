#include <gtest/gtest.h>
#include <cstdint>
#include <vector>
#include "host/CLinkStatistics.h"
#include "host/CSerialFrameBuilder.h"
#include "host/CSerialFrameReceiver.h"
#include "host/SerialLinkFrame.h"

namespace {

typedef std::vector<uint8_t> Bytes;
typedef CSerialFrameReceiver R;

// Feeds bytes and returns the result of each.
std::vector<R::Result> FeedAll(R& rx, const Bytes& bytes)
{
    std::vector<R::Result> out;
    for (uint8_t b : bytes)
        out.push_back(rx.Feed(b));
    return out;
}

Bytes FrameBytes(const R& rx)
{
    const uint8_t* p = &rx.Frame().header;
    return Bytes(p, p + rx.FrameSize());
}

Bytes BuildFrame(uint8_t header, const Bytes& data)
{
    Bytes f{header, static_cast<uint8_t>(data.size() + 1)};
    f.reserve(f.size() + data.size());
    f.insert(f.end(), data.begin(), data.end());
    f.push_back(SerialLinkCheckByte(header, data.data(), static_cast<unsigned>(data.size())));
    return f;
}

TEST(SerialLinkFrame, CheckByteOfKnownFrames)
{
    struct Case {
        uint8_t header;
        Bytes data;
        uint8_t check;
    };
    const Case cases[] = {
        {0x81, {0x00}, 0x7E},                                // poll to address 1
        {0x81, {0x0A, 0x14}, 0x2E},                          // rotl(rotl(0x0A) + 0x14) = 0x50
        {0xC0, {0x3C, 0x28}, 0xFE},                          // broadcast identity answer [60][40]
        {0x81, {0x3C, 0x1D, 0x12, 0x34, 0x56, 0x78}, 0xBF},  // discovery answer, serial 0x12345678
        {0x85, {0x3E, 0x1F}, 0x43},                          // maintenance message [62][31]
    };
    for (const Case& c : cases) {
        EXPECT_EQ(SerialLinkCheckByte(c.header, c.data.data(), static_cast<unsigned>(c.data.size())), c.check);
        SerialLinkFrame f = {};
        f.header = c.header;
        f.length = static_cast<uint8_t>(c.data.size() + 1);
        for (size_t i = 0; i < c.data.size(); ++i)
            f.data[i] = c.data[i];
        f.data[c.data.size()] = c.check;
        EXPECT_TRUE(SerialLinkCheckFrame(f));
        f.data[c.data.size()] ^= 1;
        EXPECT_FALSE(SerialLinkCheckFrame(f));
    }
    // The length byte is outside the check, but it must be a valid length.
    SerialLinkFrame f = {};
    f.header = 0x81;
    f.length = 2;
    f.data[0] = 0x00;
    f.data[1] = 0x7E;
    EXPECT_TRUE(SerialLinkCheckFrame(f));
    for (uint8_t bad : {0, 1, 254, 255}) {
        f.length = bad;
        EXPECT_FALSE(SerialLinkCheckFrame(f)) << int(bad);
        EXPECT_EQ(SerialLinkFrameSize(f), 0u);
    }
}

TEST(SerialLinkFrame, AddressFilterIgnoresBitsFiveAndSix)
{
    EXPECT_TRUE(SerialLinkAddressedTo(0x85, 0x85));
    EXPECT_TRUE(SerialLinkAddressedTo(0xA5, 0x85));
    EXPECT_TRUE(SerialLinkAddressedTo(0xE5, 0x85));
    EXPECT_FALSE(SerialLinkAddressedTo(0x84, 0x85));
    EXPECT_FALSE(SerialLinkAddressedTo(0x95, 0x85));
    EXPECT_FALSE(SerialLinkAddressedTo(0x05, 0x85));
    // Without an assigned address (bit 7 clear) no addressed frame matches.
    EXPECT_FALSE(SerialLinkAddressedTo(0x85, 0x05));
    EXPECT_FALSE(SerialLinkAddressedTo(0x80, 0x00));
    EXPECT_EQ(SerialLinkOwnHeader(0x85), 0x85);
    EXPECT_EQ(SerialLinkOwnHeader(0x9F), 0x9F);
    for (int b = 0; b < 256; ++b)
        EXPECT_EQ(SerialLinkIsControlByte(static_cast<uint8_t>(b)), b == 4 || b == 5 || b == 6);
}

TEST(SerialFrameBuilder, BuildsAnswerFramesAndRefusesOverlongData)
{
    CSerialFrameBuilder b;
    EXPECT_EQ(b.Size(), 0u);
    EXPECT_FALSE(b.Build(false, 0x81));   // nothing to send

    const uint8_t first[] = {0x0A};
    const uint8_t second[] = {0x14};
    ASSERT_TRUE(b.Append(first, 1));
    ASSERT_TRUE(b.Append(second, 1));
    ASSERT_TRUE(b.Build(false, 0x81));
    EXPECT_EQ(Bytes(b.Bytes(), b.Bytes() + b.Size()), (Bytes{0x81, 0x03, 0x0A, 0x14, 0x2E}));

    b.Clear();
    const uint8_t identity[] = {0x3C, 0x28};
    ASSERT_TRUE(b.Append(identity, 2));
    ASSERT_TRUE(b.Build(true, 0x85));
    EXPECT_EQ(Bytes(b.Bytes(), b.Bytes() + b.Size()), (Bytes{0xC0, 0x03, 0x3C, 0x28, 0xFE}));

    // 252 data bytes fill the longest frame (L = 253, 255 bytes on the wire).
    b.Clear();
    Bytes big(252, 0x5A);
    EXPECT_FALSE(b.Append(big.data(), 253));
    EXPECT_EQ(b.Size(), 0u);
    ASSERT_TRUE(b.Append(big.data(), 200));
    EXPECT_FALSE(b.Append(big.data(), 53));
    EXPECT_EQ(b.DataLength(), 200u);
    ASSERT_TRUE(b.Append(big.data(), 52));
    EXPECT_FALSE(b.Append(big.data(), 1));
    ASSERT_TRUE(b.Build(false, 0x9F));
    EXPECT_EQ(b.Size(), 255u);
    EXPECT_TRUE(SerialLinkCheckFrame(b.Frame()));

    // A writer that raised L past the limit in place is refused, not built.
    b.Frame().length = 254;
    EXPECT_FALSE(b.Build(false, 0x81));
    EXPECT_EQ(b.Size(), 0u);
}

TEST(SerialFrameReceiver, TakesEveryFrameKindFromItsBytes)
{
    R rx;
    struct Case {
        const char* what;
        Bytes bytes;
    };
    const Case cases[] = {
        {"poll", {0x81, 0x02, 0x00, 0x7E}},
        {"command", {0x81, 0x03, 0x0A, 0x14, 0x2E}},
        {"broadcast", BuildFrame(0xC0, {0x3C, 0x06, 0x02})},
        {"address bits 5, 6", BuildFrame(0xE5, {0x3C, 0x1E, 0x12, 0x34, 0x56, 0x78})},
        {"maintenance", {0x85, 0x03, 0x3E, 0x1F, 0x43}},
        {"longest", BuildFrame(0x9F, Bytes(252, 0xA5))},
    };
    for (const Case& c : cases) {
        std::vector<R::Result> got = FeedAll(rx, c.bytes);
        std::vector<R::Result> want(c.bytes.size() - 1, R::kPending);
        want.push_back(R::kFrame);
        EXPECT_EQ(got, want) << c.what;
        EXPECT_EQ(FrameBytes(rx), c.bytes) << c.what;
        EXPECT_EQ(rx.Position(), 0u);
        EXPECT_EQ(rx.LastTimeout(), R::kTimeoutNormal);
    }
    EXPECT_EQ(rx.Counters().frames, 6u);
    EXPECT_FALSE(rx.IsResynchronising());

    // Control bytes where a header is expected stop the inter-byte countdown.
    for (uint8_t control : {SerialLink::kAck, SerialLink::kEnq, SerialLink::kEot}) {
        EXPECT_EQ(rx.Feed(control), R::kControlByte);
        EXPECT_EQ(rx.LastTimeout(), R::kTimeoutStop);
    }
    EXPECT_EQ(rx.Counters().controlBytes, 3u);
    EXPECT_FALSE(rx.IsResynchronising());
}

TEST(SerialFrameReceiver, RefusesAndCountsBadInput)
{
    LinkStatisticsShared shared = {};
    CLinkStatistics stats(&shared);
    R rx(&stats);
    const Bytes poll{0x81, 0x02, 0x00, 0x7E};

    // Lengths outside 2..253.
    for (uint8_t len : {0, 1, 254, 255}) {
        EXPECT_EQ(rx.Feed(0x81), R::kPending);
        EXPECT_EQ(rx.Feed(len), R::kBadLength) << int(len);
        EXPECT_TRUE(rx.IsResynchronising());
        EXPECT_EQ(rx.LastTimeout(), R::kTimeoutStop);
    }
    EXPECT_EQ(rx.Counters().lengthErrors, 4u);
    FeedAll(rx, poll);
    EXPECT_EQ(rx.Counters().frames, 1u);
    EXPECT_FALSE(rx.IsResynchronising());
    EXPECT_EQ(stats.Values().totals[kLinkFramePassed], 1u);

    // A wrong check byte: the first resynchronises, the next is counted again.
    EXPECT_EQ(FeedAll(rx, {0x81, 0x02, 0x00, 0x7F}).back(), R::kBadCheck);
    EXPECT_TRUE(rx.IsResynchronising());
    EXPECT_EQ(FeedAll(rx, {0x81, 0x03, 0x0A, 0x14, 0x2F}).back(), R::kBadCheckAgain);
    EXPECT_EQ(rx.LastTimeout(), R::kTimeoutShort);
    EXPECT_EQ(FrameBytes(rx), (Bytes{0x81, 0x03, 0x0A, 0x14, 0x2F}));   // as received, for relays
    EXPECT_EQ(rx.Counters().checkErrors, 2u);
    EXPECT_EQ(stats.Values().totals[kLinkCheckError], 2u);
    EXPECT_EQ(stats.Values().hourlyCounts[kLinkCheckError], 2u);

    // While resynchronising only 0x80..0x9F start a frame: a broadcast header
    // and other bytes are noise, and the header takes the short time-out.
    EXPECT_EQ(rx.Feed(0xC5), R::kNoise);
    EXPECT_EQ(rx.Feed(0x06), R::kNoise);
    EXPECT_EQ(rx.Feed(0x00), R::kNoise);
    EXPECT_EQ(rx.Counters().noiseBytes, 4u + 3u);   // the bad lengths count too
    EXPECT_EQ(rx.Feed(0x85), R::kPending);
    EXPECT_EQ(rx.LastTimeout(), R::kTimeoutShort);
    EXPECT_EQ(FeedAll(rx, {0x03, 0x3E, 0x1F, 0x43}).back(), R::kFrame);
    EXPECT_FALSE(rx.IsResynchronising());

    // A stray byte where a header is expected resynchronises.
    EXPECT_EQ(rx.Feed(0x41), R::kStrayByte);
    EXPECT_EQ(rx.LastTimeout(), R::kTimeoutShort);
    EXPECT_TRUE(rx.IsResynchronising());
    EXPECT_EQ(rx.Counters().strayBytes, 1u);

    // A frame that stops arriving is dropped at the time-out.
    FeedAll(rx, {0x81, 0x03, 0x0A});
    rx.OnTimeout();
    EXPECT_EQ(rx.Counters().truncated, 1u);
    EXPECT_EQ(rx.Position(), 0u);
    rx.OnTimeout();   // nothing in progress: not counted again
    EXPECT_EQ(rx.Counters().truncated, 1u);
    EXPECT_EQ(FeedAll(rx, poll).back(), R::kFrame);
    EXPECT_EQ(rx.Counters().frames, 3u);
}

TEST(SerialFrameReceiver, StopsAtTheFrameEndAndStartsAgainBehindIt)
{
    R rx;
    // A longest frame whose data look like headers and lengths, followed at
    // once by a poll: the receiver takes exactly L + 2 bytes for each.
    Bytes data(252);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<uint8_t>(i % 2 ? 0xFD : 0x81);
    Bytes longest = BuildFrame(0x81, data);
    Bytes stream = longest;
    const Bytes poll{0x81, 0x02, 0x00, 0x7E};
    stream.insert(stream.end(), poll.begin(), poll.end());
    std::vector<R::Result> got = FeedAll(rx, stream);
    EXPECT_EQ(got[longest.size() - 1], R::kFrame);
    EXPECT_EQ(got.back(), R::kFrame);
    EXPECT_EQ(FrameBytes(rx), poll);
    EXPECT_EQ(rx.Counters().frames, 2u);

    // The optional length-error count of the slave poller.
    LinkStatisticsShared shared = {};
    CLinkStatistics stats(&shared);
    R poller(&stats, true);
    FeedAll(poller, {0x81, 0x01});
    EXPECT_EQ(stats.Values().hourlyCounts[kLinkLengthError], 1u);
}

uint32_t g_now = 0;
uint32_t FakeClock()
{
    return g_now;
}

class LinkStatisticsTest : public ::testing::Test {
protected:
    void SetUp() override { g_now = 1000; }
    LinkStatisticsShared m_shared = {};
};

TEST_F(LinkStatisticsTest, LinkStateKindsCountOnlyOnChange)
{
    CLinkStatistics s(&m_shared, &FakeClock);
    EXPECT_EQ(s.Values().reportReasons, 1u);
    s.Update(kLinkReopened);           // link not up: not counted
    s.Update(kLinkEventsGivenUp);      // only counted while the link is up
    s.Update(kLinkCheckError);         // hourly only
    EXPECT_EQ(s.Values().totals[kLinkReopened], 0u);
    EXPECT_EQ(s.Values().totals[kLinkEventsGivenUp], 0u);
    EXPECT_EQ(s.Values().totals[kLinkCheckError], 0u);
    EXPECT_EQ(s.Values().hourlyCounts[kLinkCheckError], 1u);
    s.Update(kLinkFramePassed);
    s.Update(kLinkFramePassed);
    EXPECT_EQ(s.Values().totals[kLinkFramePassed], 1u);
    s.Update(kLinkEventsGivenUp);
    s.Update(kLinkHostLost);
    s.Update(kLinkBaudSearchDone);
    s.Update(13);
    s.Update(200);
    s.Update(kLinkReopened);
    s.Update(kLinkReopened);
    EXPECT_EQ(s.Values().totals[kLinkReopened], 1u);
    EXPECT_EQ(s.Values().totals[kLinkEventsGivenUp], 1u);
    EXPECT_EQ(s.Values().totals[kLinkHostLost], 1u);
    EXPECT_EQ(s.Values().totals[kLinkBaudSearchDone], 1u);
    EXPECT_EQ(s.Values().reportReasons, 1u | 2u | 4u);

    // The link-up flag is shared: another link sees it.
    CLinkStatistics other(&m_shared, &FakeClock);
    other.Update(kLinkFramePassed);
    EXPECT_EQ(other.Values().totals[kLinkFramePassed], 1u);
}

TEST_F(LinkStatisticsTest, CountsSaturateAndHourlyCountsRestartEachHour)
{
    CLinkStatistics s(&m_shared, &FakeClock);
    s.Update(kLinkFramePassed);
    for (int i = 0; i < 70000; ++i)
        s.Update(kLinkCheckError);
    EXPECT_EQ(s.Values().totals[kLinkCheckError], 65535u);
    EXPECT_EQ(s.Values().hourlyCounts[kLinkCheckError], 65535u);
    EXPECT_EQ(s.Values().hourlyPeaks[kLinkCheckError], 65535u);

    LinkStatisticsShared fresh = {};
    CLinkStatistics u(&fresh, &FakeClock);
    for (int i = 0; i < 3; ++i)
        u.Update(kLinkEnqReceived);
    g_now += CLinkStatistics::kHourMs;      // exactly an hour: still the same window
    u.Update(kLinkEnqReceived);
    EXPECT_EQ(u.Values().hourlyCounts[kLinkEnqReceived], 4u);
    g_now += 1;
    u.Update(kLinkEotReceived);             // a new hour
    EXPECT_EQ(u.Values().hourlyCounts[kLinkEnqReceived], 0u);
    EXPECT_EQ(u.Values().hourlyPeaks[kLinkEnqReceived], 4u);
    EXPECT_EQ(u.Values().hourlyCounts[kLinkEotReceived], 1u);
    // A non-error kind that finds the hour over stops the window.
    g_now += CLinkStatistics::kHourMs + 1;
    u.Update(kLinkBaudSearchDone);
    EXPECT_EQ(u.Values().hourlyCounts[kLinkEotReceived], 0u);
    EXPECT_EQ(fresh.hourWindowRunning, 0u);

    u.Update(0, true);
    EXPECT_EQ(u.Values().totals[kLinkBaudSearchDone], 0u);
    EXPECT_EQ(u.Values().hourlyPeaks[kLinkEnqReceived], 0u);
    EXPECT_EQ(u.Values().reportReasons, 1u | 0x18u);
    EXPECT_EQ(fresh.hourWindowRunning, 1u);
}

TEST_F(LinkStatisticsTest, GivenUpReportsAreSpacedByHalfAnHour)
{
    CLinkStatistics s(&m_shared, &FakeClock);
    EXPECT_EQ(s.TakeReport(), 1u);
    EXPECT_EQ(s.TakeReport(), 0u);
    s.Update(kLinkFramePassed);
    s.Update(kLinkEventsGivenUp);
    EXPECT_EQ(s.TakeReport(), 4u);
    g_now += 60000;
    s.Update(kLinkCardListGivenUp);
    s.Update(kLinkReportAsked);
    EXPECT_EQ(s.TakeReport(), 8u);          // the given-up reason is held back
    EXPECT_EQ(s.TakeReport(), 0u);
    g_now += CLinkStatistics::kReportSpacingMs;
    EXPECT_EQ(s.TakeReport(), 4u);          // and sent once the half hour is over
    g_now += CLinkStatistics::kReportSpacingMs;
    EXPECT_EQ(s.TakeReport(), 0u);          // nothing pending: the window stops
    EXPECT_EQ(m_shared.reportWindowRunning, 0u);
    s.Update(kLinkComponentStatusGivenUp);
    EXPECT_EQ(s.TakeReport(), 4u);
}

}  // namespace
