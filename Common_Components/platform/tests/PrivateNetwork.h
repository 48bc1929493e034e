// A network namespace of the calling process's own with its loopback
// interface up: the fixed ports of the panel meet no other program's, and no
// packet leaves the machine. For the tests, benchmarks and fuzz targets that
// run the panel's network parts; call it before the process starts a thread.
#pragma once
#include <errno.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>
#include <cstring>
#include <fstream>
#include <string>

// "" once the process is in its namespace, else what failed. Where the
// process may not make a network namespace itself and userNamespace is set,
// it makes one inside a user namespace of its own that maps it to root (a
// process with threads cannot: the kernel refuses it a user namespace).
inline std::string EnterPrivateNetwork(bool userNamespace = false)
{
    const uid_t uid = getuid();
    const gid_t gid = getgid();
    if (unshare(CLONE_NEWNET) != 0) {
        if (!userNamespace)
            return std::string("no network namespace of its own (unshare: ") + strerror(errno) +
                   "); run as root or with CAP_SYS_ADMIN";
        if (unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0)
            return std::string("no network namespace of its own, nor in a user namespace (unshare: ") +
                   strerror(errno) + ")";
        auto write = [](const char* path, const std::string& text) {
            std::ofstream out(path);
            out << text;
            return static_cast<bool>(out.flush());
        };
        write("/proc/self/setgroups", "deny");
        if (!write("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
            !write("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1"))
            return "the user namespace's id maps cannot be written";
    }
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq request;
    memset(&request, 0, sizeof(request));
    strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    bool up = fd >= 0 && ioctl(fd, SIOCGIFFLAGS, &request) == 0;
    if (up) {
        request.ifr_flags |= IFF_UP | IFF_RUNNING;
        up = ioctl(fd, SIOCSIFFLAGS, &request) == 0;
    }
    const std::string error = strerror(errno);
    if (fd >= 0)
        close(fd);
    return up ? std::string() : "the loopback interface of the namespace cannot be raised: " + error;
}
