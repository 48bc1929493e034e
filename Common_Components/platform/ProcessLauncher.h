// Starts a detached child program (the start-up code relaunches the main
// program from its RAM-disk copy with it).
#pragma once
#include <cstdint>
#include <string>

class ProcessLauncher {
public:
    // Exit status of a child whose exec failed.
    static constexpr int kExecFailedStatus = 127;

    ProcessLauncher() : m_child(0), m_execReport(-1), m_startError(0) {}
    ~ProcessLauncher();
    ProcessLauncher(const ProcessLauncher&) = delete;
    ProcessLauncher& operator=(const ProcessLauncher&) = delete;

    // fork; the child starts its own session and runs the program (the
    // path is its only argument). True once the child exists; whether the
    // program really started is told by ConfirmStarted.
    bool Start(const std::string& path);
    // Waits at most timeoutMs for the child's exec. True when the child now
    // runs the program; false when it failed to start or did not get so far
    // in time (the child is then ended, reaped and forgotten; StartError
    // gives the reason).
    bool ConfirmStarted(int timeoutMs = 2000);
    // errno of the child's failed setsid or exec, 0 when none is known.
    int StartError() const { return m_startError; }

    bool IsRunning() const { return m_child != 0; }
    int64_t ChildId() const { return m_child; }
    // Sends the signal to the child; on success forgets it.
    bool Kill(int signal);

private:
    void CloseReport();

    int64_t m_child;
    int m_execReport;   // read end of the close-on-exec report pipe
    int m_startError;
};
