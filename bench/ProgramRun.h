// The real ZR-5 (built beside the benchmark) on a simulated board in a
// temporary root, for the benchmarks that measure the whole program: a
// network namespace of the benchmark's own (its fixed ports meet no other
// program), the three serial ports on pseudo-terminals the benchmark holds,
// and readings of the program's threads from /proc.
#pragma once
#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <limits.h>
#include <net/if.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include "main/tests/BoardControl.h"

namespace benchprogram {

// Moves the benchmark into a network namespace of its own with loopback up.
// Needs root (or CAP_SYS_ADMIN); false with the reason otherwise.
inline bool EnterPrivateNetwork(std::string& reason)
{
    if (unshare(CLONE_NEWNET) != 0) {
        reason = std::string("no network namespace (unshare: ") + strerror(errno) + "); run the benchmark as root";
        return false;
    }
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    ifreq request;
    memset(&request, 0, sizeof(request));
    strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    bool up = fd >= 0 && ioctl(fd, SIOCGIFFLAGS, &request) == 0;
    if (up) {
        request.ifr_flags |= IFF_UP | IFF_RUNNING;
        up = ioctl(fd, SIOCSIFFLAGS, &request) == 0;
    }
    if (fd >= 0)
        close(fd);
    if (!up)
        reason = std::string("loopback of the namespace not raised: ") + strerror(errno);
    return up;
}

inline int RemoveEntry(const char* path, const struct stat*, int, struct FTW*)
{
    return remove(path);
}

// Totals over every thread of a process.
struct ThreadTotals {
    unsigned long long cpuTicks = 0;      // utime + stime, in clock ticks
    unsigned long long runNs = 0;         // time on a CPU (schedstat), ns
    unsigned long long voluntary = 0;     // voluntary context switches
    struct Thread {
        unsigned long long runNs = 0, voluntary = 0;
    };
    std::map<int, Thread> perThread;   // by thread id
    int threads = 0;
};

class Program {
public:
    Program()
    {
        char pattern[] = "/tmp/zr5-progbench-XXXXXX";
        if (mkdtemp(pattern) != nullptr)
            m_root = pattern;
        for (int& fd : m_masters)
            fd = -1;
    }
    ~Program()
    {
        Kill();
        for (int fd : m_masters)
            if (fd >= 0)
                close(fd);
        if (!m_root.empty() && getenv("ZR5_KEEP_ROOT") == nullptr)
            nftw(m_root.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
    }

    const std::string& Root() const { return m_root; }
    pid_t Pid() const { return m_pid; }

    // dev/ttyS2..ttyS4 (com1:..com3:) on pseudo-terminals held here.
    bool MakeSerialPorts(std::string& reason)
    {
        mkdir((m_root + "/dev").c_str(), 0755);
        for (int i = 0; i < 3; ++i) {
            if (m_masters[i] >= 0)
                continue;
            const int master = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK);
            const std::string link = m_root + "/dev/ttyS" + std::to_string(i + 2);
            unlink(link.c_str());
            if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0 ||
                symlink(ptsname(master), link.c_str()) != 0) {
                reason = "no pseudo-terminal for " + link;
                return false;
            }
            m_masters[i] = master;
        }
        return true;
    }

    // Bytes the program sent on its serial ports since the last call.
    size_t DrainSerialPorts()
    {
        size_t total = 0;
        char buffer[4096];
        for (int fd : m_masters) {
            ssize_t n;
            while (fd >= 0 && (n = read(fd, buffer, sizeof(buffer))) > 0)
                total += static_cast<size_t>(n);
        }
        return total;
    }

