// Test helpers for address changes: a private network namespace for a
// forked child, and loopback addresses changed through the routing
// socket inside it. Never used outside such a namespace.
#pragma once
#include <arpa/inet.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>
#include <cstring>
#include <fstream>
#include <string>

// Exit code of a child that could not make its namespace: the test skips.
const int kNamespaceUnavailable = 77;

// In a freshly forked child: a network namespace of its own, with a user
// namespace (mapped to the caller) where the caller may not make one
// itself; false when the machine does not allow it. A caller with the
// right (root) makes the network namespace alone: the kernel refuses a new
// user namespace to a process with threads (as under the thread
// sanitizer, whose own thread runs in the forked child too).
inline bool EnterPrivateNetworkNamespace()
{
    if (unshare(CLONE_NEWNET) == 0)
        return true;
    uid_t uid = getuid();
    gid_t gid = getgid();
    if (unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0)
        return false;
    auto write = [](const char* path, const std::string& text) {
        std::ofstream out(path);
        out << text;
        return static_cast<bool>(out.flush());
    };
    write("/proc/self/setgroups", "deny");
    return write("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") &&
           write("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1");
}

// Adds (RTM_NEWADDR) or removes (RTM_DELADDR) an IPv4 address /24 of
// loopback; true when the kernel acknowledged it.
inline bool ChangeLoopbackAddress(uint16_t type, const char* address)
{
    int s = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (s < 0)
        return false;
    struct {
        nlmsghdr header;
        ifaddrmsg address;
        rtattr local;
        in_addr localValue;
    } request;
    memset(&request, 0, sizeof(request));
    request.header.nlmsg_len = sizeof(request);
    request.header.nlmsg_type = type;
    request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK | (type == RTM_NEWADDR ? NLM_F_CREATE | NLM_F_EXCL : 0);
    request.header.nlmsg_seq = 1;
    request.address.ifa_family = AF_INET;
    request.address.ifa_prefixlen = 24;
    request.address.ifa_index = if_nametoindex("lo");
    request.local.rta_type = IFA_LOCAL;
    request.local.rta_len = RTA_LENGTH(sizeof(in_addr));
    request.localValue.s_addr = inet_addr(address);
    sockaddr_nl kernel;
    memset(&kernel, 0, sizeof(kernel));
    kernel.nl_family = AF_NETLINK;
    bool ok = sendto(s, &request, sizeof(request), 0, reinterpret_cast<sockaddr*>(&kernel), sizeof(kernel)) ==
              static_cast<ssize_t>(sizeof(request));
    char answer[512];
    ok = ok && recv(s, answer, sizeof(answer), 0) >= static_cast<ssize_t>(NLMSG_HDRLEN + sizeof(nlmsgerr));
    if (ok) {
        nlmsgerr error;
        memcpy(&error, answer + NLMSG_HDRLEN, sizeof(error));
        ok = error.error == 0;
    }
    close(s);
    return ok;
}
