// The reader LED and buzzer outputs and the controller adapter's reply
// handling, with the reader's answers checked on the simulated bus.
#include <gtest/gtest.h>
#include "osdp/DummyOutput.h"
#include "osdp/OsdpOutputBuzzer.h"
#include "osdp/OsdpOutputLed.h"
#include "osdp/OsdpReplyFactory.h"
#include "osdp/tests/OsdpReadersFixture.h"

using namespace osdptest;

namespace {

class OsdpOutputs : public OsdpReadersTest {
protected:
    void SetUp() override
    {
        OsdpReadersTest::SetUp();
        reader = bus.Add(6, false);
        StartWith(6, 1);
        wrapper->AttachReaderOutputs(true);
        led = std::dynamic_pointer_cast<OsdpOutputLed>(wrapper->GetReaderOutput(1, 2));
        buzzer = std::dynamic_pointer_cast<OsdpOutputBuzzer>(wrapper->GetReaderOutput(1, 3));
        ASSERT_TRUE(led && buzzer);
    }
    // The data of the last command of that code that the reader received.
    Bytes Sent(uint8_t code)
    {
        EXPECT_TRUE(WaitFor([&] { return !reader->ReceivedOf(code).empty(); })) << int(code);
        std::vector<Received> got = reader->ReceivedOf(code);
        reader->ClearReceived();
        return got.empty() ? Bytes() : got.back().data;
    }
    bool NoneSent(uint8_t code)
    {
        Sleep(100);
        return reader->ReceivedOf(code).empty();
    }
    std::shared_ptr<OsdpReply> ReplyOf(uint8_t address, uint8_t code, const Bytes& data)
    {
        return CreateOsdpReply(Reply(address, code, data), nullptr);
    }

    std::shared_ptr<SimReader> reader;
    std::shared_ptr<OsdpOutputLed> led;
    std::shared_ptr<OsdpOutputBuzzer> buzzer;
};

}  // namespace

TEST(OsdpOutputUnits, TimesColoursAndTheFactory)
{
    const struct { uint32_t ms; uint8_t tenths; } times[] = {{0, 1}, {50, 1}, {99, 1}, {100, 1}, {250, 3}, {26000, 4}};
    for (const auto& t : times)
        EXPECT_EQ(OsdpOutput::ToTenths(t.ms), t.tenths) << t.ms;
    EXPECT_EQ(OsdpOutput::ToOsdpTime(50), 5);
    EXPECT_EQ(OsdpOutput::ToOsdpTime(51), 6);
    const uint8_t colours[8][2] = {{0, 0}, {1, 1}, {2, 2}, {3, 4}, {4, 3}, {5, 5}, {6, 6}, {0x17, 7}};
    for (const auto& c : colours)
        EXPECT_EQ(OsdpOutput::Colour(c[0]), c[1]) << int(c[0]);
    EXPECT_TRUE(std::dynamic_pointer_cast<DummyOutput>(CreateOsdpOutput(nullptr, 1, 0)));
    EXPECT_TRUE(std::dynamic_pointer_cast<DummyOutput>(CreateOsdpOutput(nullptr, 1, 1)));
    EXPECT_TRUE(std::dynamic_pointer_cast<OsdpOutputLed>(CreateOsdpOutput(nullptr, 1, 2)));
    EXPECT_TRUE(std::dynamic_pointer_cast<OsdpOutputBuzzer>(CreateOsdpOutput(nullptr, 1, 3)));
    EXPECT_TRUE(std::dynamic_pointer_cast<DummyOutput>(CreateOsdpOutput(nullptr, 1, 4)));
    // Without engine nothing is sent and nothing fails.
    OsdpOutputLed idle(nullptr, 1);
    EXPECT_EQ(idle.Activate(2, 0, 0, 0), 1u);
    EXPECT_TRUE(idle.LastCommand());
}

