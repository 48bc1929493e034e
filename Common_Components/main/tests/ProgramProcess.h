// The real ZR-5 as a child process on a simulated board in a temporary root
// (/tmp/<prefix>-XXXXXX, removed at the end unless ZR5_KEEP_ROOT is set):
// started with its output in <root>/program.log, up once its board control
// socket answers, stopped in order with SIGTERM. The real-program tests
// (ProgramOnBoard.h) and the benchmarks (bench/ProgramRun.h) run it so.
#pragma once
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>
#include "main/tests/BoardControl.h"
#include "main/tests/ExecBuiltProgram.h"

namespace programtest {

// Waits up to limit of real time for the condition (the program runs on its
// own clock; the caller only waits for it to get somewhere).
inline bool WaitFor(const std::function<bool()>& condition, std::chrono::milliseconds limit = std::chrono::seconds(30))
{
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

class ProgramProcess {
public:
    typedef std::vector<std::pair<std::string, std::string>> Environment;

    explicit ProgramProcess(const std::string& prefix)
    {
        std::string pattern = "/tmp/" + prefix + "-XXXXXX";
        if (mkdtemp(&pattern[0]) != nullptr)
            m_root = pattern;
    }
    ~ProgramProcess()
    {
        Kill();
        std::error_code ignored;
        if (!m_root.empty() && getenv("ZR5_KEEP_ROOT") == nullptr)
            std::filesystem::remove_all(m_root, ignored);
    }
    ProgramProcess(const ProgramProcess&) = delete;
    ProgramProcess& operator=(const ProgramProcess&) = delete;

    const std::string& Root() const { return m_root; }
    std::string LogPath() const { return m_root + "/program.log"; }
    pid_t Pid() const { return m_pid; }
    // The last wait status the program ended with.
    int Status() const { return m_status; }

    // Starts the program (ZR5_ROOT = the root, with the environment given)
    // and waits up to limit for its control socket to answer.
    bool Start(const std::string& program, const Environment& environment, std::chrono::milliseconds limit,
               std::string& reason)
    {
        if (access(program.c_str(), X_OK) != 0) {
            reason = "the program " + program + " is not built";
            return false;
        }
        if (m_root.empty()) {
            reason = "no temporary board root";
            return false;
        }
        const std::string log = LogPath();
        m_pid = fork();
        if (m_pid == 0) {
            setenv("ZR5_ROOT", m_root.c_str(), 1);
            for (const auto& variable : environment)
                setenv(variable.first.c_str(), variable.second.c_str(), 1);
            // Only as its standard output and error: the program gets no
            // other descriptor of the test's.
            const int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
            if (fd >= 0) {
                dup2(fd, 1);
                dup2(fd, 2);
            }
            if (chdir(m_root.c_str()) != 0)
                _exit(126);
            ExecBuiltProgram(program);
            _exit(127);
        }
        if (m_pid < 0) {
            m_pid = 0;
            reason = "fork failed";
            return false;
        }
        if (!WaitFor([&] { return Exited() || Board("clock").compare(0, 5, "error") != 0; }, limit)) {
            reason = "the program's control socket never answered";
            return false;
        }
        if (Exited()) {
            reason = "the program ended at start (status " + std::to_string(m_status) + ")";
            return false;
        }
        return true;
    }

    // Ends the program with SIGTERM (an orderly stop) and waits for it; true
    // when it ended with exit code 0.
    bool Stop(std::string& reason)
    {
        if (m_pid <= 0)
            return true;
        kill(m_pid, SIGTERM);
        if (!WaitFor([&] { return Exited(); }, std::chrono::seconds(60))) {
            Kill();
            reason = "the program did not stop on SIGTERM";
            return false;
        }
        if (!WIFEXITED(m_status) || WEXITSTATUS(m_status) != 0) {
            reason = "the program stopped with status " + std::to_string(m_status);
            return false;
        }
        return true;
    }

    void Kill()
    {
        if (m_pid > 0) {
            kill(m_pid, SIGKILL);
            waitpid(m_pid, &m_status, 0);
            m_pid = 0;
        }
    }

    // One command line on the board control socket; its answer line, or
    // "error ..." when the socket does not answer.
    std::string Board(const std::string& command) const { return BoardCommand(m_root, command); }

    // True once the program has ended (or was never started).
    bool Ended() { return Exited(); }

private:
    bool Exited()
    {
        if (m_pid <= 0)
            return true;
        if (waitpid(m_pid, &m_status, WNOHANG) == m_pid) {
            m_pid = 0;
            return true;
        }
        return false;
    }

    std::string m_root;
    pid_t m_pid = 0;
    int m_status = 0;
};

}  // namespace programtest
