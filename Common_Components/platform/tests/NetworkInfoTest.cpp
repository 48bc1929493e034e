// Network information: route files, the kernel command line, interface
// addresses of this machine's loopback, the ARP cache, the TCP counters,
// memory figures and the Ethernet attribute files.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <netinet/in.h>
#include <sys/sysinfo.h>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <vector>
#include "platform/BoardNetwork.h"
#include "platform/CNdisStatistics.h"
#include "platform/NetworkInfo.h"
#include "platform/SystemMemory.h"
#include "platform/tests/TempFolder.h"

namespace {
uint32_t Ip(const char* text)
{
    // The result is in network byte order, the form in which the tested functions take and return
    // addresses.
    return inet_addr(text);
}

std::string Dotted(uint32_t address)
{
    in_addr a;
    a.s_addr = address;
    // inet_ntoa returns a static buffer that the next call overwrites, so the text is copied into
    // the returned string.
    return inet_ntoa(a);
}

// The column headings the kernel puts on top of its route table. Each case's lines are appended to
// it, so the reader has to get past a line that is no route.
const char kRouteHeading[] =
    "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n";
}  // namespace

TEST(NetworkInfoRoutes, DefaultRouteByInterface)
{
    TempFolder folder;
    // The addresses are hexadecimal with the lowest byte first: 0101A8C0 reads C0 A8 01 01 from
    // its end, which is 192.168.1.1. A destination of 00000000 marks the default route.
    // firstDefault is the interface expected when none is asked for, and empty when there is no
    // default route.
    struct Case {
        const char* lines;
        const char* asked;
        bool found;
        const char* gateway;
        const char* firstDefault;
    } cases[] = {
        // Only eth1 has a default route: nothing for eth0, eth1 is the default interface.
        {"eth1\t00000000\t0101A8C0\t0003\t0\t0\t0\t00000000\t0\t0\t0\n", "eth0", false, "", "eth1"},
        {"eth0\t00000000\t0101A8C0\t0003\t0\t0\t0\t00000000\t0\t0\t0\n", "eth0", true, "192.168.1.1", "eth0"},
        // A route that is not a default route is skipped; so is a short line.
        {"eth0\t0001A8C0\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0\neth0 zz\n"
         "eth0\t00000000\t0201A8C0\t0003\t0\t0\t0\t00000000\t0\t0\t0\n",
         "eth0", true, "192.168.1.2", "eth0"},
        {"", "eth0", false, "", ""},
    };
    for (const Case& c : cases) {
        std::string path = folder / "route";
        TempFolder::WriteBytes(path, std::string(kRouteHeading) + c.lines);
        uint32_t gateway = 0;
        // With an interface name, only that interface's default route counts. The name output is
        // not wanted here and may be null.
        EXPECT_EQ(NetworkInfo::ReadDefaultRoute(path, c.asked, nullptr, &gateway), c.found) << c.lines;
        if (c.found) {
            EXPECT_EQ(Dotted(gateway), c.gateway);
        }
        std::string name;
        // An empty name accepts the first default route of any interface and reports whose it is.
        bool any = NetworkInfo::ReadDefaultRoute(path, "", &name, nullptr);
        EXPECT_EQ(any, *c.firstDefault != '\0');
        EXPECT_EQ(name, c.firstDefault);
    }
    // A file that cannot be opened gives the same answer as one without a default route, and both
    // outputs may be null.
    EXPECT_FALSE(NetworkInfo::ReadDefaultRoute(folder / "missing", "", nullptr, nullptr));
    // Without seams there is no route file to read.
    EXPECT_EQ(NetworkInfo().GetDefaultInterface(), "");
    EXPECT_EQ(NetworkInfo().GetGateway("no-such-if0"), "");
}

class CmdlineInfo : public NetworkInfo {
public:
    // The pointer is kept, not the text, so the text must outlive the object, as the literals in
    // the test do.
    explicit CmdlineInfo(const char* text) : m_text(text) {}
    std::unique_ptr<std::istream> OpenCmdline() override
    {
        // Null text plays the part of a command line that cannot be opened.
        if (m_text == nullptr)
            return nullptr;
        return std::unique_ptr<std::istream>(new std::istringstream(m_text));
    }

private:
    const char* m_text;
};