TEST_F(OsdpOutputs, LedCommandsFollowTheDefinition)
{
    reader->ClearReceived();
    // Condition bytes: 0 -> 3 (sent as 4), 2 -> 0x12, 8 -> 2; read time 250 ms.
    led->SetIdleState(6, 1, 0);
    EXPECT_EQ(Sent(0x69), (Bytes{0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 0, 4, 4}));
    // Steady on goes as an on time without off time (readers refuse 0 and 0).
    led->Activate(6, 0, 0, 0);
    EXPECT_EQ(Sent(0x69), (Bytes{0, 0, 2, 1, 0, 2, 4, 0xFE, 0xFF, 0, 0, 0, 0, 0}));
    led->ActivatePattern(6, 4, 2, 50, 30, 80);
    EXPECT_EQ(Sent(0x69), (Bytes{0, 0, 2, 5, 3, 2, 4, 20, 0, 0, 0, 0, 0, 0}));
    auto steady = led->LastCommand();
    led->SignalCardRead();
    EXPECT_EQ(Sent(0x69), (Bytes{0, 0, 2, 3, 0, 2, 0, 3, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(led->LastCommand(), steady);   // a card read is not the steady state
    led->Deactivate(6);
    EXPECT_EQ(Sent(0x69), (Bytes{0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));

    // A reader number without definition: defaults, and nothing to send.
    OsdpOutputLed orphan(nullptr, 44);
    orphan.SignalCardRead();
    ASSERT_TRUE(orphan.LastCommand() == nullptr);
    orphan.Activate(0, 0, 0, 0);
    ASSERT_TRUE(orphan.LastCommand());
    EXPECT_EQ(orphan.LastCommand()->Data()[5], 2);
    EXPECT_EQ(orphan.LastCommand()->Data()[6], 1);
}

TEST_F(OsdpOutputs, BuzzerPatternsConditionsAndCardReads)
{
    reader->ClearReceived();
    buzzer->ActivatePattern(7, 10, 2, 50, 50, 100);
    EXPECT_EQ(Sent(0x6A), (Bytes{0, 2, 5, 5, 6}));
    EXPECT_FALSE(buzzer->IsContinuous());
    // Condition 2 has the buzzer bit: a card read beeps for 50 ms -> 1.
    buzzer->SignalCardRead();
    EXPECT_EQ(Sent(0x6A), (Bytes{0, 2, 1, 0, 1}));
    buzzer->Activate(7, 0, 0, 0);
    const Bytes steady = Sent(0x6A);
    EXPECT_EQ(steady[1], 2);
    EXPECT_NE(steady[2], 0);
    EXPECT_EQ(steady[3], 0);
    EXPECT_EQ(steady[4], 0);
    EXPECT_TRUE(buzzer->IsContinuous());
    buzzer->SignalCardRead();
    EXPECT_TRUE(NoneSent(0x6A));
    EXPECT_EQ(buzzer->Deactivate(7), 1u);
    EXPECT_EQ(Sent(0x6A), (Bytes{0, 1, 0, 0, 0}));

    // Tamper (condition 6 = 0x14 has the buzzer bit) keeps it sounding.
    osdp->GetDeviceDetails(6)->SetPowerAndTamper(false, true);
    buzzer->SetIdleState(7, 1, 0);
    EXPECT_EQ(Sent(0x6A), (Bytes{0, 2, 1, 0, 0}));
    EXPECT_EQ(buzzer->Deactivate(7), 0u);
    EXPECT_TRUE(NoneSent(0x6A));
}

TEST_F(OsdpOutputs, AdapterTurnsRepliesIntoEventsAndConditions)
{
    TakeEvents();
    struct ReadCase {
        uint16_t bits;
        Bytes card;
        uint8_t format;
        Bytes payload;   // the first bytes of the event payload; empty: no event
    } reads[] = {
        {26, {0xAB, 0xCD, 0xEF, 0xC0}, 1, {23, 0xBF, 0x37, 0xAF, 0x02, 0}},
        {26, {0xAB, 0xCD, 0xEF, 0xC0}, 0, {}},
        {7, {0xFE}, 1, {4, 0x7F, 0}},
        {8, {0x5A}, 1, {5, 0x5A, 0}},
        {16, {0x12, 0x34}, 1, {13, 0x34, 0x12, 0}},
        {248, Bytes(31, 0x11), 1, Bytes(1, 245)},   // the most the event carries
        // Refused: more bits than the event carries (282 = 26 + 256 would
        // pass for 26 bits), more bits than were sent, fewer than a card has.
        {256, Bytes(32, 0x11), 1, {}},
        {264, Bytes(33, 0xFF), 1, {}},
        {282, Bytes(36, 0xA5), 1, {}},
        {26, {0xAB}, 1, {}},
        {2, {0xC0}, 1, {}},
    };
    reads[5].payload.insert(reads[5].payload.end(), 31, 0x11);
    for (const ReadCase& c : reads) {
        Bytes data{0, c.format, static_cast<uint8_t>(c.bits), static_cast<uint8_t>(c.bits >> 8)};
        data.reserve(data.size() + c.card.size());
        data.insert(data.end(), c.card.begin(), c.card.end());
        wrapper->OnReply(ReplyOf(6, 0x50, data));
        std::vector<ControllerEvent> events = TakeEvents();
        if (c.payload.empty()) {
            EXPECT_TRUE(events.empty()) << c.bits;
            continue;
        }
        ASSERT_EQ(events.size(), 1u) << c.bits;
        EXPECT_EQ(events[0].type, CONTROLLER_EVENT_READER_DATA);
        EXPECT_EQ(events[0].sub, 1);
        EXPECT_EQ(Bytes(events[0].payload, events[0].payload + c.payload.size()), c.payload) << c.bits;
    }
    // Each read signalled the LED (condition 2) and the buzzer.
    const size_t readCount = sizeof(reads) / sizeof(reads[0]);
    ASSERT_TRUE(WaitFor([&] {
        return reader->ReceivedOf(0x69).size() >= readCount && reader->ReceivedOf(0x6A).size() >= readCount;
    }));

    // Replies of unconfigured addresses and invalid ones are ignored.
    wrapper->OnReply(ReplyOf(9, 0x53, Bytes{0, 1, '5'}));
    Bytes bad = Reply(6, 0x53, Bytes{0, 1, '5'});
    bad.back() ^= 1;
    wrapper->OnReply(CreateOsdpReply(bad, nullptr));
    wrapper->OnReply(nullptr);
    EXPECT_TRUE(TakeEvents().empty());

    // Local status: door events only on a change, the condition every time.
    std::vector<std::pair<unsigned, uint8_t>> doorEvents;
    wrapper->GetHooks().postDoorEvent = [&](unsigned door, uint8_t event) { doorEvents.push_back({door, event}); };
    int doorStandIn = 0;
    controller->SetDoor(1, reinterpret_cast<CDoor*>(&doorStandIn));
    reader->ClearReceived();
    wrapper->OnReply(ReplyOf(6, 0x48, Bytes{1, 1}));
    wrapper->OnReply(ReplyOf(6, 0x48, Bytes{1, 1}));
    wrapper->OnReply(ReplyOf(6, 0x48, Bytes{0, 0}));
    controller->SetDoor(1, nullptr);
    EXPECT_EQ(doorEvents, (std::vector<std::pair<unsigned, uint8_t>>{{1, 51}, {1, 36}, {1, 52}, {1, 37}}));
    ASSERT_TRUE(WaitFor([&] { return reader->ReceivedOf(0x69).size() >= 3; }));
    std::vector<Received> leds = reader->ReceivedOf(0x69);
    EXPECT_EQ(leds[0].data[12], 3);   // tamper: 0x14, colour 4 sent as 3
    EXPECT_EQ(leds[2].data[12], 4);   // normal: colour 3 sent as 4

    // Trouble twice: one status change.
    TakeEvents();
    wrapper->OnReadersTrouble(true);
    wrapper->OnReadersTrouble(true);
    std::vector<ControllerEvent> events = TakeEvents();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].type, CONTROLLER_EVENT_STATUS_CHANGE);
    EXPECT_EQ(events[0].value, ControllerWrapper::kTroubleBit);
    wrapper->OnReadersTrouble(false);
    EXPECT_EQ(TakeEvents().size(), 1u);
    EXPECT_FALSE(controller->GetStatus() & ControllerWrapper::kTroubleBit);
}
