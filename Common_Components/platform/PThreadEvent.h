#pragma once
#include "platform/PThreadCondition.h"
#include "platform/PThreadMutex.h"

// Auto-reset event. A wait waits at most once and always clears the flag.
class PThreadEvent {
public:
    PThreadEvent() : m_signalled(false) {}
    void Set();
    void Reset();
    int Wait();
    int TimedWait(unsigned ms);

private:
    PThreadMutex m_mutex;
    PThreadCondition m_cond;
    bool m_signalled;
};
