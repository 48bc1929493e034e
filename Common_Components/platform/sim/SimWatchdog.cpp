/*
 * Runs a countdown on a thread of its own and ends the process when the count expires or the reset
 * button is pressed. Ioctl changes the enabled flag and the time-out under m_lock and wakes the
 * thread, which works out its next wait in CountLoop. SimBoardReset leaves the cause in a file,
 * and the constructor of the next model takes it from there. A process-wide lock guards the
 * current model and the set of live models, which a clock advance walks to wake their counts.
 * Where both locks are held, the process-wide one is taken first.
 */
#include "platform/sim/SimWatchdog.h"

#include <fcntl.h>
#include <unistd.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include "platform/CWatchdog.h"
#include "platform/DebugLog.h"
#include "platform/MonotonicTime.h"
#include "platform/MutexLocker.h"
#include "platform/PlatformClock.h"
#include "platform/RunCommand.h"
#include "platform/WinApi.h"
#include "platform/sim/BoardControlSocket.h"
#include "platform/sim/SimDeviceIo.h"
#include "platform/sim/SimFiles.h"

namespace {
const char kCauseFile[] = "resetcause";
// The count looks at the clock at least this often (real time), so that a
// switch of the platform clock between manual and machine time is seen.
const unsigned kCountStepMs = 100;

// Process-wide state that lives until the process ends, also through the
// static destruction at exit.
PThreadMutex& TheLock()
{
    static PThreadMutex* lock = new PThreadMutex();
    return *lock;
}

std::shared_ptr<SimWatchdog>& TheModel()
{
    static std::shared_ptr<SimWatchdog>* model = new std::shared_ptr<SimWatchdog>();
    return *model;
}

std::set<SimWatchdog*>& LiveModels()
{
    static std::set<SimWatchdog*>* models = new std::set<SimWatchdog*>();
    return *models;
}

uint8_t TakeRecordedCause()
{
    std::string text;
    uint8_t cause = kResetCausePowerOn;
    if (ReadSimFile(kCauseFile, text)) {
        char* end = nullptr;
        // Base 0 accepts the 0x form that SimBoardReset writes, and the newline after it is
        // ignored. Text without a leading number, 0 and values above 0xff fall back to power on.
        unsigned long value = strtoul(text.c_str(), &end, 0);
        if (end != text.c_str() && value > 0 && value <= 0xff)
            cause = static_cast<uint8_t>(value);
        else
            ZR5_LOG(3, "simulated watchdog: sim/%s holds no reset cause; power on assumed\n", kCauseFile);
    }
    // The file goes even when its text was unusable, so a second model made in the same process
    // does not report the same reset again.
    ClearSimResetCause();
    return cause;
}
}  // namespace

void SimBoardReset(uint8_t cause)
{
    char text[16];
    snprintf(text, sizeof(text), "0x%02x\n", static_cast<unsigned>(cause));
    if (!ReplaceSimFile(kCauseFile, text))
        ZR5_LOG(2, "simulated board reset: the reset cause cannot be recorded in sim/%s\n", kCauseFile);
    ZR5_LOG(4, "simulated board reset (cause 0x%02X)\n", static_cast<unsigned>(cause));
    // _exit skips the flush of the stdio buffers, so the output written so far is pushed out by
    // hand first.
    fflush(stdout);
    fflush(stderr);
    _exit(kSimRebootExitCode);
}

void ClearSimResetCause()
{
    std::string path = SimFilePath(kCauseFile, false);
    if (!path.empty())
        ::unlink(path.c_str());
}

SimWatchdog::SimWatchdog()
    : m_cause(TakeRecordedCause()), m_lock(false), m_enabled(false), m_timeoutMs(kDefaultTimeoutMs),
      m_deadlineMs(0), m_buttonPressed(false), m_stop(false)
{
    {
        MutexLocker guard(TheLock());
        static bool listening = false;
        // One listener serves the whole process, because ClockAdvanced reaches the models through
        // the live set. Adding it per model would repeat the walk for each one.
        if (!listening) {
            PlatformClock::AddAdvanceListener(&SimWatchdog::ClockAdvanced);
            listening = true;
        }
        LiveModels().insert(this);
    }
    if (!m_counter.Start(CountEntry, this))
        ZR5_LOG(2, "simulated watchdog: count thread not started\n");
}

