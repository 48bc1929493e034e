/*
 * Steps CTimerService by hand and compares which timers fire, at which tick and in which order. A
 * request goes in as a TimerMessage, its count becomes ticks in a timer list, and on expiry the
 * service calls the owner's callback with a message. The callback's answer matters: true means the
 * fire was taken, false means it is offered again at the next tick. Later tests put a ring queue
 * and the handle table behind that callback, let the service's own thread do the ticking, and
 * check the handle table alone.
 */
#include <gtest/gtest.h>
#include <atomic>
#include <cstring>
#include <tuple>
#include <unistd.h>
#include <vector>
#include "platform/CHandleTable.h"
#include "platform/CTimerService.h"
#include "platform/RingQueue.h"

namespace {

// Owner of the services under test: records every fired timer with the tick
// at which it fired.
struct Recorder {
    // One entry of the log, comparable as a whole so that a test can check time, owner, kind and
    // order in a single expectation.
    struct Fired {
        unsigned tick;
        uint32_t owner;
        uint8_t kind;
        bool operator==(const Fired& o) const { return std::tie(tick, owner, kind) == std::tie(o.tick, o.owner, o.kind); }
    };
    unsigned tick = 0;
    std::vector<Fired> fired;
    std::vector<TimerMessage> messages;
    int refuse = 0;   // the next n offers are refused
    int elsewhere = 0;

    // A second callback that only counts, so a test can tell which of two registered callbacks a
    // fire went to.
    static bool OnFiredElsewhere(void* owner, const TimerMessage*, const TimerEntry*)
    {
        static_cast<Recorder*>(owner)->elsewhere++;
        return true;
    }

    // Static because the service holds a plain function pointer and passes the owner back as
    // void*. A refused offer isn't logged, so the log shows the tick at which a fire was taken,
    // which can be later than the tick at which it was due.
    static bool OnFired(void* owner, const TimerMessage* m, const TimerEntry*)
    {
        auto* self = static_cast<Recorder*>(owner);
        if (self->refuse > 0) {
            self->refuse--;
            return false;
        }
        self->fired.push_back({self->tick, m->owner, m->kind});
        self->messages.push_back(*m);
        return true;
    }
};

std::ostream& operator<<(std::ostream& os, const Recorder::Fired& f)
{
    // The kind is an 8-bit integer and would print as a character without the cast.
    return os << "{tick " << f.tick << ", owner " << f.owner << ", kind " << int(f.kind) << "}";
}

TimerMessage Msg(uint32_t owner, uint8_t kind, uint32_t count, uint32_t mode, uint8_t sub = 0, uint32_t param = 0)
{
    // The parameters are ordered for short calls and differ from the field order, where sub-kind
    // and parameter come before count and mode.
    return TimerMessage{owner, kind, sub, param, count, mode};
}

// The controller's service (1000 ms, divisor 2: a count of 1 is two 500 ms ticks), stepped by hand.
class TimerServiceTest : public ::testing::Test {
protected:
    Recorder rec;
    CTimerService service{&rec, &Recorder::OnFired, 1000, 2, true};

    void Step(unsigned ticks)
    {
        for (unsigned i = 0; i < ticks; ++i) {
            // The tick number moves first, because the callback runs inside AdvanceTicks and logs
            // the number it finds.
            rec.tick++;
            service.AdvanceTicks(1);
        }
    }
    // Taken by value: StartTimer writes the count back in ticks, and that must not reach the
    // caller's message.
    bool Start(TimerMessage m) { return service.StartTimer(&m) == 1; }
};

}

