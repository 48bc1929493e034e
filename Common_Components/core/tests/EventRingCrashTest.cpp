// The event ring under real process deaths and under concurrent use.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>
#include "core/CEventBuffer.h"
#include "core/CRamDiskBuffer.h"
#include "core/tests/EventRingTestSupport.h"

namespace {

const char* kDir = "/RamDisk/EventBuffer/";

struct RingShape {
    uint32_t capacity;
    uint32_t kept;
    int rounds;
    uint32_t maxAppendsPerRound;
};

// Child: opens the ring (with its real worker) and appends from first on,
// telling the parent each sequence number whose append has returned.
[[noreturn]] void AppendUntilKilled(const RingShape& shape, uint32_t first, int progressFd)
{
    CRamDiskBuffer ring(shape.capacity, 70, shape.kept, kDir);
    if (!ring.IsOpen() || (ring.GetStatus() != CRamDiskBuffer::kStatusNewRing &&
                           ring.GetStatus() != CRamDiskBuffer::kStatusLoaded))
        _exit(2);
    for (uint32_t seq = first;; ++seq) {
        EventRecord r = SequenceRecord(seq);
        if (ring.Append(r) >= CRamDiskBuffer::kAppendOverflowFailed)
            _exit(3);
        if (write(progressFd, &seq, sizeof(seq)) != sizeof(seq))
            _exit(4);
    }
}

bool IsOverflowRecord(const EventRecord& r)
{
    return r.code == 2 && ReadLe32(&r.data[4]) == 8;
}

class RingCrashTest : public ::testing::TestWithParam<RingShape> {
protected:
    ScopedBoardRoot root;
};

}  // namespace

// A child appends in a loop and is killed at a random moment; the parent
// opens what it left behind. Every record whose append returned is there,
// in order, with a valid check; the ring holds what its rules say it holds
// after that many appends.
TEST_P(RingCrashTest, KilledAppenderLosesNoCompletedRecord)
{
    const RingShape shape = GetParam();
    std::random_device device;
    unsigned seed = device();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);

    uint32_t total = 0;   // records appended so far, as found after each restart
    for (int round = 0; round < shape.rounds; ++round) {
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            close(fds[0]);
            AppendUntilKilled(shape, total, fds[1]);
        }
        close(fds[1]);
        uint32_t target = 1 + random() % shape.maxAppendsPerRound;
        int64_t last = -1;
        uint32_t reported = 0;
        uint32_t seq;
        while (reported < target && read(fds[0], &seq, sizeof(seq)) == sizeof(seq)) {
            last = seq;
            ++reported;
        }
        // Let the child run on a little, then kill it wherever it is.
        for (volatile uint32_t spin = random() % 20000; spin > 0; spin = spin - 1) {
        }
        kill(child, SIGKILL);
        while (read(fds[0], &seq, sizeof(seq)) == sizeof(seq))
            last = seq;
        close(fds[0]);
        int status = 0;
        waitpid(child, &status, 0);
        ASSERT_TRUE(WIFSIGNALED(status)) << "child ended by itself, status " << status;
        ASSERT_GE(last, int64_t(total)) << "round " << round;

        CRamDiskBuffer ring(shape.capacity, 70, shape.kept, kDir, "", 3600u * 1000u);
        ASSERT_EQ(ring.GetStatus(), unsigned(CRamDiskBuffer::kStatusLoaded)) << "round " << round;
        std::vector<EventRecord> all;
        for (uint32_t i = 0; i < ring.GetCount(); ++i) {
            EventRecord r;
            ASSERT_EQ(ring.Read(&r, i), CRamDiskBuffer::kReadOk) << "round " << round << " index " << i;
            all.push_back(r);
        }
        ASSERT_FALSE(all.empty());
        // The last completed append is there; the one under way may be too.
        uint32_t newest = SequenceOf(all.back());
        ASSERT_TRUE(newest == uint32_t(last) || newest == uint32_t(last) + 1)
            << "round " << round << ": newest " << newest << ", last completed " << last;
        total = newest + 1;

        // While the records fit: all of them. Once the ring has overflowed:
        // the kept ones, the overflow record and the most recent ones, where
        // an append cut short may already have dropped the oldest of these.
        bool overflowed = all.size() > shape.kept && IsOverflowRecord(all[shape.kept]);
        size_t next = 0;
        uint32_t from = 0;
        if (overflowed) {
            ASSERT_GE(total, shape.capacity) << "round " << round;
            for (uint32_t s = 0; s < shape.kept; ++s, ++next)
                ASSERT_EQ(SequenceOf(all[next]), s) << "round " << round << " index " << next;
            ++next;
            from = std::max(shape.kept, total - shape.capacity);
            uint32_t first = SequenceOf(all[next]);
            ASSERT_TRUE(first == from || first == std::max(shape.kept, total + 1 - shape.capacity))
                << "round " << round << ": oldest " << first << ", expected " << from;
            from = first;
        } else {
            ASSERT_LE(total, shape.capacity) << "round " << round;
        }
        ASSERT_EQ(all.size() - next, size_t(total - from)) << "round " << round;
        for (uint32_t s = from; next < all.size(); ++s, ++next)
            ASSERT_EQ(SequenceOf(all[next]), s) << "round " << round << " index " << next;
    }
}

