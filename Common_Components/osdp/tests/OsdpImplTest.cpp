// The poll engine over the in-memory bus: round robin, sequence numbers,
// readers coming, going offline and back, refused answers, the state
// callback's set-up window and the reply dispatch. Time beyond the short
// exchanges is driven through the platform clock.
#include <gtest/gtest.h>
#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <vector>
#include "osdp/OsdpCommandIdRequestReport.h"
#include "osdp/OsdpCommandLed.h"
#include "osdp/OsdpImpl.h"
#include "osdp/OsdpReply.h"
#include "osdp/OsdpReplyIdReport.h"
#include "osdp/OsdpReplyRawDataReport.h"
#include "osdp/tests/OsdpSimBus.h"
#include "platform/DebugLog.h"
#include "platform/PlatformClock.h"

using namespace osdptest;

namespace {

class OsdpEngine : public ::testing::Test {
protected:
    void SetUp() override
    {
        DebugLog::Instance().SetWriteOnExit(false);
        PlatformClock::StartManual();
        line = std::make_shared<MemoryLine>(bus);
        engine = std::make_shared<OsdpImpl>(line);
        engine->SetReplyCallback([this](std::shared_ptr<OsdpReply> r) {
            std::lock_guard<std::mutex> lock(m_lock);
            replies.push_back(r);
        });
    }
    void TearDown() override
    {
        engine.reset();
        PlatformClock::Reset();
    }
    uint32_t State(uint8_t address)
    {
        OsdpImpl::ReaderStatus s;
        return engine->GetReaderStatus(address, &s) ? s.state : 99;
    }
    std::vector<std::shared_ptr<OsdpReply>> Replies()
    {
        std::lock_guard<std::mutex> lock(m_lock);
        return replies;
    }
    // The sequence numbers of the frames a reader received, in order.
    static std::vector<uint8_t> Sequences(SimReader& r)
    {
        std::vector<uint8_t> out;
        for (const Received& c : r.ReceivedCommands())
            out.push_back(c.sequence);
        return out;
    }

    SimBus bus;
    std::shared_ptr<MemoryLine> line;
    std::shared_ptr<OsdpImpl> engine;
    std::mutex m_lock;
    std::vector<std::shared_ptr<OsdpReply>> replies;
};

}  // namespace

TEST_F(OsdpEngine, StartNeedsTheLineAndStopClosesIt)
{
    line->opens = false;
    EXPECT_FALSE(engine->Start());
    EXPECT_FALSE(engine->IsRunning());
    line->opens = true;
    EXPECT_TRUE(engine->Start());
    EXPECT_TRUE(engine->Start());
    engine->Stop();
    EXPECT_FALSE(engine->IsRunning());
    EXPECT_GE(line->closes.load(), 1);
    EXPECT_TRUE(engine->Start());
}

TEST_F(OsdpEngine, PollsReadersRoundRobinAndAdvancesSequences)
{
    auto r1 = bus.Add(1), r3 = bus.Add(3), r7 = bus.Add(7);
    engine->AddReader(7, 0);
    engine->AddReader(1, 0);
    engine->AddReader(3, 0);
    ASSERT_TRUE(engine->Start());
    ASSERT_TRUE(WaitFor([&] { return r7->ReceivedCommands().size() >= 8; }));
    engine->Stop();
    EXPECT_EQ(State(1), OsdpImpl::ReaderOnline);
    // Address order, from the last back to the first.
    std::vector<uint8_t> seen = bus.Addresses();
    seen.resize(12);
    EXPECT_EQ(seen, (std::vector<uint8_t>{1, 3, 7, 1, 3, 7, 1, 3, 7, 1, 3, 7}));
    // The first poll of a new reader is not parsed; online it starts at 0,
    // and 0 is not used again: 1, 2, 3, 1, ...
    std::vector<uint8_t> seq = Sequences(*r3);
    seq.resize(7);
    EXPECT_EQ(seq, (std::vector<uint8_t>{0, 0, 1, 2, 3, 1, 2}));
}

