/*
 * Answers questions about the machine's network set-up: addresses, routes, name server, ARP
 * entries and TCP counters. Some answers come straight from system calls and files under /proc,
 * others through the helper objects passed to the constructor. An ARP lookup first needs an
 * interface name, taken from the source address or from the default route, and then QueryArpEntry
 * does the rest. IPv4 addresses travel as 32-bit words in network byte order. Text lookups report
 * failure as an empty string.
 */
#include "platform/NetworkInfo.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <netdb.h>
#include <netinet/in.h>
#include <resolv.h>
#include <sys/socket.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <list>
#include <sstream>
#include "platform/BoundedMemory.h"

namespace {
const char kRouteFile[] = "/proc/net/route";
const char kCmdlineFile[] = "/proc/cmdline";
// Bytes of hardware address an ARP request can carry back.
const uint32_t kArpHardwareBytes = sizeof(reinterpret_cast<arpreq*>(0)->arp_ha.sa_data);

std::string DottedText(uint32_t networkOrder)
{
    in_addr a;
    a.s_addr = networkOrder;
    char text[INET_ADDRSTRLEN] = {0};
    if (inet_ntop(AF_INET, &a, text, sizeof(text)) == nullptr)
        return std::string();
    return text;
}

// The whole token must be a decimal number: "12" is taken, "12x" and an empty token are refused
// and leave value unchanged.
bool ParseInt(const std::string& token, int& value)
{
    if (token.empty())
        return false;
    char* end = nullptr;
    // strtoll reports overflow only through errno and does not clear it on success, so an old
    // ERANGE would otherwise spoil a good number.
    errno = 0;
    long long v = strtoll(token.c_str(), &end, 10);
    if (end == token.c_str() || *end != '\0' || errno == ERANGE)
        return false;
    value = static_cast<int>(v);
    return true;
}
}  // namespace

// The lookups test the helper or path they depend on before using it, so an object without them
// answers with the failure value.
NetworkInfo::NetworkInfo() {}

NetworkInfo::NetworkInfo(std::shared_ptr<SnmpFileReader> snmp, std::shared_ptr<NetworkSystemProxy> system,
                         std::shared_ptr<ArpTable> arp)
    : m_routePath(kRouteFile), m_snmp(std::move(snmp)), m_system(std::move(system)), m_arp(std::move(arp))
{
}

NetworkInfo::~NetworkInfo() {}

std::unique_ptr<std::istream> NetworkInfo::OpenCmdline()
{
    std::unique_ptr<std::ifstream> in(new std::ifstream(kCmdlineFile));
    if (!*in)
        return nullptr;
    return in;
}

// Looks for the text "dhcp" anywhere on the kernel command line, so "ip=dhcp" matches. A file that
// cannot be opened counts as no DHCP.
bool NetworkInfo::IsDhcp()
{
    std::unique_ptr<std::istream> in = OpenCmdline();
    if (!in)
        return false;
    std::string line;
    while (std::getline(*in, line))
        if (line.find("dhcp") != std::string::npos)
            return true;
    return false;
}

std::string NetworkInfo::GetDnsServer()
{
    // A local resolver state is filled from the system's configuration, which leaves the
    // process-wide one alone; res_nclose must release it.
    struct __res_state state;
    memset(&state, 0, sizeof(state));
    if (res_ninit(&state) != 0)
        return std::string();
    std::string server;
    // Only the first server is considered; if it is not an IPv4 entry the result stays empty.
    if (state.nscount > 0 && state.nsaddr_list[0].sin_family == AF_INET)
        server = DottedText(state.nsaddr_list[0].sin_addr.s_addr);
    res_nclose(&state);
    return server;
}