INSTANTIATE_TEST_SUITE_P(Shapes, RingCrashTest,
                         ::testing::Values(RingShape{60000, 50, 6, 3000},   // the event buffer's ring
                                           RingShape{300, 10, 8, 400}),     // one that overflows and wraps
                         [](const ::testing::TestParamInfo<RingShape>& info) {
                             return "Capacity" + std::to_string(info.param.capacity) + "Kept" +
                                    std::to_string(info.param.kept);
                         });

namespace {

// An append whose write is cut short at a page boundary: where the page
// boundary lies, and what the ring holds when opened again.
struct CutShortAppend {
    uint64_t boundary;     // the file offset where the write stops
    uint32_t completed;    // appends that returned before
    uint32_t found;        // records the ring holds after the cut
};

// The child dies in the append whose write reaches the boundary, as a
// kill would leave it: the file size limit cuts the write there, and the
// write after it ends the process (SIGXFSZ).
[[noreturn]] void AppendUntilFileLimit(uint64_t limit, int progressFd)
{
    int null = open("/dev/null", O_WRONLY);
    if (null < 0 || dup2(null, 1) < 0 || dup2(null, 2) < 0)
        _exit(2);
    CRamDiskBuffer ring(60000, 70, 50, kDir, "", 3600u * 1000u);
    if (!ring.IsOpen())
        _exit(2);
    struct rlimit fileLimit = {static_cast<rlim_t>(limit), RLIM_INFINITY};
    if (setrlimit(RLIMIT_FSIZE, &fileLimit) != 0)
        _exit(2);
    for (uint32_t seq = 0;; ++seq) {
        EventRecord r = SequenceRecord(seq);
        if (ring.Append(r) >= CRamDiskBuffer::kAppendOverflowFailed)
            _exit(3);
        if (write(progressFd, &seq, sizeof(seq)) != sizeof(seq))
            _exit(4);
    }
}

std::vector<uint32_t> SequencesIn(CRamDiskBuffer& ring)
{
    std::vector<uint32_t> found;
    for (uint32_t i = 0; i < ring.GetCount(); ++i) {
        EventRecord r;
        if (ring.Read(&r, i) != CRamDiskBuffer::kReadOk)
            break;
        found.push_back(SequenceOf(r));
    }
    return found;
}

std::vector<uint32_t> SequencesUpTo(uint32_t n)
{
    std::vector<uint32_t> all(n);
    for (uint32_t i = 0; i < n; ++i)
        all[i] = i;
    return all;
}

// The ring opened on the files left behind holds records 0 to found - 1,
// takes a further append and opens again with it.
void ExpectRingReopensWith(uint32_t found)
{
    {
        CRamDiskBuffer ring(60000, 70, 50, kDir, "", 3600u * 1000u);
        ASSERT_EQ(ring.GetStatus(), unsigned(CRamDiskBuffer::kStatusLoaded));
        EXPECT_EQ(ring.DamagedAtOpen(), 0u);
        ASSERT_EQ(SequencesIn(ring), SequencesUpTo(found));
        EventRecord r = SequenceRecord(found);
        ASSERT_LT(ring.Append(r), CRamDiskBuffer::kAppendOverflowFailed);
    }
    CRamDiskBuffer ring(60000, 70, 50, kDir, "", 3600u * 1000u);
    EXPECT_EQ(SequencesIn(ring), SequencesUpTo(found + 1));
}

}  // namespace

