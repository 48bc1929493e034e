// Questions the controller asks the kernel about its network: addresses,
// netmask, gateway and name server of an interface, the boot-time DHCP
// choice, hardware addresses from the ARP cache and the TCP counters.
// Everything is read from the kernel; nothing is sent on the network.
// Addresses given as numbers are IPv4 in network byte order.
#pragma once
#include <cstdint>
#include <istream>
#include <memory>
#include <string>
#include "platform/ArpTable.h"
#include "platform/NetworkSystemProxy.h"
#include "platform/SnmpFileReader.h"
#include "platform/TcpStatistics.h"

class NetworkInfo {
public:
    // Without seams: only IsDhcp, GetDnsServer, GetGateway, GetIpAddress and
    // GetNetmask answer; the others give their empty or failed result.
    NetworkInfo();
    NetworkInfo(std::shared_ptr<SnmpFileReader> snmp, std::shared_ptr<NetworkSystemProxy> system,
                std::shared_ptr<ArpTable> arp);
    virtual ~NetworkInfo();

    virtual bool GetTcpStatistics(TcpStatistics& out);
    // The kernel command line; null when it cannot be opened.
    virtual std::unique_ptr<std::istream> OpenCmdline();

    // True when a line of the kernel command line contains "dhcp".
    bool IsDhcp();
    // The first name server of the resolver configuration; "" on failure.
    std::string GetDnsServer();
    // The first IPv4 address (netmask) of the named interface; "" when none.
    std::string GetIpAddress(const std::string& interfaceName);
    std::string GetNetmask(const std::string& interfaceName);
    // The gateway of the interface's default route in /proc/net/route; "" when none.
    std::string GetGateway(const std::string& interfaceName);
    // The interface of the first default route in the route file; "" when none.
    std::string GetDefaultInterface();
    // The up interface that holds the address; "" when none.
    std::string GetInterfaceForAddress(uint32_t address);

    // Hardware address of destIp from the ARP cache into buffer (length
    // bytes, at most 14 are filled): 0 found, -1 not found (buffer zeroed).
    int GetMacAddress(uint32_t sourceIp, uint32_t destIp, uint8_t* buffer, uint32_t length);
    int GetMacAddressDefault(uint32_t destIp, uint8_t* buffer, uint32_t length);
    int QueryArpEntry(const std::string& interfaceName, uint32_t destIp, uint8_t* buffer, uint32_t length);

    // Reads a route file: with an interface name, the gateway of its first
    // default route; with an empty name, the interface of the first default
    // route. False when the file cannot be opened or no line qualifies.
    static bool ReadDefaultRoute(const std::string& path, const std::string& interfaceName,
                                 std::string* foundInterface, uint32_t* gateway);

private:
    std::string FindInterfaceAddress(const std::string& interfaceName, bool netmask);

    std::string m_routePath;
    std::shared_ptr<SnmpFileReader> m_snmp;
    std::shared_ptr<NetworkSystemProxy> m_system;
    std::shared_ptr<ArpTable> m_arp;
};

// Looks destIp up in the kernel's ARP cache (on the interface holding
// sourceIp, or on the default route's interface when sourceIp is 0); sends
// nothing. 0 found (hardware address in buffer), -1 otherwise. *length is
// the byte count asked for and is not changed.
int SendArpRequest(uint32_t destIp, uint32_t sourceIp, uint8_t* buffer, uint32_t* length);
