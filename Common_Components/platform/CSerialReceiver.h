// The receive thread of an open serial port: waits up to 10 ms at a time for
// input under the port lock and hands every byte to the port.
#pragma once
#include <atomic>
#include "platform/PThreadControl.h"

class CSerialPort;

class CSerialReceiver : public PThreadControl {
public:
    static const int kReadChunk = 320;
    static const int kWaitMs = 10;

    explicit CSerialReceiver(CSerialPort& port);
    ~CSerialReceiver() override;

    bool Start() override;
    void Run() override;
    void Cancel() override;
    // Sets the stop flag and waits in 10 ms steps (discarding both queues at
    // each step) until the thread has ended. Never called with the port lock
    // held, nor from the receive callback.
    void Stop() override;
    bool HasEnded() const { return m_ended; }

private:
    // One wait and read pass; false when nothing could be waited on.
    bool Poll();

    CSerialPort& m_port;
    std::atomic<bool> m_stop;
    std::atomic<bool> m_ended;
};
