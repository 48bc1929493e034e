#include <gtest/gtest.h>
#include <sys/stat.h>
#include <cstring>
#include <memory>
#include "core/CController.h"
#include "core/CEventBuffer.h"
#include "core/tests/ScopedBoardRoot.h"
#include "host/CCoreProtocol.h"
#include "host/CLinkStatistics.h"
#include "host/HostMessage.h"
#include "host/tests/HostLinkTestSupport.h"
#include "platform/PlatformClock.h"

namespace {

class HostProtocol : public ::testing::Test {
protected:
    void SetUp() override
    {
        mkdir((root.Root() + "/RamDisk").c_str(), 0755);
        PlatformClock::StartManual();
        // The links of the process share their report pacing; an earlier
        // test's report must not hold back this test's given-up report.
        CLinkStatistics::ProcessShared() = LinkStatisticsShared();
        g_Controller = &controller;
        controller.definition.controllerAddress = 0x81;
        controller.definition.hostLinkMode = 1;
        controller.definition.localDecisionMode = 2;   // never: no time stamps
        events.reset(new CEventBuffer("/RamDisk/EventBuffer/"));
        ASSERT_TRUE(events->IsEnabled());
        protocol.SetEventBuffer(events.get());
        static uint8_t pcb[1024];
        memset(pcb, 0, sizeof(pcb));
        WriteLe32(pcb + 92, 0x12345678);
        protocol.SetBoardData(pcb);
        link.reset(new RecordingLink(&protocol));
        link->TakeStatisticsReport();   // the first report is not wanted here
    }
    void TearDown() override
    {
        link.reset();
        events.reset();
        g_Controller = nullptr;
        PlatformClock::Reset();
    }
    void AddEvent(uint8_t code, uint8_t d0 = 0, uint8_t d4 = 0, uint8_t d3 = 0)
    {
        EventRecord r;
        memset(&r, 0, sizeof(r));
        r.code = code;
        r.data[0] = d0;
        r.data[3] = d3;
        r.data[4] = d4;
        ASSERT_TRUE(events->AddEvent(r));
    }

    ScopedBoardRoot root;
    CController controller{false};
    CCoreProtocol protocol;
    std::unique_ptr<CEventBuffer> events;
    std::unique_ptr<RecordingLink> link;
};

const Bytes kPoll = {0x81, 0x02, 0x00, 0x7E};

}  // namespace

TEST(HostMessage, IncomingSizesFollowTheLengthTables)
{
    struct Case {
        Bytes message;
        bool ok;
        unsigned size;
        unsigned zeroExtendTo;
    };
    const Case cases[] = {
        {{24, 3, 1, 2}, true, 4, 0},            // table length 3: as long as it should be
        {{24, 2, 1}, true, 3, 4},               // shorter: zero-filled to 3 + 1
        {{0x98, 2, 1}, true, 3, 4},             // the flag bit does not change the code
        {{24, 5, 1, 2, 3, 4, 5}, true, 6, 0},   // longer than the table: taken as sent
        {{24, 5, 1, 2}, false, 0, 0},           // length past the data
        {{24, 0}, true, 1, 4},                  // length 0 still covers the code byte
        {{24}, false, 0, 0},                    // no length byte
        {{60, 6, 0x24}, true, 3, 0},            // query: size from the query table
        {{60, 29}, true, 2, 0},
        {{60, 30, 1, 2, 3, 4}, true, 6, 0},
        {{60, 43, 0, 0}, false, 0, 0},          // sub-code above 42
        {{60, 9, 0, 0}, false, 0, 0},           // sub-code without a size
        {{60, 6}, false, 0, 0},                 // query cut short
        {{62, 31}, true, 2, 0},                 // maintenance: always 2
        {{62}, false, 0, 0},
        {{0x7F, 1, 0}, true, 2, 0},             // code without a table entry
        {{88, 255, 0}, false, 0, 0},            // 256 bytes cannot fit
    };
    for (const Case& c : cases) {
        unsigned size = 99, extend = 99;
        EXPECT_EQ(HostMessageIncomingSize(c.message.data(), static_cast<unsigned>(c.message.size()), &size, &extend), c.ok)
            << int(c.message[0]) << " " << (c.message.size() > 1 ? int(c.message[1]) : -1);
        if (c.ok) {
            EXPECT_EQ(size, c.size) << int(c.message[0]);
            EXPECT_EQ(extend, c.zeroExtendTo) << int(c.message[0]);
        }
    }
    EXPECT_EQ(HostMessageTableLength(12), 195u);
    EXPECT_EQ(HostMessageTableLength(93), 51u);
    EXPECT_EQ(HostMessageTableLength(100), 0u);
}