SimWatchdog::~SimWatchdog()
{
    {
        // ClockAdvanced holds this lock for its whole walk, so after the erase it can no longer
        // touch this model. The lock is given up again before the thread is stopped.
        MutexLocker guard(TheLock());
        LiveModels().erase(this);
    }
    m_counter.Stop(m_lock, m_countWake, m_stop);
}

void SimWatchdog::ClockAdvanced()
{
    MutexLocker guard(TheLock());
    for (SimWatchdog* model : LiveModels()) {
        MutexLocker lock(model->m_lock);
        model->m_countWake.Signal();
    }
}

int SimWatchdog::Open(int flags)
{
    return ::open("/dev/null", (flags & O_ACCMODE) | O_CLOEXEC);
}

// A count of n ms ends n - 1 ms after it starts, as a timed wait of the
// platform does: the millisecond it starts in counts as begun.
void SimWatchdog::Restart(uint64_t now)
{
    // The caller holds m_lock. With now = 5000 and a time-out of 120000 the deadline is 124999.
    // Ioctl refuses a time-out of 0, so the deadline is never earlier than now.
    m_deadlineMs = now + m_timeoutMs - 1;
    m_countWake.Signal();
}

int SimWatchdog::Ioctl(int fd, unsigned long request, void* arg)
{
    (void)fd;
    SimDeviceIo io;
    if (!ReadSimDeviceIo(arg, io))
        return -1;

    MutexLocker lock(m_lock);
    uint32_t value = 0;
    switch (request) {
    case kWatchdogSetTimeout:
        if (io.inSize != sizeof(uint32_t))
            return RefuseSimRequest(EINVAL);
        memcpy(&value, io.in, sizeof(value));
        if (value == 0)
            return RefuseSimRequest(EINVAL);
        m_timeoutMs = value;
        // While disabled, only the time-out is stored, and the next enable starts its count with
        // it.
        if (m_enabled)
            Restart(PlatformClock::MonotonicMs());
        break;
    case kWatchdogEnable:
        // Enabling a count that already runs leaves its deadline alone, so repeating this request
        // does not extend it.
        if (!m_enabled) {
            m_enabled = true;
            Restart(PlatformClock::MonotonicMs());
        }
        break;
    case kWatchdogDisable:
        m_enabled = false;
        m_countWake.Signal();
        break;
    case kWatchdogGetStatus: {
        if (io.outSize < sizeof(uint32_t))
            return RefuseSimRequest(EINVAL);
        uint32_t status = m_enabled ? 1u : 0u;
        memcpy(io.out, &status, sizeof(status));
        break;
    }
    case kWatchdogGetResetCause:
        if (io.outSize < 4)
            return RefuseSimRequest(EINVAL);
        // The cause goes into the first of four bytes and the others are zero, so a little-endian
        // caller can read the answer as one 32-bit number.
        memset(io.out, 0, 4);
        io.out[0] = m_cause;
        break;
    default:
        return RefuseSimRequest(ENOTTY);
    }
    // Refused requests have returned before this point, so they neither enter the list nor wake a
    // waiting WaitForRequests.
    m_requests.push_back(Request{static_cast<uint32_t>(request), value});
    m_changed.Broadcast();
    return 0;
}

bool SimWatchdog::Enabled() const
{
    MutexLocker lock(m_lock);
    return m_enabled;
}

uint32_t SimWatchdog::TimeoutMs() const
{
    MutexLocker lock(m_lock);
    return m_timeoutMs;
}

uint64_t SimWatchdog::MsLeft() const
{
    MutexLocker lock(m_lock);
    if (!m_enabled)
        return 0;
    uint64_t now = PlatformClock::MonotonicMs();
    // The values are unsigned, so a deadline already passed has to be caught before the
    // subtraction, which would otherwise wrap to a huge number.
    return now >= m_deadlineMs ? 0 : m_deadlineMs - now;
}

std::vector<SimWatchdog::Request> SimWatchdog::Requests() const
{
    MutexLocker lock(m_lock);
    return m_requests;
}

bool SimWatchdog::WaitForRequests(size_t count, unsigned waitMs) const
{
    MutexLocker lock(m_lock);
    return WaitForSimState(m_changed, m_lock, waitMs, [&]() { return m_requests.size() >= count; });
}