TEST(NetworkInfoCmdline, DhcpWhenALineNamesIt)
{
    EXPECT_TRUE(CmdlineInfo("console=ttyS0,115200 root=/dev/mtdblock5 ip=dhcp\n").IsDhcp());
    // The option is also found on a second line and without a newline at the end.
    EXPECT_TRUE(CmdlineInfo("console=ttyS0\nip=dhcp").IsDhcp());
    EXPECT_FALSE(CmdlineInfo("console=ttyS0 ip=192.0.2.5\n").IsDhcp());
    EXPECT_FALSE(CmdlineInfo(nullptr).IsDhcp());
    // The machine's own command line is readable; the answer may be either.
    NetworkInfo().IsDhcp();
}

TEST(NetworkInfoLoopback, AddressesOfThisMachine)
{
    NetworkInfo info;
    EXPECT_EQ(info.GetIpAddress("lo"), "127.0.0.1");
    EXPECT_EQ(info.GetNetmask("lo"), "255.0.0.0");
    EXPECT_EQ(info.GetIpAddress("no-such-if0"), "");
    EXPECT_EQ(info.GetNetmask(""), "");
    // Finding the interface for an address goes through the system proxy, so this object is given
    // real readers where the plain one above has none.
    NetworkInfo seamed(std::make_shared<SnmpFileReader>(), std::make_shared<NetworkSystemProxy>(),
                       std::make_shared<ArpTable>());
    EXPECT_EQ(seamed.GetInterfaceForAddress(Ip("127.0.0.1")), "lo");
    EXPECT_EQ(seamed.GetInterfaceForAddress(Ip("192.0.2.254")), "");
    // The resolver answers a dotted address or nothing.
    std::string dns = info.GetDnsServer();
    // The machine may have no name server set up, so an empty answer is accepted.
    if (!dns.empty()) {
        EXPECT_NE(inet_addr(dns.c_str()), INADDR_NONE) << dns;
    }
}

// An interface list of the test's own making.
class FakeSystem : public NetworkSystemProxy {
public:
    struct Entry {
        const char* name;
        bool up;
        const char* address;
    };
    explicit FakeSystem(std::vector<Entry> entries) : m_entries(std::move(entries)) {}
    int GetIfAddrs(struct ifaddrs** out) override
    {
        // Both arrays get their full size before any address is taken. Growing them inside the
        // loop would move the elements and leave the links of the list dangling.
        m_nodes.assign(m_entries.size(), ifaddrs());
        m_addresses.assign(m_entries.size(), sockaddr_in());
        for (size_t i = 0; i < m_entries.size(); ++i) {
            m_addresses[i].sin_family = AF_INET;
            m_addresses[i].sin_addr.s_addr = inet_addr(m_entries[i].address);
            m_nodes[i].ifa_name = const_cast<char*>(m_entries[i].name);
            m_nodes[i].ifa_flags = m_entries[i].up ? IFF_UP : 0;
            m_nodes[i].ifa_addr = reinterpret_cast<sockaddr*>(&m_addresses[i]);
            // Each node points to the next one in the vector and the last ends the list with null.
            m_nodes[i].ifa_next = i + 1 < m_entries.size() ? &m_nodes[i + 1] : nullptr;
        }
        *out = m_nodes.empty() ? nullptr : &m_nodes[0];
        return 0;
    }
    // The nodes belong to this object's vectors, so nothing is released here. The count shows
    // whether each list was handed back.
    void FreeIfAddrs(struct ifaddrs*) override { ++freed; }
    int freed = 0;

private:
    std::vector<Entry> m_entries;
    std::vector<ifaddrs> m_nodes;
    std::vector<sockaddr_in> m_addresses;
};

TEST(NetworkInfoInterfaces, InterfaceForAddressSkipsInterfacesThatAreDown)
{
    auto system = std::make_shared<FakeSystem>(std::vector<FakeSystem::Entry>{
        {"eth9", false, "192.0.2.7"}, {"eth8", true, "192.0.2.8"}, {"eth7", true, "192.0.2.7"}});
    NetworkInfo info(nullptr, system, nullptr);
    EXPECT_EQ(info.GetInterfaceForAddress(Ip("192.0.2.7")), "eth7");
    EXPECT_EQ(info.GetInterfaceForAddress(Ip("192.0.2.9")), "");
    // One list for each of the two queries, including the one that found nothing.
    EXPECT_EQ(system->freed, 2);
}

