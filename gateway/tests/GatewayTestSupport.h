// Test helpers of the gateway programs: SCGI requests as the web server
// sends them, loopback client sockets, and a fixture that runs the SCGI
// library on a free loopback port in a temporary board root.
#pragma once
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <cstring>
#include <string>
#include <utility>
#include <vector>
#include "platform/PlatformClock.h"
#include "platform/tests/TempBoardRoot.h"
#include "scgilib/scgilib.h"

namespace gateway_test {

using Headers = std::vector<std::pair<std::string, std::string>>;

// The netstring of the headers (names and values each ended by a zero).
inline std::string Netstring(const Headers& headers)
{
    std::string block;
    for (const auto& h : headers) {
        block += h.first;
        block.push_back('\0');
        block += h.second;
        block.push_back('\0');
    }
    return std::to_string(block.size()) + ":" + block + ",";
}

// A request as the web server sends it.
inline std::string ScgiRequest(const std::string& method, const std::string& body, Headers extra = {})
{
    Headers headers = {{"CONTENT_LENGTH", std::to_string(body.size())}, {"SCGI", "1"}};
    if (!method.empty())
        headers.push_back({"REQUEST_METHOD", method});
    headers.insert(headers.end(), extra.begin(), extra.end());
    return Netstring(headers) + body;
}

inline int ConnectLoopback(int port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

inline bool SendAll(int fd, const std::string& bytes)
{
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// A listening loopback socket on a free port.
inline int ListenLoopback(int* port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(fd, 8);
    socklen_t length = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length);
    *port = ntohs(a.sin_port);
    return fd;
}

// The SCGI library on a free port, with a short read wait.
class ScgiFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        SCGI_PROFILE profile = SCGI_PROFILE_CHUNKSAVE;
        profile.read_wait_ms = 2;
        scgi_set_profile(profile);
        ASSERT_EQ(1, scgi_initialize(0));
        port = last_scgi_port->port;
    }
    void TearDown() override
    {
        for (int fd : clients)
            close(fd);
        scgi_close_all();
        scgi_register_fd_callbacks(nullptr, nullptr);
        scgi_set_profile(SCGI_PROFILE_POSTRELAY);
        PlatformClock::Reset();
    }

    int Connect()
    {
        int fd = ConnectLoopback(port);
        EXPECT_GE(fd, 0);
        clients.push_back(fd);
        return fd;
    }
    // A client that has sent bytes.
    int Post(const std::string& bytes)
    {
        int fd = Connect();
        EXPECT_TRUE(SendAll(fd, bytes));
        return fd;
    }
    // A client that sends more than the socket buffers hold: the library
    // is pumped while it sends.
    int PostPumping(const std::string& bytes)
    {
        int fd = Connect();
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL, 0) | O_NONBLOCK);
        size_t done = 0;
        for (int i = 0; i < 100000 && done < bytes.size(); ++i) {
            ssize_t n = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (n > 0)
                done += static_cast<size_t>(n);
            else
                scgi_update_connections();
        }
        EXPECT_EQ(bytes.size(), done);
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL, 0) & ~O_NONBLOCK);
        return fd;
    }
    // Polls the library until a request is complete (null after ~1 s).
    SCGI_REQUEST* WaitRequest()
    {
        for (int i = 0; i < 500; ++i) {
            if (SCGI_REQUEST* r = scgi_recv())
                return r;
            usleep(2000);
        }
        return nullptr;
    }
    // Runs the library for a few passes (answers go out, connections close).
    void Pump(int passes = 20)
    {
        for (int i = 0; i < passes; ++i) {
            scgi_update_connections();
            usleep(1000);
        }
    }
    int OpenConnections() const
    {
        int n = 0;
        for (SCGI_DESC* d = last_scgi_port->first_desc; d != nullptr; d = d->next)
            ++n;
        return n;
    }
    // What the client receives until the library closes the connection
    // (the library is pumped meanwhile); closed tells whether it did.
    std::string Answer(int fd, bool* closed = nullptr, int passes = 500)
    {
        std::string got;
        bool ended = false;
        for (int i = 0; i < passes && !ended; ++i) {
            scgi_update_connections();
            pollfd p = {fd, POLLIN, 0};
            while (poll(&p, 1, 1) > 0) {
                char buffer[65536];
                ssize_t n = recv(fd, buffer, sizeof buffer, 0);
                if (n <= 0) {
                    ended = true;
                    break;
                }
                got.append(buffer, static_cast<size_t>(n));
            }
        }
        if (closed)
            *closed = ended;
        return got;
    }

    TempBoardRoot root;
    int port = 0;
    std::vector<int> clients;
};

}  // namespace gateway_test
