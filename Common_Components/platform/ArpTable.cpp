/*
 * Passes one look-up to the kernel as SIOCGARP and opens the close-on-exec socket for it.
 */
#include "platform/ArpTable.h"

#include <net/if_arp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

int ArpTable::Lookup(int socket, struct arpreq* request)
{
    return ioctl(socket, SIOCGARP, request) < 0 ? -1 : 0;
}

int ArpTable::CreateSocket()
{
    return ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
}
