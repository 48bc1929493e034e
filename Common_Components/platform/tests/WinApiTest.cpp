/*
 * Checks the Windows-style calls for files, devices, sleep, ticks, local time and power, as they
 * behave on a simulated board. Board paths land in a temporary root, so the tests can look at the
 * files, clock offset and command log that the calls leave there. Failures are reported the POSIX
 * way, with the errno value coming back from GetLastError. The platform clock is shared by the
 * process, so a test that switches it to manual relies on TearDown to switch it back.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <chrono>
#include <thread>
#include "platform/BoardDevice.h"
#include "platform/BoardPath.h"
#include "platform/PlatformClock.h"
#include "platform/WinApi.h"
#include "platform/sim/SimClock.h"
#include "platform/tests/TempBoardRoot.h"

namespace {
class WinApiTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Guards the machine: on a real board these tests would set its clock and switch it off.
        ASSERT_TRUE(IsSimulatedBoard());
        // With UTC as the local zone, results of GetLocalTime can be compared with gmtime_r.
        setenv("TZ", "UTC0", 1);
        tzset();
        mkdir(root.Path("/RamDisk").c_str(), 0755);
    }
    void TearDown() override { PlatformClock::Reset(); }

    static SYSTEMTIME Time(WORD y, WORD mo, WORD d, WORD h, WORD mi, WORD s, WORD ms)
    {
        // The day of the week stays 0, so a right one in a result was computed and not copied.
        SYSTEMTIME t = {};
        t.wYear = y;
        t.wMonth = mo;
        t.wDay = d;
        t.wHour = h;
        t.wMinute = mi;
        t.wSecond = s;
        t.wMilliseconds = ms;
        return t;
    }

    TempBoardRoot root;
};

int AccessMode(int fd)
{
    // The access modes are values of a small field, not single bits, so the field is masked out
    // and compared whole.
    return fcntl(fd, F_GETFL) & O_ACCMODE;
}
}  // namespace

TEST_F(WinApiTest, CreateFileMapsDispositionAndAccess)
{
    struct Case {
        DWORD disposition;
        DWORD access;
        int mode;
        bool truncates;
    } cases[] = {
        {CREATE_ALWAYS, GENERIC_READ, O_WRONLY, true},   // the read right opens write-only
        {CREATE_ALWAYS, GENERIC_WRITE, O_WRONLY, true},
        {CREATE_ALWAYS, GENERIC_READ | GENERIC_WRITE, O_RDWR, true},
        {OPEN_EXISTING, GENERIC_READ, O_RDONLY, false},
        {OPEN_EXISTING, GENERIC_WRITE, O_WRONLY, false},
        {OPEN_EXISTING, GENERIC_READ | GENERIC_WRITE, O_RDWR, false},
        {OPEN_ALWAYS, GENERIC_READ | 1u, O_RDWR, false},   // compared whole: not exactly the read right
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "disposition " << c.disposition << " access " << std::hex << c.access);
        // Written anew for each case, since a truncating case leaves the file empty for the next.
        root.Write("/RamDisk/file", "old content");
        HANDLE h = CreateFile("/RamDisk/file", c.access, 0, nullptr, c.disposition);
        ASSERT_GE(h, 0);
        EXPECT_EQ(AccessMode(h), c.mode);
        EXPECT_EQ(root.Read("/RamDisk/file").empty(), c.truncates);
        EXPECT_TRUE(CloseHandle(h));
    }
    // Only create-always creates; the board path lands inside the root.
    HANDLE h = CreateFile("/RamDisk/new", GENERIC_READ, 0, nullptr, CREATE_ALWAYS);
    ASSERT_GE(h, 0);
    CloseHandle(h);
    struct stat st;
    ASSERT_EQ(stat(root.Path("/RamDisk/new").c_str(), &st), 0);
    // The mask can be read only by setting it, so it is set to 0 and put back at once.
    mode_t mask = umask(0);
    umask(mask);
    EXPECT_EQ(st.st_mode & 0777, 0644u & ~mask);
}

TEST_F(WinApiTest, CreateFileFailureReportsAndGivesMinusOne)
{
    testing::internal::CaptureStdout();
    HANDLE h = CreateFile("/RamDisk/missing", GENERIC_READ, 0, nullptr, OPEN_ALWAYS);
    // Read before the captured text is fetched, because that does file work of its own and could
    // change errno.
    DWORD error = GetLastError();
    std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_EQ(h, INVALID_HANDLE_VALUE);
    EXPECT_EQ(error, static_cast<DWORD>(ENOENT));
    // The flags as opened: read-only, with large-file support where the
    // C library has a flag for it (0 on 64-bit x86, a bit on 32-bit ARM).
    unsigned largeFile = 0;
#ifdef O_LARGEFILE
    largeFile = O_LARGEFILE;
#endif
    char expected[64];
    snprintf(expected, sizeof(expected), "open Errno:2 (/RamDisk/missing) (%08X)\n", largeFile);
    EXPECT_EQ(printed, expected);
    EXPECT_FALSE(root.Exists("/RamDisk/missing"));
}

TEST_F(WinApiTest, ReadWriteFileAndTheirFailures)
{
    HANDLE h = CreateFile("/RamDisk/data", GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS);
    ASSERT_GE(h, 0);
    DWORD count = 0;
    EXPECT_TRUE(WriteFile(h, "abcdef", 6, &count));
    EXPECT_EQ(count, 6u);
    lseek(h, 1, SEEK_SET);
    char buffer[8] = {};
    EXPECT_TRUE(ReadFile(h, buffer, sizeof(buffer), &count));
    // Six bytes less the one skipped: a read that ends before the buffer is full still succeeds
    // and gives the real count.
    EXPECT_EQ(count, 5u);
    EXPECT_STREQ(buffer, "bcdef");
    CloseHandle(h);

    // A value that can't be a result, to show that a failed read sets the count to 0.
    count = 77;
    testing::internal::CaptureStdout();
    EXPECT_FALSE(ReadFile(h, buffer, sizeof(buffer), &count));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(EBADF));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "read error:9\n");
    EXPECT_EQ(count, 0u);
}

namespace {
// A driver model that keeps the block it was given.
class BlockModel : public SimDevice {
public:
    // Hands out a real descriptor, so the handle can be closed like that of a file.
    int Open(int flags) override { return ::open("/dev/null", flags); }
    int Ioctl(int fd, unsigned long request, void* arg) override
    {
        (void)fd;
        lastRequest = request;
        // Copied, not kept as a pointer, so the test can look at it after the call has ended.
        block = *static_cast<DeviceIoBlock*>(arg);
        // One request code fails as an ioctl does, with errno set and -1 returned.
        if (request == 0xBAD) {
            errno = EINVAL;
            return -1;
        }
        return 0;
    }
    unsigned long lastRequest = 0;
    DeviceIoBlock block = {};
};
}  // namespace

TEST_F(WinApiTest, DeviceIoControlPassesTheFourWordBlock)
{
    auto model = std::make_shared<BlockModel>();
    RegisterSimDevice("/dev/TEST0", model);
    HANDLE h = CreateFile("/dev/TEST0", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING);
    ASSERT_GE(h, 0);
    char in[3] = {1, 2, 3};
    char out[5];
    DWORD returned = 99;
    // The driver gets the caller's own addresses and sizes in one block. Nothing is copied or
    // translated on the way, which is why the buffers' contents don't matter here.
    EXPECT_TRUE(DeviceIoControl(h, 0x1234, in, sizeof(in), out, sizeof(out), &returned, nullptr));
    EXPECT_EQ(model->lastRequest, 0x1234u);
    EXPECT_EQ(model->block.inBuffer, reinterpret_cast<uintptr_t>(in));
    EXPECT_EQ(model->block.inSize, 3u);
    EXPECT_EQ(model->block.outBuffer, reinterpret_cast<uintptr_t>(out));
    EXPECT_EQ(model->block.outSize, 5u);
    EXPECT_EQ(returned, 99u);   // sizes travel inside the buffers
    EXPECT_FALSE(DeviceIoControl(h, 0xBAD, nullptr, 0, nullptr, 0, nullptr, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(EINVAL));
    EXPECT_TRUE(CloseHandle(h));
    UnregisterSimDevice("/dev/TEST0");

    // The handle is closed and the device gone, so the call fails with 9, EBADF.
    EXPECT_FALSE(DeviceIoControl(h, 0x1234, in, sizeof(in), out, sizeof(out), nullptr, nullptr));
    EXPECT_EQ(GetLastError(), 9u);
    EXPECT_TRUE(CloseHandle(h));   // always true
}

namespace {
// Atomic because the signal handler adds to it while the sender thread runs and the test reads it.
std::atomic<int> g_interrupts(0);
void CountSignal(int)
{
    g_interrupts.fetch_add(1);
}
}  // namespace

TEST_F(WinApiTest, SleepLastsItsTimeWhileSignalsArrive)
{
    struct sigaction action = {};
    action.sa_handler = CountSignal;   // no SA_RESTART: nanosleep is interrupted
    sigemptyset(&action.sa_mask);
    sigaction(SIGUSR1, &action, nullptr);
    // Taken before the sender starts, so that the signals hit the sleeping thread and not
    // whichever thread the system picks.
    pthread_t sleeper = pthread_self();
    std::atomic<bool> done(false);
    std::thread sender([&] {
        while (!done.load()) {
            pthread_kill(sleeper, SIGUSR1);
            usleep(2000);
        }
    });
    // Sleeps of 20 ms until more than three signals came (on a loaded
    // machine the sender may run rarely; 30 s only guard against a hang):
    // each sleep lasts its whole time.
    timespec start, end;
    const auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (g_interrupts.load() <= 3 && std::chrono::steady_clock::now() < guard) {
        clock_gettime(CLOCK_MONOTONIC, &start);
        // With a signal about every 2 ms, one sleep is broken off several times. It has to go on
        // with the time that remains; returning at the first signal would end it after roughly 2
        // ms.
        Sleep(20);
        clock_gettime(CLOCK_MONOTONIC, &end);
        const double ms = (end.tv_sec - start.tv_sec) * 1000.0 + (end.tv_nsec - start.tv_nsec) / 1e6;
        EXPECT_GE(ms, 20.0);
    }
    done.store(true);
    // The sender must have ended before the default action comes back, because an unhandled
    // SIGUSR1 ends the process.
    sender.join();
    signal(SIGUSR1, SIG_DFL);
    EXPECT_GT(g_interrupts.load(), 3);

    clock_gettime(CLOCK_MONOTONIC, &start);
    Sleep(0);
    // A negative time returns at once and isn't taken for a huge unsigned one.
    Sleep(-5);
    clock_gettime(CLOCK_MONOTONIC, &end);
    EXPECT_LT((end.tv_sec - start.tv_sec) * 1000.0 + (end.tv_nsec - start.tv_nsec) / 1e6, 5.0);
}

TEST_F(WinApiTest, TickFollowsTheManualClockAndWraps)
{
    PlatformClock::StartManual(0xFFFFFF00u);
    EXPECT_EQ(GetTickCount(), 0xFFFFFF00u);
    usleep(3000);
    EXPECT_EQ(GetTickCount(), 0xFFFFFF00u);   // stands still until advanced
    int woken = 0;
    int id = PlatformClock::AddAdvanceListener([&] { ++woken; });
    // 0xFFFFFF00 + 0x180 is 0x100000080. The tick keeps the low 32 bits, 0x80, while the 64-bit
    // count keeps the carry.
    PlatformClock::Advance(0x180);
    EXPECT_EQ(GetTickCount(), 0x80u);
    EXPECT_EQ(PlatformClock::MonotonicMs(), 0x100000080ull);
    PlatformClock::RemoveAdvanceListener(id);
    PlatformClock::Advance(1);
    // The second advance came after the listener was removed, so it isn't counted.
    EXPECT_EQ(woken, 1);
}

TEST_F(WinApiTest, TickKeepsCountingWhenTheClockIsSetBack)
{
    // The machine clock goes first, since the manual clock stays on once started.
    for (bool manual : {false, true}) {
        SCOPED_TRACE(manual ? "manual" : "machine clock");
        if (manual)
            PlatformClock::StartManual();
        DWORD before = GetTickCount();
        SYSTEMTIME past = Time(2001, 1, 1, 0, 0, 0, 0);
        ASSERT_TRUE(SetLocalTime(&past));
        PlatformClock::Advance(5);
        DWORD after = GetTickCount();
        EXPECT_GE(after - before, manual ? 5u : 0u);
        // The difference is unsigned, so a tick that went back by 1 ms would show as 4,294,967,295
        // and fail here.
        EXPECT_LT(after - before, 1000u);
        SYSTEMTIME now;
        GetLocalTime(&now);
        EXPECT_EQ(now.wYear, 2001);
    }
}

TEST_F(WinApiTest, LocalTimeMovesTheSimulatedBatteryClockOnly)
{
    time_t machineBefore = time(nullptr);
    SYSTEMTIME set = Time(2030, 6, 15, 10, 20, 30, 500);
    ASSERT_TRUE(SetLocalTime(&set));
    SYSTEMTIME now;
    GetLocalTime(&now);
    EXPECT_EQ(now.wYear, 2030);
    EXPECT_EQ(now.wMonth, 6);
    EXPECT_EQ(now.wDay, 15);
    EXPECT_EQ(now.wDayOfWeek, 6);   // a Saturday
    EXPECT_EQ(now.wHour, 10);
    EXPECT_EQ(now.wMinute, 20);
    // The clock was set to half past the second, so it may have moved on to 31 by now.
    EXPECT_LE(now.wSecond, 31);
    // The machine keeps its own time; the offset is in the root.
    EXPECT_LE(std::llabs(static_cast<long long>(time(nullptr) - machineBefore)), 2);
    std::string offset = root.Read("/sim/clock");
    ASSERT_FALSE(offset.empty());
    EXPECT_GT(std::atoll(offset.c_str()), 0);

    // The battery clock survives a restart: it is read from the file when
    // the program starts (the offset is kept in memory while it runs).
    root.Write("/sim/clock", "3600000\n");
    // Drops the offset held in memory, as a restart would. The next call reads the 3,600,000 ms
    // from the file, one hour ahead of the machine.
    ForgetSimClockOffset();
    time_t expected = time(nullptr) + 3600;
    GetLocalTime(&now);
    struct tm t;
    gmtime_r(&expected, &t);
    EXPECT_EQ(now.wHour, t.tm_hour);

    // A manual advance moves the local time with the tick.
    PlatformClock::StartManual();
    PlatformClock::Advance(2 * 3600 * 1000);
    GetLocalTime(&now);
    // Taken modulo 24, because 23:00 and two hours more is 01:00.
    EXPECT_EQ(now.wHour, (t.tm_hour + 2) % 24);

    // Read many times to catch different fractions: milliseconds of clock and offset together must
    // carry into the seconds and not exceed 999.
    for (int i = 0; i < 200; ++i) {
        GetLocalTime(&now);
        ASSERT_LE(now.wMilliseconds, 999);
    }
}

TEST_F(WinApiTest, SetLocalTimeRefusesRecordsThatNameNoTime)
{
    // One field is out of range in each record. The C library's mktime would turn 31 April into 1
    // May; here such a date is refused, and so is a time before 1970.
    const SYSTEMTIME bad[] = {
        Time(2024, 13, 1, 0, 0, 0, 0), Time(2024, 0, 1, 0, 0, 0, 0),  Time(2024, 4, 31, 0, 0, 0, 0),
        Time(2023, 2, 29, 0, 0, 0, 0), Time(2024, 1, 1, 24, 0, 0, 0), Time(2024, 1, 1, 0, 60, 0, 0),
        Time(2024, 1, 1, 0, 0, 60, 0), Time(2024, 1, 1, 0, 0, 0, 1000), Time(1969, 12, 31, 0, 0, 0, 0),
    };
    for (const SYSTEMTIME& t : bad) {
        SCOPED_TRACE(testing::Message() << t.wYear << "-" << t.wMonth << "-" << t.wDay << " " << t.wHour << ":"
                                        << t.wMinute << ":" << t.wSecond << "." << t.wMilliseconds);
        EXPECT_FALSE(SetLocalTime(&t));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(EINVAL));
    }
    EXPECT_FALSE(SetLocalTime(nullptr));
    // None of the refused calls may leave an offset behind.
    EXPECT_FALSE(root.Exists("/sim/clock"));
    SYSTEMTIME leap = Time(2024, 2, 29, 23, 59, 59, 999);
    EXPECT_TRUE(SetLocalTime(&leap));
}

TEST_F(WinApiTest, PowerStateOffRunsPoweroffOtherFlagsRefused)
{
    testing::internal::CaptureStdout();
    EXPECT_EQ(SetSystemPowerState(nullptr, 0), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "kvx$$$ SetSystemPowerState undefined flags\n");
    EXPECT_FALSE(root.Exists("/sim/commands.log"));

    // Switching off ends the calling process, so it runs in a child. Exit code 65 stands for the
    // power-off and 1 for a call that returned.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        SetSystemPowerState(nullptr, POWER_STATE_OFF);
        _exit(1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 65);
    // The child wrote to the root it shares with the parent, so the command can be read after it
    // has ended.
    EXPECT_EQ(root.Read("/sim/commands.log"), "poweroff\n");
}
