/*
 * Opens a tty by its port name, sets it raw through termios and keeps the baud rate, DTR and RTS
 * for the next opening. Open goes from device to settings to receive thread to driver signal;
 * Close stops the receive thread first. Input then arrives through OnByteReceived on the receive
 * thread, DSR changes through OnLineState on the watcher thread, and driver signals through
 * HandleDriverSignal. m_portLock guards changes of the descriptor and settings, g_signalLock the
 * signal targets and the setting of signal callbacks; where both are held, m_portLock is taken
 * first.
 */
#include "platform/CSerialPort.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <mutex>
#include "platform/BoardDevice.h"
#include "platform/BoardPath.h"
#include "platform/CSerialLineWatcher.h"
#include "platform/CSerialReceiver.h"
#include "platform/DebugLog.h"
#include "platform/MutexLocker.h"
#include "platform/sim/SimSerialLines.h"

namespace {
struct PortName {
    const char* name;
    const char* device;
    int signal;
};
const PortName kPorts[] = {
    {"com1:", "/dev/ttyS2", 41},
    {"com2:", "/dev/ttyS3", 42},
    {"com3:", "/dev/ttyS4", 43},
};

// The port that each driver signal is meant for (index 1..3).
std::mutex g_signalLock;
// Indexed directly by port index; slot 0 stays unused because index 0 means no port.
CSerialPort* g_signalTargets[4] = {nullptr, nullptr, nullptr, nullptr};

// The block of the signal registration request.
struct SignalRegistration {
    uint32_t notification;
    uint32_t reserved1;
    uint32_t reserved2;
    uint32_t pid;
};
// The driver gets this block as raw memory, so its size and the place of pid must not move when
// the struct is edited.
static_assert(sizeof(SignalRegistration) == 16, "signal registration block");
static_assert(offsetof(SignalRegistration, pid) == 12, "signal registration pid");

// Any rate not listed falls back to 19200, so 600 gives B19200. EffectiveBaudRate relies on this
// to tell the real rate.
speed_t SpeedOf(uint32_t baud)
{
    switch (baud) {
    case 300: return B300;
    case 1200: return B1200;
    case 2400: return B2400;
    case 4800: return B4800;
    case 9600: return B9600;
    case 38400: return B38400;
    case 57600: return B57600;
    case 115200: return B115200;
    case 230400: return B230400;
    case 460800: return B460800;
    case 921600: return B921600;
    default: return B19200;
    }
}
}  // namespace

// The defaults give 9600 baud, 8 data bits (4 falls to the default case of ApplySettings), no
// parity, one stop bit, and DTR and RTS on.
CSerialPort::CSerialPort(bool watchLineState)
    : m_closing(false),
      m_open(false),
      m_fd(-1),
      m_portIndex(0),
      m_purgeWhenNoCallback(true),
      m_portLock(true),
      m_receiveContext(nullptr),
      m_signalContext(nullptr),
      m_parity(0),
      m_dataBits(4),
      m_stopBits(0),
      m_dtr(1),
      m_rts(1),
      m_baudRate(9600),
      m_lineStateContext(nullptr),
      m_lineStateCallback(nullptr),
      m_receiveCallback(nullptr),
      m_signalCallback(nullptr)
{
    // Started in the body, once the members are initialised, because the thread reads m_closing at
    // once. If it cannot start, the port still works, but without line state reports.
    if (watchLineState) {
        m_lineWatcher.reset(new CSerialLineWatcher(*this));
        if (!m_lineWatcher->Start())
            ZR5_LOG(3, "line watcher thread could not be started");
    }
}

// m_closing comes first so that the watcher's loop can end. Close must run while the watcher still
// exists, since both it and the ending receive thread call the watcher's Enable. The last step
// also waits for a signal callback in progress, as HandleDriverSignal holds the same lock.
CSerialPort::~CSerialPort()
{
    m_closing = true;
    Close();
    if (m_lineWatcher)
        m_lineWatcher->Stop();
    m_lineWatcher.reset();
    std::lock_guard<std::mutex> lock(g_signalLock);
    for (CSerialPort*& target : g_signalTargets)
        if (target == this)
            target = nullptr;
}

int CSerialPort::PortIndexOf(const AnsiString& name)
{
    for (unsigned i = 0; i < sizeof(kPorts) / sizeof(kPorts[0]); ++i)
        if (name == kPorts[i].name)
            return static_cast<int>(i) + 1;
    return 0;
}

const char* CSerialPort::DevicePathOf(int index)
{
    return index >= 1 && index <= 3 ? kPorts[index - 1].device : nullptr;
}