// A neighbour cache of the test's own making.
class FakeArp : public ArpTable {
public:
    int Lookup(int socket, struct arpreq* request) override
    {
        EXPECT_GE(socket, 0);
        // What was asked is recorded before the result is chosen, so the tests can check it after
        // a miss too.
        device = request->arp_dev;
        address = reinterpret_cast<sockaddr_in*>(&request->arp_pa)->sin_addr.s_addr;
        if (!found)
            return -1;
        // Each of the 14 bytes gets its own value, 0x10 to 0x1D, which shows how many were copied
        // and from where.
        for (int i = 0; i < 14; ++i)
            request->arp_ha.sa_data[i] = static_cast<char>(0x10 + i);
        return 0;
    }
    bool found = true;
    std::string device;
    uint32_t address = 0;
};

TEST(NetworkInfoArp, QueryFillsTheAskedBytesOrZeroes)
{
    auto arp = std::make_shared<FakeArp>();
    NetworkInfo info(nullptr, std::make_shared<FakeSystem>(std::vector<FakeSystem::Entry>{{"eth5", true, "192.0.2.1"}}),
                     arp);
    uint8_t buffer[20];
    // The filler marks bytes that must stay untouched, here everything from index 6 on.
    memset(buffer, 0xAA, sizeof(buffer));
    // The first address picks the interface, eth5, whose list entry carries it. The second is the
    // neighbour that is looked up.
    EXPECT_EQ(info.GetMacAddress(Ip("192.0.2.1"), Ip("192.0.2.50"), buffer, 6), 0);
    EXPECT_EQ(arp->device, "eth5");
    EXPECT_EQ(arp->address, Ip("192.0.2.50"));
    EXPECT_EQ(buffer[0], 0x10);
    EXPECT_EQ(buffer[5], 0x15);
    EXPECT_EQ(buffer[6], 0xAA);

    // More than the request carries: its 14 bytes, nothing read past them.
    memset(buffer, 0xAA, sizeof(buffer));
    EXPECT_EQ(info.QueryArpEntry("eth5", Ip("192.0.2.50"), buffer, sizeof(buffer)), 0);
    EXPECT_EQ(buffer[13], 0x1D);
    EXPECT_EQ(buffer[14], 0xAA);

    arp->found = false;
    memset(buffer, 0xAA, sizeof(buffer));
    // The device field of the request has 16 bytes, so the name is cut to 15 characters and a
    // terminator. A miss also zeroes the 14 bytes asked for, so the caller never sees old contents
    // as an address.
    EXPECT_EQ(info.QueryArpEntry("a-very-long-interface-name", Ip("192.0.2.50"), buffer, 14), -1);
    EXPECT_EQ(arp->device, "a-very-long-int");
    for (int i = 0; i < 14; ++i)
        EXPECT_EQ(buffer[i], 0) << i;
    EXPECT_EQ(buffer[14], 0xAA);
}

TEST(NetworkInfoArp, SendArpRequestOnlyReadsTheKernelCache)
{
    // No loopback address is ever in the ARP cache.
    uint8_t buffer[16];
    memset(buffer, 0xAA, sizeof(buffer));
    // The length goes in as the number of bytes wanted, and a miss leaves it unchanged.
    uint32_t length = 6;
    EXPECT_EQ(SendArpRequest(Ip("127.0.0.9"), 0, buffer, &length), -1);
    EXPECT_EQ(length, 6u);
    for (int i = 0; i < 6; ++i)
        EXPECT_EQ(buffer[i], 0) << i;
    EXPECT_EQ(buffer[6], 0xAA);
    length = 14;
    // This time a source address is given instead of 0. Byte 13 still held the filler after the
    // first call, so finding zero there shows that this call cleared the longer range.
    EXPECT_EQ(SendArpRequest(Ip("127.0.0.9"), Ip("127.0.0.1"), buffer, &length), -1);
    EXPECT_EQ(buffer[13], 0);
}

class FakeSnmp : public SnmpFileReader {
public:
    explicit FakeSnmp(std::vector<std::string> lines) : m_given(std::move(lines)) {}
    bool ReadLines() override
    {
        // The given lines are copied and not moved, so a second read finds them again.
        m_lines.assign(m_given.begin(), m_given.end());
        return true;
    }

private:
    std::vector<std::string> m_given;
};

