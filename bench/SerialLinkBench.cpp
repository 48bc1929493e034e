// Event delivery over the serial host link: a host on a pseudo-terminal
// polls and acknowledges until 10,000 pending events have been delivered.
// Reports events per second beside what a real 115200 baud line could carry
// (10 bits a byte, divided by the bytes each event took on the wire). A
// pseudo-terminal does not pace bytes at the baud rate, so a ratio above 1
// means the link's own work is not the limit. Runs in a board root it makes
// and removes itself.
#include <fcntl.h>
#include <ftw.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>
#include <chrono>
#include <cstdio>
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

int RemoveEntry(const char* path, const struct stat*, int, struct FTW*)
{
    return remove(path);
}

// Reads one answer: a control byte, or a whole frame.
bool ReadAnswer(int fd, std::vector<uint8_t>& out)
{
    out.clear();
    size_t want = 1;
    while (out.size() < want) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 2000) <= 0)
            return false;
        uint8_t buffer[256];
        const ssize_t n = read(fd, buffer, want - out.size());
        if (n <= 0)
            return false;
        out.insert(out.end(), buffer, buffer + n);
        if (out[0] & 0x80)
            want = out.size() >= 2 ? out[1] + 2u : 2u;
    }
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
        uint64_t wireBytes = 0;
        uint32_t delivered = 0;
        uint32_t frames = 0;
        const Clock::time_point start = Clock::now();
        while (delivered < kEvents) {
            if (write(master, poll, sizeof(poll)) != static_cast<ssize_t>(sizeof(poll)) || !ReadAnswer(master, answer))
                break;
            wireBytes += sizeof(poll) + answer.size();
            if (answer.size() == 1) {
                fprintf(stderr, "answer %02X after %u events\n", answer[0], delivered);
                break;   // nothing more to send
            }
            if (write(master, &ack, 1) != 1)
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
        printf("serial host link, %u events pending, code-2 messages\n", kEvents);
        printf("  delivered          %u events in %u frames, %.3f s, %u left in the buffer\n", delivered, frames, seconds,
               events.GetEventCount());
        printf("  on the wire        %.3f bytes per event (polls, frames and ACKs)\n", bytesPerEvent);
        printf("  events per second  %.0f\n", perSecond);
        printf("  line limit         %.0f events per second at 115200 baud\n", limit);
        printf("  ratio              %.2f\n", limit > 0 ? perSecond / limit : 0.0);
        rc = delivered == kEvents && events.GetEventCount() == 0 ? 0 : 2;
        g_Controller = nullptr;
        close(master);
    }
    nftw(root.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
    return rc;
}