TEST_F(TimerServiceTest, CountOfThreeFiresAfterSixTicksWithTheRequestFields)
{
    EXPECT_EQ(service.TickMs(), 500u);
    TimerMessage m = Msg(7, kTimerDoor, 3, kTimerFireAndStay, 9, 0xA1B2C3D4);
    ASSERT_EQ(service.StartTimer(&m), 1);
    // The casts hand over copies, since the gtest macros bind their arguments by reference and a
    // packed field can't be bound that way.
    EXPECT_EQ(uint32_t(m.count), 6u);   // written back in ticks
    EXPECT_EQ(service.GetRemainingTime(7, kTimerDoor), 3u);
    Step(1);
    // Five ticks are left, which is two and a half counts; the remainder is dropped.
    EXPECT_EQ(service.GetRemainingTime(7, kTimerDoor), 2u);
    Step(4);
    EXPECT_TRUE(rec.fired.empty());
    Step(1);
    ASSERT_EQ(rec.messages.size(), 1u);
    const TimerMessage& f = rec.messages[0];
    EXPECT_EQ(uint32_t(f.owner), 7u);
    EXPECT_EQ(int(f.kind), kTimerDoor);
    EXPECT_EQ(int(f.subKind), 9);
    EXPECT_EQ(uint32_t(f.param), 0xA1B2C3D4u);
    EXPECT_EQ(uint32_t(f.count), 0u);
    EXPECT_EQ(uint32_t(f.mode), uint32_t(kTimerFireAndStay));
}

TEST_F(TimerServiceTest, PeriodicOneShotAndStayingTimersFireInListOrder)
{
    ASSERT_TRUE(Start(Msg(1, kTimerController, 1, kTimerPeriodic)));
    ASSERT_TRUE(Start(Msg(2, kTimerDoor, 2, kTimerOneShot)));
    ASSERT_TRUE(Start(Msg(3, kTimerInput, 1, kTimerFireAndStay)));
    Step(8);
    // Timers due at the same tick fire in the order they were started: owner 1 before 3 at tick 2,
    // and before 2 at tick 4. The staying timer fires once and then stands still.
    const std::vector<Recorder::Fired> expected = {
        {2, 1, kTimerController}, {2, 3, kTimerInput}, {4, 1, kTimerController}, {4, 2, kTimerDoor},
        {6, 1, kTimerController}, {8, 1, kTimerController}};
    EXPECT_EQ(rec.fired, expected);
    EXPECT_EQ(service.GetTimerList(kTimerDoor)->Count(), 2u);   // the one-shot is gone, the stopped one stays
}

TEST_F(TimerServiceTest, StartingAgainRestartsTheSameTimer)
{
    ASSERT_TRUE(Start(Msg(5, kTimerOutput, 3, kTimerFireAndStay)));
    Step(4);
    ASSERT_TRUE(Start(Msg(5, kTimerOutput, 3, kTimerFireAndStay)));
    EXPECT_EQ(service.GetTimerList(kTimerOutput)->Count(), 1u);
    // Four of the six ticks had passed; the second start sets the full count again instead of
    // adding a second entry.
    EXPECT_EQ(service.GetRemainingTime(5, kTimerOutput), 3u);
    ASSERT_TRUE(Start(Msg(5, kTimerInput, 1, kTimerFireAndStay)));   // another kind is another timer
    EXPECT_EQ(service.GetTimerList(kTimerOutput)->Count(), 2u);
    Step(5);
    // The restart came at tick 4, so the output timer is due at 4 + 6 = 10 and the input timer at
    // 4 + 2 = 6. At tick 9 only the latter has fired.
    EXPECT_EQ(rec.fired, (std::vector<Recorder::Fired>{{6, 5, kTimerInput}}));
    Step(1);
    EXPECT_EQ(rec.fired.back(), (Recorder::Fired{10, 5, kTimerOutput}));
}

TEST_F(TimerServiceTest, StayingTimerRestartsFromItsPeriodOrANewCount)
{
    ASSERT_TRUE(Start(Msg(4, kTimerInput, 1, kTimerFireAndStay)));
    Step(6);
    ASSERT_EQ(rec.fired.size(), 1u);
    EXPECT_EQ(service.GetRemainingTime(4, kTimerInput), 0u);
    // A count of 0 means the period the timer was started with: two ticks from tick 6, so it fires
    // at tick 8.
    EXPECT_TRUE(service.RestartTimer(4, 0, kTimerInput));
    EXPECT_EQ(service.GetRemainingTime(4, kTimerInput), 1u);
    Step(2);
    ASSERT_EQ(rec.fired.size(), 2u);
    EXPECT_EQ(rec.fired[1].tick, 8u);
    // A count given here replaces the old one: 3 counts are six ticks, so five steps bring nothing
    // and the sixth fires.
    EXPECT_TRUE(service.RestartTimer(4, 3, kTimerInput));
    Step(5);
    EXPECT_EQ(rec.fired.size(), 2u);
    Step(1);
    EXPECT_EQ(rec.fired.size(), 3u);
}

