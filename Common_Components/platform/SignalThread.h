// The one thread that takes the drivers' real-time signals (37, 38, 40,
// 41-43) and the broken-pipe signal and runs their handlers' work, so that
// no handler work runs inside a signal handler.
//
// Use: call SignalThread::BlockSignals() first in main, before any thread
// exists (threads inherit the mask); register handlers; Start().
// A driver (or a simulated device model) raises its signal to the process
// (sigqueue/kill); the signal thread takes it with sigwaitinfo and calls the
// handler registered for that number with the signal's siginfo.
//
// The broken-pipe signal is raised by the kernel on the thread that wrote,
// and a signal pending on one thread cannot be taken by another. So it is
// not blocked in the other threads: a forwarder (async-signal-safe) passes
// it on to the signal thread, which blocks it and takes it like the rest.
#pragma once
#include <signal.h>
#include <functional>

class SignalThread {
public:
    typedef std::function<void(const siginfo_t& info)> Handler;

    static constexpr int kSignalCount = 7;
    static const int kSignals[kSignalCount];   // 37, 38, 40, 41, 42, 43, SIGPIPE

    // Blocks the real-time signals in the calling thread and sets the
    // broken-pipe forwarder. False when the system cannot.
    static bool BlockSignals();
    // Sets only the broken-pipe forwarder (part of BlockSignals).
    static bool InstallForwarder();
    // Whether the thread takes this signal.
    static bool Takes(int signo);

    // Sets (an empty handler removes) the handler of one signal; false for a
    // signal the thread does not take. The handler runs on the signal thread.
    static bool SetHandler(int signo, Handler handler);

    // Starts the thread (again after Stop); true when it runs.
    static bool Start();
    // Stops and joins the thread.
    static void Stop();
    static bool IsRunning();

    // Raises a driver signal to the process with a value, as a driver does
    // (simulated device models use it). False for a signal not taken here.
    static bool Raise(int signo, int value = 0);
    // Waits until every signal raised with Raise so far has been taken and
    // its handler has returned (tests: the device models' notifications are
    // worked off). False when that takes longer than timeoutMs.
    static bool WaitUntilHandled(unsigned timeoutMs);

    // Async-signal-safe: passes a signal on to the signal thread. False
    // when the thread does not run.
    static bool Forward(int signo);
};
