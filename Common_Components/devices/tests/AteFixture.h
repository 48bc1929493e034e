// Shared fixture of the factory-test tests: a simulated board with the
// device models, the three serial ports as pseudo-terminals (the test holds
// the tester's end of "com3:" and the loop ends of "com1:" and "com2:"),
// the co-processor link and a CAte whose pauses take no time and whose ticks
// the tests give by hand.
#pragma once
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>
#include "core/CController.h"
#include "devices/CAte.h"
#include "devices/CMcuCoProcessor.h"
#include "devices/sim/SimCoProcessor.h"
#include "devices/sim/SimIoControlModule.h"
#include "devices/sim/SimPowerMonitor.h"
#include "platform/RunCommand.h"
#include "platform/SignalThread.h"
#include "platform/WinApi.h"
#include "platform/sim/SimLedPatternDevice.h"
#include "platform/sim/SimWatchdog.h"
#include "platform/tests/SimBoardFixture.h"

typedef std::vector<uint8_t> Bytes;

// A test-link frame as the tester sends it.
inline Bytes AteRequest(uint16_t command, const Bytes& payload)
{
    // The length counts command (2), header check (1), payload and checksum (2), but not the start
    // byte, itself or the end byte. An empty payload gives 5 in a frame of 9 bytes.
    const uint16_t length = static_cast<uint16_t>(payload.size() + 5);
    Bytes f{0x7E, static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length), static_cast<uint8_t>(command >> 8),
            static_cast<uint8_t>(command)};
    // The low byte of the sum of both length and both command bytes. Command 0x6036 without
    // payload: 0x00 + 0x05 + 0x60 + 0x36 = 0x9B.
    f.push_back(static_cast<uint8_t>(f[1] + f[2] + f[3] + f[4]));
    f.insert(f.end(), payload.begin(), payload.end());
    // The checksum leaves out the start byte but takes in the header check, so it must be built
    // after that byte is in place. For the empty 0x6036 frame it is 0x9B + 0x9B = 0x0136, sent
    // high byte first.
    uint16_t sum = 0;
    for (size_t i = 1; i < f.size(); ++i)
        sum = static_cast<uint16_t>(sum + f[i]);
    f.push_back(static_cast<uint8_t>(sum >> 8));
    f.push_back(static_cast<uint8_t>(sum));
    f.push_back(0x7F);
    return f;
}

// One end of a pseudo-terminal linked at a board device path.
class PtyEnd {
public:
    ~PtyEnd()
    {
        if (m_fd >= 0)
            close(m_fd);
    }
    // Keeps the master side and links the slave's name at the device path under the root, so a
    // program opening that path talks to this object. The link path must still be free, since
    // symlink does not replace an existing entry. O_NOCTTY keeps the terminal from becoming the
    // test's controlling terminal.
    bool Create(const std::string& root, const std::string& device)
    {
        m_fd = posix_openpt(O_RDWR | O_NOCTTY);
        if (m_fd < 0 || grantpt(m_fd) != 0 || unlockpt(m_fd) != 0)
            return false;
        const char* name = ptsname(m_fd);
        return name != nullptr && symlink(name, (root + device).c_str()) == 0;
    }
    void Send(const Bytes& bytes) const
    {
        size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = write(m_fd, bytes.data() + done, bytes.size() - done);
            // A failed write ends quietly; the test then notices it by the reply that does not
            // come.
            if (n <= 0)
                return;
            done += static_cast<size_t>(n);
        }
    }
    // Returns fewer bytes than asked for when the line goes quiet. The wait starts anew for each
    // piece that arrives, so it limits the gap between pieces and not the whole call.
    Bytes Receive(size_t count, int waitMs = 2000) const
    {
        Bytes out;
        while (out.size() < count) {
            pollfd p{m_fd, POLLIN, 0};
            if (poll(&p, 1, waitMs) <= 0 || (p.revents & POLLIN) == 0)
                break;
            uint8_t buffer[512];
            // Never reads past the requested count, so the bytes of a following frame stay in the
            // terminal for the next call.
            size_t want = count - out.size() < sizeof(buffer) ? count - out.size() : sizeof(buffer);
            const ssize_t n = read(m_fd, buffer, want);
            if (n <= 0)
                break;
            out.insert(out.end(), buffer, buffer + n);
        }
        return out;
    }

private:
    int m_fd = -1;
};

// A reply frame as the tester reads it.
struct AteReply {
    bool complete = false;   // start, length, header check, checksum and end byte right
    // Stays 0 if the frame did not arrive in full, but is filled in when a check fails, so look at
    // complete as well.
    uint16_t command = 0;
    Bytes payload;
    Bytes raw;
};

// SetUp builds the board, the terminals, the controller and the co-processor link, but not CAte: a
// test calls StartAte itself, after setting any model inputs that must be in place at the start.
// From then on it talks through tester with Ask, or with Send and Read where the raw bytes matter,
// and moves time on with Ticks.
class AteTest : public SimBoardTest {
protected:
    void SetUp() override
    {
        SimBoardTest::SetUp();
        // A new thread inherits the signal mask of its creator, so the blocking comes before the
        // signal thread and the later set-up steps.
        ASSERT_TRUE(SignalThread::BlockSignals());
        ASSERT_TRUE(SignalThread::Start());
        icm = RegisterIoControlModel();
        pmm = RegisterPowerMonitorModel();
        RegisterLedPatternModels();
        watchdog = RegisterWatchdogModel();
        ASSERT_TRUE(SimBoardPowerUp());
        mcu = RegisterCoProcessorModel();
        // The device links have to exist before StartAte, as CAte talks to the tester through
        // /dev/ttyS4; line1 stands at "com1:" and line2 at "com2:".
        ASSERT_TRUE(tester.Create(m_root, "/dev/ttyS4"));
        ASSERT_TRUE(line1.Create(m_root, "/dev/ttyS2"));
        ASSERT_TRUE(line2.Create(m_root, "/dev/ttyS3"));
        controller.reset(new CController(false));
        g_Controller = controller.get();
        link.reset(new CMcuCoProcessor(nullptr));
        ASSERT_TRUE(link->IsInitialized());
    }

