/*
 * Lets other threads queue requests for the hardware watchdog, which one supervisor thread then
 * sends. A caller changes a task mask or sets a pending flag and calls Wake; ThreadLoop then runs
 * Pass, which hands the pending requests to the driver through Send. When the alive mask equals
 * the registered mask, Pass clears it and queues the time-out again, and that restarts the
 * hardware countdown. The masks are guarded by m_maskLock, the wake flag by m_lock, and the
 * pending flags are atomic.
 */
#include "platform/CWatchdog.h"

#include <cerrno>
#include <cstring>
#include "platform/DebugLog.h"
#include "platform/MutexLocker.h"
#include "platform/WinApi.h"

// The wake, time-out and enable flags start true, so the first pass sets the time-out and enables
// the watchdog without waiting for a request.
CWatchdog::CWatchdog(uint32_t timeoutMs, bool resetOnDestroy)
    : m_timeoutMs(timeoutMs), m_maskLock(false), m_open(false), m_fd(-1), m_stop(false), m_lock(false),
      m_wake(true), m_alive(0), m_registered(0),
      m_shuttingDown(false), m_timeoutPending(true), m_timeoutValue(timeoutMs), m_enablePending(true),
      m_disablePending(false), m_resetOnDestroy(resetOnDestroy)
{
    m_open = Open();
}

CWatchdog::~CWatchdog()
{
    if (m_resetOnDestroy)
        Shutdown();
    // Close follows Shutdown so that ThreadLoop, finding both the stop and the shutting-down flag
    // set, still runs its last pass.
    Close();
}

bool CWatchdog::Open()
{
    if (m_fd >= 0)
        return m_open;
    HANDLE fd = CreateFile("/dev/watchdog0", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING);
    if (fd == INVALID_HANDLE_VALUE)
        return false;
    // Both are set before the thread starts: Pass sends on m_fd, and an m_stop left over from
    // Close would end the loop.
    m_fd = fd;
    m_stop = false;
    if (!m_supervisor.Start(ThreadEntry, this)) {
        ZR5_LOG(3, "watchdog: supervisor thread not started\n");
        CloseHandle(m_fd);
        m_fd = -1;
        return false;
    }
    return true;
}

bool CWatchdog::RegisterTask(uint32_t bits)
{
    if (!m_open)
        return false;
    {
        MutexLocker lock(m_maskLock);
        m_registered |= bits;
    }
    Wake();
    return true;
}

bool CWatchdog::UnregisterTask(uint32_t bits)
{
    if (!m_open)
        return false;
    {
        MutexLocker lock(m_maskLock);
        m_registered &= ~bits;
        // The alive bit goes too, or the masks could not match again. With registered 5 and alive
        // 4, removing 4 leaves 1 and 0; a kept 4 would turn the next report of 1 into 5, which
        // never equals 1.
        m_alive &= ~bits;
    }
    // The removed task may have been the only one missing, so the supervisor has to compare the
    // masks again.
    Wake();
    return true;
}

bool CWatchdog::ReportAlive(uint32_t bits)
{
    if (!m_open)
        return false;
    {
        MutexLocker lock(m_maskLock);
        // Only registered bits count: an unregistered one would keep the
        // alive mask from ever matching the registered mask.
        if ((bits & m_registered) == 0)
            return true;
        // With registered 5, a report of 1 makes alive 1 and wakes nobody; a report of 4 then
        // makes it 5 and wakes the supervisor.
        const uint32_t before = m_alive;
        m_alive |= bits & m_registered;
        // The supervisor acts only once every task has reported: a report
        // that adds nothing, or leaves a task missing, need not wake it.
        if (m_alive == before || m_alive != m_registered)
            return true;
    }
    Wake();
    return true;
}

bool CWatchdog::SetTimeout(uint32_t ms)
{
    if (!m_open)
        return false;
    // The value is stored before its flag, because Pass clears the flag first and reads the value
    // afterwards.
    m_timeoutValue = ms;
    m_timeoutPending = true;
    Wake();
    return true;
}

bool CWatchdog::Enable(uint32_t ms)
{
    if (!m_open)
        return false;
    if (ms != 0) {
        m_timeoutValue = ms;
        m_timeoutPending = true;
    }
    m_enablePending = true;
    Wake();
    return true;
}

