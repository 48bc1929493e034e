// Event delivery over the serial host link: a host on a pseudo-terminal
// polls and acknowledges until 10,000 pending events have been delivered.
// The pseudo-terminal carries bytes at once, so the host paces the wire as a
// 115200 baud line does, in both directions (10 bits a byte): it sends each
// byte in its own slot, and takes a byte of the link's answer only once the
// line would have carried it. Reports the fraction of the line's time the
// link keeps busy (goal: 90 % or more); the rest is the link's own reaction
// time between frames. Runs in a board root it makes and removes itself.
#include <fcntl.h>
#include <ftw.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>
#include <time.h>
#include <chrono>
#include <cstdio>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>
#include "core/CController.h"
#include "core/CEventBuffer.h"
#include "host/CCoreProtocol.h"
#include "host/CCorvane485.h"
#include "host/CSerialHostLinks.h"
#include "host/SerialLinkFrame.h"
#include "platform/DebugLog.h"
#include "platform/SignalThread.h"

namespace {
using Clock = std::chrono::steady_clock;
const uint32_t kEvents = 10000;
const double kLineBytesPerSecond = 115200.0 / 10.0;
const double kGoal = 0.90;
const long kByteNs = static_cast<long>(1e9 / kLineBytesPerSecond);   // 86.8 us a byte

// The line: one byte at a time, each taking kByteNs, in either direction.
struct Wire {
    timespec free{};   // when the line is next free

    static void Add(timespec& t, long ns)
    {
        t.tv_nsec += ns;
        while (t.tv_nsec >= 1000000000L) {
            t.tv_nsec -= 1000000000L;
            ++t.tv_sec;
        }
    }
    static bool Before(const timespec& a, const timespec& b)
    {
        return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
    }
    static void SleepUntil(const timespec& t)
    {
        while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &t, nullptr) == EINTR) {
        }
    }
    // A byte that is ready now (or was at ready) starts when the line is
    // free; returns the time its last bit has gone.
    timespec Carry(const timespec& ready)
    {
        if (Before(free, ready))
            free = ready;
        Add(free, kByteNs);
        return free;
    }
};

// The host sends the bytes, each in its slot on the line.
bool PacedWrite(int fd, Wire& wire, const uint8_t* bytes, size_t n)
{
    for (size_t i = 0; i < n; ++i) {
        timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        const timespec done = wire.Carry(now);
        Wire::SleepUntil(done);
        if (write(fd, bytes + i, 1) != 1)
            return false;
    }
    return true;
}

int RemoveEntry(const char* path, const struct stat*, int, struct FTW*)
{
    return remove(path);
}

// Reads one answer: a control byte, or a whole frame. Each byte counts as
// received once the line has carried it.
bool ReadAnswer(int fd, Wire& wire, std::vector<uint8_t>& out)
{
    out.clear();
    size_t want = 1;
    timespec last{};
    while (out.size() < want) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 2000) <= 0)
            return false;
        uint8_t buffer[256];
        const ssize_t n = read(fd, buffer, want - out.size());
        if (n <= 0)
            return false;
        timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        for (ssize_t i = 0; i < n; ++i)
            last = wire.Carry(now);
        out.insert(out.end(), buffer, buffer + n);
        if (out[0] & 0x80)
            want = out.size() >= 2 ? out[1] + 2u : 2u;
    }
    Wire::SleepUntil(last);
    return true;
}
}  // namespace

int main()
{
    SignalThread::BlockSignals();
    char pattern[] = "/tmp/zr5-serial-bench-XXXXXX";
    if (mkdtemp(pattern) == nullptr)
        return 1;
    const std::string root = pattern;
    setenv("ZR5_ROOT", root.c_str(), 1);
    DebugLog::Instance().SetWriteOnExit(false);
    mkdir((root + "/RamDisk").c_str(), 0755);
    mkdir((root + "/dev").c_str(), 0755);
    int rc = 1;
    {
        const int master = posix_openpt(O_RDWR | O_NOCTTY);
        if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0 ||
            symlink(ptsname(master), (root + "/dev/ttyS2").c_str()) != 0) {
            fprintf(stderr, "no pseudo-terminal\n");
            return 1;
        }
        CController controller(false);
        g_Controller = &controller;
        controller.definition.controllerAddress = 0x81;
        controller.definition.hostLinkMode = 1;
        controller.definition.localDecisionMode = 2;
        CEventBuffer events("/RamDisk/EventBuffer/");
        CCoreProtocol protocol;
        protocol.SetEventBuffer(&events);
        for (uint32_t i = 0; i < kEvents; ++i) {
            EventRecord r;
            memset(&r, 0, sizeof(r));
            r.code = 2;
            r.data[4] = static_cast<uint8_t>(i);
            events.AddEvent(r);
        }
        std::unique_ptr<CSerialHostLinks> links = CreateSerialHostLinks(&controller, &protocol);
        if (!links->Start()) {
            fprintf(stderr, "link did not start\n");
            return 1;
        }
        links->Rs485()->TakeStatisticsReport();
        const uint8_t poll[4] = {0x81, 0x02, 0x00, 0x7E};
        const uint8_t ack = SerialLink::kAck;
        std::vector<uint8_t> answer;
        Wire wire;
        clock_gettime(CLOCK_MONOTONIC, &wire.free);
        uint64_t wireBytes = 0;
        uint32_t delivered = 0;
        uint32_t frames = 0;
        const Clock::time_point start = Clock::now();
        while (delivered < kEvents) {
            if (!PacedWrite(master, wire, poll, sizeof(poll)) || !ReadAnswer(master, wire, answer))
                break;
            wireBytes += sizeof(poll) + answer.size();
            if (answer.size() == 1) {
                fprintf(stderr, "answer %02X after %u events\n", answer[0], delivered);
                break;   // nothing more to send
            }
            if (!PacedWrite(master, wire, &ack, 1))
                break;
            wireBytes += 1;
            ++frames;
            // Messages of code 2 are 3 bytes each.
            delivered += (answer[1] - 1u) / 3u;
            // The link removes them once it has taken the ACK; the next poll follows it.
        }
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        links.reset();
        const double perSecond = delivered / seconds;
        const double bytesPerEvent = delivered != 0 ? static_cast<double>(wireBytes) / delivered : 0.0;
        const double limit = bytesPerEvent > 0 ? kLineBytesPerSecond / bytesPerEvent : 0.0;
        const double used = seconds > 0 ? wireBytes / kLineBytesPerSecond / seconds : 0.0;
        printf("serial host link, %u events pending, code-2 messages, the wire paced at 115200 baud\n", kEvents);
        printf("  delivered          %u events in %u frames, %.3f s, %u left in the buffer\n", delivered, frames, seconds,
               events.GetEventCount());
        printf("  on the wire        %.3f bytes per event (polls, frames and ACKs)\n", bytesPerEvent);
        printf("  events per second  %.0f; the line could carry %.0f\n", perSecond, limit);
        printf("  line in use        %.1f %% of the time; goal %.0f %%; ratio %.2f: %s\n", used * 100, kGoal * 100,
               used / kGoal, used >= kGoal ? "met" : "NOT met");
        rc = delivered == kEvents && events.GetEventCount() == 0 ? 0 : 2;
        g_Controller = nullptr;
        close(master);
    }
    nftw(root.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
    return rc;
}
