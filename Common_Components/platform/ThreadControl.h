#pragma once

// Abstract thread base: a running flag and the operations a thread class
// supplies or inherits.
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
    int running;
};
