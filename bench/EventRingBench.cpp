// Cost of the event buffer's file-backed ring: appends and host reads with
// acknowledgements beside writing the same bytes with plain pwrite calls,
// and the recovery of a full ring after its appender was killed (SIGKILL,
// no clean close) beside a plain read of the ring's files. Runs in a board
// root it makes and removes itself.
#include <fcntl.h>
#include <dirent.h>
#include <ftw.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>
#include "core/CEventBuffer.h"
#include "platform/BoardPath.h"
#include "platform/DebugLog.h"

namespace {

using Clock = std::chrono::steady_clock;

const uint32_t kRecords = CEventBuffer::kCapacity;
const uint32_t kAnswerSize = 32;   // records carried by one host answer
const int kRestarts = 5;
// The goal: an append within twice one plain pwrite of its record.
const double kAppendLimit = 2.0;

double Seconds(Clock::time_point from, Clock::time_point to)
{
    return std::chrono::duration<double>(to - from).count();
}

// CPU time of the calling thread (user and system), seconds.
double ThreadCpuSeconds()
{
    struct rusage usage;
    if (getrusage(RUSAGE_THREAD, &usage) != 0)
        return 0;
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

int RemoveEntry(const char* path, const struct stat*, int, struct FTW*)
{
    return remove(path);
}

EventRecord MakeRecord(uint32_t i)
{
    EventRecord r;
    memset(&r, 0, sizeof(r));
    r.code = 3;
    memcpy(r.data, &i, sizeof(i));
    return r;
}

// Writing n 26-byte records with one pwrite each: the floor for storing them.
double PlainWrites(const std::string& path, uint32_t n)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0)
        return 0;
    EventRecord r = MakeRecord(0);
    auto start = Clock::now();
    for (uint32_t i = 0; i < n; ++i) {
        memcpy(r.data, &i, sizeof(i));
        if (pwrite(fd, &r, sizeof(r), off_t(26) * i) != sizeof(r))
            break;
    }
    auto end = Clock::now();
    close(fd);
    unlink(path.c_str());
    return Seconds(start, end);
}

bool Fill(CEventBuffer& buffer, uint32_t n, uint32_t first)
{
    for (uint32_t i = 0; i < n; ++i) {
        EventRecord r = MakeRecord(first + i);
        if (!buffer.AddEvent(r))
            return false;
    }
    return true;
}

// A child process opens the ring, appends n records and is killed with
// SIGKILL once they are stored: the ring is left as a crash leaves it.
bool KilledAppender(uint32_t n, uint32_t first)
{
    int fds[2];
    if (pipe(fds) != 0)
        return false;
    const pid_t child = fork();
    if (child < 0)
        return false;
    if (child == 0) {
        close(fds[0]);
        CEventBuffer* buffer = new CEventBuffer("/RamDisk/EventBuffer/");
        const char done = buffer->IsEnabled() && Fill(*buffer, n, first) ? 'y' : 'n';
        (void)!write(fds[1], &done, 1);
        for (;;)
            pause();
    }
    close(fds[1]);
    char done = 'n';
    const bool stored = read(fds[0], &done, 1) == 1 && done == 'y';
    close(fds[0]);
    kill(child, SIGKILL);
    int status = 0;
    waitpid(child, &status, 0);
    return stored && WIFSIGNALED(status);
}

// Reading every file of the ring whole: the floor for taking it up again.
double PlainReadOfRing(const std::string& directory)
{
    std::vector<char> buffer(1 << 20);
    auto start = Clock::now();
    DIR* dir = opendir(directory.c_str());
    while (dir != nullptr) {
        dirent* e = readdir(dir);
        if (e == nullptr)
            break;
        if (e->d_name[0] == '.')
            continue;
        const int fd = open((directory + "/" + e->d_name).c_str(), O_RDONLY);
        if (fd < 0)
            continue;
        while (read(fd, buffer.data(), buffer.size()) > 0) {
        }
        close(fd);
    }
    if (dir != nullptr)
        closedir(dir);
    return Seconds(start, Clock::now());
}

}  // namespace