// The list has an entry per address, so one interface can appear several times, and an entry may
// have no address at all. The first IPv4 entry of that name whose address converts to text
// decides, for the address and the netmask alike.
std::string NetworkInfo::FindInterfaceAddress(const std::string& interfaceName, bool netmask)
{
    struct ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0)
        return std::string();
    std::string result;
    for (struct ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
        if (entry->ifa_addr == nullptr || entry->ifa_name == nullptr || interfaceName != entry->ifa_name ||
            entry->ifa_addr->sa_family != AF_INET)
            continue;
        char host[NI_MAXHOST];
        if (getnameinfo(entry->ifa_addr, sizeof(sockaddr_in), host, sizeof(host), nullptr, 0, NI_NUMERICHOST) != 0)
            continue;
        // The netmask can be missing, in which case the result stays empty.
        const sockaddr* chosen = netmask ? entry->ifa_netmask : entry->ifa_addr;
        if (chosen != nullptr)
            result = DottedText(reinterpret_cast<const sockaddr_in*>(chosen)->sin_addr.s_addr);
        break;
    }
    freeifaddrs(list);
    return result;
}

std::string NetworkInfo::GetIpAddress(const std::string& interfaceName)
{
    return FindInterfaceAddress(interfaceName, false);
}

std::string NetworkInfo::GetNetmask(const std::string& interfaceName)
{
    return FindInterfaceAddress(interfaceName, true);
}

// Finds the first route with destination 0, on the named interface or, with an empty name, on any.
// Either output may be null, and both are written only when a route is found.
bool NetworkInfo::ReadDefaultRoute(const std::string& path, const std::string& interfaceName,
                                   std::string* foundInterface, uint32_t* gateway)
{
    // The "e" closes the file in a child process started meanwhile.
    FILE* file = fopen(path.c_str(), "re");
    if (file == nullptr)
        return false;
    bool found = false;
    char line[4096];
    while (!found && fgets(line, sizeof(line), file) != nullptr) {
        char name[16] = {0};
        unsigned long destination = 0;
        unsigned long via = 0;
        // The heading line drops out by itself: the second field reads "De" of "Destination" as
        // hex, the third fails at "s", and the count is 2 instead of 3. The width 15 leaves room
        // for the terminator in name.
        if (sscanf(line, "%15s %10lx %10lx", name, &destination, &via) != 3 || destination != 0)
            continue;
        if (!interfaceName.empty() && interfaceName != name)
            continue;
        if (foundInterface != nullptr)
            *foundInterface = name;
        // The kernel prints the address word as a native number, so parsing restores its
        // network-order bytes. On a little-endian machine 0100000A becomes the bytes 0A 00 00 01.
        if (gateway != nullptr)
            *gateway = static_cast<uint32_t>(via);
        found = true;
    }
    fclose(file);
    return found;
}

std::string NetworkInfo::GetGateway(const std::string& interfaceName)
{
    uint32_t gateway = 0;
    // An empty name is refused here because ReadDefaultRoute would take it as any interface.
    if (interfaceName.empty() || !ReadDefaultRoute(kRouteFile, interfaceName, nullptr, &gateway))
        return std::string();
    return DottedText(gateway);
}

std::string NetworkInfo::GetDefaultInterface()
{
    std::string name;
    if (m_routePath.empty() || !ReadDefaultRoute(m_routePath, std::string(), &name, nullptr))
        return std::string();
    return name;
}

// Finds the active interface that owns the address, given in network byte order. The list is freed
// through the same helper that supplied it.
std::string NetworkInfo::GetInterfaceForAddress(uint32_t address)
{
    if (!m_system)
        return std::string();
    struct ifaddrs* list = nullptr;
    if (m_system->GetIfAddrs(&list) != 0)
        return std::string();
    std::string result;
    for (struct ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
        if (entry->ifa_addr == nullptr || entry->ifa_name == nullptr || (entry->ifa_flags & IFF_UP) == 0 ||
            entry->ifa_addr->sa_family != AF_INET)
            continue;
        if (reinterpret_cast<const sockaddr_in*>(entry->ifa_addr)->sin_addr.s_addr == address) {
            result = entry->ifa_name;
            break;
        }
    }
    m_system->FreeIfAddrs(list);
    return result;
}