TEST(NetworkInfoTcp, CountersArePairedByName)
{
    // Each call gets a reader of its own, so no lines carry over from one case to the next.
    auto read = [](std::vector<std::string> lines, TcpStatistics& out) {
        NetworkInfo info(std::make_shared<FakeSnmp>(std::move(lines)), nullptr, nullptr);
        return info.GetTcpStatistics(out);
    };
    TcpStatistics stats;
    // Names and values are matched by position: RtoAlgorithm 1, RtoMin 200 and then 300, MaxConn
    // -1. InSegs has no fifth value, so three distinct counters are stored.
    ASSERT_TRUE(read({"Ip: Forwarding", "Ip: 1", "Tcp: RtoAlgorithm RtoMin RtoMin MaxConn InSegs",
                      "Tcp: 1 200 300 -1", "Udp: InDatagrams", "Udp: 5"},
                     stats));
    EXPECT_EQ(stats.GetRtoAlgorithm(), 1);
    EXPECT_EQ(stats.GetRtoMin(), 300);   // the later of a repeated name
    EXPECT_EQ(stats.GetMaxConn(), -1);
    EXPECT_EQ(stats.GetInSegs(), 0);     // no value for it
    EXPECT_EQ(stats.Count(), 3u);

    TcpStatistics none;
    // A line of names without its line of values is a failure, not a set of zero counters.
    EXPECT_FALSE(read({"Tcp: RtoAlgorithm"}, none));
    EXPECT_FALSE(read({"Tcp: A", "Tcp: 1", "TcpExt: B"}, none));
    EXPECT_FALSE(NetworkInfo().GetTcpStatistics(none));
    EXPECT_FALSE(NetworkInfo(std::make_shared<SnmpFileReader>("/nonexistent/snmp"), nullptr, nullptr)
                     .GetTcpStatistics(none));

    // The machine's own counters.
    TcpStatistics real;
    NetworkInfo info(std::make_shared<SnmpFileReader>(), nullptr, nullptr);
    ASSERT_TRUE(info.GetTcpStatistics(real));
    // The values differ between machines, so only relations that hold for a working TCP stack are
    // checked.
    EXPECT_GT(real.GetRtoMin(), 0);
    EXPECT_GT(real.GetRtoMax(), real.GetRtoMin());
}

TEST(SystemMemory, UsedPercentIsTruncated)
{
    // Swap counts towards the total, and buffers count as free. In the first case 800 + 200 gives
    // 1000, of which 150 + 50 + 50 is free, so 750 is used and the result is 75. In the second 999
    // of 1000 are used, and 99.9 is cut to 99. A total of zero is refused, since there is nothing
    // to divide by.
    struct Case {
        unsigned long ram, swap, freeRam, buffers, freeSwap;
        unsigned int unit;
        bool ok;
        uint32_t percent;
        uint64_t total;
    } cases[] = {
        {800, 200, 150, 50, 50, 1, true, 75, 1000},
        {1000, 0, 1, 0, 0, 1, true, 99, 1000},
        {0, 0, 0, 0, 0, 1, false, 0, 0},
        // More than 4 GiB free still counts right; a 32-bit kernel gives such
        // sizes in units of mem_unit bytes.
        {1500000ul, 0, 750000ul, 0, 375000ul, 4096, true, 25, 1500000ull * 4096},
    };
    for (const Case& c : cases) {
        struct sysinfo info;
        // The structure has fields that no case sets, and these must not hold stray values.
        memset(&info, 0, sizeof(info));
        info.totalram = c.ram;
        info.totalswap = c.swap;
        info.freeram = c.freeRam;
        info.bufferram = c.buffers;
        info.freeswap = c.freeSwap;
        info.mem_unit = c.unit;
        SystemMemoryInfo out;
        EXPECT_EQ(ComputeSystemMemoryInfo(info, out), c.ok) << c.ram;
        EXPECT_EQ(out.usedPercent, c.percent) << c.ram;
        // The total is in bytes, so the kernel's figures have been multiplied by the unit.
        EXPECT_EQ(out.total, c.total) << c.ram;
    }
    SystemMemoryInfo real;
    ASSERT_TRUE(GetSystemMemoryInfo(real));
    EXPECT_GT(real.total, 0u);
    EXPECT_LE(real.usedPercent, 100u);
    EXPECT_GT(GetUptimeSeconds(), 0u);
}

