/*
 * Picks the network interface and the IPv4 address the program uses, departing from the real
 * board's answers only on the simulated board. BoardBindAddress looks up the address of whatever
 * BoardNetInterface returns for "eth0", so both follow the same ZR5_NETIF choice.
 */
#include "platform/BoardNetwork.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <cstdlib>
#include "platform/BoardPath.h"

std::string BoardNetInterface(const std::string& boardName)
{
    if (!IsSimulatedBoard() || boardName != "eth0")
        return boardName;
    const char* chosen = std::getenv("ZR5_NETIF");
    if (chosen == nullptr || *chosen == '\0')
        return "lo";
    return chosen;
}

uint32_t BoardBindAddress()
{
    if (!IsSimulatedBoard())
        return htonl(INADDR_ANY);
    const std::string name = BoardNetInterface("eth0");
    uint32_t address = htonl(INADDR_LOOPBACK);
    struct ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0)
        return address;
    for (struct ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
        // An interface has a separate entry for each address, and ifa_addr may be null, so pointer
        // and family are tested before the cast.
        if (entry->ifa_addr != nullptr && entry->ifa_name != nullptr && name == entry->ifa_name &&
            entry->ifa_addr->sa_family == AF_INET) {
            address = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr)->sin_addr.s_addr;
            break;
        }
    }
    freeifaddrs(list);
    return address;
}
