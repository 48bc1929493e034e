// Seam over the kernel's neighbour (ARP) cache: one look-up request.
#pragma once

struct arpreq;

class ArpTable {
public:
    virtual ~ArpTable() {}
    // ioctl SIOCGARP on the socket: 0 found, -1 not found or failed.
    virtual int Lookup(int socket, struct arpreq* request);
    // A new AF_INET datagram socket for the look-up, or -1.
    int CreateSocket();
};