// The file grows with each append; the write that crosses a page boundary
// stops there: in the end mark behind the record, or (boundary between the
// two slots) before the mark. Every completed append is taken up, and the
// one cut short when its record is whole; the ring goes on from there.
TEST(RingCutShortAppend, AppenderDyingInAWriteCutAtAPageBoundaryLosesNoCompletedRecord)
{
    const CutShortAppend cases[] = {
        {4096, 156, 157},    // record 156 whole, 14 bytes of its end mark
        {8192, 314, 315},    // record 314 whole, 2 bytes of its end mark
        {53248, 2047, 2047}, // record 2047 and its mark meet at the boundary
    };
    for (const CutShortAppend& c : cases) {
        SCOPED_TRACE("boundary " + std::to_string(c.boundary));
        ScopedBoardRoot root;
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            close(fds[0]);
            AppendUntilFileLimit(c.boundary, fds[1]);
        }
        close(fds[1]);
        uint32_t completed = 0;
        uint32_t seq;
        while (read(fds[0], &seq, sizeof(seq)) == sizeof(seq))
            completed = seq + 1;
        close(fds[0]);
        int status = 0;
        waitpid(child, &status, 0);
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGXFSZ) << "child status " << status;
        ASSERT_EQ(completed, c.completed);

        ASSERT_NO_FATAL_FAILURE(ExpectRingReopensWith(c.found));
    }
}

// The write of record and end mark over the old end mark stops at a page
// boundary inside the record's slot: the files as a kill there leaves them
// (the record's head, then the old mark) hold every completed append.
TEST(RingCutShortAppend, AppendCutInsideItsRecordKeepsTheRecordsBefore)
{
    const CutShortAppend cases[] = {
        {4096, 157, 157},     // slot 157 holds byte 4096
        {12288, 472, 472},    // slot 472 holds byte 12288
    };
    for (const CutShortAppend& c : cases) {
        SCOPED_TRACE("boundary " + std::to_string(c.boundary));
        ScopedBoardRoot root;
        std::vector<uint8_t> properties, before, after;
        {
            CRamDiskBuffer ring(60000, 70, 50, kDir, "", 3600u * 1000u);
            ASSERT_TRUE(ring.IsOpen());
            for (uint32_t seq = 0; seq < c.completed; ++seq) {
                EventRecord r = SequenceRecord(seq);
                ASSERT_LT(ring.Append(r), CRamDiskBuffer::kAppendOverflowFailed);
            }
            properties = ReadWholeFile(ring.PropertiesPath());
            before = ReadWholeFile(ring.DataPath());
            EventRecord r = SequenceRecord(c.completed);
            ASSERT_LT(ring.Append(r), CRamDiskBuffer::kAppendOverflowFailed);
            after = ReadWholeFile(ring.DataPath());
        }
        ASSERT_EQ(before.size(), uint64_t(kEventRecordSize) * (c.completed + 1));
        ASSERT_LT(c.boundary, before.size());
        std::vector<uint8_t> cut(after.begin(), after.begin() + static_cast<long>(c.boundary));
        cut.insert(cut.end(), before.begin() + static_cast<long>(c.boundary), before.end());
        const std::string base = BoardPath(std::string(kDir) + "RamDiskBuffer");
        ASSERT_TRUE(WriteWholeFile(base + ".pro", properties.data(), properties.size()));
        ASSERT_TRUE(WriteWholeFile(base + ".dat", cut.data(), cut.size()));

        ASSERT_NO_FATAL_FAILURE(ExpectRingReopensWith(c.found));
    }
}

