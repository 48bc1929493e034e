// The factory production test's request handling: arbitrary test-link
// frames (made well-formed here: length, header check, checksum and end
// byte) or raw bytes go to the test link of a CAte on a simulated board
// with its device models, and every reply it writes to "com3:" must be a
// well-formed frame. The board's factory block and data window are put
// back before every input; the CAte is made once (its devices take their
// threads down slowly), so its engaged and LED states carry over.
//
// Input: records [op][length u16 little-endian][bytes]. op bit 7: raw bytes
// for the test link; else op & 31 picks the command (the last value: the
// command from the first two bytes) and the bytes are its payload; op bits
// 5..6: that many times 50 ticks pass afterwards.
//
// Left out: the serial loop test (the board's loop cable between "com1:"
// and "com2:" is not there), and the storage speed test is given at most
// 64 KiB (it writes and copies what it is asked for).
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>
#include "FuzzBoard.h"
#include "FuzzInput.h"
#include "core/CController.h"
#include "devices/CAte.h"
#include "devices/CMcuCoProcessor.h"
#include "devices/sim/SimCoProcessor.h"
#include "devices/sim/SimIoControlModule.h"
#include "devices/sim/SimPowerMonitor.h"
#include "platform/SignalThread.h"
#include "platform/sim/SimLedPatternDevice.h"
#include "platform/sim/SimWatchdog.h"

namespace {

using fuzzinput::Require;

// The master end of a pseudo-terminal linked at a board device path.
int LinkPty(const std::string& root, const char* device)
{
    const int fd = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK);
    Require(fd >= 0 && grantpt(fd) == 0 && unlockpt(fd) == 0);
    const char* name = ptsname(fd);
    Require(name != nullptr && symlink(name, (root + device).c_str()) == 0);
    return fd;
}

std::vector<uint8_t> ReadFile(const std::string& path)
{
    std::vector<uint8_t> bytes;
    const int fd = open(path.c_str(), O_RDONLY);
    Require(fd >= 0);
    uint8_t buffer[4096];
    ssize_t n;
    while ((n = read(fd, buffer, sizeof(buffer))) > 0)
        bytes.insert(bytes.end(), buffer, buffer + n);
    close(fd);
    return bytes;
}

void WriteFile(const std::string& path, const std::vector<uint8_t>& bytes)
{
    const int fd = open(path.c_str(), O_WRONLY);
    Require(fd >= 0);
    Require(pwrite(fd, bytes.data(), bytes.size(), 0) == static_cast<ssize_t>(bytes.size()));
    close(fd);
}

struct Fixture {
    std::string root;
    int tester = -1, line1 = -1, line2 = -1;
    std::shared_ptr<SimIoControlModule> icm;
    std::shared_ptr<SimPowerMonitor> pmm;
    std::shared_ptr<SimWatchdog> watchdog;
    std::shared_ptr<SimCoProcessor> mcu;
    CController* controller = nullptr;
    CMcuCoProcessor* link = nullptr;
    CAte* ate = nullptr;
    std::vector<uint8_t> factoryBlock;
    std::vector<uint8_t> reply;

    Fixture()
    {
        root = fuzzboard::MakeBoard("factorytest-fuzz");
        Require(SignalThread::Start());
        icm = RegisterIoControlModel();
        pmm = RegisterPowerMonitorModel();
        RegisterLedPatternModels();
        watchdog = RegisterWatchdogModel();
        Require(SimBoardPowerUp());
        mcu = RegisterCoProcessorModel();
        tester = LinkPty(root, "/dev/ttyS4");
        line1 = LinkPty(root, "/dev/ttyS2");
        line2 = LinkPty(root, "/dev/ttyS3");
        controller = new CController(false);
        g_Controller = controller;
        link = new CMcuCoProcessor(nullptr);
        Require(link->IsInitialized());
        factoryBlock = ReadFile(root + "/dev/mtd3");
        AteServices services;
        services.sleep = [](unsigned) {};
        services.runTicks = false;
        services.reboot = [] {};
        ate = new CAte(controller, services);
        for (int i = 0; i < 10000 && !ate->Started(); ++i)
            usleep(200);
        Require(ate->Started() && ate->DevicesReady());
        // Before the objects made so far are destroyed at exit, the threads
        // of the test and of the links end.
        atexit(TearDown);
    }

    static void TearDown()
    {
        Fixture& f = Get();
        delete f.ate;
        f.ate = nullptr;
        delete f.link;
        f.link = nullptr;
        g_Controller = nullptr;
        delete f.controller;
        f.controller = nullptr;
        UnregisterCoProcessorModel();
        UnregisterWatchdogModel();
        UnregisterPowerMonitorModel();
        UnregisterLedPatternModels();
        SignalThread::Stop();
    }

