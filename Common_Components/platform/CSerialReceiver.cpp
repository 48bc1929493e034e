#include "platform/CSerialReceiver.h"

#include <poll.h>
#include <termios.h>
#include <unistd.h>
#include <cerrno>
#include "platform/CSerialLineWatcher.h"
#include "platform/CSerialPort.h"
#include "platform/MutexLocker.h"

CSerialReceiver::CSerialReceiver(CSerialPort& port) : m_port(port) {}

CSerialReceiver::~CSerialReceiver()
{
    Stop();
}

void CSerialReceiver::OnStopStep()
{
    const int fd = m_port.Descriptor();
    if (fd >= 0)
        tcflush(fd, TCIOFLUSH);
}

bool CSerialReceiver::Poll()
{
    MutexLocker lock(m_port.PortLock());
    const int fd = m_port.Descriptor();
    if (fd < 0)
        return false;
    pollfd p;
    p.fd = fd;
    p.events = POLLIN;
    p.revents = 0;
    const int ready = poll(&p, 1, kWaitMs);
    if (ready <= 0)
        return ready == 0 || errno == EINTR;
    if ((p.revents & POLLIN) == 0)
        return false;   // hang-up or error: no data to wait for
    unsigned char buffer[kReadChunk];
    for (;;) {
        const int n = m_port.Read(buffer, sizeof(buffer));
        if (n <= 0)
            return n == 0;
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
