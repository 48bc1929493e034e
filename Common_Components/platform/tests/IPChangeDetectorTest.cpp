// Address-change detector: the routing messages it takes, its thread on a
// real routing socket, and a real address change in a network namespace of
// the test's own.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <chrono>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>
#include "platform/IPChangeDetector.h"
#include "platform/MutexLocker.h"
#include "platform/tests/NetlinkTestSupport.h"

namespace {
// Builds routing messages byte for byte.
class Messages {
public:
    // One address message with the given attributes (type, IPv4 text).
    Messages& Address(uint16_t type, uint8_t family, std::vector<std::pair<uint16_t, const char*>> attributes,
                      uint16_t flags = 0)
    {
        // Calls can be chained into one block, so the message's own start is kept for working out
        // its length.
        size_t start = m_bytes.size();
        nlmsghdr header;
        memset(&header, 0, sizeof(header));
        header.nlmsg_type = type;
        header.nlmsg_flags = flags;
        Append(&header, sizeof(header));
        ifaddrmsg address;
        memset(&address, 0, sizeof(address));
        address.ifa_family = family;
        address.ifa_prefixlen = 24;
        address.ifa_index = 1;
        Append(&address, sizeof(address));
        for (auto& a : attributes) {
            rtattr attribute;
            attribute.rta_type = a.first;
            // RTA_LENGTH(4) is 8, the attribute's four byte header plus the four byte address.
            attribute.rta_len = RTA_LENGTH(4);
            Append(&attribute, sizeof(attribute));
            in_addr value;
            value.s_addr = inet_addr(a.second);
            Append(&value, sizeof(value));
        }
        // The length is known only now and goes into the first field of the header. With one
        // attribute it is 16 for the header, 8 for the address part and 8 for the attribute, 32 in
        // all.
        uint32_t length = static_cast<uint32_t>(m_bytes.size() - start);
        memcpy(&m_bytes[start], &length, sizeof(length));
        return *this;
    }
    // A bare header that marks the end of a block. Messages placed behind it must not be looked
    // at.
    Messages& Done()
    {
        nlmsghdr header;
        memset(&header, 0, sizeof(header));
        header.nlmsg_len = sizeof(header);
        header.nlmsg_type = NLMSG_DONE;
        Append(&header, sizeof(header));
        return *this;
    }
    // The reference is good only as long as this object lives, so a test working on a temporary
    // copies the bytes within the same statement.
    std::vector<uint8_t>& Bytes() { return m_bytes; }

private:
    void Append(const void* data, size_t length)
    {
        const uint8_t* p = static_cast<const uint8_t*>(data);
        m_bytes.insert(m_bytes.end(), p, p + length);
        // Netlink expects messages and attributes to start on four byte boundaries.
        while (m_bytes.size() % 4 != 0)
            m_bytes.push_back(0);
    }
    std::vector<uint8_t> m_bytes;
};

// The condition and mutex are shared with the test, which waits on them for the detector's signal.
// The given address is the one later messages are compared with.
std::unique_ptr<IPChangeDetector> MakeDetector(std::shared_ptr<PThreadCondition> condition,
                                               std::shared_ptr<PThreadMutex> mutex, const char* current)
{
    return std::unique_ptr<IPChangeDetector>(new IPChangeDetector(condition, mutex, current, "eth0"));
}

// The count includes the two dot entries and the descriptor opendir itself uses. These extras are
// the same in every call, so only the comparison of two counts means something.
size_t OpenDescriptors()
{
    size_t n = 0;
    DIR* d = opendir("/proc/self/fd");
    while (d != nullptr && readdir(d) != nullptr)
        ++n;
    if (d != nullptr)
        closedir(d);
    return n;
}

// Start can return before the thread has marked itself running. This polls about every
// millisecond, at least two seconds in all, before giving up.
bool WaitRunning(IPChangeDetector& detector)
{
    for (int i = 0; i < 2000 && !detector.IsRunning(); ++i)
        usleep(1000);
    return detector.IsRunning();
}
}  // namespace