// Asks the ARP helper for the hardware address of destIp on one interface and returns 0 or -1. The
// buffer is filled in both cases, with zeros after a failure, so the caller must go by the return
// value.
int NetworkInfo::QueryArpEntry(const std::string& interfaceName, uint32_t destIp, uint8_t* buffer, uint32_t length)
{
    struct arpreq request;
    memset(&request, 0, sizeof(request));
    sockaddr_in* pa = reinterpret_cast<sockaddr_in*>(&request.arp_pa);
    pa->sin_family = AF_INET;
    pa->sin_addr.s_addr = destIp;
    // The name is cut to leave the last byte of arp_dev, which the memset made zero, as its
    // terminator.
    kmemcpy_s(request.arp_dev, sizeof(request.arp_dev) - 1, interfaceName.data(),
              static_cast<unsigned>(std::min<size_t>(interfaceName.size(), sizeof(request.arp_dev) - 1)));
    int result = -1;
    if (m_arp) {
        int s = m_arp->CreateSocket();
        if (s >= 0) {
            result = m_arp->Lookup(s, &request) == 0 ? 0 : -1;
            // The socket serves a single lookup and belongs to this method, so it is closed
            // whatever the outcome.
            close(s);
        }
    }
    if (result != 0)
        memset(&request.arp_ha, 0, sizeof(request.arp_ha));
    // The request holds 14 bytes of hardware address; a longer ask gets those.
    if (buffer != nullptr)
        kmemcpy_s(buffer, length, request.arp_ha.sa_data, std::min(length, kArpHardwareBytes));
    return result;
}

int NetworkInfo::GetMacAddress(uint32_t sourceIp, uint32_t destIp, uint8_t* buffer, uint32_t length)
{
    // If no interface owns sourceIp the name is empty, and the lookup still runs with an empty
    // device name.
    return QueryArpEntry(GetInterfaceForAddress(sourceIp), destIp, buffer, length);
}

int NetworkInfo::GetMacAddressDefault(uint32_t destIp, uint8_t* buffer, uint32_t length)
{
    return QueryArpEntry(GetDefaultInterface(), destIp, buffer, length);
}

// Pairs a line of names with a line of values by position. "Tcp: RtoMin RtoMax" over "Tcp: 200
// 120000" sets RtoMin to 200 and RtoMax to 120000.
bool NetworkInfo::GetTcpStatistics(TcpStatistics& out)
{
    if (!m_snmp || !m_snmp->ReadLines())
        return false;
    std::list<std::string> lines;
    m_snmp->FilterLines(lines);
    // Without exactly one line of names and one of values the pairing would be meaningless.
    if (lines.size() != 2)
        return false;
    std::istringstream names(lines.front());
    std::istringstream values(lines.back());
    std::string name;
    std::string value;
    names >> name;   // the table's name
    values >> value;
    // Stops at the end of the shorter line; a value that is not a number is skipped without
    // shifting the later pairs.
    while (names >> name && values >> value) {
        int number = 0;
        if (ParseInt(value, number))
            out.Set(name, number);
    }
    return true;
}

// Builds its own NetworkInfo for each call, so nothing is shared between callers. A sourceIp of 0
// chooses the interface of the default route. length is only read, as the size of buffer, and a
// null length counts as 0.
int SendArpRequest(uint32_t destIp, uint32_t sourceIp, uint8_t* buffer, uint32_t* length)
{
    NetworkInfo info(std::make_shared<SnmpFileReader>(), std::make_shared<NetworkSystemProxy>(),
                     std::make_shared<ArpTable>());
    uint32_t asked = length != nullptr ? *length : 0;
    if (sourceIp != 0)
        return info.GetMacAddress(sourceIp, destIp, buffer, asked);
    return info.GetMacAddressDefault(destIp, buffer, asked);
}
