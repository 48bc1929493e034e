// Seam over the interface-address list of the kernel, so that the address
// queries of NetworkInfo can be given a list of their own.
#pragma once

struct ifaddrs;

class NetworkSystemProxy {
public:
    virtual ~NetworkSystemProxy() {}
    // getifaddrs: 0 and the list in *out, or -1.
    virtual int GetIfAddrs(struct ifaddrs** out);
    // Gives back a list that GetIfAddrs handed out.
    virtual void FreeIfAddrs(struct ifaddrs* list);
};
