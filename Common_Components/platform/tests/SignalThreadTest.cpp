/*
 * Checks that signals sent to the process are handled on one dedicated thread, and that writing to
 * a closed socket is counted and reported without ending the program. The fixture blocks the
 * signals, then starts the thread; handlers note what they saw in Seen, and the test thread waits
 * there before it checks. Handlers and hook are process-wide, so TearDown clears them for the next
 * test.
 */
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>
#include <cerrno>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include "platform/BrokenPipe.h"
#include "platform/DebugLog.h"
#include "platform/SignalThread.h"

namespace {
// What the handlers saw, for the test thread to wait on.
struct Seen {
    std::mutex lock;
    std::condition_variable changed;
    std::map<int, int> values;   // signal -> queued value
    std::map<int, pthread_t> threads;
    // Counts calls, not distinct signals: a repeated signal raises it while the maps keep only the
    // latest entry.
    int count = 0;

    void Note(int signo, int value)
    {
        std::lock_guard<std::mutex> l(lock);
        values[signo] = value;
        threads[signo] = pthread_self();
        ++count;
        changed.notify_all();
    }
    bool WaitFor(int wanted)
    {
        std::unique_lock<std::mutex> l(lock);
        // The predicate is checked before sleeping, so notes made before the wait began are not
        // missed.
        return changed.wait_for(l, std::chrono::seconds(5), [&] { return count >= wanted; });
    }
};

class SignalThreadTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        DebugLog::Instance().SetWriteOnExit(false);
        // Must come before any thread is made: new threads inherit the mask, and a thread with one
        // of these signals unblocked could take it and end the process by default action.
        ASSERT_TRUE(SignalThread::BlockSignals());
        ASSERT_TRUE(SignalThread::Start());
    }
    void TearDown() override
    {
        // Stopped first, because the handlers use seen, which is destroyed with the fixture.
        SignalThread::Stop();
        for (int signo : SignalThread::kSignals)
            SignalThread::SetHandler(signo, nullptr);
        SetBrokenPipeHook(nullptr);
    }
    Seen seen;
};
}  // namespace

TEST_F(SignalThreadTest, DriverSignalsRunTheirHandlersOnTheSignalThread)
{
    const int driverSignals[] = {37, 38, 40, 41, 42, 43};
    // signo is captured by value, since the loop variable is gone by the time the handler runs.
    for (int signo : driverSignals)
        ASSERT_TRUE(SignalThread::SetHandler(signo, [&, signo](const siginfo_t& info) {
            EXPECT_EQ(info.si_signo, signo);
            seen.Note(signo, info.si_value.sival_int);
        }));
    // Raised to the process by a device model running on another thread.
    std::thread model([&] {
        for (int signo : driverSignals)
            EXPECT_TRUE(SignalThread::Raise(signo, 1000 + signo));
        EXPECT_FALSE(SignalThread::Raise(SIGTERM));
    });
    model.join();
    ASSERT_TRUE(seen.WaitFor(6));
    for (int signo : driverSignals) {
        EXPECT_EQ(seen.values[signo], 1000 + signo) << signo;
        EXPECT_FALSE(pthread_equal(seen.threads[signo], pthread_self())) << signo;
    }
}

TEST_F(SignalThreadTest, UnhandledSignalsAreTakenAndRestartWorks)
{
    EXPECT_FALSE(SignalThread::SetHandler(SIGUSR1, [](const siginfo_t&) {}));
    // 39 is not taken although 38 and 40 are; the set has gaps.
    EXPECT_FALSE(SignalThread::Takes(39));
    // No handler: the signal is taken and dropped, the process lives on.
    kill(getpid(), 40);
    SignalThread::Stop();
    EXPECT_FALSE(SignalThread::IsRunning());
    // Handlers can be set while the thread is stopped. This one has to be there before the
    // restart, or the pending 41 would be dropped.
    ASSERT_TRUE(SignalThread::SetHandler(41, [&](const siginfo_t&) { seen.Note(41, 1); }));
    // Raised while the thread is stopped: kept pending, taken after the restart.
    kill(getpid(), 41);
    ASSERT_TRUE(SignalThread::Start());
    EXPECT_TRUE(SignalThread::IsRunning());
    ASSERT_TRUE(seen.WaitFor(1));
    EXPECT_EQ(seen.values[41], 1);
}

TEST_F(SignalThreadTest, BrokenPipeCountsAndCallsTheHookWithoutEndingTheProcess)
{
    InstallSigPipeHandler();
    SetBrokenPipeHook([&] { seen.Note(SIGPIPE, 1); });
    // The count runs for the whole process, so only the difference is checked.
    uint64_t before = GetSigPipeCount();

    int server = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(server, 0);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(server, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    ASSERT_EQ(listen(server, 1), 0);
    socklen_t length = sizeof(address);
    // The port was left 0 for the kernel to choose; this reads the chosen one back for connect.
    getsockname(server, reinterpret_cast<sockaddr*>(&address), &length);
    int client = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_EQ(connect(client, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    int peer = accept(server, nullptr, nullptr);
    ASSERT_GE(peer, 0);
    close(peer);

    // The host-link thread writes until the closed peer breaks the pipe.
    int error = 0;
    std::thread link([&] {
        // The first write after the peer closed can still succeed, as its reset has yet to arrive.
        // Stopping at the first error keeps it to one SIGPIPE, hence exactly before + 1.
        for (int i = 0; i < 100 && error == 0; ++i) {
            if (write(client, "x", 1) < 0)
                error = errno;
            usleep(1000);
        }
    });
    link.join();
    EXPECT_EQ(error, EPIPE);
    ASSERT_TRUE(seen.WaitFor(1));
    EXPECT_EQ(GetSigPipeCount(), before + 1);
    close(client);
    close(server);
}
