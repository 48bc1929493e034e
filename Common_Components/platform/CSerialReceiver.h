// The receive thread of an open serial port: waits up to 10 ms at a time for
// input under the port lock and hands every byte to the port.
#pragma once
#include "platform/CSerialPortThread.h"

class CSerialPort;

class CSerialReceiver : public CSerialPortThread {
public:
    static const int kReadChunk = 320;
    static const int kWaitMs = 10;

    explicit CSerialReceiver(CSerialPort& port);
    // Stop (inherited) discards both queues at each 10 ms step. It is never
    // called with the port lock held, nor from the receive callback.
    ~CSerialReceiver() override;

    void Run() override;

protected:
    void OnStopStep() override;

private:
    // One wait and read pass; false when nothing could be waited on.
    bool Poll();

    CSerialPort& m_port;
};
