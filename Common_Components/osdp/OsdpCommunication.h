// The serial transport of the OSDP reader line ("com2:"). It knows no
// frames: an answer is whatever arrives until the line is silent for 20 ms,
// and it must begin within 200 ms.
#pragma once
#include <cstdint>
#include <memory>
#include <vector>
#include "osdp/IOsdpCommunication.h"
#include "platform/AnsiString.h"
#include "platform/PThreadCondition.h"
#include "platform/PThreadMutex.h"

class CSerialPort;

class OsdpCommunication : public IOsdpCommunication {
public:
    static constexpr unsigned kFirstByteWaitMs = 200;
    static constexpr unsigned kSilenceMs = 20;

    // silenceMs: the silence that ends an answer (tests of the line on a
    // loaded machine take a longer one than the wire's).
    explicit OsdpCommunication(const AnsiString& portName, unsigned silenceMs = kSilenceMs);
    ~OsdpCommunication() override;
    OsdpCommunication(const OsdpCommunication&) = delete;
    OsdpCommunication& operator=(const OsdpCommunication&) = delete;

    bool Open() override;
    void Close() override;
    int Read(uint8_t* destination, int capacity) override;
    // Empties the receive buffer, then writes (the port discards pending input).
    int Write(const uint8_t* bytes, int length) override;
    void SetBaudRate(uint32_t baud) override;

    // The serial port's receive callback (its receive thread).
    static void OnByteReceived(void* context, unsigned char byte);
    void ClearReceiveBuffer();
    // Bytes received and not yet read.
    size_t PendingBytes();

    const AnsiString& PortName() const { return m_portName; }
    uint32_t BaudRate() const;

private:
    AnsiString m_portName;
    PThreadMutex m_lock;
    PThreadCondition m_dataArrived;
    std::vector<uint8_t> m_receiveBuffer;
    uint64_t m_lastByteTime;   // monotonic nanoseconds
    const unsigned m_silenceMs;
    std::unique_ptr<CSerialPort> m_port;
};