TEST_F(OsdpEngine, SilentReaderGoesOfflineAndIsPolledEveryThreeSeconds)
{
    engine->AddReader(4, 0);
    ASSERT_TRUE(engine->Start());
    // A new reader that does not answer is offline at once.
    ASSERT_TRUE(WaitFor([&] { return State(4) == OsdpImpl::ReaderOffline; }));
    EXPECT_FALSE(engine->SendAndWait(std::make_shared<OsdpCommandIdRequestReport>(4), 1000));
    Sleep(30);
    const size_t polls = bus.Addresses().size();
    Sleep(30);
    EXPECT_EQ(bus.Addresses().size(), polls);
    PlatformClock::Advance(3002);
    ASSERT_TRUE(WaitFor([&] { return bus.Addresses().size() == polls + 1; }));
    Sleep(30);
    EXPECT_EQ(bus.Addresses().size(), polls + 1);

    // It answers again: online at its next offline poll.
    auto r4 = bus.Add(4);
    PlatformClock::Advance(3002);
    ASSERT_TRUE(WaitFor([&] { return State(4) == OsdpImpl::ReaderOnline; }));
}

TEST_F(OsdpEngine, ReaderThatFallsSilentKeepsItsCommandThenAnswersItsWaitersEmpty)
{
    auto r2 = bus.Add(2);
    engine->AddReader(2, 0);
    ASSERT_TRUE(engine->Start());
    ASSERT_TRUE(WaitFor([&] { return State(2) == OsdpImpl::ReaderOnline && r2->ReceivedCommands().size() > 2; }));
    r2->silent = true;
    Sleep(20);
    r2->silent = false;
    r2->ClearReceived();
    r2->silent = true;
    bus.ClearAddresses();
    auto first = engine->Enqueue(std::make_shared<OsdpCommandIdRequestReport>(2));
    auto second = engine->Enqueue(std::make_shared<OsdpCommandIdRequestReport>(2));
    // Time moves once the silent reader has let a command pass.
    ASSERT_TRUE(WaitFor([&] { return !bus.Addresses().empty(); }));
    EXPECT_EQ(State(2), OsdpImpl::ReaderOnline);
    EXPECT_NE(first.wait_for(std::chrono::milliseconds(0)), std::future_status::ready);
    PlatformClock::Advance(8002);
    ASSERT_EQ(first.wait_for(std::chrono::seconds(2)), std::future_status::ready);
    EXPECT_FALSE(first.get());
    ASSERT_EQ(second.wait_for(std::chrono::seconds(2)), std::future_status::ready);
    EXPECT_FALSE(second.get());
    EXPECT_EQ(State(2), OsdpImpl::ReaderOffline);
}

TEST_F(OsdpEngine, RefusedAnswersAreRepeatedAndOnlyValidOnesKeepTheReaderOnline)
{
    auto r5 = bus.Add(5);
    engine->AddReader(5, 0);
    ASSERT_TRUE(engine->Start());
    ASSERT_TRUE(WaitFor([&] { return State(5) == OsdpImpl::ReaderOnline && r5->ReceivedCommands().size() > 2; }));
    // Only a valid answer of the reader counts as a sign of life: junk and
    // refused replies let it go offline after 8 s as a silent line does.
    // The faults hit the queued command only: a poll whose answer was
    // refused would be repeated in its place.
    r5->faultCode = 0x61;
    struct Case {
        const char* what;
        std::function<void(bool)> fault;
        bool alive;
    } cases[] = {
        {"garbage of 7 bytes", [&](bool on) { r5->garbage = on; }, false},
        {"another sequence number", [&](bool on) { r5->wrongSequence = on; }, true},
        {"osdp_BUSY", [&](bool on) { r5->answerBusy = on; }, false},
    };
    for (Case& c : cases) {
        const uint32_t bad = engine->BadReplyCount();
        c.fault(true);
        r5->ClearReceived();
        auto answer = engine->Enqueue(std::make_shared<OsdpCommandIdRequestReport>(5));
        ASSERT_TRUE(WaitFor([&] { return r5->ReceivedOf(0x61).size() >= 3; })) << c.what;
        // The same command with the same sequence number, and the reader stays online.
        const std::vector<Received> ids = r5->ReceivedOf(0x61);
        EXPECT_EQ(ids[0].sequence, ids[2].sequence) << c.what;
        // No poll goes between the repeats.
        const std::vector<Received> all = r5->ReceivedCommands();
        auto firstId = std::find_if(all.begin(), all.end(), [](const Received& x) { return x.code == 0x61; });
        EXPECT_TRUE(std::none_of(firstId, all.end(), [](const Received& x) { return x.code == 0x60; })) << c.what;
        PlatformClock::Advance(9000);
        EXPECT_GT(engine->BadReplyCount(), bad) << c.what;
        if (!c.alive) {
            ASSERT_TRUE(WaitFor([&] { return State(5) == OsdpImpl::ReaderOffline; })) << c.what;
            ASSERT_EQ(answer.wait_for(std::chrono::seconds(30)), std::future_status::ready) << c.what;
            EXPECT_FALSE(answer.get()) << c.what;
            c.fault(false);
            PlatformClock::Advance(3002);
            ASSERT_TRUE(WaitFor([&] { return State(5) == OsdpImpl::ReaderOnline; })) << c.what;
            continue;
        }
        Sleep(20);
        EXPECT_EQ(State(5), OsdpImpl::ReaderOnline) << c.what;
        EXPECT_NE(answer.wait_for(std::chrono::milliseconds(0)), std::future_status::ready) << c.what;
        c.fault(false);
        ASSERT_EQ(answer.wait_for(std::chrono::seconds(30)), std::future_status::ready) << c.what;
        auto id = std::dynamic_pointer_cast<OsdpReplyIdReport>(answer.get());
        ASSERT_TRUE(id) << c.what;
        EXPECT_EQ(id->SerialNumber(), 0x00C0FFEEu) << c.what;
    }
}