    // Starts the program (ZR5_BOOT = boot) and waits until its control socket
    // answers.
    bool Start(const char* boot, std::string& reason)
    {
        char self[PATH_MAX];
        const ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
        if (n <= 0) {
            reason = "the benchmark's own path is unknown";
            return false;
        }
        self[n] = '\0';
        std::string program = self;
        program = program.substr(0, program.rfind('/')) + "/ZR-5";
        if (access(program.c_str(), X_OK) != 0) {
            reason = "the program " + program + " is not built";
            return false;
        }
        if (m_root.empty()) {
            reason = "no temporary board root";
            return false;
        }
        const std::string log = m_root + "/program.log";
        m_pid = fork();
        if (m_pid == 0) {
            setenv("ZR5_ROOT", m_root.c_str(), 1);
            setenv("ZR5_NETIF", "lo", 1);
            setenv("ZR5_BOOT", boot, 1);
            const int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
            if (fd >= 0) {
                dup2(fd, 1);
                dup2(fd, 2);
            }
            if (chdir(m_root.c_str()) != 0)
                _exit(126);
            execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        if (m_pid < 0) {
            reason = "fork failed";
            return false;
        }
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (Board("clock").compare(0, 5, "error") == 0) {
            int status = 0;
            if (waitpid(m_pid, &status, WNOHANG) == m_pid) {
                m_pid = 0;
                reason = "the program ended at start (status " + std::to_string(status) + "); see " + log;
                return false;
            }
            if (std::chrono::steady_clock::now() > end) {
                reason = "the program's control socket never answered";
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return true;
    }

    // SIGTERM, and the exit status 0 of an orderly stop.
    bool Stop(std::string& reason)
    {
        if (m_pid <= 0)
            return true;
        kill(m_pid, SIGTERM);
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        int status = 0;
        while (waitpid(m_pid, &status, WNOHANG) != m_pid) {
            if (std::chrono::steady_clock::now() > end) {
                Kill();
                reason = "the program did not stop on SIGTERM";
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        m_pid = 0;
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            reason = "the program stopped with status " + std::to_string(status);
            return false;
        }
        return true;
    }

    void Kill()
    {
        if (m_pid > 0) {
            kill(m_pid, SIGKILL);
            waitpid(m_pid, nullptr, 0);
            m_pid = 0;
        }
    }

    // One command line on the board control socket; its answer line, or
    // "error ..." when the socket does not answer.
    std::string Board(const std::string& command) const { return BoardCommand(m_root, command); }

    // A "Name:  value kB" line of /proc/<pid>/status, in bytes (0: none).
    unsigned long long StatusBytes(const char* name) const
    {
        std::ifstream in("/proc/" + std::to_string(m_pid) + "/status");
        std::string line;
        const std::string key = std::string(name) + ":";
        while (std::getline(in, line))
            if (line.compare(0, key.size(), key) == 0)
                return std::stoull(line.substr(key.size())) * 1024ull;
        return 0;
    }

    ThreadTotals Threads() const
    {
        ThreadTotals t;
        const std::string tasks = "/proc/" + std::to_string(m_pid) + "/task";
        DIR* dir = opendir(tasks.c_str());
        if (dir == nullptr)
            return t;
        while (dirent* e = readdir(dir)) {
            if (e->d_name[0] == '.')
                continue;
            const std::string base = tasks + "/" + e->d_name;
            std::ifstream statFile(base + "/stat");
            std::string stat((std::istreambuf_iterator<char>(statFile)), std::istreambuf_iterator<char>());
            const size_t close = stat.rfind(')');
            if (close == std::string::npos)
                continue;
            // After the name: state (field 3) ... utime (14), stime (15).
            std::istringstream fields(stat.substr(close + 2));
            std::string field;
            unsigned long long utime = 0, stime = 0;
            for (int i = 3; i <= 15 && fields >> field; ++i) {
                if (i == 14)
                    utime = std::stoull(field);
                if (i == 15)
                    stime = std::stoull(field);
            }
            t.cpuTicks += utime + stime;
            std::ifstream sched(base + "/schedstat");
            unsigned long long ns = 0;
            if (sched >> ns)
                t.runNs += ns;
            ThreadTotals::Thread& one = t.perThread[atoi(e->d_name)];
            one.runNs = ns;
            std::ifstream status(base + "/status");
            std::string line;
            while (std::getline(status, line))
                if (line.compare(0, 24, "voluntary_ctxt_switches:") == 0) {
                    const unsigned long long v = std::stoull(line.substr(24));
                    t.voluntary += v;
                    one.voluntary = v;
                }
            ++t.threads;
        }
        closedir(dir);
        return t;
    }

private:
    std::string m_root;
    pid_t m_pid = 0;
    int m_masters[3];
};

}  // namespace benchprogram
