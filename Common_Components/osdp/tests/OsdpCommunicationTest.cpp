#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>
#include "osdp/OsdpCommunication.h"
#include "platform/DebugLog.h"
#include "platform/sim/SimSerialLines.h"

namespace {

using Bytes = std::vector<uint8_t>;

// "com2:" of a temporary board root, linked to a pseudo-terminal whose
// master end plays the reader bus.
class OsdpCommunicationTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        DebugLog::Instance().SetWriteOnExit(false);
        char tmpl[] = "/tmp/zr5-osdp-line-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        m_root = tmpl;
        ASSERT_EQ(mkdir((m_root + "/dev").c_str(), 0755), 0);
        setenv("ZR5_ROOT", m_root.c_str(), 1);
        SimSerialLines::Instance().Reset();
        m_master = posix_openpt(O_RDWR | O_NOCTTY);
        ASSERT_GE(m_master, 0);
        ASSERT_EQ(grantpt(m_master), 0);
        ASSERT_EQ(unlockpt(m_master), 0);
        m_link = m_root + "/dev/ttyS3";
        ASSERT_EQ(symlink(ptsname(m_master), m_link.c_str()), 0);
    }
    void TearDown() override
    {
        m_line.reset();
        if (m_master >= 0)
            close(m_master);
        unlink(m_link.c_str());
        rmdir((m_root + "/dev").c_str());
        rmdir(m_root.c_str());
        unsetenv("ZR5_ROOT");
    }
    // The line ends an answer at a silence of 500 ms instead of the wire's
    // 20: on a loaded machine the test's own threads may pause for longer
    // than 20 ms between the bytes of one answer.
    void OpenLine()
    {
        m_line.reset(new OsdpCommunication("com2:", 500));
        ASSERT_TRUE(m_line->Open());
    }
    void Send(const Bytes& bytes)
    {
        ASSERT_EQ(write(m_master, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }
    Bytes ReadMaster(size_t n)
    {
        Bytes got;
        while (got.size() < n) {
            pollfd p{m_master, POLLIN, 0};
            if (poll(&p, 1, 3000) <= 0)
                break;
            uint8_t buf[256];
            ssize_t r = read(m_master, buf, sizeof(buf));
            if (r <= 0)
                break;
            got.insert(got.end(), buf, buf + r);
        }
        return got;
    }
    // Waits (at most 30 s) until the line has received n bytes not yet read.
    bool LineHolds(size_t n)
    {
        for (int i = 0; i < 30000 && m_line->PendingBytes() < n; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return m_line->PendingBytes() >= n;
    }
    Bytes Collect(int capacity = 128)
    {
        Bytes buf(static_cast<size_t>(capacity));
        const int n = m_line->Read(buf.data(), capacity);
        buf.resize(n > 0 ? static_cast<size_t>(n) : 0);
        return buf;
    }

    std::string m_root;
    std::string m_link;
    int m_master = -1;
    std::unique_ptr<OsdpCommunication> m_line;
};

}

TEST_F(OsdpCommunicationTest, WritesACommandAndCollectsBurstsUpToTheFirstSilence)
{
    OpenLine();
    const Bytes poll{0xFF, 0x53, 0x01, 0x07, 0x00, 0x00, 0x60, 0x45};
    ASSERT_EQ(m_line->Write(poll.data(), static_cast<int>(poll.size())), static_cast<int>(poll.size()));
    EXPECT_EQ(ReadMaster(poll.size()), poll);

    // Two bursts make one answer: the second follows as soon as the line
    // has received the first, inside the silence that ends an answer.
    std::thread reader([this] {
        Send(Bytes{0x53, 0x81, 0x07});
        LineHolds(3);
        Send(Bytes{0x00, 0x00, 0x40, 0xE5});
    });
    EXPECT_EQ(Collect(), (Bytes{0x53, 0x81, 0x07, 0x00, 0x00, 0x40, 0xE5}));
    reader.join();

    // The answer ends at the silence; a burst after it is not part of the
    // answer, and the next write discards it before the command goes out.
    Send(Bytes{1, 2, 3});
    EXPECT_EQ(Collect(), (Bytes{1, 2, 3}));
    Send(Bytes{4, 5, 6});
    ASSERT_TRUE(LineHolds(3)) << "the late burst did not reach the line";
    ASSERT_GT(m_line->Write(poll.data(), static_cast<int>(poll.size())), 0);
    EXPECT_EQ(ReadMaster(poll.size()), poll);
    EXPECT_TRUE(Collect().empty());   // nothing within 200 ms
}

TEST_F(OsdpCommunicationTest, AnswerBeyondTheCapacityIsCutAndTheRestDropped)
{
    OpenLine();
    Bytes big;
    for (int i = 0; i < 200; ++i)
        big.push_back(static_cast<uint8_t>(i));
    Send(big);
    const Bytes got = Collect(128);
    EXPECT_EQ(got, Bytes(big.begin(), big.begin() + 128));
    Send(Bytes{0xAA});
    EXPECT_EQ(Collect(128), Bytes{0xAA});
    // No destination: nothing is copied, the buffer is still emptied.
    Send(Bytes{0xBB});
    ASSERT_TRUE(LineHolds(1));
    EXPECT_EQ(m_line->Read(nullptr, 10), 0);
    EXPECT_EQ(m_line->PendingBytes(), 0u);
    m_line->ClearReceiveBuffer();
}

TEST_F(OsdpCommunicationTest, RatesReopeningAndAMissingPort)
{
    OpenLine();
    m_line->SetBaudRate(14400);
    EXPECT_EQ(SimSerialLines::Instance().State("/dev/ttyS3").baudRate, 19200u);
    EXPECT_EQ(m_line->BaudRate(), 19200u);
    m_line->SetBaudRate(115200);
    EXPECT_EQ(SimSerialLines::Instance().State("/dev/ttyS3").baudRate, 115200u);

    // Closed and opened again (the poll engine's stop and start).
    m_line->Close();
    ASSERT_TRUE(m_line->Open());
    Send(Bytes{7, 8});
    EXPECT_EQ(Collect(), (Bytes{7, 8}));

    unlink(m_link.c_str());
    OsdpCommunication gone("com2:");
    EXPECT_FALSE(gone.Open());
    OsdpCommunication unknown("com9:");
    EXPECT_FALSE(unknown.Open());
}
