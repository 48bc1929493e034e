#pragma once
#include <atomic>

// Abstract thread base: a running flag and the operations a thread class
// supplies or inherits. The flag is set by the new thread and read by the
// thread that stops it, so it is atomic.
class ThreadControl {
public:
    ThreadControl() : running(0) {}
    virtual ~ThreadControl() {}
    virtual bool Start() = 0;
    virtual bool IsRunning() { return running != 0; }
    virtual void Run() = 0;
    virtual void SetRunning() { running = 1; }
    virtual void Stop() = 0;
    virtual void Cancel() = 0;
    virtual const char* Join() = 0;

protected:
    std::atomic<int> running;
};
