// The web server's side of an SCGI connection for the gateway fuzz targets:
// a gateway library port on loopback (the simulated board's network, in a
// temporary board root), one connection per input that brings the input's
// bytes and then ends its sending side, the program's passes until the
// library has closed the connection, and the answer read back. A request
// the program leaves unanswered takes the port down and up again, so that
// every input starts with no connection open.
#pragma once
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include "platform/tests/TempBoardRoot.h"
#include "scgilib/scgilib.h"

namespace scgifuzz {

[[noreturn]] inline void Fail(const char* what)
{
    perror(what);
    abort();
}

inline TempBoardRoot& Root()
{
    static TempBoardRoot root;
    return root;
}

class Client {
public:
    explicit Client(const SCGI_PROFILE& profile)
    {
        signal(SIGPIPE, SIG_IGN);
        Root();
        scgi_set_profile(profile);
        Open();
    }

    // One connection with the bytes; pass is the program's pass over its
    // requests. The answer bytes the connection got.
    std::string Exchange(const uint8_t* data, size_t size, void (*pass)())
    {
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0)
            Fail("socket");
        // Closed with a reset: no connection lingers after the input.
        linger off = {1, 0};
        setsockopt(fd, SOL_SOCKET, SO_LINGER, &off, sizeof off);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(m_port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // The fuzzer's timer signal may interrupt any of the calls; an
        // interrupted blocking connect goes on when called again.
        int rc;
        do
            rc = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
        while (rc != 0 && errno == EINTR);
        if (rc != 0)
            Fail("connect");
        size_t sent = 0;
        while (sent < size) {
            const ssize_t n = send(fd, data + sent, size - sent, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;   // the library closed the connection early
            sent += static_cast<size_t>(n);
        }
        shutdown(fd, SHUT_WR);
        // Accept, read and parse, answer, send and close: a few passes.
        bool seen = false;
        for (int i = 0; i < 16; ++i) {
            pass();
            SCGI_PORT* port = first_scgi_port;
            if (port == nullptr)
                Fail("the gateway port went away");
            if (port->first_desc != nullptr)
                seen = true;
            else if (seen)
                break;
        }
        std::string answer;
        char buffer[4096];
        for (;;) {
            pollfd p = {fd, POLLIN, 0};
            const int ready = poll(&p, 1, 0);
            if (ready < 0 && errno == EINTR)
                continue;
            if (ready <= 0)
                break;
            const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            answer.append(buffer, static_cast<size_t>(n));
        }
        close(fd);
        if (first_scgi_port->first_desc != nullptr) {
            scgi_close_all();
            Open();
        }
        return answer;
    }

private:
    void Open()
    {
        if (!scgi_initialize(0) || last_scgi_port == nullptr)
            Fail("scgi_initialize");
        m_port = last_scgi_port->port;
    }

    int m_port = 0;
};

}  // namespace scgifuzz
