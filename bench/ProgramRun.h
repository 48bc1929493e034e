// The real ZR-5 (built beside the benchmark) on a simulated board in a
// temporary root, for the benchmarks that measure the whole program: run as
// the real-program tests run it (main/tests/ProgramProcess.h), in a network
// namespace of the benchmark's own (EnterPrivateNetwork: its fixed ports
// meet no other program), with the three serial ports on pseudo-terminals
// the benchmark holds, and readings of the program's threads from /proc.
#pragma once
#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include "main/tests/ProgramProcess.h"
#include "platform/tests/PrivateNetwork.h"

namespace benchprogram {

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
    Program() : m_process("zr5-progbench")
    {
        for (int& fd : m_masters)
            fd = -1;
    }
    ~Program()
    {
        // The program goes before the far ends of its serial ports.
        Kill();
        for (int fd : m_masters)
            if (fd >= 0)
                close(fd);
    }

    const std::string& Root() const { return m_process.Root(); }
    pid_t Pid() const { return m_process.Pid(); }

    // dev/ttyS2..ttyS4 (com1:..com3:) on pseudo-terminals held here.
    bool MakeSerialPorts(std::string& reason)
    {
        mkdir((Root() + "/dev").c_str(), 0755);
        for (int i = 0; i < 3; ++i) {
            if (m_masters[i] >= 0)
                continue;
            const int master = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK);
            const std::string link = Root() + "/dev/ttyS" + std::to_string(i + 2);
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
        if (m_process.Start(program, {{"ZR5_NETIF", "lo"}, {"ZR5_BOOT", boot}}, std::chrono::seconds(60), reason))
            return true;
        const std::string ended = "the program ended at start";
        if (reason.compare(0, ended.size(), ended) == 0)
            reason += "; see " + m_process.LogPath();
        return false;
    }

    // SIGTERM, and the exit status 0 of an orderly stop.
    bool Stop(std::string& reason) { return m_process.Stop(reason); }
    void Kill() { m_process.Kill(); }

    // One command line on the board control socket; its answer line, or
    // "error ..." when the socket does not answer.
    std::string Board(const std::string& command) const { return m_process.Board(command); }

    // A "Name:  value kB" line of /proc/<pid>/status, in bytes (0: none).
    unsigned long long StatusBytes(const char* name) const
    {
        std::ifstream in("/proc/" + std::to_string(Pid()) + "/status");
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
        const std::string tasks = "/proc/" + std::to_string(Pid()) + "/task";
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
    programtest::ProgramProcess m_process;
    int m_masters[3];
};

}  // namespace benchprogram
