/*
 * Runs a thread that listens to the kernel's routing socket and signals the owner's condition when
 * a new IPv4 address appears. Run polls the socket together with an eventfd, hands each received
 * block to HandleMessages, and that stores the address and calls NotifyAddressChange. Cancel ends
 * the wait through m_stop and the eventfd, and the destructor joins the thread before it closes
 * either descriptor. m_addressLock guards the stored address, while the mutex passed in serves
 * only the signal to the owner.
 */
#include "platform/IPChangeDetector.h"

#include <arpa/inet.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <pthread.h>
#include <signal.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>
#include "platform/DebugLog.h"
#include "platform/MutexLocker.h"

namespace {
// IPv4 and IPv6 address groups of the routing socket.
const uint32_t kAddressGroups = RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR;   // 0x110
// A block whose first message carries this flag is skipped.
const uint16_t kSkippedFlag = 0x20;
}  // namespace

IPChangeDetector::IPChangeDetector(std::shared_ptr<PThreadCondition> condition, std::shared_ptr<PThreadMutex> mutex,
                                   const std::string& currentIp, const std::string& interfaceName)
    : PThreadControl(std::make_shared<PThreadMutex>(false)),
      m_currentIp(currentIp),
      m_interfaceName(interfaceName),
      m_socket(-1),
      m_wake(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      m_stop(false),
      m_condition(std::move(condition)),
      m_mutex(std::move(mutex))
{
    OpenSocket();
}

IPChangeDetector::~IPChangeDetector()
{
    // The thread polls both descriptors, so it must have ended before they are closed; a closed
    // number could be reused for another file.
    Stop();
    // A thread that has not marked itself running yet ends as well.
    if (m_thread != 0) {
        Cancel();
        pthread_join(m_thread, nullptr);
        m_thread = 0;
    }
    running = 0;
    if (m_socket >= 0)
        close(m_socket);
    m_socket = -1;
    if (m_wake >= 0)
        close(m_wake);
    m_wake = -1;
}

void IPChangeDetector::OpenSocket()
{
    int s = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (s < 0) {
        ZR5_LOG(3, "cannot open the routing socket: %s\n", strerror(errno));
        return;
    }
    // The port id stays 0 here, so the kernel picks one at bind; PortId reads it back.
    sockaddr_nl local;
    memset(&local, 0, sizeof(local));
    local.nl_family = AF_NETLINK;
    local.nl_groups = kAddressGroups;
    if (bind(s, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0) {
        ZR5_LOG(3, "cannot bind the routing socket: %s\n", strerror(errno));
        close(s);
        return;
    }
    // Stored only after a successful bind, so an open m_socket is also subscribed to the address
    // groups.
    m_socket = s;
}

uint32_t IPChangeDetector::PortId() const
{
    if (m_socket < 0)
        return 0;
    sockaddr_nl local;
    socklen_t size = sizeof(local);
    memset(&local, 0, sizeof(local));
    if (getsockname(m_socket, reinterpret_cast<sockaddr*>(&local), &size) != 0)
        return 0;
    return local.nl_pid;
}

std::string IPChangeDetector::CurrentAddress() const
{
    // The lock covers the copy of the string, which the thread may be replacing at the same time.
    MutexLocker lock(m_addressLock);
    return m_currentIp;
}

void IPChangeDetector::BlockDriverSignals()
{
    sigset_t set;
    sigemptyset(&set);
    for (int n = 36; n <= 43; ++n)
        sigaddset(&set, n);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void* IPChangeDetector::Entry(void* self)
{
    // The signal mask belongs to the thread, so it is set here on the new thread itself, before
    // Run begins.
    BlockDriverSignals();
    static_cast<IPChangeDetector*>(self)->Run();
    return nullptr;
}

bool IPChangeDetector::Start()
{
    // One thread per object: a second start while m_thread is set is refused.
    if (m_thread != 0)
        return false;
    return CreateThread(&IPChangeDetector::Entry, this);
}

void IPChangeDetector::Cancel()
{
    // Ended through its wait rather than by thread cancellation, which
    // would unwind through the C++ frames of the thread.
    m_stop = true;
    if (m_wake >= 0) {
        uint64_t one = 1;
        ssize_t ignored = write(m_wake, &one, sizeof(one));
        (void)ignored;
    }
}

void IPChangeDetector::Run()
{
    // Comes before the descriptor test, so a thread that ends at once for want of a socket has
    // still marked itself running.
    SetRunning();
    if (m_socket < 0 || m_wake < 0)
        return;
    std::unique_ptr<uint8_t[]> received(new uint8_t[kReceiveSize]);
    uint8_t* buffer = received.get();
    for (;;) {
        // Waits in slices of 1 s for a message or the end.
        pollfd wait[2];
        int ready = 0;
        do {
            if (m_stop.load())
                return;
            wait[0].fd = m_socket;
            wait[0].events = POLLIN;
            wait[0].revents = 0;
            wait[1].fd = m_wake;
            wait[1].events = POLLIN;
            wait[1].revents = 0;
            // The eventfd ends the wait at once; the 1 s limit makes the loop look at m_stop even
            // if that wake-up never came.
            ready = poll(wait, 2, 1000);
        } while (ready == 0 || (ready < 0 && errno == EINTR));
        // The end takes precedence over a message that arrived in the same wait, which is then
        // left unread.
        if (ready < 0 || m_stop.load() || (wait[1].revents & POLLIN) != 0)
            return;
        // MSG_TRUNC: the length is the message's full size, so an oversized
        // one is recognised and skipped.
        ssize_t length = recv(m_socket, buffer, kReceiveSize, MSG_DONTWAIT | MSG_TRUNC);
        // ENOBUFS means the kernel dropped messages because the socket's queue was full; the
        // socket stays usable, so the thread goes on listening.
        if (length < 0 && (errno == EINTR || errno == EAGAIN || errno == ENOBUFS))
            continue;
        if (length <= 0)
            return;
        if (static_cast<size_t>(length) > kReceiveSize)
            continue;
        HandleMessages(buffer, static_cast<size_t>(length));
    }
}

// Walks the netlink messages of the block and, inside each new IPv4 address message, its
// attributes. Every length is checked against what remains before it is used. If the block holds
// several addresses the last one counts, and only that one is compared with the stored address.
// Removal messages do not alter the address.
bool IPChangeDetector::HandleMessages(const uint8_t* data, size_t length)
{
    if (data == nullptr || length < sizeof(nlmsghdr))
        return false;
    nlmsghdr first;
    // Headers are copied out because a byte buffer does not promise their alignment.
    memcpy(&first, data, sizeof(first));
    if (first.nlmsg_flags & kSkippedFlag)
        return false;

    std::string found;
    size_t offset = 0;
    size_t remaining = length;
    while (remaining >= sizeof(nlmsghdr)) {
        nlmsghdr header;
        memcpy(&header, data + offset, sizeof(header));
        // A length below the header size would stall or derail the walk, and one above the
        // remainder would read past the block; either ends the walk, but an address already found
        // still counts.
        if (header.nlmsg_len < sizeof(nlmsghdr) || header.nlmsg_len > remaining || header.nlmsg_type == NLMSG_DONE)
            break;
        const size_t addressHeader = NLMSG_LENGTH(sizeof(ifaddrmsg));   // 24 bytes
        ifaddrmsg address;
        memset(&address, 0, sizeof(address));
        bool isNewAddress = header.nlmsg_type == RTM_NEWADDR && header.nlmsg_len >= addressHeader;
        if (isNewAddress)
            memcpy(&address, data + offset + NLMSG_HDRLEN, sizeof(address));
        // Only an IPv4 message carries an address that reads as dotted text.
        if (isNewAddress && address.ifa_family == AF_INET) {
            size_t at = offset + NLMSG_ALIGN(addressHeader);
            // A 32-byte message leaves 32 - 24 = 8 bytes, room for exactly one IPv4 attribute: a
            // 4-byte header and a 4-byte address.
            size_t left = header.nlmsg_len > NLMSG_ALIGN(addressHeader) ? header.nlmsg_len - NLMSG_ALIGN(addressHeader) : 0;
            while (left >= sizeof(rtattr)) {
                rtattr attribute;
                memcpy(&attribute, data + at, sizeof(attribute));
                if (attribute.rta_len < sizeof(rtattr) || attribute.rta_len > left)
                    break;
                // IFA_LOCAL is the interface's own address; on a point-to-point link IFA_ADDRESS
                // would be the peer's.
                if (attribute.rta_type == IFA_LOCAL && attribute.rta_len >= RTA_LENGTH(sizeof(in_addr))) {
                    in_addr address;
                    memcpy(&address, data + at + RTA_LENGTH(0), sizeof(address));
                    char text[INET_ADDRSTRLEN] = {0};
                    if (inet_ntop(AF_INET, &address, text, sizeof(text)) != nullptr)
                        found = text;
                }
                // Attributes start on 4-byte boundaries, so one of length 9 moves the walk on by
                // 12. The padding of the last may be absent, hence the test before subtracting
                // from the unsigned remainder.
                size_t step = RTA_ALIGN(attribute.rta_len);
                if (step >= left)
                    break;
                at += step;
                left -= step;
            }
        }
        size_t step = NLMSG_ALIGN(header.nlmsg_len);
        if (step >= remaining)
            break;
        offset += step;
        remaining -= step;
    }

    if (found.empty())
        return false;
    {
        MutexLocker lock(m_addressLock);
        // The kernel may report an address again without a change; such a repeat must not wake the
        // owner.
        if (found == m_currentIp)
            return false;
        m_currentIp = found;
    }
    // m_addressLock is released by now, so it is never held together with the owner's mutex, and a
    // woken owner can call CurrentAddress freely.
    NotifyAddressChange();
    return true;
}

void IPChangeDetector::NotifyAddressChange()
{
    if (!m_condition || !m_mutex)
        return;
    MutexLocker lock(*m_mutex);
    m_condition->Signal();
}
