/*
 * Checks what the SSDP announcer puts on the wire and in its description file, comparing both with
 * complete expected texts. Most tests send to a plain UDP socket on the loopback address, which
 * stands in for the multicast group and hands its port to the announcer through the endpoints. The
 * last test uses the real group inside a private network namespace, run in a forked child that
 * reports its result as an exit code. An announcer has to open its socket before it can send, but
 * an alive call writes the description even without one. The address comes from the interface
 * named by ZR5_NETIF, or is the loopback address when that variable is unset.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>
#include "core/tests/FirmwareImageBuilders.h"
#include "core/tests/ScopedBoardRoot.h"
#include "platform/BoardPath.h"
#include "platform/tests/NetlinkTestSupport.h"
#include "web/CSsdpAnnouncer.h"

namespace {

// Built from the identity below: the serial text, then 05 for the generation code with 11 for the
// year, then 0204 and 0930 from the date, then the MAC without its dashes. The first two digits of
// the year and the final 1234 are not used.
const char kUuid[] = "11035123-0511-0204-0930-001B2C3D4E5F";

SsdpIdentity TestIdentity()
{
    SsdpIdentity id;
    id.serialText = "11035123";
    id.macText = "00-1B-2C-3D-4E-5F";
    id.productSerialNumber = 0x50400123;   // generation code 5
    // Copies exactly 16 characters and no terminator, so the field has to be read by length.
    memcpy(id.finalMadeDate, "2011020409301234", 16);
    return id;
}

// The full alive datagram for one address; only LOCATION depends on it. The age is fixed at 60, so
// the calls compared with this text must announce 60 seconds. The empty last line ends the header
// block and belongs to the text.
std::string Alive(const std::string& address)
{
    return "NOTIFY * HTTP/1.1\r\n"
           "HOST: 239.255.255.250:1900\r\n"
           "CACHE-CONTROL: max-age=60\r\n"
           "LOCATION: http://" + address + "/www/DeviceDescription.xml\r\n"
           "NT: upnp:rootdevice\r\n"
           "NTS: ssdp:alive\r\n"
           "SERVER: Windows CE\r\n"
           "USN: uuid:" + std::string(kUuid) + "::urn:schemas-wifialliance-org:device:WFADevice:2\r\n"
           "\r\n";
}

const char kByeBye[] =
    "NOTIFY * HTTP/1.1\r\n"
    "HOST: 239.255.255.250:1900\r\n"
    "NT: upnp:rootdevice\r\n"
    "NTS: ssdp:byebye\r\n"
    "SERVER: Windows CE\r\n"
    "USN: uuid:11035123-0511-0204-0930-001B2C3D4E5F::urn:schemas-wifialliance-org:device:WFADevice:2\r\n"
    "\r\n";

// The full description for one address, which appears only in the presentation URL. The UDN
// carries the same UUID as the USN of the datagrams, which is how a listener ties the two
// together.
std::string Description(const std::string& address)
{
    return "<?xml version=\"1.0\"?>\r\n"
           "<root xmlns=\"urn:schemas-upnp-org:device-ZR900\">\r\n"
           "<specVersion>\r\n"
           "<major>1</major>\r\n"
           "<minor>1</minor>\r\n"
           "</specVersion>\r\n"
           "<device>\r\n"
           "<deviceType>urn:schemas-upnp-org:device:Basic:1</deviceType>\r\n"
           "<manufacturer>Brevane</manufacturer>\r\n"
           "<manufacturerURL>" + std::string(kSsdpManufacturerUrl) + "</manufacturerURL>\r\n"
           "<modelDescription>Web based access Controller</modelDescription>\r\n"
           "<modelName>ZR-900 Access Controller</modelName>\r\n"
           "<modelNumber>ZR900</modelNumber>\r\n"
           "<modelURL>" + std::string(kSsdpModelUrl) + "</modelURL>\r\n"
           "<UPC>000001</UPC>\r\n"
           "<friendlyName>ZR-00-1B-2C-3D-4E-5F</friendlyName>\r\n"
           "<serialNumber>11035123</serialNumber>\r\n"
           "<UDN>uuid:" + std::string(kUuid) + "</UDN>\r\n"
           "<presentationURL>http://" + address + "/Main.asp</presentationURL>\r\n"
           "</device>\r\n"
           "</root>\r\n";
}

// The datagrams that arrive on fd within the wait (ms of quiet after the last).
std::vector<std::string> Receive(int fd, int quietMs = 300)
{
    std::vector<std::string> got;
    char buffer[2048];
    for (;;) {
        // The wait starts anew for every datagram, so the total time grows with their number. A
        // timeout and a poll error both end the loop and return what has arrived so far.
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, quietMs) != 1)
            break;
        const ssize_t n = recv(fd, buffer, sizeof(buffer), 0);
        if (n < 0)
            break;
        // Built with the received length, because a datagram has no terminating zero.
        got.emplace_back(buffer, static_cast<size_t>(n));
    }
    return got;
}

std::string FileText(const std::string& path)
{
    const firmware_test::Bytes b = firmware_test::ReadFileBytes(path);
    return std::string(b.begin(), b.end());
}

// A UDP socket on 127.0.0.1 and an ephemeral port, standing in for the group.
class SsdpAnnouncer : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A value inherited from the environment would select another interface and change the
        // expected address.
        unsetenv("ZR5_NETIF");
        // mkdir creates one level at a time, so the parent has to come first; the description is
        // written into the inner directory.
        ASSERT_EQ(mkdir((root.Root() + "/RamDisk").c_str(), 0755), 0);
        ASSERT_EQ(mkdir((root.Root() + "/RamDisk/HTML").c_str(), 0755), 0);
        receiver = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t n = sizeof(a);
        // The port in the address is still 0, so the system picks a free one, and getsockname then
        // reports which. This keeps parallel runs from colliding on a fixed port.
        ASSERT_EQ(bind(receiver, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
        ASSERT_EQ(getsockname(receiver, reinterpret_cast<sockaddr*>(&a), &n), 0);
        // The endpoints hold host byte order: INADDR_LOOPBACK is used without htonl, and the port
        // is converted back with ntohs.
        endpoints.destinationAddress = INADDR_LOOPBACK;
        endpoints.destinationPort = ntohs(a.sin_port);
        endpoints.localPort = 0;
    }
    void TearDown() override
    {
        // The descriptor is still -1 if SetUp stopped before creating the socket.
        if (receiver >= 0)
            close(receiver);
        unsetenv("ZR5_NETIF");
    }
    std::string DescriptionPath() const { return BoardPath("/RamDisk/HTML/DeviceDescription.xml"); }

    ScopedBoardRoot root;
    int receiver = -1;
    SsdpEndpoints endpoints;
};

}  // namespace

TEST(SsdpIdentity, UuidIsMadeOfSerialGenerationFactoryDateAndMac)
{
    CSsdpAnnouncer announcer(TestIdentity());
    EXPECT_EQ(std::string(announcer.DeviceUuid().c_str()), kUuid);

    // Taken from the factory block: the generation code is the top nibble of
    // the first serial word; a factory date cut short by a zero ends early.
    PCB_DATA pcb;
    // The zeros after the six date characters copied below are what cuts the date short.
    memset(&pcb, 0, sizeof(pcb));
    pcb.ProductSerialNumber[0] = 0x80000001;
    memcpy(pcb.FinalMadeDate, "201405", 6);
    CSsdpAnnouncer shortDate(SsdpIdentity::FromBoardData(pcb, "14001001", "0A-0B-0C-0D-0E-0F"));
    // The top nibble of 0x80000001 is 8 and the year is 14, giving 0814. Of month and day only 05
    // is left, and the time is empty, hence the two dashes in a row.
    EXPECT_EQ(std::string(shortDate.DeviceUuid().c_str()), "14001001-0814-05--0A0B0C0D0E0F");
}

TEST_F(SsdpAnnouncer, AliveIsThreeIdenticalDatagramsTenMsApartAndRewritesTheDescription)
{
    CSsdpAnnouncer announcer(TestIdentity(), endpoints);
    ASSERT_TRUE(announcer.OpenSsdpSocket());
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(announcer.SendSsdpAlive(CSsdpAnnouncer::kMaxAge));
    const auto took = std::chrono::steady_clock::now() - start;
    // Three datagrams take at least 30 ms, not 20, so the announcer also pauses after the last
    // one.
    EXPECT_GE(took, std::chrono::milliseconds(30));
    // Nothing reads while the announcer sends; the datagrams wait in the receiver's socket buffer
    // and are collected here.
    EXPECT_EQ(Receive(receiver), std::vector<std::string>(3, Alive("127.0.0.1")));
    // The description: exactly the text, no checksum trailer.
    EXPECT_EQ(FileText(DescriptionPath()), Description("127.0.0.1"));
}

TEST_F(SsdpAnnouncer, ByeByeCarriesNoAgeNorLocationAndLeavesTheDescription)
{
    CSsdpAnnouncer announcer(TestIdentity(), endpoints);
    ASSERT_TRUE(announcer.OpenSsdpSocket());
    ASSERT_TRUE(announcer.SendSsdpByeBye());
    EXPECT_EQ(Receive(receiver), std::vector<std::string>(3, kByeBye));
    struct stat st;
    // Each test starts with a root of its own, so a file found here would have been written by the
    // goodbye.
    EXPECT_NE(stat(DescriptionPath().c_str(), &st), 0);
}

TEST_F(SsdpAnnouncer, WithoutSocketOnlyTheDescriptionIsWritten)
{
    // The real group from the loopback interface: the announcer stays silent.
    CSsdpAnnouncer group(TestIdentity());
    // Built without endpoints, so it uses its default group address and port; on loopback the open
    // is refused.
    EXPECT_FALSE(group.OpenSsdpSocket());
    // The result is still true: without a socket, writing the description is enough for success.
    EXPECT_TRUE(group.SendSsdpAlive(60));
    EXPECT_EQ(FileText(DescriptionPath()), Description("127.0.0.1"));

    // A port that cannot be bound (taken by the receiver) leaves it closed too.
    sockaddr_in a{};
    socklen_t n = sizeof(a);
    ASSERT_EQ(getsockname(receiver, reinterpret_cast<sockaddr*>(&a), &n), 0);
    // Uses the receiver's own port as the local port, which makes the bind fail because that port
    // is in use.
    SsdpEndpoints taken = endpoints;
    taken.localPort = ntohs(a.sin_port);
    CSsdpAnnouncer busy(TestIdentity(), taken);
    EXPECT_FALSE(busy.OpenSsdpSocket());
    EXPECT_FALSE(busy.IsSocketOpen());
    EXPECT_TRUE(busy.SendSsdpAlive(60));
    // The receiver is the destination of the second announcer, so silence here shows that nothing
    // was sent without a socket.
    EXPECT_TRUE(Receive(receiver, 50).empty());
}

TEST_F(SsdpAnnouncer, WithoutAddressNothingIsWrittenOrSent)
{
    CSsdpAnnouncer announcer(TestIdentity(), endpoints);
    ASSERT_TRUE(announcer.OpenSsdpSocket());
    // Set only after the socket is open: the address is looked up again at each send, so an open
    // socket does not help once the interface has none.
    setenv("ZR5_NETIF", "zr5-none0", 1);   // an interface without address
    EXPECT_FALSE(announcer.SendSsdpAlive(60));
    EXPECT_FALSE(announcer.SendSsdpByeBye());
    EXPECT_TRUE(Receive(receiver, 50).empty());
    struct stat st;
    EXPECT_NE(stat(DescriptionPath().c_str(), &st), 0);
}

// ---- the real group, from an interface of a private network namespace ----

namespace {

// Runs a program with its arguments (no shell); true when it exited with 0.
bool RunProgram(const std::vector<std::string>& argv)
{
    const pid_t child = fork();
    if (child == 0) {
        std::vector<char*> args;
        for (const std::string& a : argv)
            args.push_back(const_cast<char*>(a.c_str()));
        // execvp finds the end of the argument list by this null pointer.
        args.push_back(nullptr);
        execvp(args[0], args.data());
        // Reached only when the program could not be started. _exit leaves without running the
        // exit handlers or flushing the buffers copied from the test process.
        _exit(127);
    }
    int status = 0;
    // A failed fork, a failed wait, death by a signal and a nonzero exit code all count as false.
    return child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// In the namespace: a veth pair whose first end has the address and a route
// for the multicast range; false when the machine does not allow it.
bool MakeInterface(const char* address)
{
    // The order matters, and the chain stops at the first failure: the pair must exist before it
    // gets an address, and the link must be up before a route through it is accepted. Both ends
    // are brought up, because a veth end has no carrier while its peer is down.
    return RunProgram({"ip", "link", "add", "zr5s0", "type", "veth", "peer", "name", "zr5s1"}) &&
           RunProgram({"ip", "addr", "add", address, "dev", "zr5s0"}) && RunProgram({"ip", "link", "set", "zr5s0", "up"}) &&
           RunProgram({"ip", "link", "set", "zr5s1", "up"}) && RunProgram({"ip", "route", "add", "224.0.0.0/4", "dev", "zr5s0"});
}

// A member of the SSDP group on the interface, reporting each datagram's TTL.
int JoinGroup(const char* interfaceName)
{
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    // Asks the kernel to attach the TTL of each datagram as control data, which ReceiveWithTtl
    // reads.
    setsockopt(fd, IPPROTO_IP, IP_RECVTTL, &on, sizeof(on));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    // Bound to the group address and not to any address, so on Linux datagrams sent to the host's
    // own address are not delivered here.
    a.sin_addr.s_addr = inet_addr("239.255.255.250");
    a.sin_port = htons(1900);
    ip_mreqn group{};
    group.imr_multiaddr.s_addr = inet_addr("239.255.255.250");
    // Names the interface to join on by index, so the choice does not depend on the routing table.
    group.imr_ifindex = static_cast<int>(if_nametoindex(interfaceName));
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 ||
        setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &group, sizeof(group)) != 0) {
        // On failure the descriptor is closed here; on success the caller owns it.
        close(fd);
        return -1;
    }
    return fd;
}

// The datagrams with their TTLs (-1 when none was reported).
std::vector<std::pair<std::string, int>> ReceiveWithTtl(int fd)
{
    std::vector<std::pair<std::string, int>> got;
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 300) != 1)
            break;
        char buffer[2048];
        char control[64];
        iovec io{buffer, sizeof(buffer)};
        msghdr m{};
        m.msg_iov = &io;
        m.msg_iovlen = 1;
        m.msg_control = control;
        // Must hold the buffer size before each call, because recvmsg overwrites it with the
        // length actually used; the header is therefore set up anew for every datagram.
        m.msg_controllen = sizeof(control);
        const ssize_t n = recvmsg(fd, &m, 0);
        if (n < 0)
            break;
        int ttl = -1;
        // The option is set as IP_RECVTTL, but Linux delivers the value under the type IP_TTL. It
        // is copied out with memcpy because the data need not be aligned for an int.
        for (cmsghdr* c = CMSG_FIRSTHDR(&m); c != nullptr; c = CMSG_NXTHDR(&m, c))
            if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_TTL)
                memcpy(&ttl, CMSG_DATA(c), sizeof(ttl));
        got.emplace_back(std::string(buffer, static_cast<size_t>(n)), ttl);
    }
    return got;
}

}  // namespace

TEST(SsdpGroup, AnnouncementsReachTheGroupAndFollowTheAddress)
{
    ScopedBoardRoot root;
    ASSERT_EQ(mkdir((root.Root() + "/RamDisk").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((root.Root() + "/RamDisk/HTML").c_str(), 0755), 0);
    const std::string description = BoardPath("/RamDisk/HTML/DeviceDescription.xml");
    // The namespace, the interface and the environment variable are changed in a child, so the
    // test process keeps its own network. Test assertions made in the child would not reach the
    // parent, so each step has its own exit code.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (!EnterPrivateNetworkNamespace() || !MakeInterface("192.0.2.10/24"))
            _exit(kNamespaceUnavailable);
        setenv("ZR5_NETIF", "zr5s0", 1);
        // Joins before anything is sent, since multicast is not kept for members that join later.
        const int member = JoinGroup("zr5s0");
        if (member < 0)
            _exit(2);
        CSsdpAnnouncer announcer(TestIdentity());
        if (!announcer.OpenSsdpSocket())
            _exit(3);
        announcer.SendSsdpAlive(60);
        const auto alive = ReceiveWithTtl(member);
        // Exactly three are expected, as on loopback; each must then match in text and in TTL.
        if (alive.size() != 3)
            _exit(4);
        for (const auto& d : alive)
            if (d.first != Alive("192.0.2.10") || d.second != CSsdpAnnouncer::kMulticastTtl)
                _exit(5);
        if (FileText(description) != Description("192.0.2.10"))
            _exit(6);
        // A new address: the next alive's description shows it; the UUID
        // stays. (The socket keeps the old address, so nothing more is sent.)
        const AnsiString uuid = announcer.DeviceUuid();
        if (!RunProgram({"ip", "addr", "del", "192.0.2.10/24", "dev", "zr5s0"}) ||
            !RunProgram({"ip", "addr", "add", "192.0.2.11/24", "dev", "zr5s0"}))
            _exit(7);
        // The result is not looked at: only the rewritten description and the unchanged UUID
        // matter here.
        announcer.SendSsdpAlive(60);
        if (FileText(description) != Description("192.0.2.11") || announcer.DeviceUuid() != uuid)
            _exit(8);
        announcer.SendSsdpByeBye();
        close(member);
        _exit(0);
    }
    int status = 0;
    // Waits for the child before reading its status, which also keeps it from staying behind as a
    // zombie.
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    // A machine that cannot provide the namespace makes the test fail with its own message; it is
    // not skipped.
    if (WEXITSTATUS(status) == kNamespaceUnavailable)
        GTEST_FAIL() << "no private network namespace with a veth pair here (unshare -rn)";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "2 join, 3 socket, 4 count, 5 text/TTL, 6 description, 7 address, 8 follow";
}