TEST_F(OsdpEngine, AnUnansweredPollGoesAgainUnderItsNumberBeforeAQueuedCommand)
{
    auto r2 = bus.Add(2);
    engine->AddReader(2, 0);
    ASSERT_TRUE(engine->Start());
    ASSERT_TRUE(WaitFor([&] { return State(2) == OsdpImpl::ReaderOnline && r2->ReceivedCommands().size() > 2; }));
    // The reader takes a poll, its answer is lost, and a command is queued
    // while the engine waits for that answer.
    std::mutex answerLock;
    std::future<std::shared_ptr<OsdpReply>> answer;
    std::atomic<bool> queued{false};
    r2->LoseAnswers(1, [&] {
        std::lock_guard<std::mutex> lock(answerLock);
        answer = engine->Enqueue(std::make_shared<OsdpCommandIdRequestReport>(2));
        queued = true;
    });
    ASSERT_TRUE(WaitFor([&] {
        std::lock_guard<std::mutex> lock(answerLock);
        return queued && answer.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready;
    }));
    std::shared_ptr<OsdpReply> reply;
    {
        std::lock_guard<std::mutex> lock(answerLock);
        reply = answer.get();
    }
    // The command got its own answer, not the poll's.
    auto id = std::dynamic_pointer_cast<OsdpReplyIdReport>(reply);
    ASSERT_TRUE(id);
    EXPECT_EQ(id->SerialNumber(), 0x00C0FFEEu);

    // The poll went again, the same under the same number, and was
    // answered with the lost answer; the command followed under the next
    // number and reached the reader once.
    const std::vector<Received> got = r2->ReceivedCommands();
    auto lost = std::find_if(got.begin(), got.end(), [](const Received& c) { return c.lost; });
    ASSERT_NE(lost, got.end());
    ASSERT_NE(lost + 1, got.end());
    EXPECT_EQ(lost->code, 0x60);
    EXPECT_EQ((lost + 1)->code, 0x60);
    EXPECT_EQ((lost + 1)->sequence, lost->sequence);
    EXPECT_TRUE((lost + 1)->repeat);
    const std::vector<Received> ids = r2->ReceivedOf(0x61);
    ASSERT_EQ(ids.size(), 1u);
    EXPECT_FALSE(ids[0].repeat);
    EXPECT_EQ(ids[0].sequence, lost->sequence % 3 + 1);
    EXPECT_EQ(State(2), OsdpImpl::ReaderOnline);
}