TEST(IPChangeDetectorMessages, OnlyANewDifferentIpv4AddressCounts)
{
    auto condition = std::make_shared<PThreadCondition>();
    auto mutex = std::make_shared<PThreadMutex>(false);
    auto detector = MakeDetector(condition, mutex, "192.0.2.10");
    struct Case {
        const char* what;
        Messages messages;
        bool changes;
        const char* after;
    };
    std::vector<Case> cases;
    cases.push_back({"same address again", std::move(Messages().Address(RTM_NEWADDR, AF_INET, {{IFA_LOCAL, "192.0.2.10"}})), false, "192.0.2.10"});
    cases.push_back({"deleted address", std::move(Messages().Address(RTM_DELADDR, AF_INET, {{IFA_LOCAL, "192.0.2.30"}})), false, "192.0.2.10"});
    cases.push_back({"flag 0x20 on the first message", std::move(Messages().Address(RTM_NEWADDR, AF_INET, {{IFA_LOCAL, "192.0.2.31"}}, 0x20)), false, "192.0.2.10"});
    cases.push_back({"no local address", std::move(Messages().Address(RTM_NEWADDR, AF_INET, {{IFA_ADDRESS, "192.0.2.32"}})), false, "192.0.2.10"});
    cases.push_back({"IPv6 message", std::move(Messages().Address(RTM_NEWADDR, AF_INET6, {{IFA_LOCAL, "192.0.2.33"}})), false, "192.0.2.10"});
    // The IFA_ADDRESS value comes first but must be passed over in favour of IFA_LOCAL.
    cases.push_back({"new address", std::move(Messages().Address(RTM_NEWADDR, AF_INET, {{IFA_ADDRESS, "192.0.2.1"}, {IFA_LOCAL, "192.0.2.20"}})), true, "192.0.2.20"});
    cases.push_back({"last local address of the block wins, walk ends at DONE",
                     std::move(Messages()
                                   .Address(RTM_NEWADDR, AF_INET, {{IFA_LOCAL, "192.0.2.21"}})
                                   .Address(RTM_NEWADDR, AF_INET, {{IFA_LOCAL, "192.0.2.22"}, {IFA_LOCAL, "192.0.2.23"}})
                                   .Done()
                                   .Address(RTM_NEWADDR, AF_INET, {{IFA_LOCAL, "192.0.2.24"}})),
                     true, "192.0.2.23"});
    for (Case& c : cases) {
        std::vector<uint8_t>& b = c.messages.Bytes();
        // The answer covers the whole block, so several new addresses in it still give one result.
        EXPECT_EQ(detector->HandleMessages(b.data(), b.size()), c.changes) << c.what;
        EXPECT_EQ(detector->CurrentAddress(), c.after) << c.what;
    }

    // Damaged blocks: lengths past the received bytes, short attributes.
    std::vector<uint8_t> b = Messages().Address(RTM_NEWADDR, AF_INET, {{IFA_LOCAL, "192.0.2.40"}}).Bytes();
    // The message has 32 bytes and now claims 36, four more than were received.
    uint32_t tooLong = static_cast<uint32_t>(b.size() + 4);
    std::vector<uint8_t> damaged = b;
    memcpy(damaged.data(), &tooLong, 4);
    EXPECT_FALSE(detector->HandleMessages(damaged.data(), damaged.size()));
    damaged = b;
    uint16_t attributeLength = 200;
    // Offset 24 is the length field of the first attribute, behind 16 bytes of header and 8 of
    // address part. A length of 200 reaches far past the message.
    memcpy(damaged.data() + 24, &attributeLength, 2);
    EXPECT_FALSE(detector->HandleMessages(damaged.data(), damaged.size()));
    // Shorter than the attribute's own four byte header, so there can be no value to read and the
    // length cannot be used to step to the next attribute.
    attributeLength = 2;
    memcpy(damaged.data() + 24, &attributeLength, 2);
    EXPECT_FALSE(detector->HandleMessages(damaged.data(), damaged.size()));
    // Tries every cut from 0 to 31 bytes. The header, once complete, still claims 32, so no part
    // of the message may count as an address.
    for (size_t cut = 0; cut < b.size(); ++cut)
        EXPECT_FALSE(detector->HandleMessages(b.data(), cut)) << cut;
    EXPECT_EQ(detector->CurrentAddress(), "192.0.2.23");
    // A null block is refused even with a length given, before anything is read from it.
    EXPECT_FALSE(detector->HandleMessages(nullptr, 100));
}

