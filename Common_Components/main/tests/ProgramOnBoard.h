// The real ZR-5 program on a simulated board in a temporary root, run as a
// child process inside a network namespace of the test's own (so that its
// fixed ports never meet another program's), with a client of its board
// control socket and of its local web request server.
#pragma once
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>
#include "main/tests/ProgramProcess.h"
#include "platform/tests/PrivateNetwork.h"

namespace programtest {

// Moves this test process into a network namespace of its own with its
// loopback interface up. Every test process calls it before it starts a
// program; a second call in the same process keeps the namespace.
inline ::testing::AssertionResult EnterPrivateNetwork()
{
    static const std::string reason = ::EnterPrivateNetwork();
    if (reason.empty())
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "the test's own network: " << reason;
}

class ProgramOnBoard {
public:
    ProgramOnBoard() : m_process("zr5-program") {}

    const std::string& Root() const { return m_process.Root(); }
    // The running program's process id (0 when none runs).
    pid_t Pid() const { return m_process.Pid(); }
    std::string File(const std::string& boardPath) const { return Root() + boardPath; }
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
    std::string Log() const { return Read("/program.log"); }

    // Starts the program; true once its control socket answers.
    ::testing::AssertionResult Start()
    {
        std::string reason;
        if (!m_process.Start(std::string(ZR5_TEST_BINARY_DIR) + "/ZR-5", {{"ASAN_OPTIONS", "detect_leaks=0"}},
                             std::chrono::seconds(30), reason))
            return ::testing::AssertionFailure() << reason << "; its last output:\n"
                                                 << Tail(Log()) << "\nits log's end:\n" << Tail(Read("/ZR-5.log"));
        return ::testing::AssertionSuccess();
    }

    // Ends the program with SIGTERM (an orderly stop) and waits for it.
    ::testing::AssertionResult Stop()
    {
        std::string reason;
        if (!m_process.Stop(reason))
            return ::testing::AssertionFailure() << reason;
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
        if (!WaitFor([&] { return m_process.Ended(); }, limit)) {
            Kill();
            return -1;
        }
        const std::string report = SanitizerReport();
        if (!report.empty())
            ADD_FAILURE() << "the program left a sanitizer report: " << report;
        const int status = m_process.Status();
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    void Kill() { m_process.Kill(); }

    // One command line on the board control socket; its answer line, or
    // "error ..." when the socket does not answer.
    std::string Board(const std::string& command) const { return m_process.Board(command); }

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

    ProgramProcess m_process;
};

}  // namespace programtest
