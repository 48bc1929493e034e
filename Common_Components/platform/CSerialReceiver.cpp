#include "platform/CSerialReceiver.h"

#include <poll.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>
#include <cerrno>
#include "platform/CSerialLineWatcher.h"
#include "platform/CSerialPort.h"
#include "platform/MutexLocker.h"

CSerialReceiver::CSerialReceiver(CSerialPort& port) : m_port(port), m_stop(false), m_ended(false) {}

CSerialReceiver::~CSerialReceiver()
{
    Stop();
}

bool CSerialReceiver::Start()
{
    m_stop = false;
    m_ended = false;
    if (!CreateThread(&PThreadControl::RunEntry, static_cast<ThreadControl*>(this)))
        return false;
    SetRunning();
    return true;
}

void CSerialReceiver::Cancel()
{
    m_stop = true;
}

void CSerialReceiver::Stop()
{
    if (!IsRunning())
        return;
    m_stop = true;
    while (!m_ended) {
        const int fd = m_port.Descriptor();
        if (fd >= 0)
            tcflush(fd, TCIOFLUSH);
        usleep(kWaitMs * 1000);
    }
    Join();
    running = 0;
    m_thread = 0;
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
    // Driver signals belong to the signal thread.
    sigset_t set;
    sigemptyset(&set);
    for (int s = 36; s <= 43; ++s)
        sigaddset(&set, s);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);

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
