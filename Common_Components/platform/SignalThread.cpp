/*
 * Runs signal handlers in ordinary thread context: one thread waits in sigwaitinfo, looks up the
 * handler for the number it got and calls it. The state is process-wide: g_lock guards the handler
 * table, g_runLock serialises start and stop, and g_countLock guards the two counters that let
 * WaitUntilHandled see whether raised signals are worked off. g_tid is atomic because the
 * broken-pipe forwarder reads it inside a real signal handler, where taking a mutex is not
 * allowed.
 */
#include "platform/SignalThread.h"

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include "platform/DebugLog.h"

const int SignalThread::kSignals[SignalThread::kSignalCount] = {37, 38, 40, 41, 42, 43, SIGPIPE};

namespace {
std::mutex g_lock;           // the handlers
std::mutex g_runLock;        // start and stop
std::atomic<pid_t> g_tid(0); // kernel id of the running signal thread, 0 when none
std::atomic<bool> g_stop(false);
pthread_t g_thread;
bool g_started = false;
// Signals raised with Raise, and those of them worked off by the thread.
// Never destroyed: the signal thread may still count a signal while the
// process runs its exit handlers.
std::mutex& g_countLock = *new std::mutex;
std::condition_variable& g_countChanged = *new std::condition_variable;
uint64_t g_raised = 0;
uint64_t g_handled = 0;

std::map<int, SignalThread::Handler>& Handlers()
{
    static std::map<int, SignalThread::Handler> handlers;
    return handlers;
}

void AllSignals(sigset_t& set)
{
    sigemptyset(&set);
    for (int signo : SignalThread::kSignals)
        sigaddset(&set, signo);
}

void ForwardSigPipe(int signo)
{
    // The forwarder interrupts arbitrary code, often just before a failed write reports its error,
    // so the system call in Forward must not change the errno that code will read.
    int saved = errno;
    SignalThread::Forward(signo);
    errno = saved;
}

// A signal of Raise (queued by this process) is worked off.
void CountHandled(const siginfo_t& info)
{
    // Signals from drivers, other processes or tgkill were not counted in g_raised, so counting
    // them here would let WaitUntilHandled return too early.
    if (info.si_code != SI_QUEUE || info.si_pid != getpid())
        return;
    std::lock_guard<std::mutex> lock(g_countLock);
    ++g_handled;
    g_countChanged.notify_all();
}

void* Run(void*)
{
    sigset_t set;
    AllSignals(set);
    // Blocking comes before the id is published: a broken-pipe signal forwarded to this thread
    // then stays pending for sigwaitinfo instead of running the forwarder again.
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    g_tid.store(static_cast<pid_t>(syscall(SYS_gettid)));
    for (;;) {
        siginfo_t info;
        int signo = sigwaitinfo(&set, &info);
        if (signo < 0) {
            if (errno == EINTR)
                continue;
            ZR5_LOG(3, "sigwaitinfo failed (%d)\n", errno);
            break;
        }
        // Once a stop is requested, the signal that woke the thread is used up without its
        // handler. It is still counted if Raise sent it, so that a waiter is not left waiting for
        // it.
        if (g_stop.load()) {
            CountHandled(info);
            break;
        }
        // The handler is copied under the lock and called outside it, so it may call SetHandler
        // itself. A handler just replaced or removed can therefore still be running when
        // SetHandler returns.
        SignalThread::Handler handler;
        {
            std::lock_guard<std::mutex> lock(g_lock);
            auto it = Handlers().find(signo);
            if (it != Handlers().end())
                handler = it->second;
        }
        if (handler)
            handler(info);
        CountHandled(info);
    }
    g_tid.store(0);
    return nullptr;
}
}  // namespace

bool SignalThread::Takes(int signo)
{
    for (int s : kSignals)
        if (s == signo)
            return true;
    return false;
}

bool SignalThread::BlockSignals()
{
    // The C library sets these limits at run time and may keep some real-time signals for itself.
    if (SIGRTMIN > 37 || SIGRTMAX < 43) {
        ZR5_LOG(1, "real-time signals 37-43 are not available\n");
        return false;
    }
    sigset_t set;
    AllSignals(set);
    // A blocked SIGPIPE would stay pending on the writing thread and never reach the forwarder.
    sigdelset(&set, SIGPIPE);
    if (pthread_sigmask(SIG_BLOCK, &set, nullptr) != 0)
        return false;
    return InstallForwarder();
}

bool SignalThread::InstallForwarder()
{
    struct sigaction action = {};
    action.sa_handler = ForwardSigPipe;
    sigemptyset(&action.sa_mask);
    // System calls that the forwarder interrupts are resumed where the system allows it, instead
    // of failing with EINTR.
    action.sa_flags = SA_RESTART;
    return sigaction(SIGPIPE, &action, nullptr) == 0;
}

bool SignalThread::SetHandler(int signo, Handler handler)
{
    if (!Takes(signo))
        return false;
    std::lock_guard<std::mutex> lock(g_lock);
    if (handler)
        Handlers()[signo] = std::move(handler);
    else
        Handlers().erase(signo);
    return true;
}

bool SignalThread::Start()
{
    std::lock_guard<std::mutex> lock(g_runLock);
    if (g_started)
        return true;
    g_stop.store(false);
    if (pthread_create(&g_thread, nullptr, Run, nullptr) != 0)
        return false;
    g_started = true;
    // Forwarding needs the thread's id: wait until it is known.
    while (g_tid.load() == 0) {
        timespec pause = {0, 100000};
        nanosleep(&pause, nullptr);
    }
    return true;
}

void SignalThread::Stop()
{
    std::lock_guard<std::mutex> lock(g_runLock);
    if (!g_started)
        return;
    // The flag is set before the wake-up signal, so the thread sees it when sigwaitinfo returns.
    // If the thread has already ended, its id is 0 and only the join remains.
    g_stop.store(true);
    pid_t tid = g_tid.load();
    if (tid != 0)
        syscall(SYS_tgkill, getpid(), tid, SIGPIPE);
    pthread_join(g_thread, nullptr);
    g_started = false;
}

bool SignalThread::IsRunning()
{
    return g_tid.load() != 0;
}

bool SignalThread::Forward(int signo)
{
    pid_t tid = g_tid.load();
    if (tid == 0)
        return false;
    return syscall(SYS_tgkill, getpid(), tid, signo) == 0;
}

bool SignalThread::Raise(int signo, int value)
{
    if (!Takes(signo))
        return false;
    union sigval v;
    v.sival_int = value;
    // Held across sigqueue so that the signal thread cannot count the signal as handled before it
    // is counted as raised.
    std::lock_guard<std::mutex> lock(g_countLock);
    if (sigqueue(getpid(), signo, v) != 0)
        return false;
    ++g_raised;
    return true;
}

bool SignalThread::WaitUntilHandled(unsigned timeoutMs)
{
    std::unique_lock<std::mutex> lock(g_countLock);
    // Fixed on entry, so signals raised during the wait do not move the goal.
    const uint64_t target = g_raised;
    return g_countChanged.wait_for(lock, std::chrono::milliseconds(timeoutMs), [target] { return g_handled >= target; });
}