TEST_F(OsdpEngine, ConnectingReaderGetsOnlyItsSetUpThenKeepsItsSequence)
{
    auto r6 = bus.Add(6);
    std::atomic<int> calls{0};
    std::atomic<bool> release{false};
    std::vector<bool> flags;
    std::mutex flagLock;
    std::shared_ptr<OsdpReply> setUpAnswer;
    // The engine's state threads use the locals above: they end before the
    // locals go, also when an assertion ends the test early.
    struct EngineStoppedFirst {
        OsdpImpl& engine;
        std::atomic<bool>& release;
        ~EngineStoppedFirst()
        {
            release = true;
            engine.Stop();
        }
    } stoppedFirst{*engine, release};
    engine->SetStateCallback([&](uint8_t address, bool online, uint32_t baud) {
        EXPECT_EQ(address, 6);
        EXPECT_EQ(baud, 19200u);
        {
            std::lock_guard<std::mutex> lock(flagLock);
            flags.push_back(online);
        }
        if (online && calls++ == 0) {
            auto answer = engine->SendAndWait(std::make_shared<OsdpCommandIdRequestReport>(6), 1000);
            {
                std::lock_guard<std::mutex> lock(flagLock);
                setUpAnswer = answer;
            }
            while (!release)
                Sleep(1);
        }
    });
    engine->AddReader(6, 19200);
    ASSERT_TRUE(engine->Start());
    ASSERT_TRUE(WaitFor([&] {
        std::lock_guard<std::mutex> lock(flagLock);
        return setUpAnswer != nullptr;
    }));
    EXPECT_EQ(State(6), OsdpImpl::ReaderConnecting);
    EXPECT_EQ(line->Bauds(), (std::vector<uint32_t>{19200}));
    Sleep(30);
    // One poll that brought it online, then the set-up command only.
    std::vector<Received> got = r6->ReceivedCommands();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].code, 0x60);
    EXPECT_EQ(got[1].code, 0x61);
    release = true;
    ASSERT_TRUE(WaitFor([&] { return State(6) == OsdpImpl::ReaderOnline && r6->ReceivedCommands().size() > 3; }));
    // Sequence 0 only opened the link: the set-up's sequence runs on (0
    // again would restart a standard reader's link and end its session).
    EXPECT_EQ(r6->ReceivedCommands()[2].sequence, 1);

    // An unsolicited osdp_NAK 6 (the reader lost its secure session) takes it
    // offline, so that it goes through its set-up again.
    r6->QueueReply(0x41, Bytes{6});
    ASSERT_TRUE(WaitFor([&] { return State(6) == OsdpImpl::ReaderOffline; }));
    PlatformClock::Advance(3002);
    ASSERT_TRUE(WaitFor([&] {
        std::lock_guard<std::mutex> lock(flagLock);
        return flags.size() >= 3;
    }));
    std::lock_guard<std::mutex> lock(flagLock);
    EXPECT_EQ(flags[1], false);
    EXPECT_EQ(flags[2], true);
}

TEST_F(OsdpEngine, UnsolicitedRepliesReachTheReplyCallbackAndSequenceResets)
{
    auto r1 = bus.Add(1);
    engine->AddReader(1, 0);
    ASSERT_TRUE(engine->Start());
    ASSERT_TRUE(WaitFor([&] { return State(1) == OsdpImpl::ReaderOnline; }));
    r1->QueueCard(26, Bytes{0xAB, 0xCD, 0xEF, 0xC0});
    ASSERT_TRUE(WaitFor([&] {
        for (auto& r : Replies())
            if (r->Code() == 0x50)
                return true;
        return false;
    }));
    for (auto& r : Replies()) {
        auto raw = std::dynamic_pointer_cast<OsdpReplyRawDataReport>(r);
        if (raw) {
            EXPECT_EQ(raw->BitCount(), 26);
        }
    }

    ASSERT_TRUE(WaitFor([&] {
        OsdpImpl::ReaderStatus s;
        return engine->GetReaderStatus(1, &s) && s.sequence > 1;
    }));
    engine->ResetSequence(1);
    r1->ClearReceived();
    ASSERT_TRUE(WaitFor([&] { return !r1->ReceivedCommands().empty(); }));
    EXPECT_EQ(r1->ReceivedCommands()[0].sequence, 0);
}

TEST_F(OsdpEngine, ReplacedAndRemovedReadersAnswerTheirWaitersEmpty)
{
    engine->AddReader(3, 0);
    auto queued = engine->Enqueue(std::make_shared<OsdpCommandIdRequestReport>(3));
    engine->AddReader(3, 0);
    ASSERT_EQ(queued.wait_for(std::chrono::milliseconds(0)), std::future_status::ready);
    EXPECT_FALSE(queued.get());
    queued = engine->Enqueue(std::make_shared<OsdpCommandIdRequestReport>(3));
    engine->RemoveReader(3);
    ASSERT_EQ(queued.wait_for(std::chrono::milliseconds(0)), std::future_status::ready);
    EXPECT_FALSE(queued.get());
    auto unknown = engine->Enqueue(std::make_shared<OsdpCommandIdRequestReport>(9));
    ASSERT_EQ(unknown.wait_for(std::chrono::milliseconds(0)), std::future_status::ready);

    // With no reader left the line stays quiet.
    ASSERT_TRUE(engine->Start());
    Sleep(60);
    EXPECT_TRUE(bus.Addresses().empty());
    // A rate that is not in the table is taken as 9600.
    EXPECT_EQ(OsdpImpl::BaudIndex(115200), 5);
    EXPECT_EQ(OsdpImpl::BaudIndex(4800), 0);
}
