// The board's serial ports under their Win32-style names over termios:
// "com1:" (RS-485 host link, /dev/ttyS2), "com2:" (RS-485 module or OSDP
// bus, /dev/ttyS3) and "com3:" (RS-232, /dev/ttyS4). An open port runs a
// receive thread that hands every received byte to the owner's callback.
#pragma once
#include <signal.h>
#include <sys/types.h>
#include <atomic>
#include <cstdint>
#include <memory>
#include "platform/AnsiString.h"
#include "platform/PThreadMutex.h"

class CSerialLineWatcher;
class CSerialReceiver;

class CSerialPort {
public:
    typedef void (*ReceiveCallback)(void* context, unsigned char byte);
    typedef void (*LineStateCallback)(void* context, int state);
    typedef void (*SignalCallback)(void* context, siginfo_t* info, int value);

    // The value the driver sends with its notification signal.
    static const int kDriverNotification = 600;
    // The io-control request that names the process to notify.
    static const unsigned long kRegisterSignalRequest = 0xc0105444ul;
    // Win32 purge bits.
    static const unsigned kPurgeTxAbort = 1, kPurgeRxAbort = 2, kPurgeTxClear = 4, kPurgeRxClear = 8;

    explicit CSerialPort(bool watchLineState = false);
    ~CSerialPort();
    CSerialPort(const CSerialPort&) = delete;
    CSerialPort& operator=(const CSerialPort&) = delete;

    // A different name is stored; an open port is reopened under it.
    void SetPortName(const AnsiString& name);
    const AnsiString& GetPortName() const { return m_portName; }
    // A different rate is stored and applied at once when the port is open.
    void SetBaudRate(uint32_t baud);
    uint32_t GetBaudRate() const { return m_baudRate; }

    // Opens the named port; false (port closed) when it cannot be opened.
    bool Open();
    void Close();
    bool IsOpen() const { return m_open; }

    // Discards pending input first (request-answer protocols), then writes.
    // Bytes written, -1 on failure, 0 for an empty request.
    int Write(const void* buffer, int length);
    int WriteByte(unsigned char byte);
    int Read(void* buffer, int length);
    // Bits 1/4 discard the output queue, 2/8 the input queue; true when all
    // asked discards worked or the port is not open.
    bool Purge(unsigned mask);

    // Set or clear the line of an open port and remember it; nothing when closed.
    void SetDtr(bool on);
    void SetRts(bool on);

    void SetReceiveCallback(ReceiveCallback callback, void* context);
    void SetLineStateCallback(LineStateCallback callback, void* context);
    // Stores the callback and registers the port's driver signal for this process.
    bool SetSignalCallback(SignalCallback callback, void* context);
    // Makes this port the target of its driver signal (none when pid is 0)
    // and names pid to the driver; true when the driver took the request.
    bool RegisterDriverSignal(pid_t pid);

    // Called by the receive thread for every byte.
    void OnByteReceived(unsigned char byte);

    // The work for a driver signal (41, 42, 43 for com1:..com3:). It does not
    // run in signal context: the process's signal thread calls it after it
    // has taken the signal. The port of that signal gets its signal callback
    // when the signal's value is the driver's notification value.
    static void HandleDriverSignal(int signo, siginfo_t* info);

    // Port index 1..3 of a name, 0 for any other name.
    static int PortIndexOf(const AnsiString& name);
    // Board device path of a port index, nullptr outside 1..3.
    static const char* DevicePathOf(int index);
    // Driver signal number of a port index, 0 outside 1..3.
    static int DriverSignalOf(int index);
    // The rate a port really runs at for a requested baud rate.
    static uint32_t EffectiveBaudRate(uint32_t baud);

    // Reads the modem lines (TIOCM_* bits); false when they cannot be read.
    bool GetModemLines(int* bits);
    int Descriptor() const { return m_fd; }
    int PortIndex() const { return m_portIndex; }
    bool IsClosing() const { return m_closing; }
    PThreadMutex& PortLock() { return m_portLock; }
    CSerialLineWatcher* LineWatcher() { return m_lineWatcher.get(); }
    // Reported by the line watcher with the settled DSR state.
    void OnLineState(int state);

private:
    bool ApplySettings();
    bool SetModemLine(int line, bool on);
    void SetLine(int line, bool on, int& remembered);
    int ModemRequest(unsigned long request, int* bits);
    void StopReceiver();
    void CloseDevice();

    std::unique_ptr<CSerialLineWatcher> m_lineWatcher;
    std::atomic<bool> m_closing;
    std::atomic<bool> m_open;
    std::atomic<int> m_fd;
    int m_portIndex;
    bool m_purgeWhenNoCallback;
    PThreadMutex m_portLock;
    void* m_receiveContext;
    void* m_signalContext;
    std::unique_ptr<CSerialReceiver> m_receiver;
    int m_parity;
    int m_dataBits;
    int m_stopBits;
    int m_dtr;
    int m_rts;
    AnsiString m_portName;
    uint32_t m_baudRate;
    void* m_lineStateContext;
    LineStateCallback m_lineStateCallback;
    ReceiveCallback m_receiveCallback;
    SignalCallback m_signalCallback;
};