int main()
{
    DebugLog::Instance().SetWriteOnExit(false);
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/zr5-ringbench-XXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    if (mkdtemp(name.data()) == nullptr) {
        perror("mkdtemp");
        return 1;
    }
    std::string root = name.data();
    setenv("ZR5_ROOT", root.c_str(), 1);
    int rc = 0;
    {
        auto buffer = std::unique_ptr<CEventBuffer>(new CEventBuffer("/RamDisk/EventBuffer/"));
        if (!buffer->IsEnabled()) {
            fprintf(stderr, "event buffer did not open (status %u)\n", buffer->GetStatus());
            rc = 1;
        }

        // Appends.
        const double cpuAtStart = ThreadCpuSeconds();
        auto start = Clock::now();
        bool filled = rc == 0 && Fill(*buffer, kRecords, 0);
        double appendTime = Seconds(start, Clock::now());
        const double cpuAfterAppends = ThreadCpuSeconds();
        double plainTime = PlainWrites(root + "/plain.dat", kRecords);
        const double appendCpu = cpuAfterAppends - cpuAtStart;
        const double plainCpu = ThreadCpuSeconds() - cpuAfterAppends;
        if (!filled)
            rc = 1;

        // Host reads in answers of kAnswerSize records, each acknowledged.
        start = Clock::now();
        uint32_t readCount = 0;
        EventRecord r;
        while (rc == 0) {
            uint32_t inAnswer = 0;
            while (inAnswer < kAnswerSize && buffer->ReadNextEvent(r))
                ++inAnswer;
            if (inAnswer == 0)
                break;
            readCount += inAnswer;
            buffer->AcknowledgeRead();
        }
        double readTime = Seconds(start, Clock::now());
        if (readCount != kRecords) {
            fprintf(stderr, "read %u records of %u\n", readCount, kRecords);
            rc = 1;
        }

        // A full ring that has begun to overwrite; then, each time, an
        // appender adds one record and is killed, and the ring is opened again.
        if (rc == 0 && !Fill(*buffer, kRecords + 100, kRecords))
            rc = 1;
        buffer.reset();
        std::vector<double> restarts, plainReads;
        uint32_t next = 2 * kRecords + 100;
        for (int i = 0; rc == 0 && i < kRestarts; ++i) {
            if (!KilledAppender(1, next++)) {
                fprintf(stderr, "the killed appender did not store its record\n");
                rc = 1;
                break;
            }
            plainReads.push_back(PlainReadOfRing(root + "/RamDisk/EventBuffer"));
            start = Clock::now();
            buffer.reset(new CEventBuffer("/RamDisk/EventBuffer/"));
            restarts.push_back(Seconds(start, Clock::now()));
            if (buffer->HasFault() || buffer->GetEventCount() != kRecords + CEventBuffer::kKeptAtOverflow + 1) {
                fprintf(stderr, "restart found %u records, status %u\n", buffer->GetEventCount(),
                        buffer->GetStatus());
                rc = 1;
            }
            buffer.reset();
        }
        std::sort(restarts.begin(), restarts.end());
        std::sort(plainReads.begin(), plainReads.end());
        double restartTime = restarts.empty() ? 0 : restarts[restarts.size() / 2];
        double plainRing = plainReads.empty() ? 0 : plainReads[plainReads.size() / 2];

        if (rc == 0) {
            const double appendRatio = plainTime > 0 ? appendTime / plainTime : 0.0;
            printf("event ring, %u records of 26 bytes, in %s\n", kRecords, root.c_str());
            printf("append:  %8.3f us per record; plain pwrite %8.3f us; ratio %.2f (limit %.2f: %s)\n",
                   appendTime * 1e6 / kRecords, plainTime * 1e6 / kRecords, appendRatio, kAppendLimit,
                   appendRatio <= kAppendLimit ? "met" : "NOT met");
            if (appendRatio > kAppendLimit)
                rc = 1;
            // The same on the thread's CPU time, which a loaded machine
            // disturbs less than the time on the clock.
            printf("append CPU time: %8.3f us per record; plain pwrite %8.3f us; ratio %.2f\n",
                   appendCpu * 1e6 / kRecords, plainCpu * 1e6 / kRecords, plainCpu > 0 ? appendCpu / plainCpu : 0.0);
            printf("read+acknowledge: %8.3f us per record in answers of %u (%.3f ms for all)\n",
                   readTime * 1e6 / kRecords, kAnswerSize, readTime * 1e3);
            printf("recovery of a full ring after a kill: %8.3f ms (median of %d); plain read of its files "
                   "%8.3f ms; ratio %.2f\n",
                   restartTime * 1e3, kRestarts, plainRing * 1e3, plainRing > 0 ? restartTime / plainRing : 0.0);
        }
    }
    nftw(root.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
    unsetenv("ZR5_ROOT");
    return rc;
}
