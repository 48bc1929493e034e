/*
 * Collects the bytes that the port's receive thread delivers and hands them to a reader as one
 * answer, cut by timing alone. OnByteReceived appends under m_lock, stamps the time and signals;
 * Read waits on that signal, first for a byte and then for the silence. Write empties the buffer
 * beforehand, so one Write followed by one Read makes an exchange.
 */
#include "osdp/OsdpCommunication.h"

#include <cerrno>
#include <cstring>
#include "platform/CSerialPort.h"
#include "platform/MonotonicTime.h"
#include "platform/MutexLocker.h"

namespace {

// 64-bit on purpose: an unsigned 32-bit product would overflow above 4294 ms.
const uint64_t kNsPerMs = 1000000ull;

uint64_t NowNs()
{
    timespec ts;
    GetMonotonicTime(ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

// Splits so that tv_nsec stays below one second: 1500000000 ns gives 1 s and 500000000 ns.
timespec ToTimespec(uint64_t ns)
{
    timespec ts;
    ts.tv_sec = static_cast<time_t>(ns / 1000000000ull);
    ts.tv_nsec = static_cast<long>(ns % 1000000000ull);
    return ts;
}

}

OsdpCommunication::OsdpCommunication(const AnsiString& portName, unsigned silenceMs)
    : m_portName(portName), m_lock(false), m_lastByteTime(0), m_silenceMs(silenceMs), m_port(new CSerialPort(false))
{
}

OsdpCommunication::~OsdpCommunication()
{
    // The port (and its receive thread) goes before the buffer and the lock.
    m_port.reset();
}

bool OsdpCommunication::Open()
{
    m_port->SetPortName(m_portName);
    m_port->Open();
    m_port->SetReceiveCallback(&OsdpCommunication::OnByteReceived, this);
    return m_port->IsOpen();
}

void OsdpCommunication::Close()
{
    m_port->Close();
}

void OsdpCommunication::SetBaudRate(uint32_t baud)
{
    m_port->SetBaudRate(baud);
}

uint32_t OsdpCommunication::BaudRate() const
{
    return CSerialPort::EffectiveBaudRate(m_port->GetBaudRate());
}

int OsdpCommunication::Write(const uint8_t* bytes, int length)
{
    // Must come before the write; clearing afterwards could drop the start of the answer.
    ClearReceiveBuffer();
    return m_port->Write(bytes, length);
}

void OsdpCommunication::ClearReceiveBuffer()
{
    MutexLocker lock(m_lock);
    m_receiveBuffer.clear();
}

size_t OsdpCommunication::PendingBytes()
{
    MutexLocker lock(m_lock);
    return m_receiveBuffer.size();
}

void OsdpCommunication::OnByteReceived(void* context, unsigned char byte)
{
    OsdpCommunication* self = static_cast<OsdpCommunication*>(context);
    MutexLocker lock(self->m_lock);
    self->m_lastByteTime = NowNs();
    self->m_receiveBuffer.push_back(byte);
    self->m_dataArrived.Signal();
}

// Returns 0 when no byte came in time. An answer longer than capacity is cut and its remainder
// dropped, not kept for the next call.
int OsdpCommunication::Read(uint8_t* destination, int capacity)
{
    MutexLocker lock(m_lock);
    if (m_receiveBuffer.empty()) {
        const timespec deadline = ToTimespec(NowNs() + kFirstByteWaitMs * kNsPerMs);
        while (m_receiveBuffer.empty()) {
            // The buffer is tested again after a timeout, because a byte may arrive just at the
            // deadline.
            if (m_dataArrived.TimedWaitUntil(m_lock, deadline) == ETIMEDOUT && m_receiveBuffer.empty())
                return 0;
        }
    }
    // The answer ends at the first silence (20 ms on the wire) after a byte.
    for (;;) {
        // Computed anew on each pass, since a new byte moves it: with bytes at 5 and 12 ms and a
        // silence of 20 ms, the answer ends at 32 ms.
        const uint64_t quietUntil = m_lastByteTime + m_silenceMs * kNsPerMs;
        if (NowNs() >= quietUntil)
            break;
        m_dataArrived.TimedWaitUntil(m_lock, ToTimespec(quietUntil));
    }
    size_t count = m_receiveBuffer.size();
    if (destination == nullptr || capacity <= 0)
        count = 0;
    else if (count > static_cast<size_t>(capacity))
        count = static_cast<size_t>(capacity);
    if (count)
        memcpy(destination, m_receiveBuffer.data(), count);
    m_receiveBuffer.clear();
    return static_cast<int>(count);
}