TEST(NdisStatistics, AttributesOfAnInterfaceFolder)
{
    TempFolder folder;
    ASSERT_TRUE(std::filesystem::create_directory(folder / "statistics"));
    TempFolder::WriteBytes(folder / "speed", "1000\n");
    // Text that is no number must read as 0, just as the missing disconnect counter below does.
    TempFolder::WriteBytes(folder / "carrier_up_count", "not a number\n");
    TempFolder::WriteBytes(folder / "statistics/rx_errors", "3\n");
    TempFolder::WriteBytes(folder / "statistics/rx_dropped", "4\n");
    // Together with the 2 dropped packets this passes the 32-bit range and wraps to 1.
    TempFolder::WriteBytes(folder / "statistics/tx_errors", "4294967295\n");
    TempFolder::WriteBytes(folder / "statistics/tx_dropped", "2\n");
    // Above the 32-bit range, so the byte counter has to be read as 64 bits.
    TempFolder::WriteBytes(folder / "statistics/rx_bytes", "5000000000\n");
    CNdisStatistics ndis(1, folder.Path());
    EXPECT_TRUE(ndis.IsReady());
    // Number 0 is not accepted, even with a folder that exists.
    EXPECT_FALSE(CNdisStatistics(0, folder.Path()).IsReady());
    EXPECT_FALSE(ndis.IsMediaConnected());   // no operstate file
    EXPECT_EQ(ndis.GetLinkSpeed(), 1000);
    EXPECT_EQ(ndis.GetMediaSenseConnectCount(), 0);
    EXPECT_EQ(ndis.GetMediaSenseDisconnectCount(), 0);
    EXPECT_EQ(ndis.GetPacketsReceiveErrors(), 7u);
    EXPECT_EQ(ndis.GetPacketsSendErrors(), 1u);   // a 32-bit sum
    EXPECT_EQ(ndis.GetBytesReceived(), 5000000000ull);
    EXPECT_EQ(ndis.GetPacketsReceived(), 0u);
    // Written after the object was made: the state is read again at each call and not remembered.
    TempFolder::WriteBytes(folder / "operstate", "up\n");
    EXPECT_TRUE(ndis.IsMediaConnected());
    TempFolder::WriteBytes(folder / "operstate", "down\n");
    EXPECT_FALSE(ndis.IsMediaConnected());
    // The newline at the end of the file is not part of the value.
    EXPECT_EQ(ndis.ReadAttribute("speed"), "1000");
    EXPECT_EQ(ndis.ReadAttribute("missing"), "");
}

TEST(NdisStatistics, BoardInterfaceOnTheSimulatedBoard)
{
    TempFolder root;
    // Both variables may be set in the environment the tests run in, so each is removed before the
    // first check.
    unsetenv("ZR5_ROOT");
    unsetenv("ZR5_NETIF");
    EXPECT_EQ(BoardNetInterface("eth0"), "eth0");
    // Once a board root is set, eth0 is replaced by the loopback, while eth1 keeps its name.
    setenv("ZR5_ROOT", root.Path().c_str(), 1);
    EXPECT_EQ(BoardNetInterface("eth0"), "lo");
    EXPECT_EQ(BoardNetInterface("eth1"), "eth1");
    setenv("ZR5_NETIF", "veth-zr5", 1);
    EXPECT_EQ(BoardNetInterface("eth0"), "veth-zr5");
    // An empty override counts as none, so the loopback is used again.
    setenv("ZR5_NETIF", "", 1);
    EXPECT_EQ(BoardNetInterface("eth0"), "lo");

    // The machine's loopback, read only.
    CNdisStatistics ndis(1);
    EXPECT_EQ(ndis.Directory(), "/sys/class/net/lo");
    EXPECT_NE(ndis.ReadAttribute("mtu"), "");
    EXPECT_GT(ndis.GetPacketsReceived() + 1, 0u);
    // The environment belongs to the whole process, and later tests would otherwise still see the
    // simulated board.
    unsetenv("ZR5_NETIF");
    unsetenv("ZR5_ROOT");
}
