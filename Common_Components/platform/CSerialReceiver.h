// The receive thread of an open serial port: waits for input (and for its
// stop) without a time-out, then reads under the port lock and hands every
// byte to the port.
#pragma once
#include "platform/CSerialPortThread.h"

class CSerialPort;

class CSerialReceiver : public CSerialPortThread {
public:
    static const int kReadChunk = 320;
    // Pause before the next wait when the line has hung up or failed.
    static const int kWaitMs = 10;

    explicit CSerialReceiver(CSerialPort& port);
    // Stop (inherited) discards both queues at each 10 ms step. It is never
    // called with the port lock held, nor from the receive callback.
    ~CSerialReceiver() override;

    void Run() override;
    // Sets the stop flag and ends the thread's wait at once.
    void Cancel() override;

protected:
    void OnStopStep() override;

private:
    // One wait and read pass; false when nothing could be waited on.
    bool Poll();

    CSerialPort& m_port;
    int m_wakeFd;   // eventfd that ends the wait for input
};
