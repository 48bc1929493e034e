#include "platform/BoardNetwork.h"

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
