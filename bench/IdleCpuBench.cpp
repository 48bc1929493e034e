// Idle cost of the real ZR-5: a factory board with its links up (the serial
// host links on com1: and com3:, the reader bus port, the IP host link, the
// web request server, the control socket) and no traffic. Over a fixed real
// interval it reads the CPU time of all the program's threads (utime+stime,
// and the scheduler's run time) and their voluntary context switches, and
// sets the CPU share of one core beside the goal of 0.5 %.
//
// Usage: bench_IdleCpuBench [seconds]   (default 10; run as root: it makes
// its own network namespace)
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <utility>
#include <vector>
#include "ProgramRun.h"

namespace {
const double kGoalPercent = 0.5;
const int kSettleSeconds = 3;
}  // namespace

int main(int argc, char** argv)
{
    const int seconds = argc > 1 ? std::max(1, atoi(argv[1])) : 10;
    std::string reason = EnterPrivateNetwork();
    if (!reason.empty()) {
        fprintf(stderr, "idle CPU benchmark: %s\n", reason.c_str());
        return 2;
    }
    benchprogram::Program program;
    if (!program.MakeSerialPorts(reason) || !program.Start("power", reason)) {
        fprintf(stderr, "idle CPU benchmark: %s\n", reason.c_str());
        return 2;
    }
    // Let the start-up work end (web site unpacked, first saves done).
    std::this_thread::sleep_for(std::chrono::seconds(kSettleSeconds));
    program.DrainSerialPorts();
    const benchprogram::ThreadTotals before = program.Threads();
    const auto start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    const benchprogram::ThreadTotals after = program.Threads();
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const size_t serialBytes = program.DrainSerialPorts();
    if (!program.Stop(reason)) {
        fprintf(stderr, "idle CPU benchmark: %s\n", reason.c_str());
        return 2;
    }

    const double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
    const double cpuPercent = (after.cpuTicks - before.cpuTicks) / ticks / elapsed * 100.0;
    const double runPercent = (after.runNs - before.runNs) / 1e9 / elapsed * 100.0;
    const double switches = (after.voluntary - before.voluntary) / elapsed;
    // The threads that ran longest, with their wake-ups.
    std::vector<std::pair<double, std::pair<int, double>>> busiest;
    for (const auto& t : after.perThread) {
        const auto b = before.perThread.find(t.first);
        if (b != before.perThread.end())
            busiest.push_back({(t.second.runNs - b->second.runNs) / 1e9 / elapsed * 100.0,
                               {t.first, (t.second.voluntary - b->second.voluntary) / elapsed}});
    }
    std::sort(busiest.rbegin(), busiest.rend());

    printf("idle program, %d threads, %.1f s of real time, %zu bytes sent on the serial ports\n", after.threads,
           elapsed, serialBytes);
    printf("  CPU (utime+stime)        %8.3f %% of one core   (resolution %.3f %%)\n", cpuPercent,
           100.0 / ticks / elapsed);
    printf("  CPU (scheduler run time) %8.3f %% of one core\n", runPercent);
    printf("  voluntary switches       %8.1f per second\n", switches);
    printf("  busiest threads (id: CPU %%, wake-ups/s)\n");
    for (size_t i = 0; i < busiest.size() && i < 6; ++i)
        printf("    %d: %.3f %%, %.1f/s\n", busiest[i].second.first, busiest[i].first, busiest[i].second.second);
    const double measured = std::max(cpuPercent, runPercent);
    printf("  goal                     %8.3f %%; ratio %.2f: %s\n", kGoalPercent, measured / kGoalPercent,
           measured <= kGoalPercent ? "met" : "NOT met");
    return measured <= kGoalPercent ? 0 : 1;
}
