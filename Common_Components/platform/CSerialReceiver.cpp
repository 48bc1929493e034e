#include "platform/CSerialReceiver.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <termios.h>
#include <unistd.h>
#include <cerrno>
#include <cstdint>
#include "platform/CSerialLineWatcher.h"
#include "platform/CSerialPort.h"
#include "platform/MutexLocker.h"

CSerialReceiver::CSerialReceiver(CSerialPort& port)
    : m_port(port), m_wakeFd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK))
{
}

CSerialReceiver::~CSerialReceiver()
{
    Stop();
    if (m_wakeFd >= 0)
        close(m_wakeFd);
}

void CSerialReceiver::Cancel()
{
    CSerialPortThread::Cancel();
    if (m_wakeFd >= 0) {
        const uint64_t one = 1;
        (void)!write(m_wakeFd, &one, sizeof(one));
    }
}

void CSerialReceiver::OnStopStep()
{
    const int fd = m_port.Descriptor();
    if (fd >= 0)
        tcflush(fd, TCIOFLUSH);
}

bool CSerialReceiver::Poll()
{
    // The descriptor stays the same while the thread runs: the port is
    // closed or reopened only after Stop. The wait holds no lock, so that
    // settings, modem lines and callbacks are changed without waiting for it.
    const int fd = m_port.Descriptor();
    if (fd < 0)
        return false;
    pollfd p[2];
    p[0].fd = fd;
    p[0].events = POLLIN;
    p[0].revents = 0;
    p[1].fd = m_wakeFd;
    p[1].events = POLLIN;
    p[1].revents = 0;
    // Without a wake descriptor the wait falls back to 10 ms steps.
    const int ready = poll(p, m_wakeFd >= 0 ? 2 : 1, m_wakeFd >= 0 ? -1 : kWaitMs);
    if (ready <= 0)
        return ready == 0 || errno == EINTR;
    if (m_stop)
        return true;
    if ((p[0].revents & POLLIN) == 0)
        return p[0].revents == 0;   // hang-up or error: no data to wait for
    MutexLocker lock(m_port.PortLock());
    unsigned char buffer[kReadChunk];
    for (;;) {
        const int n = m_port.Read(buffer, sizeof(buffer));
        if (n <= 0)
            return n == 0 || errno == EAGAIN;
        for (int i = 0; i < n; ++i)
            m_port.OnByteReceived(buffer[i]);
    }
}

void CSerialReceiver::Run()
{
    BlockDriverSignals();

    if (m_port.LineWatcher() != nullptr)
        m_port.LineWatcher()->Enable(true);
    while (!m_stop) {
        if (!Poll())
            usleep(kWaitMs * 1000);   // nothing to wait on: do not spin
    }
    if (m_port.LineWatcher() != nullptr)
        m_port.LineWatcher()->Enable(false);
    m_ended = true;
}