namespace {

// One step of a ring's user, told to the parent before and after it runs.
struct Step {
    enum Kind : uint8_t { kAppend, kRemove, kClear, kTimeout };
    uint8_t kind;
    uint8_t done;
    uint16_t unused;
    uint32_t value;   // the sequence number appended, or the records removed
};

// Child: a ring of capacity records used as the program uses it: appends,
// acknowledgements of the oldest records (up to all of them, which resets
// the positions once they are large), clears by the host and the worker's
// saves, in a random order; the ring never overflows here.
[[noreturn]] void UseUntilKilled(uint32_t capacity, uint32_t first, unsigned seed, int progressFd)
{
    CRamDiskBuffer ring(capacity, 70, 10, kDir, "", 3600u * 1000u);
    if (!ring.IsOpen())
        _exit(2);
    std::mt19937 random(seed);
    uint32_t seq = first;
    for (;;) {
        const uint32_t count = ring.GetCount();
        const uint32_t pick = random() % 1000;
        Step step = {Step::kAppend, 0, 0, seq};
        if (count == capacity || (count > 0 && pick < 150))
            step = {Step::kRemove, 0, 0, static_cast<uint32_t>(1 + (pick < 30 ? count - 1 : random() % count))};
        else if (pick < 153)
            step = {Step::kClear, 0, 0, 0};
        else if (pick < 200)
            step = {Step::kTimeout, 0, 0, 0};
        if (write(progressFd, &step, sizeof(step)) != sizeof(step))
            _exit(4);
        switch (step.kind) {
        case Step::kAppend: {
            EventRecord r = SequenceRecord(seq++);
            if (ring.Append(r) >= CRamDiskBuffer::kAppendOverflowFailed)
                _exit(3);
            break;
        }
        case Step::kRemove:
            if (!ring.RemoveRead(step.value))
                _exit(3);
            break;
        case Step::kClear:
            ring.Clear();
            break;
        default:
            ring.WorkerTimeout();
            break;
        }
        step.done = 1;
        if (write(progressFd, &step, sizeof(step)) != sizeof(step))
            _exit(4);
    }
}

// True when part is the whole of some records of from, in their order.
bool IsInOrderPartOf(const std::vector<uint32_t>& part, const std::vector<uint32_t>& from)
{
    size_t at = 0;
    for (uint32_t s : part) {
        while (at < from.size() && from[at] != s)
            ++at;
        if (at == from.size())
            return false;
        ++at;
    }
    return true;
}

}  // namespace

// A child appends, acknowledges, clears and lets the worker save in a random
// mix and is killed at a random moment, again and again on the same files:
// after each kill the ring holds exactly what it held after the last step
// that returned, or what the step under way would have left. A removal or a
// clear under way may leave some of the records it was dropping; nothing
// else that was removed comes back, and no record that was not removed is
// missing.
TEST(RingCrashUse, KilledUserKeepsEveryUnreadRecordAndBringsBackNoRemovedOne)
{
    ScopedBoardRoot root;
    const uint32_t kCapacity = 300;
    std::random_device device;
    unsigned seed = device();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);

    std::vector<uint32_t> held;   // the sequence numbers the ring holds
    uint32_t next = 0;
    for (int round = 0; round < 40; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        const unsigned childSeed = random();
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            close(fds[0]);
            UseUntilKilled(kCapacity, next, childSeed, fds[1]);
        }
        close(fds[1]);
        const uint32_t target = 1 + random() % 3000;
        std::vector<uint32_t> model = held;
        Step pending = {};
        bool underWay = false;
        auto apply = [](std::vector<uint32_t>& ring, const Step& step) {
            if (step.kind == Step::kAppend)
                ring.push_back(step.value);
            else if (step.kind == Step::kRemove)
                ring.erase(ring.begin(), ring.begin() + std::min<size_t>(step.value, ring.size()));
            else if (step.kind == Step::kClear)
                ring.clear();
        };
        auto take = [&](const Step& step) {
            if (!step.done) {
                pending = step;
                underWay = true;
                return;
            }
            apply(model, step);
            underWay = false;
            if (step.kind == Step::kAppend)
                next = step.value + 1;
        };
        Step step;
        for (uint32_t done = 0; done < target && read(fds[0], &step, sizeof(step)) == sizeof(step);) {
            take(step);
            done += step.done;
        }
        for (volatile uint32_t spin = random() % 20000; spin > 0; spin = spin - 1) {
        }
        kill(child, SIGKILL);
        while (read(fds[0], &step, sizeof(step)) == sizeof(step))
            take(step);
        close(fds[0]);
        int status = 0;
        waitpid(child, &status, 0);
        ASSERT_TRUE(WIFSIGNALED(status)) << "child ended by itself, status " << status;

        CRamDiskBuffer ring(kCapacity, 70, 10, kDir, "", 3600u * 1000u);
        ASSERT_EQ(ring.GetStatus(), unsigned(CRamDiskBuffer::kStatusLoaded));
        std::vector<uint32_t> found;
        uint32_t skipped = 0;
        for (uint32_t i = 0; i < ring.GetCount(); ++i) {
            EventRecord r;
            int result = ring.Read(&r, i);
            if (result == CRamDiskBuffer::kReadBadCheck)
                ++skipped;
            else if (result == CRamDiskBuffer::kReadOk)
                found.push_back(SequenceOf(r));
            else
                FAIL() << "read result " << result << " at index " << i;
        }
        std::vector<uint32_t> after = model;
        if (underWay)
            apply(after, pending);
        bool ok = found == model || found == after;
        if (!ok && underWay && (pending.kind == Step::kRemove || pending.kind == Step::kClear)) {
            // What the step keeps must be there, at the end; before it only
            // records the step was dropping.
            const size_t kept = after.size();
            ok = found.size() >= kept && std::equal(after.begin(), after.end(), found.end() - kept) &&
                 IsInOrderPartOf(std::vector<uint32_t>(found.begin(), found.end() - kept), model);
        } else {
            EXPECT_EQ(skipped, 0u) << "a record was damaged";
        }
        ASSERT_TRUE(ok) << "after " << model.size() << " records expected, " << found.size() << " found"
                        << (underWay ? ", a step under way" : "") << " (kind " << int(pending.kind) << ", value "
                        << pending.value << ")";
        held = found;
        if (!found.empty())
            next = std::max(next, found.back() + 1);
    }
}

