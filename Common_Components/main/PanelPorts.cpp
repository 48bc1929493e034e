#include "main/PanelPorts.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <cerrno>
#include "host/IpLinkPacket.h"
#include "platform/BoardNetwork.h"
#include "web/WebTypes.h"

namespace {

// True when the port is held by another socket. A UDP probe binds without
// SO_REUSEADDR (any earlier socket then refuses it); a TCP probe with it, so
// that only a listener, not a closed connection, counts.
bool Taken(int type, uint32_t address, uint16_t port)
{
    int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    if (type == SOCK_STREAM) {
        int on = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    }
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = address;
    a.sin_port = htons(port);
    bool taken = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 && errno == EADDRINUSE;
    close(fd);
    return taken;
}

std::string Describe(const char* kind, uint32_t address, uint16_t port)
{
    char text[INET_ADDRSTRLEN] = "";
    in_addr in;
    in.s_addr = address;
    inet_ntop(AF_INET, &in, text, sizeof(text));
    return std::string(kind) + " " + std::to_string(port) + " on " + text;
}

}  // namespace

std::string TakenPanelPort()
{
    const uint32_t board = BoardBindAddress();
    for (uint16_t port : {IpLink::kLocalUdpPort, IpLink::kDiscoveryPort})
        if (Taken(SOCK_DGRAM, board, port))
            return Describe("UDP", board, port);
    if (Taken(SOCK_STREAM, htonl(INADDR_LOOPBACK), kWebRequestPort))
        return Describe("TCP", htonl(INADDR_LOOPBACK), kWebRequestPort);
    return std::string();
}
