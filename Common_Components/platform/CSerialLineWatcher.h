// Watches the DSR line of a serial port every 100 ms and reports the
// settled state: on after 15 samples in a row, off after 40.
#pragma once
#include <atomic>
#include "platform/PThreadControl.h"
#include "platform/PThreadEvent.h"

class CSerialPort;

class CSerialLineWatcher : public PThreadControl {
public:
    static const int kSampleMs = 100;
    static const int kOnSamples = 15;
    static const int kOffSamples = 40;

    explicit CSerialLineWatcher(CSerialPort& port);
    ~CSerialLineWatcher() override;

    // Starts the thread; it stays idle until enabled.
    bool Start() override;
    void Run() override;
    void Cancel() override;
    // Waits in 10 ms steps for the thread to end (it ends when the port is
    // marked closing, or on this stop).
    void Stop() override;

    void Enable(bool on) { m_enabled = on; }
    bool IsEnabled() const { return m_enabled; }

    // One DSR sample. True when the settled state changed; it is then in *state.
    bool Sample(bool dsr, int* state);
    int ReportedState() const { return m_reported; }

private:
    CSerialPort& m_port;
    std::atomic<bool> m_enabled;
    std::atomic<bool> m_stop;
    std::atomic<bool> m_ended;
    PThreadEvent m_wake;
    int m_state;
    int m_countdown;
    int m_reported;
};