// Appenders on several threads, a host reader that acknowledges or reads
// again, the worker saving as often as it can and a backup holding the ring
// lock: nothing deadlocks, and every record arrives once, in order.
TEST(EventRingConcurrency, AppendsReadsWorkerAndBackupDoNotDeadlock)
{
    ScopedBoardRoot root;
    CEventBuffer buffer(kDir);
    ASSERT_TRUE(buffer.IsEnabled());
    CRamDiskBuffer* ring = buffer.Ring();

    const uint32_t kThreads = 4;
    const uint32_t kPerThread = 2500;
    std::atomic<bool> appendersDone{false};
    std::atomic<bool> stop{false};
    std::atomic<uint32_t> finished{0};
    std::vector<std::thread> threads;
    for (uint32_t t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (uint32_t i = 0; i < kPerThread; ++i) {
                EventRecord r = SequenceRecord(i, static_cast<uint8_t>(100 + t));
                if (!buffer.AddEvent(r))
                    ADD_FAILURE() << "append failed";
            }
            ++finished;
        });
    }
    std::map<uint8_t, uint32_t> nextOf;
    uint32_t delivered = 0;
    bool orderOk = true;
    std::thread reader([&] {
        std::mt19937 random(7);
        while (delivered < kThreads * kPerThread) {
            std::vector<EventRecord> answer;
            EventRecord r;
            while (answer.size() < 32 && buffer.ReadNextEvent(r))
                answer.push_back(r);
            if (answer.empty()) {
                std::this_thread::yield();
                continue;
            }
            if (random() % 4 == 0) {   // the answer was lost
                buffer.RewindRead();
                continue;
            }
            for (const EventRecord& e : answer) {
                orderOk = orderOk && IsEventRecordCheckValid(e) && SequenceOf(e) == nextOf[e.code];
                nextOf[e.code] = SequenceOf(e) + 1;
            }
            delivered += static_cast<uint32_t>(answer.size());
            buffer.AcknowledgeRead();
        }
    });
    std::thread worker([&] {
        while (!stop) {
            ring->WorkerTimeout();
        }
    });
    std::thread backup([&] {
        while (!stop) {
            ring->Lock();
            ring->GetCount();
            ring->IsChangedSinceCopy();
            ring->Unlock();
            ring->TakeChangedSinceCopy();
            std::this_thread::yield();
        }
    });

    // A deadlock shows as no progress; real waits here end in milliseconds.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while ((finished < kThreads || buffer.GetEventCount() > 0) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    if (std::chrono::steady_clock::now() >= deadline) {
        fprintf(stderr, "event ring threads made no progress: deadlock\n");
        std::abort();
    }
    appendersDone = true;
    for (std::thread& t : threads)
        t.join();
    reader.join();
    stop = true;
    worker.join();
    backup.join();
    EXPECT_TRUE(orderOk);
    EXPECT_EQ(delivered, kThreads * kPerThread);
    for (uint32_t t = 0; t < kThreads; ++t)
        EXPECT_EQ(nextOf[static_cast<uint8_t>(100 + t)], kPerThread);
}
