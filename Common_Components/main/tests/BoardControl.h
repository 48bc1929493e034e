#pragma once
// The simulated board's control socket (<root>/sim/board.sock), as the
// real-program tests and the benchmarks drive it.

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <cstring>
#include <string>

// One command line on the board control socket of the board at root; its
// answer line, or "error ..." when the socket does not answer.
inline std::string BoardCommand(const std::string& root, const std::string& command)
{
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = root + "/sim/board.sock";
    strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        if (fd >= 0)
            close(fd);
        return "error no control socket";
    }
    const std::string line = command + "\n";
    (void)send(fd, line.data(), line.size(), MSG_NOSIGNAL);
    std::string answer;
    char c;
    while (recv(fd, &c, 1, 0) == 1 && c != '\n')
        answer += c;
    close(fd);
    return answer;
}