bool CWatchdog::Disable()
{
    if (!m_open)
        return false;
    m_disablePending = true;
    Wake();
    return true;
}

uint8_t CWatchdog::GetResetCause()
{
    if (!m_open)
        return 0;
    uint8_t cause[4] = {0, 0, 0, 0};
    if (!DeviceIoControl(m_fd, kWatchdogGetResetCause, nullptr, 0, cause, sizeof(cause), nullptr, nullptr))
        return 0;
    return cause[0];
}

void CWatchdog::Wake()
{
    if (!m_supervisor.Running())
        return;
    MutexLocker lock(m_lock);
    // Set under the lock and tested before each wait, so a wake-up that comes during a pass is not
    // lost.
    m_wake = true;
    m_condition.Signal();
}

void CWatchdog::Shutdown()
{
    m_shuttingDown = true;
    Wake();
}

void CWatchdog::Close()
{
    // The supervisor is stopped before the descriptor is closed, since its passes use m_fd.
    m_supervisor.Stop(m_lock, m_condition, m_stop);
    if (m_fd >= 0) {
        CloseHandle(m_fd);
        m_fd = -1;
    }
    m_open = false;
}

uint32_t CWatchdog::RegisteredMask() const
{
    MutexLocker lock(m_maskLock);
    return m_registered;
}

uint32_t CWatchdog::AliveMask() const
{
    MutexLocker lock(m_maskLock);
    return m_alive;
}

void* CWatchdog::ThreadEntry(void* self)
{
    static_cast<CWatchdog*>(self)->ThreadLoop();
    return nullptr;
}

// The supervisor waits until it is woken (or its idle wait ends), then does
// one pass. The device is spoken to outside the supervisor lock, so that a
// reporting thread never waits for the driver. A stop that comes while
// shutting down still gets one last pass, which lets the board reset.
void CWatchdog::ThreadLoop()
{
    m_lock.Lock();
    for (;;) {
        if (!m_wake && !m_stop) {
            int rc = m_condition.TimedWait(m_lock, kIdleWaitMs);
            if (rc != 0 && rc != ETIMEDOUT)
                continue;
        }
        m_wake = false;
        // Read once for this round: a stop that arrives during the pass is handled in the next
        // round.
        bool last = m_stop;
        if (last && !m_shuttingDown)
            break;
        m_lock.Unlock();
        bool again = Pass();
        m_lock.Lock();
        if (again)
            m_wake = true;
        if (last)
            break;
    }
    m_lock.Unlock();
    m_supervisor.Ended();
}

bool CWatchdog::Pass()
{
    if (m_shuttingDown) {
        m_timeoutValue = kShutdownTimeoutMs;
        m_timeoutPending = true;
        m_enablePending = true;
    }
    bool again = false;
    if (m_timeoutPending.exchange(false)) {
        uint32_t ms = m_timeoutValue;
        Send(kWatchdogSetTimeout, &ms);
    } else {
        MutexLocker lock(m_maskLock);
        // Without the test for 0, two empty masks would match and refresh the hardware with no
        // task registered.
        if (m_registered != 0 && m_alive == m_registered) {
            // Everyone reported: the next pass refreshes the hardware.
            m_timeoutValue = m_timeoutMs;
            m_timeoutPending = true;
            m_alive = 0;
            again = true;
        }
    }
    // Enable goes out after the time-out, so it starts with the new value; disable goes last and
    // wins when both are pending.
    if (m_enablePending.exchange(false))
        Send(kWatchdogEnable, nullptr);
    if (m_disablePending.exchange(false))
        Send(kWatchdogDisable, nullptr);
    return again;
}

bool CWatchdog::Send(uint32_t request, uint32_t* value)
{
    DWORD size = value != nullptr ? sizeof(*value) : 0;
    if (DeviceIoControl(m_fd, request, value, size, nullptr, 0, nullptr, nullptr))
        return true;
    ZR5_LOG(3, "watchdog: request %08X refused (%s)\n", static_cast<unsigned>(request), strerror(errno));
    return false;
}