TEST_F(HostProtocol, EmptyBufferAndAMessageThatDoesNotFit)
{
    uint8_t pack[255];
    memset(pack, 0xEE, sizeof(pack));
    EXPECT_FALSE(protocol.PackEvents(pack, 255));
    EXPECT_EQ(pack[0], 0xEE);   // untouched

    AddEvent(9, 3);
    EXPECT_TRUE(protocol.PackEvents(pack, 10));   // code 9 needs 13 bytes
    EXPECT_EQ(pack[0], 1);
    EXPECT_EQ(events->GetReadCursor(), 0u);
    ASSERT_TRUE(protocol.PackEvents(pack, 255));
    ASSERT_EQ(pack[0], 14);
    EXPECT_EQ(pack[1], 9);
    EXPECT_EQ(pack[2], 12);
    EXPECT_EQ(pack[3], 3);
}

TEST_F(HostProtocol, TimeStampsWhileDecidingLocally)
{
    controller.definition.localDecisionMode = 1;
    AddEvent(2, 0, 7);
    AddEvent(2, 0, 8);
    PlatformClock::Advance(1000);
    AddEvent(2, 0, 9);
    uint8_t pack[255];
    ASSERT_TRUE(protocol.PackEvents(pack, 255));
    ASSERT_EQ(pack[0], 1 + 9 + 3 + 3 + 9 + 3);
    EXPECT_EQ(pack[1], 13);
    EXPECT_EQ(pack[2], 8);
    EXPECT_EQ(Bytes(pack + 10, pack + 16), (Bytes{2, 2, 7, 2, 2, 8}));
    EXPECT_EQ(pack[16], 13);
    EXPECT_EQ(Bytes(pack + 25, pack + 28), (Bytes{2, 2, 9}));
    // Read again after a rewind, the pack is the same: it opens with its stamp.
    Bytes first(pack, pack + pack[0]);
    events->RewindRead();
    ASSERT_TRUE(protocol.PackEvents(pack, 255));
    EXPECT_EQ(Bytes(pack, pack + pack[0]), first);
}

TEST_F(HostProtocol, EventMessagesCarryTheRecordBytes)
{
    AddEvent(3, 0x25, 0, 0x02);                 // door 5, d3 = 2
    AddEvent(88, 0, 0x11, 250);                 // 250 panel data bytes
    AddEvent(200);                               // a code no message carries
    AddEvent(96, 4, 1);
    controller.SetStatusBits(CCoreProtocol::kStatusHostLost, true);
    uint8_t pack[255];
    ASSERT_TRUE(protocol.PackEvents(pack, 255));
    EXPECT_EQ(Bytes(pack + 1, pack + 5), (Bytes{0x83, 3, 0x85, 0}));
    // 88: 240 + 6 after the code byte; byte 6 = 240.
    EXPECT_EQ(pack[5], 0x80 | 88);
    EXPECT_EQ(pack[6], 246);
    EXPECT_EQ(pack[7], 0x11);
    EXPECT_EQ(pack[11], 240);
    // The next one did not fit behind it: it stays unread.
    EXPECT_EQ(pack[0], 1 + 4 + 247);
    EXPECT_TRUE(events->HasUnsentEvents());
}

