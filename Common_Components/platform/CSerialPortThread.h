// Base of the threads of a serial port: a stop flag, an ended flag, and a
// stop that waits for the thread in 10 ms steps.
#pragma once
#include <atomic>
#include "platform/PThreadControl.h"

class CSerialPortThread : public PThreadControl {
public:
    static const int kStopStepMs = 10;

    CSerialPortThread() : m_stop(false), m_ended(false) {}

    bool Start() override;
    void Cancel() override { m_stop = true; }
    // Sets the stop flag, then waits in 10 ms steps (OnStopStep at each)
    // until Run has ended, and joins the thread.
    void Stop() override;
    bool HasEnded() const { return m_ended; }

    // The real-time signals of the board drivers (36 to 43) are taken by the
    // process's signal thread; the port threads block them.
    static void BlockDriverSignals();

protected:
    virtual void OnStopStep() {}

    std::atomic<bool> m_stop;
    std::atomic<bool> m_ended;
};
