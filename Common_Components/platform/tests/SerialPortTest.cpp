/*
 * Runs CSerialPort against pseudo-terminals, so bytes and line settings pass through the kernel's
 * real terminal layer without serial hardware. SetUp points ZR5_ROOT at a temporary folder,
 * LinkPty puts a terminal under its dev folder, and a port opened by name then finds it there:
 * com1: is ttyS2, com2: is ttyS3, com3: is ttyS4. What a pty cannot show, such as modem lines and
 * the signal registration, is read from SimSerialLines, a process-wide record keyed by the board's
 * path and reset before each fixture test. The last test feeds the line watcher by hand and needs
 * no device.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>
#include "platform/CSerialLineWatcher.h"
#include "platform/CSerialPort.h"
#include "platform/DebugLog.h"
#include "platform/sim/SimSerialLines.h"

namespace {

// Polls about once a millisecond on the calling thread, so the condition must take whatever lock
// its data needs. It is tested before the clock, so one that already holds succeeds even with ms
// at 0.
bool WaitFor(const std::function<bool()>& done, int ms = 3000)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!done()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// Gathers received bytes. The test thread makes no call on the port while it waits for them, so
// they arrive from another thread and both sides go through the lock.
struct Collector {
    std::mutex lock;
    std::vector<unsigned char> bytes;
    static void OnByte(void* context, unsigned char byte)
    {
        Collector* c = static_cast<Collector*>(context);
        std::lock_guard<std::mutex> l(c->lock);
        c->bytes.push_back(byte);
    }
    size_t Size()
    {
        std::lock_guard<std::mutex> l(lock);
        return bytes.size();
    }
};

// A board root whose dev/ttyS2..ttyS4 can be linked to pseudo-terminals;
// the test holds the other (master) end.
class SerialPortTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        DebugLog::Instance().SetWriteOnExit(false);
        // mkdtemp writes the final name over the X's, so this has to be a writable array and not a
        // pointer to a literal.
        char tmpl[] = "/tmp/zr5-serial-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        m_root = tmpl;
        ASSERT_EQ(mkdir((m_root + "/dev").c_str(), 0755), 0);
        setenv("ZR5_ROOT", m_root.c_str(), 1);
        // The line record outlives a test; without the reset, a DTR, RTS or rate left by one test
        // would show in the next.
        SimSerialLines::Instance().Reset();
    }
    void TearDown() override
    {
        for (int fd : m_masters)
            close(fd);
        // rmdir removes only empty folders, so whatever a test creates under dev must be listed in
        // m_links or the temporary folder stays behind.
        for (const std::string& link : m_links)
            unlink(link.c_str());
        rmdir((m_root + "/dev").c_str());
        rmdir(m_root.c_str());
        unsetenv("ZR5_ROOT");
    }
    // Links dev/<tty> under the root to a new pty; returns its master end.
    int LinkPty(const char* tty)
    {
        // O_NOCTTY keeps the pty from becoming the test program's controlling terminal. The slave
        // end cannot be opened until unlockpt has run, so the link is made last.
        int master = posix_openpt(O_RDWR | O_NOCTTY);
        EXPECT_GE(master, 0);
        EXPECT_EQ(grantpt(master), 0);
        EXPECT_EQ(unlockpt(master), 0);
        std::string link = m_root + "/dev/" + tty;
        EXPECT_EQ(symlink(ptsname(master), link.c_str()), 0);
        m_masters.push_back(master);
        m_links.push_back(link);
        return master;
    }
    // Reads exactly n bytes from the master end, or fewer on a time-out.
    static std::vector<unsigned char> ReadMaster(int master, size_t n)
    {
        std::vector<unsigned char> got;
        while (got.size() < n) {
            pollfd p{master, POLLIN, 0};
            // The 3 seconds apply to each wait, not to the whole read; a master that keeps
            // delivering can hold the loop longer.
            if (poll(&p, 1, 3000) <= 0)
                break;
            unsigned char buf[512];
            ssize_t r = read(master, buf, sizeof(buf));
            if (r <= 0)
                break;
            // One read takes whatever is queued, up to 512 bytes, so surplus bytes beyond n are
            // kept and make the caller's comparison fail instead of being hidden.
            got.insert(got.end(), buf, buf + r);
        }
        return got;
    }

    std::string m_root;
    std::vector<int> m_masters;
    std::vector<std::string> m_links;
};

TEST_F(SerialPortTest, BytesFromTheLineReachTheCallbackInOrder)
{
    int master = LinkPty("ttyS2");
    CSerialPort port;
    Collector c;
    // Set before Open, so that the callback is in place by the time the first byte can arrive.
    port.SetReceiveCallback(&Collector::OnByte, &c);
    port.SetPortName("com1:");
    ASSERT_TRUE(port.Open());
    EXPECT_TRUE(port.IsOpen());
    EXPECT_EQ(port.PortIndex(), 1);

    std::vector<unsigned char> sent;
    // The i >> 8 term makes each block of 256 differ from the one before: i = 0 gives 0, while i =
    // 256 gives 1792 + 1, which is 1 in the low byte. With i * 7 alone both would be 0 and a lost
    // block would be harder to see.
    for (int i = 0; i < 2000; ++i)
        sent.push_back(static_cast<unsigned char>(i * 7 + (i >> 8)));
    // The total must stay a multiple of 100, or the last write would read past the vector. The
    // pause gives the receiving side time to drain the pty's limited buffer.
    for (size_t off = 0; off < sent.size(); off += 100) {
        ASSERT_EQ(write(master, sent.data() + off, 100), 100);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // Waits for at least the sent count, so duplicated bytes fail in the comparison below and not
    // as a time-out.
    ASSERT_TRUE(WaitFor([&] { return c.Size() >= sent.size(); }));
    std::lock_guard<std::mutex> l(c.lock);
    EXPECT_EQ(c.bytes, sent);
}

TEST_F(SerialPortTest, WrittenBytesArriveAtTheOtherEnd)
{
    int master = LinkPty("ttyS4");
    CSerialPort port;
    port.SetPortName("com3:");
    ASSERT_TRUE(port.Open());
    // Bytes that would be translated by a cooked line must pass untouched.
    const unsigned char frame[] = {0x81, 0x02, 0x00, 0x7E, '\n', '\r', 0x03, 0x11, 0x13, 0xFF};
    // A line with output processing on would send '\n' as "\r\n", giving 12 bytes at the master
    // where 11 are wanted.
    EXPECT_EQ(port.Write(frame, sizeof(frame)), static_cast<int>(sizeof(frame)));
    EXPECT_EQ(port.WriteByte(0x06), 1);
    // An empty write is a success of 0 bytes, unlike the -1 of a closed port.
    EXPECT_EQ(port.Write(frame, 0), 0);
    std::vector<unsigned char> want(frame, frame + sizeof(frame));
    want.push_back(0x06);
    EXPECT_EQ(ReadMaster(master, want.size()), want);
}

TEST_F(SerialPortTest, BaudRateIsAppliedAndRecorded)
{
    LinkPty("ttyS2");
    CSerialPort port;
    port.SetPortName("com1:");
    // A rate chosen while the port is closed is kept and applied by Open.
    port.SetBaudRate(57600);
    ASSERT_TRUE(port.Open());
    EXPECT_EQ(SimSerialLines::Instance().State("/dev/ttyS2").baudRate, 57600u);

    struct Case {
        uint32_t asked;
        uint32_t runs;
        speed_t speed;
    };
    // Rates that are not supported run at 19200: both 14400 and 12345 end there. The record holds
    // the rate that runs, not the one asked for.
    const Case cases[] = {{14400, 19200, B19200}, {19200, 19200, B19200}, {115200, 115200, B115200},
                          {921600, 921600, B921600}, {300, 300, B300}, {12345, 19200, B19200}};
    for (const Case& k : cases) {
        port.SetBaudRate(k.asked);
        EXPECT_EQ(SimSerialLines::Instance().State("/dev/ttyS2").baudRate, k.runs) << k.asked;
        // Read back from the open descriptor after each change, which proves that a new rate takes
        // effect without reopening and leaves 8 data bits, no parity, one stop bit and raw input
        // as they were.
        termios tio;
        ASSERT_EQ(tcgetattr(port.Descriptor(), &tio), 0);
        EXPECT_EQ(cfgetospeed(&tio), k.speed) << k.asked;
        EXPECT_EQ(tio.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
        EXPECT_EQ(tio.c_cflag & (PARENB | CSTOPB), 0u);
        EXPECT_EQ(tio.c_lflag & (ICANON | ECHO), 0u);
    }
    EXPECT_EQ(CSerialPort::EffectiveBaudRate(14400), 19200u);
}

TEST_F(SerialPortTest, PortsThatCannotBeOpenedReportFailure)
{
    LinkPty("ttyS2");
    // ttyS2 exists here, so "COM1:" and "com1" fail on the name alone: it is case-sensitive and
    // needs its colon.
    for (const char* name : {"com4:", "COM1:", "com1", "", "com0:"}) {
        CSerialPort port;
        port.SetPortName(name);
        EXPECT_FALSE(port.Open()) << name;
        EXPECT_FALSE(port.IsOpen());
    }
    // com2: is /dev/ttyS3, which the board root does not have.
    CSerialPort missing;
    missing.SetPortName("com2:");
    EXPECT_FALSE(missing.Open());
    EXPECT_FALSE(missing.IsOpen());
    EXPECT_EQ(missing.Descriptor(), -1);
    // The index stays 0 until an open succeeds, although the name is already set.
    EXPECT_EQ(missing.PortIndex(), 0);
    EXPECT_EQ(missing.Write("x", 1), -1);
    EXPECT_TRUE(missing.Purge(0xF));

    // A device node that is no terminal fails its line settings and is closed.
    ASSERT_EQ(close(open((m_root + "/dev/ttyS3").c_str(), O_CREAT | O_WRONLY, 0644)), 0);
    // Listed by hand because LinkPty did not make this file; TearDown then removes it.
    m_links.push_back(m_root + "/dev/ttyS3");
    EXPECT_FALSE(missing.Open());
    EXPECT_EQ(missing.Descriptor(), -1);

    LinkPty("ttyS4");
    CSerialPort later;
    later.SetPortName("com3:");
    EXPECT_TRUE(later.Open());
}

TEST_F(SerialPortTest, RenamingAnOpenPortReopensIt)
{
    LinkPty("ttyS2");
    int master3 = LinkPty("ttyS3");
    CSerialPort port;
    port.SetPortName("com1:");
    ASSERT_TRUE(port.Open());
    // The byte written next must come out of ttyS3's master, which shows that the port really
    // moved and did not just change its name.
    port.SetPortName("com2:");
    EXPECT_TRUE(port.IsOpen());
    EXPECT_EQ(port.PortIndex(), 2);
    EXPECT_EQ(port.WriteByte(0x55), 1);
    EXPECT_EQ(ReadMaster(master3, 1), std::vector<unsigned char>{0x55});
    port.Close();
    EXPECT_FALSE(port.IsOpen());
    // Closing twice is allowed.
    port.Close();
}

TEST_F(SerialPortTest, ModemLinesFollowTheLastSettingMadeWhileOpen)
{
    LinkPty("ttyS2");
    SimSerialLines& lines = SimSerialLines::Instance();
    CSerialPort port;
    port.SetPortName("com1:");
    port.SetDtr(false);   // closed: no effect, also not at the next open
    ASSERT_TRUE(port.Open());
    EXPECT_TRUE(lines.State("/dev/ttyS2").dtr);
    EXPECT_TRUE(lines.State("/dev/ttyS2").rts);

    port.SetRts(false);
    EXPECT_FALSE(lines.State("/dev/ttyS2").rts);
    EXPECT_TRUE(lines.State("/dev/ttyS2").dtr);
    port.Close();
    port.SetRts(true);    // closed again: ignored
    ASSERT_TRUE(port.Open());
    // RTS stays off across the close: false was the last setting made while open, and the true
    // made while closed does not count.
    EXPECT_FALSE(lines.State("/dev/ttyS2").rts);

    lines.SetDsr("/dev/ttyS2", true);
    lines.SetDcd("/dev/ttyS2", true);
    int bits = 0;
    ASSERT_TRUE(port.GetModemLines(&bits));
    // RTS is in the mask but not in the expected value, so the test also checks that it reads as
    // off.
    EXPECT_EQ(bits & (TIOCM_DSR | TIOCM_CAR | TIOCM_DTR | TIOCM_RTS), TIOCM_DSR | TIOCM_CAR | TIOCM_DTR);
    port.Close();
    EXPECT_FALSE(port.GetModemLines(&bits));
}

// Needs no lock: the test calls HandleDriverSignal itself and the callback runs within that call.
struct SignalCount {
    int calls = 0;
    int value = 0;
    static void OnSignal(void* context, siginfo_t*, int value)
    {
        SignalCount* s = static_cast<SignalCount*>(context);
        ++s->calls;
        s->value = value;
    }
};

// Builds the info a queued signal would carry, so the dispatch can be tested without raising one.
// Fields not set here are zero.
siginfo_t DriverSignal(int signo, int value)
{
    siginfo_t info;
    memset(&info, 0, sizeof(info));
    info.si_signo = signo;
    info.si_value.sival_int = value;
    return info;
}

// For com2: the signal number, the number inside the info and the value 600 must all match; each
// call before the good one breaks one of these or has no info.
TEST_F(SerialPortTest, DriverSignalReachesOnlyItsPortWithTheNotificationValue)
{
    LinkPty("ttyS3");
    SignalCount count;
    {
        CSerialPort port;
        port.SetPortName("com2:");
        // The false only says that the port is closed; the callback is kept and serves after Open.
        EXPECT_FALSE(port.SetSignalCallback(&SignalCount::OnSignal, &count));   // not open yet
        ASSERT_TRUE(port.Open());
        EXPECT_EQ(SimSerialLines::Instance().State("/dev/ttyS3").signalTarget, getpid());

        siginfo_t good = DriverSignal(42, 600);
        siginfo_t wrongValue = DriverSignal(42, 601);
        siginfo_t otherPort = DriverSignal(41, 600);
        CSerialPort::HandleDriverSignal(42, &wrongValue);
        CSerialPort::HandleDriverSignal(41, &otherPort);
        CSerialPort::HandleDriverSignal(43, &good);   // number and info disagree
        CSerialPort::HandleDriverSignal(42, nullptr);
        EXPECT_EQ(count.calls, 0);
        CSerialPort::HandleDriverSignal(42, &good);
        EXPECT_EQ(count.calls, 1);
        EXPECT_EQ(count.value, 600);

        port.Close();
        EXPECT_EQ(SimSerialLines::Instance().State("/dev/ttyS3").signalTarget, 0);
        CSerialPort::HandleDriverSignal(42, &good);
        EXPECT_EQ(count.calls, 1);
        ASSERT_TRUE(port.Open());   // the callback stays set: registered again
        CSerialPort::HandleDriverSignal(42, &good);
        EXPECT_EQ(count.calls, 2);
    }
    // count is declared outside the block so that it outlives the port; a call to a destroyed
    // port's callback would then show as a third count.
    siginfo_t good = DriverSignal(42, 600);
    CSerialPort::HandleDriverSignal(42, &good);   // the port is gone
    EXPECT_EQ(count.calls, 2);
}

// The watcher is driven sample by sample (one sample = 100 ms).
TEST(SerialLineWatcher, DsrMustSettleBeforeItIsReported)
{
    CSerialPort port(true);
    CSerialLineWatcher& w = *port.LineWatcher();
    EXPECT_FALSE(w.IsEnabled());   // idle until a port opens
    // state starts at -1, so a report that leaves it unset would show up in the list.
    auto run = [&](bool dsr, int samples, std::vector<int>* reports) {
        for (int i = 0; i < samples; ++i) {
            int state = -1;
            if (w.Sample(dsr, &state))
                reports->push_back(state);
        }
    };
    std::vector<int> reports;
    run(true, 10, &reports);    // on for 1 s
    run(false, 45, &reports);
    EXPECT_TRUE(reports.empty());
    // 10 samples on were too few, 20 are enough for a report of 1.
    run(true, 20, &reports);    // on for 2 s
    EXPECT_EQ(reports, std::vector<int>{1});
    // 30 samples off do not undo the reported 1, and the return to on adds no second 1. Only the
    // 50 off samples further down bring the 0.
    run(false, 30, &reports);   // off for 3 s
    run(true, 20, &reports);
    EXPECT_EQ(reports, std::vector<int>{1});
    run(false, 50, &reports);   // off for 5 s
    EXPECT_EQ(reports, (std::vector<int>{1, 0}));
    EXPECT_EQ(w.ReportedState(), 0);
}

}  // namespace