    void TearDown() override
    {
        // CAte holds a plain pointer to the controller, so it goes first. The global pointer is
        // cleared before the controller it names is destroyed, and the models go last.
        ate.reset();
        link.reset();
        g_Controller = nullptr;
        controller.reset();
        UnregisterCoProcessorModel();
        UnregisterWatchdogModel();
        UnregisterSimDevice("/dev/ICM0");
        UnregisterPowerMonitorModel();
        UnregisterLedPatternModels();
        SimBoardTest::TearDown();
    }

    // Pass false to test what happens before the link is engaged, or to engage it with another
    // payload than 0.
    void StartAte(bool engage = true)
    {
        AteServices services;
        services.sleep = [](unsigned) {};
        services.runTicks = false;
        // The callback counts instead of rebooting. The counter is atomic because the tests poll
        // it while CAte may call from another thread.
        std::atomic<unsigned>* reboots = &reboots_;
        services.reboot = [reboots] { ++*reboots; };
        ate.reset(new CAte(controller.get(), services));
        // Start-up completes in the background; wait about three seconds at most.
        for (int i = 0; i < 3000 && !ate->Started(); ++i)
            Sleep(1);
        ASSERT_TRUE(ate->Started());
        ASSERT_TRUE(ate->DevicesReady());
        if (engage) {
            ASSERT_EQ(Ask(0x6000, {0}).command, 0x0004);
        }
    }

    AteReply Read(int waitMs = 2000)
    {
        AteReply r;
        r.raw = tester.Receive(3, waitMs);
        if (r.raw.size() < 3 || r.raw[0] != 0x7E)
            return r;
        const uint16_t length = static_cast<uint16_t>((r.raw[1] << 8) | r.raw[2]);
        // What is left is the counted part plus the end byte: an acknowledgement has length 5, so
        // 6 bytes follow the 3 already read. These use the default wait, whatever waitMs was given
        // for the start of the frame.
        Bytes rest = tester.Receive(length + 1u);
        r.raw.insert(r.raw.end(), rest.begin(), rest.end());
        if (r.raw.size() != length + 4u)
            return r;
        r.command = static_cast<uint16_t>((r.raw[3] << 8) | r.raw[4]);
        // The payload lies between the header check at index 5 and the checksum at index length +
        // 1. Length 8 gives indexes 6 to 8, three bytes.
        r.payload.assign(r.raw.begin() + 6, r.raw.begin() + length + 1);
        // As long as the four header bytes add up to less than 256, their sum equals the header
        // check, so twice that byte covers them and the check itself. An acknowledgement gives 2 x
        // 9 = 0x12.
        uint32_t sum = 2u * r.raw[5];
        for (uint8_t b : r.payload)
            sum += b;
        r.complete = r.raw[5] == static_cast<uint8_t>(r.raw[1] + r.raw[2] + r.raw[3] + r.raw[4]) &&
                     static_cast<uint32_t>((r.raw[length + 1] << 8) | r.raw[length + 2]) == (sum & 0xFFFF) && r.raw[length + 3] == 0x7F;
        return r;
    }

    AteReply Ask(uint16_t command, const Bytes& payload)
    {
        tester.Send(AteRequest(command, payload));
        // Takes the next frame whatever its command, so a test must have read or drained earlier
        // replies first.
        AteReply r = Read();
        EXPECT_TRUE(r.complete) << "reply to 0x" << std::hex << command;
        return r;
    }

    // Nothing comes within a short time.
    bool Silent(int waitMs = 150) { return tester.Receive(1, waitMs).empty(); }

    void Ticks(unsigned n)
    {
        // OnTick runs on the test's thread; with runTicks off, the countdowns move by these calls.
        for (unsigned i = 0; i < n; ++i)
            ate->OnTick();
    }

    // Reads the flash anew at each call, so copies taken before and after a command can be
    // compared.
    PCB_DATA FlashPcb() const
    {
        PCB_DATA pcb;
        Bytes b = ReadBytes("/dev/mtd3", 0, sizeof(pcb));
        memcpy(&pcb, b.data(), sizeof(pcb));
        return pcb;
    }

    void WriteFileBytes(const std::string& boardPath, const Bytes& bytes) const
    {
        std::ofstream f(File(boardPath), std::ios::binary | std::ios::trunc);
        f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }

    PtyEnd tester, line1, line2;
    std::shared_ptr<SimIoControlModule> icm;
    std::shared_ptr<SimPowerMonitor> pmm;
    std::shared_ptr<SimWatchdog> watchdog;
    std::shared_ptr<SimCoProcessor> mcu;
    std::unique_ptr<CController> controller;
    std::unique_ptr<CMcuCoProcessor> link;
    std::unique_ptr<CAte> ate;
    // CAte's reboot callback reaches this through a plain pointer, so ate must be reset before the
    // fixture is destroyed, as TearDown does.
    std::atomic<unsigned> reboots_{0};
};
