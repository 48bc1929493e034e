// Supervisor of the program's own threads over the board's hardware
// watchdog. Each supervised thread registers its task bit and reports it
// alive in its loop; the hardware is refreshed only when every registered
// bit has been reported since the previous refresh, so a thread that hangs
// lets the board reset after the configured time-out.
#pragma once
#include <atomic>
#include <cstdint>
#include "platform/CDeviceThread.h"
#include "platform/PThreadCondition.h"
#include "platform/PThreadMutex.h"

// The task bit of each supervised thread.
enum WatchdogTaskBits : uint32_t {
    kWatchdogTaskController = 1,          // the Execute thread; the factory test thread
    kWatchdogTaskIpConfig = 2,            // the IP configuration watcher
    kWatchdogTaskSlaveSerialPoll = 4,     // slave-controller poller: serial thread
    kWatchdogTaskIpLink = 8,              // IP host link main thread and the web server thread
    kWatchdogTaskIpTcp = 16,              // IP host link TCP thread
    kWatchdogTaskModulesPoll = 32,        // expansion-module poll thread
    kWatchdogTaskRamdiskBackup = 64,      // RAM-disk backup thread
    kWatchdogTaskPowerMonitor = 128,      // power monitor thread
    kWatchdogTaskSlaveUdpSend = 256,      // slave-controller poller: UDP send thread
    kWatchdogTaskSlaveUdpReceive = 512,   // slave-controller poller: UDP receive thread
    kWatchdogTaskWebService = 2048,       // web protocol service thread
};

// Requests of the watchdog driver (/dev/watchdog0).
const uint32_t kWatchdogSetTimeout = 0xc010575bu;     // input u32 ms; restarts the countdown
const uint32_t kWatchdogEnable = 0xc010575cu;
const uint32_t kWatchdogDisable = 0xc010575du;
const uint32_t kWatchdogGetStatus = 0xc010575eu;      // output u32
const uint32_t kWatchdogGetResetCause = 0xc010575fu;  // output 4 bytes, low byte used

// Bits of the reset cause the driver reports for the last reset.
const uint8_t kResetCausePowerOn = 0x01;
const uint8_t kResetCauseWarm = 0x08;         // watchdog reset (also the controller's restart)
const uint8_t kResetCausePushButton = 0x10;   // the board's reset push button

class CWatchdog {
public:
    static const uint32_t kControllerTimeoutMs = 120000;
    // Time-out sent on the shut-down of a watchdog that resets on destroy.
    static const uint32_t kShutdownTimeoutMs = 1000;
    // The supervisor's longest wait without a wake-up.
    static const unsigned kIdleWaitMs = 120000;

    CWatchdog(uint32_t timeoutMs, bool resetOnDestroy);
    ~CWatchdog();
    CWatchdog(const CWatchdog&) = delete;
    CWatchdog& operator=(const CWatchdog&) = delete;

    // Opens /dev/watchdog0 and starts the supervisor; true when both worked.
    bool Open();
    bool IsOpen() const { return m_open; }

    // The requests below return false when the device is not open.
    bool RegisterTask(uint32_t bits);
    bool UnregisterTask(uint32_t bits);
    // Counts the registered ones among the bits as reported; bits that are
    // not registered change nothing.
    bool ReportAlive(uint32_t bits);
    bool SetTimeout(uint32_t ms);
    // Enables the watchdog, with a new time-out when ms is not 0.
    bool Enable(uint32_t ms);
    bool Disable();
    // The low byte of the driver's reset cause; 0 when it cannot be read.
    uint8_t GetResetCause();
    void Wake();
    // Lets the board reset: a 1000 ms time-out and an enable.
    void Shutdown();
    // Stops the supervisor and closes the device.
    void Close();

    uint32_t RegisteredMask() const;
    uint32_t AliveMask() const;

private:
    static void* ThreadEntry(void* self);
    void ThreadLoop();
    // One pass of the supervisor (steps after the wait); true when the next
    // pass is to follow without waiting.
    bool Pass();
    bool Send(uint32_t request, uint32_t* value);

    uint32_t m_timeoutMs;
    mutable PThreadMutex m_maskLock;
    bool m_open;
    int m_fd;
    std::atomic<bool> m_stop;
    PThreadCondition m_condition;
    PThreadMutex m_lock;
    CDeviceThread m_supervisor;
    bool m_wake;
    uint32_t m_alive;
    uint32_t m_registered;
    std::atomic<bool> m_shuttingDown;
    std::atomic<bool> m_timeoutPending;
    std::atomic<uint32_t> m_timeoutValue;
    std::atomic<bool> m_enablePending;
    std::atomic<bool> m_disablePending;
    bool m_resetOnDestroy;
};