    // What the test wrote to "com3:" since the last look: whole frames,
    // each well-formed.
    void CheckReplies()
    {
        uint8_t buffer[4096];
        for (;;) {
            ssize_t n = read(tester, buffer, sizeof(buffer));
            if (n <= 0)
                break;
            reply.insert(reply.end(), buffer, buffer + n);
        }
        for (int fd : {line1, line2})
            while (read(fd, buffer, sizeof(buffer)) > 0) {
            }
        size_t at = 0;
        while (reply.size() - at >= 3) {
            Require(reply[at] == CAte::kStartByte);
            const unsigned length = static_cast<unsigned>(reply[at + 1] << 8 | reply[at + 2]);
            Require(length >= CAte::kMinLength && length <= CAte::kMaxLength);
            if (reply.size() - at < length + 4u)
                break;
            const uint8_t* f = reply.data() + at;
            Require(f[5] == static_cast<uint8_t>(f[1] + f[2] + f[3] + f[4]));
            uint32_t sum = 2u * f[5];
            for (unsigned i = 6; i <= length; ++i)
                sum += f[i];
            Require(static_cast<uint16_t>(f[length + 1] << 8 | f[length + 2]) == static_cast<uint16_t>(sum));
            Require(f[length + 3] == CAte::kEndByte);
            at += length + 4u;
        }
        reply.erase(reply.begin(), reply.begin() + static_cast<long>(at));
    }

    static Fixture& Get()
    {
        static Fixture* f = new Fixture();
        return *f;
    }
};

const uint16_t kCommands[] = {
    ATE_START_TEST,        ATE_REBOOT,         ATE_SET_PORT_SPEED, ATE_CONTROL_OUTPUTS,      ATE_EXCHANGE,
    ATE_MEASURE_ANALOG,    ATE_READ_DATA,      ATE_WRITE_DATA,     ATE_REPORT_STATUS,        ATE_REPORT_VERSIONS,
    ATE_SET_LEDS,          ATE_SETTINGS,       ATE_STORAGE_SPEED,  ATE_FINISH_PRODUCTION,    ATE_INSTALL_PART_NUMBER,
    ATE_REPORT_PART_NUMBER,
};
const unsigned kCommandCount = sizeof(kCommands) / sizeof(kCommands[0]);

std::vector<uint8_t> Request(uint16_t command, const uint8_t* payload, size_t size)
{
    if (size > CAte::kMaxLength - CAte::kMinLength)
        size = CAte::kMaxLength - CAte::kMinLength;
    std::vector<uint8_t> p(payload, payload + size);
    if (command == ATE_STORAGE_SPEED && p.size() >= 6 && p[4] > 0)
        p[4] = 0;   // at most 255 KiB; the low byte is capped below
    if (command == ATE_STORAGE_SPEED && p.size() >= 6 && p[5] > 64)
        p[5] = 64;
    const uint16_t length = static_cast<uint16_t>(p.size() + CAte::kMinLength);
    std::vector<uint8_t> f = {CAte::kStartByte, static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length),
                              static_cast<uint8_t>(command >> 8), static_cast<uint8_t>(command)};
    f.push_back(static_cast<uint8_t>(f[1] + f[2] + f[3] + f[4]));
    f.insert(f.end(), p.begin(), p.end());
    uint16_t sum = 0;
    for (size_t i = 1; i < f.size(); ++i)
        sum = static_cast<uint16_t>(sum + f[i]);
    f.push_back(static_cast<uint8_t>(sum >> 8));
    f.push_back(static_cast<uint8_t>(sum));
    f.push_back(static_cast<uint8_t>(CAte::kEndByte));
    return f;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // Before any thread of the process exists: the signals go to the
    // signal thread.
    Require(SignalThread::BlockSignals());
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 16384)
        return 0;
    Fixture& f = Fixture::Get();
    WriteFile(f.root + "/dev/mtd3", f.factoryBlock);
    Require(SimBoardPowerUp());
    CAte* ate = f.ate;

    fuzzinput::Records records(data, size, 2);
    fuzzinput::Record record;
    while (records.Next(&record)) {
        const uint8_t op = record.op;
        const size_t length = record.length;
        const uint8_t* bytes = record.bytes;
        std::vector<uint8_t> frame;
        if (op & 0x80) {
            frame.assign(bytes, bytes + length);
            const uint8_t loop[2] = {static_cast<uint8_t>(ATE_SERIAL_LOOP >> 8), static_cast<uint8_t>(ATE_SERIAL_LOOP)};
            if (std::search(frame.begin(), frame.end(), loop, loop + 2) != frame.end())
                continue;
        } else if ((op & 31) < kCommandCount) {
            frame = Request(kCommands[op & 31], bytes, length);
        } else if (length >= 2) {
            const uint16_t command = static_cast<uint16_t>(bytes[0] << 8 | bytes[1]);
            if (command == ATE_SERIAL_LOOP)
                continue;
            frame = Request(command, bytes + 2, length - 2);
        }
        for (uint8_t b : frame)
            ate->ReceiveTestByte(b);
        for (unsigned t = 0; t < 50u * ((op >> 5) & 3u); ++t)
            ate->OnTick();
        f.CheckReplies();
    }
    // Bytes still on their way through the pseudo-terminal are looked at
    // with the next input: the replies are one stream.
    f.CheckReplies();
    ControllerEvent e;
    while (f.controller->TakeControllerEvent(&e)) {
    }
    return 0;
}