int CSerialPort::DriverSignalOf(int index)
{
    return index >= 1 && index <= 3 ? kPorts[index - 1].signal : 0;
}

uint32_t CSerialPort::EffectiveBaudRate(uint32_t baud)
{
    return SpeedOf(baud) == B19200 ? 19200 : baud;
}

// A failed reopening is not returned here: the new name is kept, the port stays closed, and IsOpen
// tells.
void CSerialPort::SetPortName(const AnsiString& name)
{
    if (name == m_portName)
        return;
    m_portName = name;
    if (m_open) {
        Close();
        Open();
    }
}

// On a closed port the rate is just stored; the next Open applies it. A refused rate is logged but
// stays stored.
void CSerialPort::SetBaudRate(uint32_t baud)
{
    if (baud == m_baudRate)
        return;
    m_baudRate = baud;
    if (m_open) {
        MutexLocker lock(m_portLock);
        if (!ApplySettings())
            ZR5_LOG(3, "%s: baud rate %u not applied", m_portName.c_str(), baud);
    }
}

// Called with m_portLock held, so that index and descriptor belong together. errno is set for a
// closed port because ApplySettings prints it.
int CSerialPort::ModemRequest(unsigned long request, int* bits)
{
    const char* device = DevicePathOf(m_portIndex);
    if (device == nullptr || m_fd < 0) {
        errno = EBADF;
        return -1;
    }
    // A pseudo-terminal has no modem lines: the simulated board keeps them.
    if (IsSimulatedBoard())
        return SimSerialLines::Instance().ModemRequest(device, request, bits);
    return BoardIoctl(m_fd, request, bits);
}

// TIOCMBIS and TIOCMBIC touch only the bits given, so changing DTR leaves RTS as it is.
bool CSerialPort::SetModemLine(int line, bool on)
{
    int bits = line;
    return ModemRequest(on ? TIOCMBIS : TIOCMBIC, &bits) == 0;
}

bool CSerialPort::GetModemLines(int* bits)
{
    MutexLocker lock(m_portLock);
    return ModemRequest(TIOCMGET, bits) == 0;
}

// Needs an open descriptor and m_portLock held. Failing modem lines are only logged; the result
// depends on tcsetattr alone.
bool CSerialPort::ApplySettings()
{
    if (!SetModemLine(TIOCM_DTR, m_dtr != 0) || !SetModemLine(TIOCM_RTS, m_rts != 0))
        ZR5_LOG(4, "%s: modem lines not set (%s)", m_portName.c_str(), strerror(errno));

    // Starting from zero switches off echo, line editing, character translation and flow control,
    // so binary data passes unchanged. CLOCAL makes the line usable without a carrier signal.
    termios tio;
    memset(&tio, 0, sizeof(tio));
    tio.c_iflag = IGNBRK | IGNPAR;
    tio.c_oflag = 0;
    tio.c_lflag = 0;
    tio.c_cflag = CREAD | HUPCL | CLOCAL;
    switch (m_dataBits) {
    case 1: tio.c_cflag |= CS5; break;
    case 2: tio.c_cflag |= CS6; break;
    case 3: tio.c_cflag |= CS7; break;
    default: tio.c_cflag |= CS8; break;
    }
    // 1 is odd, 2 even, 3 mark and 4 space parity: CMSPAR makes the parity bit constant, and
    // PARODD then selects 1 instead of 0.
    switch (m_parity) {
    case 1: tio.c_cflag |= PARENB | PARODD; break;
    case 2: tio.c_cflag |= PARENB; break;
    case 3: tio.c_cflag |= PARENB | PARODD | CMSPAR; break;
    case 4: tio.c_cflag |= PARENB | CMSPAR; break;
    default: break;
    }
    if (m_stopBits == 2)
        tio.c_cflag |= CSTOPB;
    // With both at 0 a read returns at once, with 0 when no input is queued. The receive thread
    // reads until it gets 0 while holding the port lock, so a blocking read here would keep that
    // lock taken.
    tio.c_cc[VMIN] = 0;
    tio.c_cc[VTIME] = 0;
    const speed_t speed = SpeedOf(m_baudRate);
    cfsetispeed(&tio, speed);
    cfsetospeed(&tio, speed);
    if (tcsetattr(m_fd, TCSANOW, &tio) != 0) {
        ZR5_LOG(3, "%s: line settings refused (%s)", m_portName.c_str(), strerror(errno));
        return false;
    }
    if (IsSimulatedBoard())
        SimSerialLines::Instance().RecordBaudRate(DevicePathOf(m_portIndex), EffectiveBaudRate(m_baudRate));
    return true;
}

