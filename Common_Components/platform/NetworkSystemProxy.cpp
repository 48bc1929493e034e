/*
 * Forwards to getifaddrs and freeifaddrs; a null list is ignored on release.
 */
#include "platform/NetworkSystemProxy.h"

#include <ifaddrs.h>

int NetworkSystemProxy::GetIfAddrs(struct ifaddrs** out)
{
    return getifaddrs(out);
}

void NetworkSystemProxy::FreeIfAddrs(struct ifaddrs* list)
{
    if (list != nullptr)
        freeifaddrs(list);
}