TEST_F(HostProtocol, DispatcherRefusesWhatItDoesNotServe)
{
    struct Case {
        Bytes message;
        int result;
    };
    controller.definition.hostLinkMode = 2;
    const Case cases[] = {
        {{0x98, 3, 0, 0}, 0},        // 24: refused, there is no door 0 here
        {{23, 2, 0}, 0},
        {{64, 0}, 0},
        {{100, 1}, 0},
        {{0x7F, 1}, 0},
        {{60, 29}, 0},               // discovery is answered by the link, not executed
        {{60, 6, 0x01}, 0},          // mode 2 without an RS-232 link
        {{60, 50, 0}, 0},
        {{62, 33}, 0},               // maintenance sub-code above 32
    };
    uint8_t answer[256] = {};
    for (const Case& c : cases)
        EXPECT_EQ(protocol.ExecuteCommand(c.message.data(), static_cast<unsigned>(c.message.size()), 0x81, answer), c.result)
            << int(c.message[0]);
    EXPECT_EQ(protocol.ExecuteCommand(nullptr, 0, 0, answer), 0);
    EXPECT_STREQ(CCoreProtocol::CommandName(27), "ProcessPermanentDoorAction");
    EXPECT_STREQ(CCoreProtocol::CommandName(99), "ReceiveFirmwareBinaryData");
    EXPECT_STREQ(CCoreProtocol::CommandName(64), "");
}

TEST_F(HostProtocol, FramesAreAnsweredWithControlBytesOrFrames)
{
    struct Case {
        const char* what;
        Bytes in;
        Bytes out;
    };
    const Case cases[] = {
        {"poll, nothing to say", kPoll, {SerialLink::kAck}},
        {"poll with two data bytes", Frame(0x81, {0, 0}), {SerialLink::kEnq}},
        {"another address", Frame(0x82, {0}), {}},
        {"bits 5 of the header ignored", Frame(0xA1, {0}), {SerialLink::kAck}},
        {"wrong check byte", {0x81, 0x02, 0x00, 0x7D}, {}},
        {"code below the commands", Frame(0x81, {23, 2, 0}), {SerialLink::kEnq}},
        {"command not served", Frame(0x81, {24, 3, 0, 0}), {SerialLink::kEnq}},
        {"length past the frame", Frame(0x81, {24, 9, 0, 0}), {SerialLink::kEnq}},
        {"query sub-code above 42", Frame(0x81, {60, 43, 0}), {SerialLink::kEnq}},
        {"code 100", Frame(0x81, {100, 1}), {SerialLink::kEnq}},
        {"a broadcast poll", Frame(0xC0, {0}), {}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(link->FeedAll(c.in), c.out) << c.what;
    // The fixed example: a poll to address 1.
    EXPECT_EQ(Frame(0x81, {0}), kPoll);
    EXPECT_EQ(link->Statistics().totals[kLinkCheckError], 1u);
}

TEST_F(HostProtocol, PollAnswersComeInTheirOrder)
{
    RecordingLink fresh(&protocol);
    AddEvent(2, 0, 0x31);
    // 1. the statistics report first (reasons 1 after construction)
    Bytes out = fresh.FeedAll(kPoll);
    ASSERT_EQ(out.size(), 55u);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + 6), (Bytes{0x81, 53, 93, 51, 1, 0}));
    EXPECT_EQ(out[6], 1);   // one record in the buffer
    EXPECT_TRUE(fresh.FeedAll({SerialLink::kAck}).empty());
    // 2. the events; they leave the buffer with the host's ACK
    EXPECT_EQ(fresh.FeedAll(kPoll), Frame(0x81, {2, 2, 0x31}));
    EXPECT_EQ(events->GetEventCount(), 1u);
    fresh.FeedAll({SerialLink::kAck});
    EXPECT_EQ(events->GetEventCount(), 0u);
    // 3. nothing more: ACK
    EXPECT_EQ(fresh.FeedAll(kPoll), Bytes{SerialLink::kAck});
}

