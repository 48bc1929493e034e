/*
 * Checks the path of an event from PostControllerEvent through the controller's two rings to the
 * thread that dispatches it. The ring tests build a controller without an Execute thread and take
 * the events out by hand, which makes order and overflow exact. The thread tests let the real
 * thread run and watch it through an observer, so they wait for a count with a time limit before
 * they look at the results.
 */
#include <gtest/gtest.h>
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>
#include "core/CController.h"
#include "platform/CTimerService.h"
#include "platform/TimerMessage.h"
#include "TempBoardRoot.h"

namespace {

// A controller whose Execute thread records what it dispatches: every event,
// or only those of one type (the controller's start posts events of its own,
// such as status changes; on a slow machine they come after the observer is
// set).
struct RecordingController {
    // Guards seen, which the Execute thread fills and the test reads.
    std::mutex lock;
    std::vector<ControllerEvent> seen;
    std::atomic<size_t> count{0};
    // Declared last, so it is destroyed first, while the lock and the vector its observer uses
    // still exist.
    CController controller;

    explicit RecordingController(uint16_t onlyType = 0)
    {
        controller.SetEventObserver([this, onlyType](const ControllerEvent& e) {
            if (onlyType != 0 && e.type != onlyType)
                return;
            std::lock_guard<std::mutex> g(lock);
            seen.push_back(e);
            // Raised only after the record is stored: whoever sees a count of n finds at least n
            // records in seen.
            ++count;
        });
    }
    // Gives up after 30000 sleeps of a millisecond, so a lost wake-up fails the test instead of
    // hanging it.
    bool WaitFor(size_t n)
    {
        for (int i = 0; i < 30000 && count.load() < n; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return count.load() >= n;
    }
};

}  // namespace

TEST(ControllerEventBus, RingKeepsOneSlotFreeAndDropsOldest)
{
    CController c(false);   // no Execute thread: nothing takes the events
    // One more than fits: of 2000 slots one stays free, so the post of value 1999 pushes out value
    // 0.
    for (uint32_t i = 0; i < 2000; ++i)
        c.PostControllerEvent(CONTROLLER_EVENT_CARD_READ, 0, i, nullptr);
    ControllerEvent e;
    std::vector<uint64_t> values;
    while (c.TakeControllerEvent(&e))
        values.push_back(e.value);
    ASSERT_EQ(values.size(), 1999u);
    EXPECT_EQ(values.front(), 1u);
    EXPECT_EQ(values.back(), 1999u);
    EXPECT_EQ(c.DroppedEvents(), 1u);
    // The last call, which found nothing, has cleared the caller's record.
    EXPECT_EQ(e.type, 0);

    // This type goes to the other, smaller ring. It keeps 511 of 600, so the oldest 600 - 511 = 89
    // values, 0 to 88, are gone.
    for (uint32_t i = 0; i < 600; ++i)
        c.PostControllerEvent(CONTROLLER_EVENT_RELAY_OUTPUT, 1, i, nullptr);
    values.clear();
    while (c.TakeControllerEvent(&e))
        values.push_back(e.value);
    ASSERT_EQ(values.size(), 511u);
    EXPECT_EQ(values.front(), 89u);
}

TEST(ControllerEventBus, RingAIsTakenBeforeRingBAndPayloadIsCopiedOrZeroed)
{
    CController c(false);
    uint8_t payload[32];
    for (int i = 0; i < 32; ++i)
        payload[i] = static_cast<uint8_t>(i + 1);
    // Posted first but taken last, because its ring is served only when the other one is empty.
    c.PostControllerEvent(CONTROLLER_EVENT_RELAY_OUTPUT, 7, 1, nullptr);
    c.PostControllerEvent(CONTROLLER_EVENT_READER_DATA, 2, 2, payload);
    c.PostControllerEvent(CONTROLLER_EVENT_INPUT, 3, 3, nullptr);
    ControllerEvent e;
    ASSERT_TRUE(c.TakeControllerEvent(&e));
    EXPECT_EQ(e.type, CONTROLLER_EVENT_READER_DATA);
    EXPECT_EQ(e.sub, 2);
    EXPECT_EQ(memcmp(e.payload, payload, 32), 0);
    ASSERT_TRUE(c.TakeControllerEvent(&e));
    EXPECT_EQ(e.type, CONTROLLER_EVENT_INPUT);
    // The same record held the 32 payload bytes a moment ago; an event posted without a payload
    // must overwrite them with zeros.
    for (uint8_t b : e.payload)
        EXPECT_EQ(b, 0);
    ASSERT_TRUE(c.TakeControllerEvent(&e));
    EXPECT_EQ(e.type, CONTROLLER_EVENT_RELAY_OUTPUT);
    EXPECT_EQ(e.sub, 7);
    EXPECT_FALSE(c.TakeControllerEvent(&e));
}

class ControllerThread : public TempBoardRoot {};

TEST_F(ControllerThread, ManyPostersArriveInPerThreadOrderWithoutLostWakeups)
{
    RecordingController rc(CONTROLLER_EVENT_INPUT);
    ASSERT_TRUE(rc.controller.IsRunning());
    const int kThreads = 8;
    const int kPerThread = 5000;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&rc, t] {
            for (int i = 0; i < kPerThread; ++i) {
                // The sub field names the posting thread and the value is its running number,
                // which is what the order check below relies on.
                rc.controller.PostControllerEvent(CONTROLLER_EVENT_INPUT, static_cast<uint16_t>(t),
                                                  static_cast<uint64_t>(i), nullptr);
                // Gives the Execute thread a chance to empty the ring now and then, so that not
                // too much is dropped.
                if (i % 256 == 0)
                    std::this_thread::yield();
            }
        });
    for (auto& th : threads)
        th.join();
    // Every record either reached the Execute thread or was counted as
    // dropped (the count also holds any of the controller's own events that
    // the full ring dropped), and none arrived twice.
    const size_t posted = kThreads * kPerThread;
    // Read after the posters have been joined, so none of their posts can add to it any more.
    // Foreign events in the count only make the number waited for smaller.
    const size_t dropped = rc.controller.DroppedEvents();
    ASSERT_LE(dropped, posted);
    ASSERT_TRUE(rc.WaitFor(posted - dropped));
    std::lock_guard<std::mutex> g(rc.lock);
    ASSERT_LE(rc.seen.size(), posted);
    // Starts at -1 so that value 0 counts as an advance.
    std::vector<int64_t> last(kThreads, -1);
    for (const auto& e : rc.seen) {
        ASSERT_LT(e.sub, kThreads);
        // Strictly greater rules out repeated and reordered events but allows the gaps that drops
        // leave.
        EXPECT_GT(static_cast<int64_t>(e.value), last[e.sub]) << "thread " << e.sub;
        last[e.sub] = static_cast<int64_t>(e.value);
    }
}

