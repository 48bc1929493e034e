// A thread that does one step of work per wake-up. Wake-ups that arrive
// while it works are counted, never lost; WaitIdle lets a caller wait until
// every wake-up so far has been worked off.
#pragma once
#include <cstdint>
#include "platform/PThreadCondition.h"
#include "platform/PThreadControl.h"
#include "platform/PThreadMutex.h"

class CTickThread : protected PThreadControl {
public:
    CTickThread();
    ~CTickThread() override;

    void Wake();
    void WaitIdle();

protected:
    // One wake-up's work, on the thread.
    virtual void OnTick() = 0;
    bool StartTicks();
    // Every derived destructor calls this first, so that OnTick never runs
    // on a half-destroyed object.
    void StopTicks();

private:
    bool Start() override;
    void Run() override;
    void Cancel() override;

    PThreadMutex m_wakeLock;
    PThreadCondition m_wakeCondition;
    PThreadCondition m_idleCondition;
    uint64_t m_woken;
    uint64_t m_done;
    bool m_stop;
    bool m_ended;
};
