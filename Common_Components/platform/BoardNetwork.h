// The board's network interfaces by their board names.
#pragma once
#include <cstdint>
#include <string>

// The interface the program must use for a board interface name. On the
// board it is the name itself. On the simulated board "eth0" is the
// interface named by ZR5_NETIF ("lo" when unset or empty); other names are
// kept. Every use of the board's Ethernet interface goes through here.
std::string BoardNetInterface(const std::string& boardName);

// The IPv4 address (network byte order) that the board's own links bind
// their sockets to. On the board: every interface (INADDR_ANY). On the
// simulated board: the address of the board's eth0 (see above), so that
// nothing listens on the development machine's other interfaces; loopback
// when that interface has no IPv4 address.
uint32_t BoardBindAddress();
