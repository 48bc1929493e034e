/*
 * Counts broken-pipe signals and passes each to a replaceable hook. Installation registers
 * OnSigPipe with SignalThread before starting it; the counter is atomic and g_lock guards the
 * hook.
 */
#include "platform/BrokenPipe.h"

#include <atomic>
#include <mutex>
#include "platform/SignalThread.h"

namespace {
std::atomic<uint64_t> g_count(0);
std::mutex g_lock;
std::function<void()> g_hook;
}  // namespace

void InstallSigPipeHandler()
{
    SignalThread::InstallForwarder();
    SignalThread::SetHandler(SIGPIPE, [](const siginfo_t&) { OnSigPipe(); });
    SignalThread::Start();
}

void OnSigPipe()
{
    g_count.fetch_add(1);
    std::function<void()> hook;
    {
        // The hook is copied under the lock and called outside it, so it may itself replace the
        // hook without deadlock.
        std::lock_guard<std::mutex> lock(g_lock);
        hook = g_hook;
    }
    if (hook)
        hook();
}

uint64_t GetSigPipeCount()
{
    return g_count.load();
}

void SetBrokenPipeHook(std::function<void()> hook)
{
    std::lock_guard<std::mutex> lock(g_lock);
    g_hook = std::move(hook);
}

bool HasBrokenPipeHook()
{
    std::lock_guard<std::mutex> lock(g_lock);
    return static_cast<bool>(g_hook);
}