TEST_F(TimerServiceTest, TimerStoppedOrClearedBeforeItFiresNeverFires)
{
    ASSERT_TRUE(Start(Msg(1, kTimerDoor, 2, kTimerOneShot)));
    ASSERT_TRUE(Start(Msg(2, kTimerKeypad, 1, kTimerPeriodic)));
    Step(1);
    EXPECT_TRUE(service.StopTimer(1, kTimerDoor));
    // The first stop removed the entry, so there is nothing left to stop.
    EXPECT_FALSE(service.StopTimer(1, kTimerDoor));
    Step(1);
    service.ClearTimers();
    Step(10);
    EXPECT_EQ(rec.fired, (std::vector<Recorder::Fired>{{2, 2, kTimerKeypad}}));
    // Clearing empties the list but leaves it in place, so it can still be asked for.
    EXPECT_EQ(service.GetTimerList(kTimerDoor)->Count(), 0u);
}

TEST_F(TimerServiceTest, RefusedRequestsAddNothing)
{
    struct Case { const char* what; TimerMessage m; };
    const Case cases[] = {
        {"count 0", Msg(1, kTimerDoor, 0, kTimerOneShot)},
        {"owner 0", Msg(0, kTimerDoor, 1, kTimerOneShot)},
        {"kind 8 without its list", Msg(1, kTimerRelay, 1, kTimerOneShot)},
    };
    // Copied for each round, because StartTimer takes a pointer to a message it may change and the
    // table is const.
    for (Case c : cases)
        EXPECT_EQ(service.StartTimer(&c.m), 0) << c.what;
    EXPECT_EQ(service.StartTimer(nullptr), 0);
    EXPECT_EQ(service.GetTimerList(kTimerDoor)->Count(), 0u);
    EXPECT_FALSE(service.RestartTimer(1, 0, kTimerDoor));
    EXPECT_EQ(service.GetRemainingTime(1, kTimerDoor), 0u);
    EXPECT_FALSE(service.StopTimer(1, kTimerRelay));
}

TEST_F(TimerServiceTest, RelayTimersRunOnTheSecondList)
{
    // Only the relay kind gets a list of its own here; asking for it twice succeeds and isn't an
    // error.
    EXPECT_FALSE(service.CreateSecondaryList(kTimerDoor));
    ASSERT_TRUE(service.CreateSecondaryList(kTimerRelay));
    EXPECT_TRUE(service.CreateSecondaryList(kTimerRelay));
    CTimerList* second = service.GetTimerList(kTimerRelay);
    ASSERT_NE(second, nullptr);
    EXPECT_NE(second, service.GetTimerList(kTimerDoor));
    ASSERT_TRUE(Start(Msg(3, kTimerRelay, 1, kTimerFireAndStay)));
    ASSERT_TRUE(Start(Msg(3, kTimerDoor, 1, kTimerFireAndStay)));
    EXPECT_EQ(second->Count(), 1u);
    Step(2);
    // The relay timer was started first, yet the door timer fires first: at a shared tick the main
    // list is served before the second one.
    EXPECT_EQ(rec.fired, (std::vector<Recorder::Fired>{{2, 3, kTimerDoor}, {2, 3, kTimerRelay}}));
    // The new callback applies to the relay kind alone. Both timers are restarted at tick 2 and
    // due at tick 4, where one fire goes to each callback.
    service.SetTimerCallback(kTimerRelay, &Recorder::OnFiredElsewhere);
    EXPECT_TRUE(service.RestartTimer(3, 0, kTimerRelay));
    EXPECT_TRUE(service.RestartTimer(3, 0, kTimerDoor));
    Step(2);
    EXPECT_EQ(rec.elsewhere, 1);
    EXPECT_EQ(rec.fired.back(), (Recorder::Fired{4, 3, kTimerDoor}));
}