// The name is looked up before anything changes. The receive thread starts only after the lock is
// released and m_open is set; if it fails to start, the device is closed again, so false always
// leaves the port closed.
bool CSerialPort::Open()
{
    if (m_open)
        return true;
    const int index = PortIndexOf(m_portName);
    if (index == 0) {
        ZR5_LOG(3, "serial port \"%s\" unknown", m_portName.c_str());
        return false;
    }
    {
        MutexLocker lock(m_portLock);
        // O_NOCTTY: a serial line never becomes the program's terminal.
        const int fd = BoardOpen(DevicePathOf(index), O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (fd < 0) {
            ZR5_LOG(3, "%s: %s cannot be opened (%s)", m_portName.c_str(), DevicePathOf(index), strerror(errno));
            return false;
        }
        m_fd = fd;
        m_portIndex = index;
        if (!ApplySettings()) {
            CloseDevice();
            return false;
        }
        m_open = true;
        // Drops bytes that came in before the line settings were in force.
        tcflush(m_fd, TCIFLUSH);
    }
    m_receiver.reset(new CSerialReceiver(*this));
    if (!m_receiver->Start()) {
        ZR5_LOG(3, "%s: receive thread not started", m_portName.c_str());
        m_receiver.reset();
        MutexLocker lock(m_portLock);
        m_open = false;
        CloseDevice();
        return false;
    }
    // Registration needs an open descriptor, so a callback set while the port was closed is
    // registered here. A failure does not close the port.
    if (m_signalCallback != nullptr && !RegisterDriverSignal(getpid()))
        ZR5_LOG(4, "%s: driver signal not registered", m_portName.c_str());
    return true;
}

void CSerialPort::StopReceiver()
{
    if (m_receiver) {
        m_receiver->Stop();
        m_receiver.reset();
    }
}

// Both fields are reset together, as the modem and signal requests test them to recognise a closed
// port.
void CSerialPort::CloseDevice()
{
    if (m_fd >= 0)
        BoardClose(m_fd);
    m_fd = -1;
    m_portIndex = 0;
}

void CSerialPort::Close()
{
    if (!m_open)
        return;
    // Stopped before the lock is taken: the thread needs that lock to read, so waiting for it with
    // the lock held could block for good. It also waits on the descriptor that is closed below.
    StopReceiver();
    {
        MutexLocker lock(m_portLock);
        m_open = false;
        // Must come before CloseDevice, which clears the index and descriptor the request needs.
        // It locks m_portLock a second time on this thread, so that lock has to be recursive.
        if (m_signalCallback != nullptr)
            RegisterDriverSignal(0);
        tcflush(m_fd, TCIOFLUSH);
        CloseDevice();
    }
    if (m_lineWatcher)
        m_lineWatcher->Enable(false);
}

// Short writes are continued and interrupted ones repeated. An error after part of the data
// returns that part: 10 of 30 bytes written gives 10, and -1 is returned only when nothing went
// out.
int CSerialPort::Write(const void* buffer, int length)
{
    if (length <= 0 || buffer == nullptr)
        return 0;
    const int fd = m_fd;
    if (fd < 0)
        return -1;
    tcflush(fd, TCIFLUSH);
    const unsigned char* p = static_cast<const unsigned char*>(buffer);
    int done = 0;
    while (done < length) {
        ssize_t n = BoardWrite(fd, p + done, static_cast<size_t>(length - done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return done > 0 ? done : -1;
        done += static_cast<int>(n);
    }
    return done;
}

// Goes through Write, so each single byte also discards the input pending at that moment.
int CSerialPort::WriteByte(unsigned char byte)
{
    return Write(&byte, 1);
}

// Takes no lock itself. 0 means that no input is queued, not the end of the line; after a failed
// read errno tells the receive thread whether to go on.
int CSerialPort::Read(void* buffer, int length)
{
    if (length <= 0 || buffer == nullptr)
        return 0;
    const int fd = m_fd;
    if (fd < 0)
        return -1;
    return static_cast<int>(BoardRead(fd, buffer, static_cast<size_t>(length)));
}

// The second discard is tried even when the first failed. A mask of 12 (4 + 8) empties both
// queues; a mask of 0 does nothing and gives true.
bool CSerialPort::Purge(unsigned mask)
{
    const int fd = m_fd;
    if (!m_open || fd < 0)
        return true;
    bool ok = true;
    if (mask & (kPurgeTxAbort | kPurgeTxClear))
        ok = tcflush(fd, TCOFLUSH) == 0 && ok;
    if (mask & (kPurgeRxAbort | kPurgeRxClear))
        ok = tcflush(fd, TCIFLUSH) == 0 && ok;
    return ok;
}

// The remembered value is what ApplySettings sets again at the next Open or baud rate change, so
// it is stored even when the request failed.
void CSerialPort::SetLine(int line, bool on, int& remembered)
{
    MutexLocker lock(m_portLock);
    if (!m_open)
        return;
    SetModemLine(line, on);
    remembered = on ? 1 : 0;
}

void CSerialPort::SetDtr(bool on)
{
    SetLine(TIOCM_DTR, on, m_dtr);
}

void CSerialPort::SetRts(bool on)
{
    SetLine(TIOCM_RTS, on, m_rts);
}

// The receive thread holds this lock for a whole read pass, so once a call from another thread
// returns, the old callback no longer runs.
void CSerialPort::SetReceiveCallback(ReceiveCallback callback, void* context)
{
    MutexLocker lock(m_portLock);
    m_receiveCallback = callback;
    m_receiveContext = context;
}

void CSerialPort::SetLineStateCallback(LineStateCallback callback, void* context)
{
    MutexLocker lock(m_portLock);
    m_lineStateCallback = callback;
    m_lineStateContext = context;
}

// The pair is copied under the lock and called without it, so a slow callback does not hold up the
// receive thread. A call with the old pair can still be running just after SetLineStateCallback
// returns.
void CSerialPort::OnLineState(int state)
{
    LineStateCallback callback;
    void* context;
    {
        MutexLocker lock(m_portLock);
        callback = m_lineStateCallback;
        context = m_lineStateContext;
    }
    if (callback != nullptr)
        callback(context, state);
}

// The pair changes under g_signalLock because HandleDriverSignal reads it there. The lock is
// released before registering, which takes it again after m_portLock. On a closed port this
// returns false, but the callback stays stored for Open.
bool CSerialPort::SetSignalCallback(SignalCallback callback, void* context)
{
    {
        std::lock_guard<std::mutex> lock(g_signalLock);
        m_signalCallback = callback;
        m_signalContext = context;
    }
    return RegisterDriverSignal(getpid());
}

bool CSerialPort::RegisterDriverSignal(pid_t pid)
{
    MutexLocker portLock(m_portLock);
    const int index = m_portIndex;
    if (index < 1 || index > 3 || m_fd < 0)
        return false;
    {
        // The target is set before the driver is told, so a signal sent at once already finds its
        // port. With pid 0 a port clears only its own entry, not one that another object has taken
        // over.
        std::lock_guard<std::mutex> lock(g_signalLock);
        if (pid != 0)
            g_signalTargets[index] = this;
        else if (g_signalTargets[index] == this)
            g_signalTargets[index] = nullptr;
    }
    SignalRegistration block;
    memset(&block, 0, sizeof(block));
    block.notification = kDriverNotification;
    block.pid = static_cast<uint32_t>(pid);
    if (IsSimulatedBoard()) {
        SimSerialLines::Instance().RecordSignalTarget(DevicePathOf(index), pid);
        return true;
    }
    return BoardIoctl(m_fd, kRegisterSignalRequest, &block) >= 0;
}

// Signal 42, for example, selects index 2 and so the port opened as com2:. The callback runs with
// g_signalLock held, which is not recursive, so it must not register signals, set a signal
// callback or destroy a port.
void CSerialPort::HandleDriverSignal(int signo, siginfo_t* info)
{
    if (info == nullptr || info->si_signo != signo || info->si_value.sival_int != kDriverNotification)
        return;
    for (int index = 1; index <= 3; ++index) {
        if (DriverSignalOf(index) != signo)
            continue;
        // The lock keeps the port alive while its callback runs.
        std::lock_guard<std::mutex> lock(g_signalLock);
        CSerialPort* port = g_signalTargets[index];
        if (port != nullptr && port->m_signalCallback != nullptr)
            port->m_signalCallback(port->m_signalContext, info, kDriverNotification);
    }
}

// Runs on the receive thread with the port lock held. Without a callback, the input still queued
// in the driver is thrown away along with this byte.
void CSerialPort::OnByteReceived(unsigned char byte)
{
    if (m_receiveCallback != nullptr)
        m_receiveCallback(m_receiveContext, byte);
    else if (m_purgeWhenNoCallback && m_fd >= 0)
        tcflush(m_fd, TCIFLUSH);
}
