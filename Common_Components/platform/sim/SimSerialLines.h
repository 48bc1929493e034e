// The modem lines and line settings of the simulated board's serial ports.
// A pseudo-terminal has no modem lines, so on the simulated board the serial
// layer keeps DTR and RTS here as the program sets them, while tests (or the
// control socket) set DSR and DCD. The baud rate applied to a port and the
// process registered for its driver signal are recorded here as well.
#pragma once
#include <sys/types.h>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

struct SimSerialLineState {
    bool dtr = false;
    bool rts = false;
    bool dsr = false;
    bool dcd = false;
    uint32_t baudRate = 0;     // 0 until the port was first set up
    pid_t signalTarget = 0;    // 0 when no process is registered
    unsigned setups = 0;       // how often the line settings were applied
};

class SimSerialLines {
public:
    static SimSerialLines& Instance();

    // A modem-line request (TIOCMGET, TIOCMSET, TIOCMBIS, TIOCMBIC) on the
    // port at the board path; 0 on success, -1 with errno EINVAL otherwise.
    // The program's requests change only DTR and RTS.
    int ModemRequest(const std::string& boardPath, unsigned long request, int* bits);
    void RecordBaudRate(const std::string& boardPath, uint32_t baud);
    void RecordSignalTarget(const std::string& boardPath, pid_t pid);

    // Test side.
    void SetDsr(const std::string& boardPath, bool on);
    void SetDcd(const std::string& boardPath, bool on);
    SimSerialLineState State(const std::string& boardPath);
    void Reset();

private:
    std::mutex m_lock;
    std::map<std::string, SimSerialLineState> m_ports;
};