TEST_F(TimerServiceTest, FiredTimerNotTakenIsOfferedAgainUntilTaken)
{
    ASSERT_TRUE(Start(Msg(1, kTimerController, 1, kTimerPeriodic)));
    ASSERT_TRUE(Start(Msg(2, kTimerDoor, 1, kTimerOneShot)));
    rec.refuse = 4;   // both fires at tick 2 and both retries at tick 3
    Step(6);
    // Both fires are taken at tick 4, still in list order. The periodic timer appears there once,
    // not twice, and next at tick 6.
    const std::vector<Recorder::Fired> expected = {
        {4, 1, kTimerController}, {4, 2, kTimerDoor}, {6, 1, kTimerController}};
    EXPECT_EQ(rec.fired, expected);
}

TEST_F(TimerServiceTest, AdvanceTimeCarriesPartTicks)
{
    ASSERT_TRUE(Start(Msg(1, kTimerDoor, 3, kTimerFireAndStay)));
    uint32_t ticks = 0;
    // 700 ms are one tick of 500 ms with 200 ms kept. The next 300 ms complete a second tick, so
    // six ticks become five and then four.
    service.AdvanceTime(700);
    ASSERT_TRUE(service.GetTimerList(kTimerDoor)->GetRemaining(1, kTimerDoor, &ticks));
    EXPECT_EQ(ticks, 5u);
    service.AdvanceTime(300);
    service.GetTimerList(kTimerDoor)->GetRemaining(1, kTimerDoor, &ticks);
    EXPECT_EQ(ticks, 4u);
    // Four more ticks bring the count to zero exactly.
    service.AdvanceTime(2000);
    EXPECT_EQ(rec.fired.size(), 1u);
}

namespace {

// The controller's pattern: the fire callback queues the 18 bytes in the
// timer-message ring; the consumer peeks, maps the owner handle back to its
// object and pops.
struct QueueingOwner {
    RingQueue ring{RingQueue::kBufferEntries, 2, 1, 2, nullptr, &g_MemoryAllocation};   // holds one message
    static bool OnFired(void* owner, const TimerMessage* m, const TimerEntry*)
    {
        auto* self = static_cast<QueueingOwner*>(owner);
        // A full ring makes the push fail, and passing that on as false is what keeps the timer
        // waiting in the service.
        return self->ring.PushBuffer(RingQueueBuffer{sizeof(*m), const_cast<TimerMessage*>(m)}) == 1;
    }
    std::vector<void*> Drain()
    {
        std::vector<void*> objects;
        RingQueueBuffer b{};
        // The entry is copied out before Pop gives it up, and by memcpy because the bytes in the
        // ring needn't be aligned for a TimerMessage. Pop stands outside the size check: an entry
        // of another size must also be removed, or the loop would meet it forever.
        while (ring.PeekBuffer(&b, false) != 0) {
            if (b.size == sizeof(TimerMessage)) {
                TimerMessage m;
                memcpy(&m, b.data, sizeof(m));
                objects.push_back(CHandleTable::Instance().Lookup(m.owner));
            }
            ring.Pop(false);
        }
        return objects;
    }
};

}