std::string SimWatchdog::StatusJson() const
{
    // MsLeft takes m_lock itself, so it is called before the lock is taken here.
    uint64_t left = MsLeft();
    MutexLocker lock(m_lock);
    return "{\"enabled\":" + std::string(m_enabled ? "1" : "0") + ",\"timeout\":" + std::to_string(m_timeoutMs) +
           ",\"left\":" + std::to_string(left) + ",\"cause\":" + std::to_string(m_cause) + "}";
}

void SimWatchdog::PressResetButton()
{
    MutexLocker lock(m_lock);
    // The reset is left to the count thread, so this call returns and the command that made it can
    // still be answered.
    m_buttonPressed = true;
    m_countWake.Signal();
}

void* SimWatchdog::CountEntry(void* self)
{
    static_cast<SimWatchdog*>(self)->CountLoop();
    return nullptr;
}

void SimWatchdog::CountLoop()
{
    m_lock.Lock();
    while (!m_stop) {
        if (m_buttonPressed) {
            // The lock is released for the delay so that requests and status queries still get
            // through. SimBoardReset does not return, so the loop never goes on without the lock.
            m_lock.Unlock();
            Sleep(kButtonDelayMs);
            SimBoardReset(kResetCausePushButton);
        }
        unsigned waitMs = kCountStepMs;
        if (m_enabled) {
            uint64_t now = PlatformClock::MonotonicMs();
            if (now >= m_deadlineMs) {
                m_lock.Unlock();
                SimBoardReset(kResetCauseWarm);
            }
            // An expired deadline has been dealt with above, so the difference is positive. With
            // 30 ms left the wait is 30, with 5000 ms left it stays at 100.
            if (m_deadlineMs - now < waitMs)
                waitMs = static_cast<unsigned>(m_deadlineMs - now);
        }
        timespec deadline;
        GetMonotonicTime(deadline);
        AddMilliseconds(deadline, waitMs);
        // A wake that comes early or for another reason does no harm, because each pass looks at
        // the flags and the clock afresh.
        m_countWake.TimedWaitUntil(m_lock, deadline);
    }
    m_lock.Unlock();
    m_counter.Ended();
}

std::shared_ptr<SimWatchdog> WatchdogModel()
{
    MutexLocker guard(TheLock());
    return TheModel();
}

std::shared_ptr<SimWatchdog> RegisterWatchdogModel()
{
    // Made before the lock below is taken, because the constructor takes the same lock.
    std::shared_ptr<SimWatchdog> model = std::make_shared<SimWatchdog>();
    std::shared_ptr<SimWatchdog> old;
    {
        MutexLocker guard(TheLock());
        // The replaced model is held in old until the function ends. If this was the last
        // reference, its destructor takes the process-wide lock and so must not run inside this
        // block.
        old = TheModel();
        TheModel() = model;
    }
    RegisterSimDevice("/dev/watchdog0", model);
    BoardControlSocket::RegisterCommand("resetbutton", "resetbutton: press the board's reset button (the board restarts)",
                                        [](const std::vector<std::string>& args) -> std::string {
                                            if (!args.empty())
                                                return "error usage: resetbutton";
                                            // The model is looked up at each call and not
                                            // captured, so the command follows a replacement and
                                            // does not keep an old model alive.
                                            std::shared_ptr<SimWatchdog> m = WatchdogModel();
                                            if (!m)
                                                return "error no watchdog";
                                            m->PressResetButton();
                                            return "";
                                        });
    BoardControlSocket::RegisterStatus("watchdog", []() {
        std::shared_ptr<SimWatchdog> m = WatchdogModel();
        return m ? m->StatusJson() : std::string("null");
    });
    return model;
}

void UnregisterWatchdogModel()
{
    std::shared_ptr<SimWatchdog> old;
    {
        MutexLocker guard(TheLock());
        // Swapping moves the model out without destroying it under the lock, which its destructor
        // needs.
        old.swap(TheModel());
    }
    UnregisterSimDevice("/dev/watchdog0");
    BoardControlSocket::UnregisterCommand("resetbutton");
    BoardControlSocket::UnregisterStatus("watchdog");
}