// The detector's own thread on its routing socket: messages sent to the
// socket's port by a second routing socket of the test.
TEST(IPChangeDetectorThread, SignalsOnceForANewAddressOverTheRoutingSocket)
{
    auto condition = std::make_shared<PThreadCondition>();
    auto mutex = std::make_shared<PThreadMutex>(false);
    auto detector = MakeDetector(condition, mutex, "192.0.2.10");
    ASSERT_TRUE(detector->IsSocketOpen());
    ASSERT_TRUE(detector->Start());
    ASSERT_TRUE(WaitRunning(*detector));

    int sender = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    ASSERT_GE(sender, 0);
    sockaddr_nl to;
    memset(&to, 0, sizeof(to));
    to.nl_family = AF_NETLINK;
    // On a netlink socket this is the port number of the receiver. Zero would address the kernel,
    // so the check below makes sure the messages go to the detector.
    to.nl_pid = detector->PortId();
    ASSERT_NE(to.nl_pid, 0u);
    // True only if the whole block was sent, since a shortened message would make the detector's
    // silence meaningless.
    auto send = [&](Messages m) {
        std::vector<uint8_t>& b = m.Bytes();
        return sendto(sender, b.data(), b.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to)) ==
               static_cast<ssize_t>(b.size());
    };

    // The test holds the mutex from before the send until it waits, so the
    // signal cannot come before the wait.
    mutex->Lock();
    ASSERT_TRUE(send(Messages().Address(RTM_NEWADDR, AF_INET, {{IFA_LOCAL, "192.0.2.20"}})));
    // The wait gives up the mutex while it sleeps, which lets the detector's thread signal. Zero
    // means the signal came, any other result that it did not come in time.
    EXPECT_EQ(condition->TimedWait(*mutex, 5000), 0);
    mutex->Unlock();
    EXPECT_EQ(detector->CurrentAddress(), "192.0.2.20");

    mutex->Lock();
    ASSERT_TRUE(send(Messages().Address(RTM_NEWADDR, AF_INET, {{IFA_LOCAL, "192.0.2.20"}})));
    ASSERT_TRUE(send(Messages().Address(RTM_DELADDR, AF_INET, {{IFA_LOCAL, "192.0.2.20"}})));
    EXPECT_NE(condition->TimedWait(*mutex, 100), 0);
    mutex->Unlock();
    close(sender);
}

TEST(IPChangeDetectorThread, DestroyingAWaitingDetectorEndsItsThreadAndClosesTheSocket)
{
    // Taken before the detector exists, so a descriptor left open after its destruction shows up
    // as a higher count.
    size_t before = OpenDescriptors();
    auto condition = std::make_shared<PThreadCondition>();
    auto mutex = std::make_shared<PThreadMutex>(false);
    auto detector = MakeDetector(condition, mutex, "");
    EXPECT_GT(OpenDescriptors(), before);
    ASSERT_TRUE(detector->Start());
    ASSERT_TRUE(WaitRunning(*detector));
    usleep(20000);   // in its wait by now
    auto start = std::chrono::steady_clock::now();
    // The thread is blocked waiting for messages and none will come, so the destructor has to wake
    // it. The time limit catches one that waits for the thread without doing so.
    detector.reset();
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(took).count(), 1000);
    EXPECT_EQ(OpenDescriptors(), before);

    // Destroyed right after the start, before the thread marked itself running.
    auto quick = MakeDetector(condition, mutex, "");
    // WaitRunning is left out on purpose, so the destruction can overtake the thread's start. The
    // thread must end and the socket close all the same.
    ASSERT_TRUE(quick->Start());
    quick.reset();
    EXPECT_EQ(OpenDescriptors(), before);
}

TEST(IPChangeDetectorNamespace, KernelAddressMessagesInAPrivateNetworkNamespace)
{
    // A process changes its network namespace for itself, so a child does it and the test program
    // stays in its own. The child reports through its exit code and leaves with _exit, which skips
    // the exit handlers inherited from the parent.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Has to come before the detector is built, because a socket belongs to the namespace it
        // was created in and would otherwise listen to the host's addresses.
        if (!EnterPrivateNetworkNamespace())
            _exit(kNamespaceUnavailable);
        auto condition = std::make_shared<PThreadCondition>();
        auto mutex = std::make_shared<PThreadMutex>(false);
        IPChangeDetector detector(condition, mutex, "", "lo");
        if (!detector.IsSocketOpen() || !detector.Start() || !WaitRunning(detector))
            _exit(2);
        // Locked before the address changes, so the signal cannot come before the wait begins.
        mutex->Lock();
        if (!ChangeLoopbackAddress(RTM_NEWADDR, "192.0.2.1"))
            _exit(kNamespaceUnavailable);
        int rc = condition->TimedWait(*mutex, 5000);
        mutex->Unlock();
        if (rc != 0 || detector.CurrentAddress() != "192.0.2.1")
            _exit(3);
        // Removing it signals nothing.
        mutex->Lock();
        if (!ChangeLoopbackAddress(RTM_DELADDR, "192.0.2.1"))
            _exit(4);
        rc = condition->TimedWait(*mutex, 200);
        mutex->Unlock();
        // The outcome is turned round here: a wait that times out is the success and exits with 0,
        // while a signal for the removed address exits with 5.
        _exit(rc == 0 ? 5 : 0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // A child killed by a signal fails here, before its status is read as an exit code.
    ASSERT_TRUE(WIFEXITED(status));
    // Missing namespaces fail the test instead of skipping it, so the gap in coverage is seen.
    if (WEXITSTATUS(status) == kNamespaceUnavailable)
        GTEST_FAIL() << "no unprivileged user and network namespace here (unshare -rn); kernel address messages not tested";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1-5: start, signal, address, delete, spurious signal";
}
