// The board's network interfaces by their board names.
#pragma once
#include <string>

// The interface the program must use for a board interface name. On the
// board it is the name itself. On the simulated board "eth0" is the
// interface named by ZR5_NETIF ("lo" when unset or empty); other names are
// kept. Every use of the board's Ethernet interface goes through here.
std::string BoardNetInterface(const std::string& boardName);