TEST_F(ControllerThread, SingleEventsAreEachDispatchedPromptly)
{
    RecordingController rc(CONTROLLER_EVENT_CARD_READ);
    // The next event is posted only after the last one was seen, so no later post can cover up a
    // missed wake-up.
    for (int i = 0; i < 200; ++i) {
        rc.controller.PostControllerEvent(CONTROLLER_EVENT_CARD_READ, 1, static_cast<uint64_t>(i), nullptr);
        ASSERT_TRUE(rc.WaitFor(static_cast<size_t>(i + 1))) << "wake-up lost at " << i;
    }
}

TEST_F(ControllerThread, EventTypesOutOfRangeAreIgnored)
{
    // No type filter here, so events the controller posts by itself are recorded too.
    RecordingController rc;
    rc.controller.PostControllerEvent(0, 0, 0, nullptr);
    rc.controller.PostControllerEvent(40, 0, 0, nullptr);
    rc.controller.PostControllerEvent(0xFFFF, 0, 0, nullptr);
    rc.controller.PostControllerEvent(CONTROLLER_EVENT_INPUT, 0, 0, nullptr);
    ASSERT_TRUE(rc.WaitFor(4));
}

TEST_F(ControllerThread, SecondTickAndOwnedTimersReachTheExecuteThread)
{
    // Manual ticks let the test move time with AdvanceTime. The default is set before the
    // controller is built and put back right after, so that later controllers get real ticks.
    CTimerService::SetManualTicksDefault(true);
    RecordingController rc;
    CTimerService::SetManualTicksDefault(false);
    CController& c = rc.controller;
    // The Execute thread builds its members before it serves the bus.
    for (int i = 0; i < 5000 && !c.IsInEventLoop(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(c.IsInEventLoop());
    ASSERT_NE(c.TimerService(), nullptr);

    // Atomic because the handler runs on the Execute thread while the test polls.
    std::atomic<int> doorTimers{0};
    std::atomic<uint32_t> lastOwner{0};
    c.SetTimerHandler(kTimerDoorFirst, [&](uint32_t owner, const TimerMessage& m) {
        lastOwner = owner;
        uint32_t count = m.count;
        EXPECT_EQ(count, 0u);
        ++doorTimers;
    });
    TimerMessage door = {};
    door.owner = 4242;
    door.kind = kTimerDoorFirst;
    // Three seconds, matching the 3000 ms advanced below; the handler gets the message with the
    // count run down to 0.
    door.count = 3;
    door.mode = kTimerOneShot;
    ASSERT_EQ(c.TimerService()->StartTimer(&door), 1);

    uint32_t before = c.Uptime();
    // Three second ticks and the end of the door timer fall due in this one call, but they are
    // handled on the other thread, hence the wait for both.
    c.TimerService()->AdvanceTime(3000);
    for (int i = 0; i < 5000 && (c.Uptime() < before + 3 || doorTimers.load() < 1); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(c.Uptime(), before + 3);
    EXPECT_EQ(doorTimers.load(), 1);
    EXPECT_EQ(lastOwner.load(), 4242u);
}
