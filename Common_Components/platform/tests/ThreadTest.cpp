/*
 * Checks the thread wrappers: condition, event, event set and thread control. Waits are tested for
 * their return codes and for how long they take, measured with ElapsedMs on the same clock. Where
 * a wake-up is needed, a second thread sleeps briefly and then signals, while the main thread
 * waits with a long timeout. IdleThread counts the Cancel and Join calls it gets, which shows what
 * Stop does in each state.
 */
#include <atomic>
#include <gtest/gtest.h>
#include <cerrno>
#include <thread>
#include <unistd.h>
#include <vector>
#include "platform/MonotonicTime.h"
#include "platform/MutexLocker.h"
#include "platform/PThreadCondition.h"
#include "platform/PThreadControl.h"
#include "platform/PThreadEvent.h"
#include "platform/PThreadEventSet.h"
#include "platform/PThreadMutex.h"

namespace {

// The nanosecond difference may be negative and then corrects the seconds: from 1.9 s to 2.1 s
// gives 1000 - 800 = 200 ms.
long long ElapsedMs(const timespec& from)
{
    timespec now;
    GetMonotonicTime(now);
    return (now.tv_sec - from.tv_sec) * 1000LL + (now.tv_nsec - from.tv_nsec) / 1000000LL;
}

// A thread that idles at cancellation points until it is stopped.
class IdleThread : public PThreadControl {
public:
    // Stop has to run here: in the base destructor virtual calls no longer reach these overrides,
    // and the thread would still be using an object partly destroyed.
    ~IdleThread() override { Stop(); }
    bool Start() override
    {
        if (!CreateThread(&PThreadControl::RunEntry, this))
            return false;
        SetRunning();
        return true;
    }
    void Run() override
    {
        ran = 1;
        for (;;)
            usleep(1000);
    }
    void Cancel() override
    {
        ++cancels;
        CancelThread();
    }
    const char* Join() override
    {
        ++joins;
        return PThreadControl::Join();
    }
    void MarkRunning() { SetRunning(); }

    int cancels = 0;
    int joins = 0;
    // Written by the new thread and polled by the test, hence atomic.
    std::atomic<int> ran{0};
};

}  // namespace

TEST(PThreadCondition, TimedWaitOneMsIsInvalidAtOnce)
{
    PThreadMutex m;
    PThreadCondition c;
    timespec start;
    GetMonotonicTime(start);
    MutexLocker lock(m);
    EXPECT_EQ(c.TimedWait(m, 1), EINVAL);
    EXPECT_LT(ElapsedMs(start), 50);
}

TEST(PThreadCondition, TimedWaitEndsOneMsEarlyWithTimeout)
{
    PThreadMutex m;
    PThreadCondition c;
    MutexLocker lock(m);
    timespec start;
    GetMonotonicTime(start);
    EXPECT_EQ(c.TimedWait(m, 500), ETIMEDOUT);
    long long ms = ElapsedMs(start);
    // The wait lasts about 499 ms and ElapsedMs drops the fraction, so 498 is the lowest bound.
    // The upper one leaves room for a busy machine.
    EXPECT_GE(ms, 498);
    EXPECT_LT(ms, 2000);
}

TEST(PThreadCondition, SignalEndsTimedWaitAndUntilDeadlinePasses)
{
    PThreadMutex m;
    PThreadCondition c;
    bool flag = false;
    std::thread t([&] {
        usleep(5000);
        MutexLocker lock(m);
        flag = true;
        c.Signal();
    });
    {
        MutexLocker lock(m);
        int rc = 0;
        // A condition wait may return without a signal, and the flag may be set before the wait
        // begins. Testing it under the mutex covers both.
        while (!flag && rc == 0)
            rc = c.TimedWait(m, 10000);
        EXPECT_EQ(rc, 0);
        EXPECT_TRUE(flag);
    }
    t.join();

    timespec past;
    GetMonotonicTime(past);
    MutexLocker lock(m);
    EXPECT_EQ(c.TimedWaitUntil(m, past), ETIMEDOUT);
}

TEST(PThreadEvent, SetBeforeWaitIsSeenOnceAndCleared)
{
    PThreadEvent e;
    e.Set();
    // A second Set before a wait is not counted: one Wait uses up both.
    e.Set();
    EXPECT_EQ(e.Wait(), 0);
    EXPECT_EQ(e.TimedWait(20), ETIMEDOUT);

    e.Set();
    e.Reset();
    EXPECT_EQ(e.TimedWait(20), ETIMEDOUT);

    e.Set();
    EXPECT_EQ(e.TimedWait(1), 0);  // already set: no wait, so no EINVAL either
}

TEST(PThreadEvent, SetFromAnotherThreadWakesWaiter)
{
    PThreadEvent e;
    std::thread t([&] {
        usleep(5000);
        e.Set();
    });
    EXPECT_EQ(e.TimedWait(10000), 0);
    t.join();
    EXPECT_EQ(e.TimedWait(20), ETIMEDOUT);
}

TEST(PThreadEventSet, BitsAreDeliveredTogetherAndCleared)
{
    PThreadEventSet set(2);
    std::vector<bool> bits(2, false);

    // A set of two has bits 0 and 1, so 3 and 2 are ignored and wake nobody.
    set.Set(3);
    set.Set(2);
    EXPECT_EQ(set.TimedWait(20, bits), ETIMEDOUT);
    bits.assign({true, false});
    EXPECT_EQ(set.TimedWait(20, bits), ETIMEDOUT);
    EXPECT_EQ(bits, (std::vector<bool>{true, false}));  // untouched on a timeout

    set.Set(0);
    set.Set(1);
    EXPECT_EQ(set.Wait(bits), 0);
    EXPECT_EQ(bits, (std::vector<bool>{true, true}));
    EXPECT_EQ(set.TimedWait(20, bits), ETIMEDOUT);

    std::thread t([&] {
        usleep(5000);
        set.Set(1);
    });
    EXPECT_EQ(set.TimedWait(10000, bits), 0);
    t.join();
    // Bit 0 was true from the earlier wait and is now false, so a successful wait rewrites the
    // whole vector.
    EXPECT_EQ(bits, (std::vector<bool>{false, true}));
}

TEST(PThreadControl, StopCancelsAndJoinsOnlyARunningThread)
{
    IdleThread idle;
    idle.Stop();
    EXPECT_EQ(idle.cancels, 0);
    EXPECT_EQ(idle.joins, 0);
    EXPECT_FALSE(idle.IsRunning());

    IdleThread marked;  // running flag set, but no thread: cancel, no join
    marked.MarkRunning();
    marked.Stop();
    EXPECT_EQ(marked.cancels, 1);
    EXPECT_EQ(marked.joins, 0);
    EXPECT_FALSE(marked.IsRunning());

    IdleThread worker;
    ASSERT_TRUE(worker.Start());
    EXPECT_TRUE(worker.IsRunning());
    // Waits until Run has begun, so Stop meets a thread that is really in its loop.
    while (!worker.ran)
        usleep(1000);
    worker.Stop();
    EXPECT_EQ(worker.cancels, 1);
    EXPECT_EQ(worker.joins, 1);
    EXPECT_FALSE(worker.IsRunning());
    // The handle is cleared after the join, and the second Stop does not cancel again.
    EXPECT_EQ(worker.Handle(), pthread_t(0));
    worker.Stop();
    EXPECT_EQ(worker.cancels, 1);
}