TEST(TimerServiceQueue, NoFiredTimerIsLostWhenTheQueueIsFull)
{
    QueueingOwner q;
    CTimerService service(&q, &QueueingOwner::OnFired, 1000, 2, true);
    int door = 0, input = 0;
    uint32_t doorHandle = CHandleTable::Instance().Register(&door);
    uint32_t inputHandle = CHandleTable::Instance().Register(&input);
    TimerMessage a = Msg(doorHandle, kTimerDoor, 1, kTimerOneShot);
    TimerMessage b = Msg(inputHandle, kTimerInput, 1, kTimerOneShot);
    ASSERT_EQ(service.StartTimer(&a), 1);
    ASSERT_EQ(service.StartTimer(&b), 1);
    // Both timers are due at this tick. The door message fills the ring, the input message is
    // refused and gets in at the next tick, after the drain.
    service.AdvanceTicks(2);
    EXPECT_EQ(q.Drain(), (std::vector<void*>{&door}));   // the ring held only the first
    service.AdvanceTicks(1);
    EXPECT_EQ(q.Drain(), (std::vector<void*>{&input}));
    service.AdvanceTicks(4);
    // A one-shot that was taken late is gone like any other and must not come back.
    EXPECT_TRUE(q.Drain().empty());
    // The table is shared by the whole process and would otherwise keep pointers to locals that
    // end with this test.
    CHandleTable::Instance().Unregister(doorHandle);
    CHandleTable::Instance().Unregister(inputHandle);
}

TEST(TimerServiceThread, OwnTickThreadFiresWithoutBeingStepped)
{
    struct Flag {
        // Atomic, because the tick thread counts while the test thread reads. The flag is declared
        // before the service and so outlives it.
        std::atomic<int> fired{0};
        static bool OnFired(void* owner, const TimerMessage*, const TimerEntry*)
        {
            static_cast<Flag*>(owner)->fired++;
            return true;
        }
    } flag;
    CTimerService service(&flag, &Flag::OnFired, 10, 2, false);   // 5 ms ticks
    ASSERT_TRUE(service.IsStarted());
    TimerMessage m = Msg(1, kTimerKeypad, 1, kTimerPeriodic);
    ASSERT_EQ(service.StartTimer(&m), 1);
    // Waits for the result, not for a fixed time: one fire needs two ticks, about 10 ms, and the
    // limit of 2000 rounds only bounds a failing run.
    for (int i = 0; i < 2000 && flag.fired < 2; ++i)
        usleep(1000);
    EXPECT_GE(flag.fired.load(), 2);
}

TEST(TimerServiceThread, ManualDefaultAppliesToLaterServices)
{
    Recorder rec;
    CTimerService::SetManualTicksDefault(true);
    CTimerService service(&rec, &Recorder::OnFired, 10, 2);
    // Put back at once so that other tests aren't affected; the service made in between stays
    // manual.
    CTimerService::SetManualTicksDefault(false);
    TimerMessage m = Msg(1, kTimerKeypad, 1, kTimerPeriodic);
    ASSERT_EQ(service.StartTimer(&m), 1);
    // Long enough for three fires if a thread were ticking.
    usleep(30000);
    EXPECT_TRUE(rec.fired.empty());
    service.AdvanceTicks(2);
    EXPECT_EQ(rec.fired.size(), 1u);
}

TEST(HandleTable, MapsObjectsToStableNonZeroHandles)
{
    CHandleTable table;
    int a = 0, b = 0;
    EXPECT_EQ(table.Register(nullptr), 0u);
    uint32_t ha = table.Register(&a);
    uint32_t hb = table.Register(&b);
    EXPECT_NE(ha, 0u);
    EXPECT_NE(ha, hb);
    EXPECT_EQ(table.Register(&a), ha);
    EXPECT_EQ(table.Lookup(ha), &a);
    EXPECT_EQ(table.HandleOf(&b), hb);
    EXPECT_EQ(table.Lookup(0), nullptr);
    EXPECT_TRUE(table.Unregister(ha));
    EXPECT_FALSE(table.Unregister(ha));
    EXPECT_EQ(table.Lookup(ha), nullptr);
    uint32_t again = table.Register(&a);
    // Handles aren't reused, even for the same object, so a message still queued with the old
    // handle finds nothing.
    EXPECT_NE(again, ha);   // a stale handle never reaches the object registered later
    // Unregistering works by object as well as by handle; only the new entry of a is left.
    EXPECT_TRUE(table.Unregister(&b));
    EXPECT_EQ(table.Count(), 1u);
}
