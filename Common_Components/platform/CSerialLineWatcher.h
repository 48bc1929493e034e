// Watches the DSR line of a serial port every 100 ms and reports the
// settled state: on after 15 samples in a row, off after 40.
#pragma once
#include "platform/CSerialPortThread.h"
#include "platform/PThreadEvent.h"

class CSerialPort;

class CSerialLineWatcher : public CSerialPortThread {
public:
    static const int kSampleMs = 100;
    static const int kOnSamples = 15;
    static const int kOffSamples = 40;

    // The thread (Start) stays idle until enabled; it ends when the port is
    // marked closing, or on Stop.
    explicit CSerialLineWatcher(CSerialPort& port);
    ~CSerialLineWatcher() override;

    void Run() override;
    void Cancel() override;

    void Enable(bool on) { m_enabled = on; }
    bool IsEnabled() const { return m_enabled; }

    // One DSR sample. True when the settled state changed; it is then in *state.
    bool Sample(bool dsr, int* state);
    int ReportedState() const { return m_reported; }

protected:
    void OnStopStep() override;

private:
    CSerialPort& m_port;
    std::atomic<bool> m_enabled;
    PThreadEvent m_wake;
    int m_state;
    int m_countdown;
    int m_reported;
};
