// The real ZR-5 program on a simulated board in a temporary root, run as a
// child process inside a network namespace of the test's own (so that its
// fixed ports never meet another program's), with a client of its board
// control socket and of its local web request server.
#pragma once
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <vector>
#include "main/tests/BoardControl.h"
#include "main/tests/ExecBuiltProgram.h"

namespace programtest {

// Moves this test process into a network namespace of its own with its
// loopback interface up. Every test process calls it before it starts a
// program; a second call in the same process keeps the namespace.
inline ::testing::AssertionResult EnterPrivateNetwork()
{
    static int result = -1;
    static std::string reason;
    if (result < 0) {
        result = 0;
        if (unshare(CLONE_NEWNET) != 0) {
            reason = std::string("no network namespace for the test (unshare: ") + strerror(errno) +
                     "); run the tests as root or with CAP_SYS_ADMIN";
        } else {
            int fd = socket(AF_INET, SOCK_DGRAM, 0);
            ifreq request;
            memset(&request, 0, sizeof(request));
            strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
            if (fd < 0 || ioctl(fd, SIOCGIFFLAGS, &request) != 0 ||
                (request.ifr_flags |= IFF_UP | IFF_RUNNING, ioctl(fd, SIOCSIFFLAGS, &request) != 0))
                reason = std::string("the loopback interface of the test's namespace cannot be raised: ") +
                         strerror(errno);
            else
                result = 1;
            if (fd >= 0)
                close(fd);
        }
    }
    if (result == 1)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << reason;
}

// Waits up to limit of real time for the condition (the program runs on its
// own clock; the test only waits for it to get somewhere).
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

class ProgramOnBoard {
public:
    ProgramOnBoard()
    {
        char pattern[] = "/tmp/zr5-program-XXXXXX";
        if (mkdtemp(pattern) != nullptr)
            m_root = pattern;
    }
    ~ProgramOnBoard()
    {
        Kill();
        std::error_code ignored;
        if (!m_root.empty() && getenv("ZR5_KEEP_ROOT") == nullptr)
            std::filesystem::remove_all(m_root, ignored);
    }

    const std::string& Root() const { return m_root; }
    // The running program's process id (0 when none runs).
    pid_t Pid() const { return m_pid; }
    std::string File(const std::string& boardPath) const { return m_root + boardPath; }
    bool Exists(const std::string& boardPath) const
    {
        std::error_code ignored;
        return std::filesystem::exists(File(boardPath), ignored);
    }
    std::string Read(const std::string& boardPath) const
    {
        std::ifstream in(File(boardPath), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    // What the program printed (its standard output and error).
    std::string Log() const
    {
        std::ifstream in(m_root + "/program.log", std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

    // Starts the program; true once its control socket answers.
    ::testing::AssertionResult Start()
    {
        const std::string program = std::string(ZR5_TEST_BINARY_DIR) + "/ZR-5";
        if (access(program.c_str(), X_OK) != 0)
            return ::testing::AssertionFailure() << "the program " << program << " is not built";
        if (m_root.empty())
            return ::testing::AssertionFailure() << "no temporary board root";
        const std::string log = m_root + "/program.log";
        m_pid = fork();
        if (m_pid == 0) {
            setenv("ZR5_ROOT", m_root.c_str(), 1);
            setenv("ASAN_OPTIONS", "detect_leaks=0", 1);
            int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
            if (fd >= 0) {
                dup2(fd, 1);
                dup2(fd, 2);
            }
            if (chdir(m_root.c_str()) != 0)
                _exit(126);
            ExecBuiltProgram(program);
            _exit(127);
        }
        if (m_pid < 0)
            return ::testing::AssertionFailure() << "fork failed";
        if (!WaitFor([&] { return Exited() || Board("clock").compare(0, 5, "error") != 0; }))
            return ::testing::AssertionFailure() << "the program's control socket never answered";
        if (Exited())
            return ::testing::AssertionFailure() << "the program ended at start (status " << m_status
                                                 << "); its last output:\n" << Tail(Log()) << "\nits log's end:\n"
                                                 << Tail(Read("/ZR-5.log"));
        return ::testing::AssertionSuccess();
    }

    // Ends the program with SIGTERM (an orderly stop) and waits for it.
    ::testing::AssertionResult Stop()
    {
        if (m_pid <= 0)
            return ::testing::AssertionSuccess();
        kill(m_pid, SIGTERM);
        if (!WaitFor([&] { return Exited(); }, std::chrono::seconds(60))) {
            Kill();
            return ::testing::AssertionFailure() << "the program did not stop on SIGTERM";
        }
        m_pid = 0;
        if (!WIFEXITED(m_status) || WEXITSTATUS(m_status) != 0)
            return ::testing::AssertionFailure() << "the program stopped with status " << m_status;
        const std::string report = SanitizerReport();
        if (!report.empty())
            return ::testing::AssertionFailure() << "the program left a sanitizer report: " << report;
        return ::testing::AssertionSuccess();
    }

    // The first line of a report of the sanitizers the tests build with in
    // what the program printed, or "" (their exit code can look like the
    // program's own).
    std::string SanitizerReport() const
    {
        const std::string log = Log();
        for (const char* mark : {"runtime error", "Sanitizer"}) {
            const size_t at = log.find(mark);
            if (at == std::string::npos)
                continue;
            const size_t newline = log.rfind('\n', at);
            const size_t begin = newline == std::string::npos ? 0 : newline + 1;
            const size_t end = log.find('\n', at);
            return log.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
        }
        return std::string();
    }

    // Waits for the program to end by itself: its exit code, or -1 when it
    // did not end within the limit (then it is killed) or ended by a signal.
    int WaitForExit(std::chrono::milliseconds limit = std::chrono::seconds(60))
    {
        if (!WaitFor([&] { return Exited(); }, limit)) {
            Kill();
            return -1;
        }
        m_pid = 0;
        const std::string report = SanitizerReport();
        if (!report.empty())
            ADD_FAILURE() << "the program left a sanitizer report: " << report;
        return WIFEXITED(m_status) ? WEXITSTATUS(m_status) : -1;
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

    // One connection to the local web request server (127.0.0.1:18708):
    // sends the frame and reads the answer to its end; empty when the
    // server does not accept.
    static std::vector<uint8_t> WebExchange(const std::vector<uint8_t>& frame)
    {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(18708);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        std::vector<uint8_t> answer;
        if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
            if (fd >= 0)
                close(fd);
            return answer;
        }
        (void)send(fd, frame.data(), frame.size(), MSG_NOSIGNAL);
        uint8_t buffer[4096];
        ssize_t n;
        while ((n = recv(fd, buffer, sizeof(buffer), 0)) > 0)
            answer.insert(answer.end(), buffer, buffer + n);
        close(fd);
        return answer;
    }

private:
    // The last few lines of a text.
    static std::string Tail(const std::string& text, size_t lines = 15)
    {
        size_t at = text.size();
        for (size_t n = 0; n <= lines && at != std::string::npos && at > 0; ++n)
            at = text.rfind('\n', at - 1);
        return at == std::string::npos ? text : text.substr(at + 1);
    }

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