TEST_F(HostProtocol, RetriesResendAndGivenUpEventsStay)
{
    AddEvent(2, 0, 0x41);
    AddEvent(2, 0, 0x42);
    const Bytes answer = Frame(0x81, {2, 2, 0x41, 2, 2, 0x42});
    EXPECT_EQ(link->FeedAll(kPoll), answer);
    for (uint8_t noise : {SerialLink::kEnq, SerialLink::kEot, SerialLink::kEnq, SerialLink::kEot}) {
        EXPECT_TRUE(link->FeedAll({noise}).empty());
        EXPECT_EQ(link->FeedAll(kPoll), answer);   // the same bytes again
    }
    link->FeedAll({SerialLink::kEnq});   // the fifth: the answer is given up
    EXPECT_EQ(link->HostRetryCount(), 0u);
    EXPECT_EQ(events->GetEventCount(), 2u);   // but its events are kept
    EXPECT_EQ(events->GetReadCursor(), 0u);
    // The host hears why in a statistics report (reason 4) before the events.
    const Bytes report = link->FeedAll(kPoll);
    ASSERT_EQ(report.size(), 55u);
    EXPECT_EQ(report[2], 93);
    EXPECT_EQ(report[4] & 4, 4);
    link->FeedAll({SerialLink::kAck});
    // Stray bytes in place of the control byte, five answers in a row.
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(link->FeedAll(kPoll), answer);
        link->FeedAll({0x33});
    }
    EXPECT_EQ(events->GetEventCount(), 2u);
    EXPECT_EQ(link->FeedAll(kPoll), answer);
    link->FeedAll({SerialLink::kAck});
    EXPECT_EQ(events->GetEventCount(), 0u);
    const LinkStatistics s = link->Statistics();
    EXPECT_EQ(s.totals[kLinkEnqReceived], 3u);
    EXPECT_EQ(s.totals[kLinkEotReceived], 2u);
    EXPECT_EQ(s.totals[kLinkUnexpectedByte], 5u);
    EXPECT_GE(s.totals[kLinkEventsGivenUp], 2u);
}

TEST_F(HostProtocol, BroadcastResultGoesWithTheNextPoll)
{
    controller.definition.controllerAddress = 0x85;
    RecordingLink rs485(&protocol, nullptr, CCorvaneCommon::kRoleRs485);
    (void)rs485;
    // Headers 0x85 and 0xA5 reach address 5; answers carry 0x85.
    EXPECT_EQ(link->FeedAll(Frame(0x85, {0})), Bytes{SerialLink::kAck});
    EXPECT_EQ(link->FeedAll(Frame(0xA5, {0})), Bytes{SerialLink::kAck});
    // A broadcast that is executed (refused here: no serial link) is not
    // answered; the next poll carries its result.
    EXPECT_TRUE(link->FeedAll(Frame(0xC0, {60, 6, 1})).empty());
    EXPECT_EQ(link->FeedAll(Frame(0xE5, {0})), Bytes{});
    EXPECT_EQ(link->FeedAll(Frame(0x85, {0})), Frame(0x85, {1, 4}));
}

TEST_F(HostProtocol, DiscoveryAndAddressingBySerialNumber)
{
    controller.definition.controllerAddress = 0;   // no address assigned
    CCorvaneCommon::SetRandomSource([]() { return 0x1234u; });
    EXPECT_TRUE(link->FeedAll(Frame(0x80, {60, 29})).empty());
    // ((0x34 + s + (s >> 8)) & 15) + 1 with s = 0x12345678
    const uint32_t s = 0x12345678;
    EXPECT_EQ(link->responseTicks, ((0x34u + s + (s >> 8)) & 15u) + 1u);
    link->sent.clear();
    link->OnResponseTimer(0);
    EXPECT_EQ(link->sent, Frame(0x80, {60, 29, 0x12, 0x34, 0x56, 0x78}));
    CCorvaneCommon::SetRandomSource(nullptr);

    controller.definition.controllerAddress = 0x81;
    link->FeedAll({SerialLink::kAck});
    // 60/31 names this controller: it answers whatever the address (the
    // query itself has no handler here: ENQ).
    EXPECT_EQ(link->FeedAll(Frame(0x9F, {60, 31, 0x12, 0x34, 0x56, 0x78})), Bytes{SerialLink::kEnq});
    EXPECT_TRUE(link->FeedAll(Frame(0x9F, {60, 31, 0x12, 0x34, 0x56, 0x79})).empty());
    // 60/30 for another serial at this address: the address is given up.
    EXPECT_TRUE(link->FeedAll(Frame(0x81, {60, 30, 1, 2, 3, 4})).empty());
    EXPECT_EQ(controller.definition.controllerAddress, 0);
}
