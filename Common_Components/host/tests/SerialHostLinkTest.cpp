/*
 * Drives the serial host links from the host's side: a test writes bytes into simulated RS-485 and
 * RS-232 lines and checks the answers, the line settings and the controller's state. StartLinks
 * creates the lines, then the links on them, and starts the links, which share one protocol object
 * and one event buffer. Time is manual, so timeouts and baud searches move when a test calls
 * Advance, which waits until the links have worked through the step. Checks on bytes wait in real
 * time instead, because the ports deliver them from other threads.
 */
#include <gtest/gtest.h>
#include <chrono>
#include <thread>
#include <sys/stat.h>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include "core/CController.h"
#include "core/CEventBuffer.h"
#include "core/tests/ScopedBoardRoot.h"
#include "host/CCoreProtocol.h"
#include "host/CCorvane485.h"
#include "host/CSerialHostLinks.h"
#include "host/tests/HostLinkTestSupport.h"
#include "platform/CSerialPort.h"
#include "platform/PlatformClock.h"
#include "platform/SignalThread.h"
#include "platform/sim/SimSerialLines.h"

namespace {

const char* kCom1 = "/dev/ttyS2";
const char* kCom3 = "/dev/ttyS4";
// The first byte is the address SetUp gives the controller. The second counts what follows it: 2
// covers one data byte and the check byte.
const Bytes kPoll = {0x81, 0x02, 0x00, 0x7E};

class SerialHostLink : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // Blocking comes before Start because a new thread inherits the signal mask of its
        // creator.
        SignalThread::BlockSignals();
        for (int s = 41; s <= 43; ++s)
            SignalThread::SetHandler(s, [s](const siginfo_t& info) {
                // The handler gets the record as const while HandleDriverSignal takes a plain
                // pointer, so it is given a local copy.
                siginfo_t copy = info;
                CSerialPort::HandleDriverSignal(s, &copy);
            });
        SignalThread::Start();
    }
    static void TearDownTestSuite() { SignalThread::Stop(); }

    void SetUp() override
    {
        for (const char* sub : {"/RamDisk", "/dev"})
            mkdir((root.Root() + sub).c_str(), 0755);
        SimSerialLines::Instance().Reset();
        PlatformClock::StartManual();
        g_Controller = &controller;
        controller.definition.controllerAddress = 0x81;
        controller.definition.hostTimeout = 20;
        controller.definition.localDecisionMode = 2;
        events.reset(new CEventBuffer("/RamDisk/EventBuffer/"));
        protocol.SetEventBuffer(events.get());
    }
    void TearDown() override
    {
        // The links go first, while the event buffer and the controller they work on still exist
        // and g_Controller is still set.
        links.reset();
        events.reset();
        g_Controller = nullptr;
        PlatformClock::Reset();
    }
    // Creates the lines and the links of a host-link mode and starts them.
    void StartLinks(uint8_t mode)
    {
        controller.definition.hostLinkMode = mode;
        // A line has to exist before its link starts, since Start fails on a port that cannot be
        // opened. Modes 0 and 2 get both lines, mode 1 just the RS-485 one.
        ASSERT_TRUE(host485.Create(root.Root(), kCom1));
        if (CSerialHostLinks::HasRs232Link(mode)) {
            ASSERT_TRUE(host232.Create(root.Root(), kCom3));
        }
        links = CreateSerialHostLinks(&controller, &protocol);
        ASSERT_TRUE(links->Start());
        // The first poll of a new link is answered with a statistics report.
        for (CCorvane485* link : {links->Rs485(), links->Rs232()})
            if (link != nullptr)
                link->TakeStatisticsReport();
    }
    // Sends to the RS-485 link and waits until its port has handed every
    // byte to the link (time stands still meanwhile).
    void SendHeard(const Bytes& bytes)
    {
        // The counter is read before sending; read afterwards, it could already include some of
        // the new bytes and the wait would ask for too many.
        const uint32_t before = links->Rs485()->BytesReceived();
        host485.Send(bytes);
        // Gives up after 2000 waits of at least 1 ms, so a dead link fails the check below and
        // does not hang the test.
        for (int i = 0; i < 2000 && links->Rs485()->BytesReceived() < before + bytes.size(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ASSERT_GE(links->Rs485()->BytesReceived(), before + bytes.size());
    }
    void Advance(unsigned ms)
    {
        // Moving the clock only makes ticks due. Waiting for each link to finish them lets the
        // caller check the result without a race.
        PlatformClock::Advance(ms);
        for (CCorvane485* link : {links->Rs485(), links->Rs232()})
            if (link != nullptr) {
                ASSERT_TRUE(link->WaitTicksDone());
            }
    }
    // Controller state the link threads change under the component lock.
    uint8_t HostTimeoutCountdown()
    {
        MutexLocker lock(controller.ComponentLock());
        return controller.hostTimeoutCountdown;
    }
    uint32_t Baud(const char* device) { return SimSerialLines::Instance().State(device).baudRate; }
    // Counts how often the port was set up, which also shows a step that sets the same rate again;
    // comparing baud rates would miss it.
    unsigned Setups(const char* device) { return SimSerialLines::Instance().State(device).setups; }
    void AddEvent(uint8_t d4)
    {
        // The zeroed record keeps unset fields defined. With d4 = 0x51 the event appears in an
        // answer frame as the bytes 2, 2, 0x51.
        EventRecord r;
        memset(&r, 0, sizeof(r));
        r.code = 2;
        r.data[4] = d4;
        ASSERT_TRUE(events->AddEvent(r));
    }
    std::vector<ControllerEvent> TakeControllerEvents()
    {
        // Empties the controller's queue, so a call whose result is ignored serves to discard
        // older events.
        std::vector<ControllerEvent> out;
        ControllerEvent e;
        while (controller.TakeControllerEvent(&e))
            out.push_back(e);
        return out;
    }

    // Declared first and so destroyed last: the board root outlives the objects that keep files
    // and devices below it.
    ScopedBoardRoot root;
    CController controller{false};
    CCoreProtocol protocol;
    std::unique_ptr<CEventBuffer> events;
    HostLine host485;
    HostLine host232;
    std::unique_ptr<CSerialHostLinks> links;
};

}  // namespace

TEST_F(SerialHostLink, ScriptedHostTakesEventsOverTheLine)
{
    StartLinks(1);
    EXPECT_EQ(links->Rs232(), nullptr);
    EXPECT_EQ(Baud(kCom1), 115200u);
    EXPECT_EQ(host485.Exchange(kPoll, 1), Bytes{SerialLink::kAck});
    // The poll has loaded the countdown with the hostTimeout of 20 from SetUp; no time has passed
    // since, so it has not dropped.
    EXPECT_EQ(HostTimeoutCountdown(), 20);
    AddEvent(0x51);
    AddEvent(0x52);
    const Bytes answer = Frame(0x81, {2, 2, 0x51, 2, 2, 0x52});
    EXPECT_EQ(host485.Exchange(kPoll, answer.size()), answer);
    // A noisy line: ENQ, EOT and a resent poll get the same frame again.
    host485.Send({SerialLink::kEnq});
    EXPECT_TRUE(host485.Quiet().empty());
    EXPECT_EQ(host485.Exchange(kPoll, answer.size()), answer);
    host485.Send({SerialLink::kEot});
    EXPECT_TRUE(host485.Quiet().empty());
    EXPECT_EQ(host485.Exchange(kPoll, answer.size()), answer);
    // Sending the events, even three times, does not remove them. They leave the buffer when the
    // host's ACK arrives, so a lost answer costs nothing.
    EXPECT_EQ(events->GetEventCount(), 2u);
    host485.Send({SerialLink::kAck});
    EXPECT_TRUE(host485.Quiet().empty());
    EXPECT_EQ(events->GetEventCount(), 0u);
    EXPECT_EQ(host485.Exchange(kPoll, 1), Bytes{SerialLink::kAck});
    // Stray bytes before a frame resynchronise; a bad length counts.
    host485.Send({0x33, 0x81, 0x01});
    EXPECT_TRUE(host485.Quiet().empty());
    EXPECT_EQ(host485.Exchange(kPoll, 1), Bytes{SerialLink::kAck});
    // 0x33 is skipped as a stray byte and 0x81 opens a frame, but a length of 1 leaves no room for
    // a data byte beside the check byte. That makes exactly one length error.
    EXPECT_EQ(links->Rs485()->Statistics().totals[kLinkLengthError], 1u);
}

TEST_F(SerialHostLink, PortThatCannotBeOpenedIsAFailedStart)
{
    controller.definition.hostLinkMode = 1;
    links = CreateSerialHostLinks(&controller, &protocol);   // no line at dev/ttyS2
    EXPECT_FALSE(links->Start());
    EXPECT_FALSE(links->Rs485()->IsStarted());
    // A link built directly with the number 7 has to report failure from Start too.
    CCorvane485 none(7, &protocol, nullptr);
    EXPECT_FALSE(none.Start());
}

TEST_F(SerialHostLink, BaudSearchStepsThroughEveryRate)
{
    StartLinks(1);
    // A frame that stops arriving arms the search.
    SendHeard({0x81});
    EXPECT_TRUE(host485.Quiet(30).empty());
    Advance(300);
    EXPECT_EQ(links->Rs485()->SearchIndex(), CCorvane485::kSearchArmed);
    // This byte completes no frame, but hearing it makes the armed search step through the rates;
    // without it the search would be dropped.
    SendHeard({0x20});   // line activity
    EXPECT_TRUE(host485.Quiet(30).empty());
    std::vector<uint32_t> rates;
    std::vector<uint32_t> times;
    unsigned setups = Setups(kCom1);
    // The steps are expected at about 5, 10, 16, 22, 28, 34, 40, 46 and 52 s. A search that failed
    // to end would step again near 58 s, so running for 60 s exposes it as a tenth rate.
    for (unsigned t = 0; t < 60000; t += 100) {
        Advance(100);
        if (Setups(kCom1) != setups) {
            setups = Setups(kCom1);
            rates.push_back(Baud(kCom1));
            times.push_back(t + 100);
        }
    }
    // Starts with the configured rate, goes through the seven lower ones and returns to the
    // configured rate at the end.
    const std::vector<uint32_t> expected = {115200, 57600, 38400, 19200, 9600, 4800, 2400, 1200, 115200};
    EXPECT_EQ(rates, expected);
    ASSERT_EQ(times.size(), expected.size());
    EXPECT_NEAR(static_cast<int>(times[0]), 5000, 600);
    EXPECT_NEAR(static_cast<int>(times[1] - times[0]), 5000, 600);
    for (size_t i = 2; i < times.size(); ++i)
        EXPECT_NEAR(static_cast<int>(times[i] - times[i - 1]), 6000, 600) << i;
    EXPECT_EQ(links->Rs485()->Statistics().totals[kLinkBaudSearchDone], 1u);
    EXPECT_EQ(links->Rs485()->SearchCountdown(), 0u);
}

TEST_F(SerialHostLink, SearchWithoutActivityEndsAndAFoundRateIsKept)
{
    StartLinks(1);
    SendHeard({0x81});
    EXPECT_TRUE(host485.Quiet(30).empty());
    Advance(300);
    ASSERT_EQ(links->Rs485()->SearchIndex(), CCorvane485::kSearchArmed);
    // Longer than the 5 s the first search step lasts, including its tolerance of 600 ms.
    Advance(5600);   // nothing heard: the search is dropped at the configured rate
    EXPECT_EQ(links->Rs485()->SearchCountdown(), 0u);
    EXPECT_EQ(Baud(kCom1), 115200u);

    // Armed again, with activity: step until index 3, then a valid frame.
    SendHeard({0x81});
    EXPECT_TRUE(host485.Quiet(30).empty());
    Advance(300);
    SendHeard({0x20});
    EXPECT_TRUE(host485.Quiet(30).empty());
    while (links->Rs485()->SearchIndex() != 3)
        Advance(500);
    EXPECT_EQ(Baud(kCom1), 19200u);
    // Discards what was posted so far, so that an event found below stems from the rate being
    // kept.
    TakeControllerEvents();
    EXPECT_EQ(host485.Exchange(kPoll, 1), Bytes{SerialLink::kAck});
    // Index 3 is 19200 baud (0 is 115200, 1 is 57600, 2 is 38400). The valid poll ends the search
    // and writes this index into the definition.
    EXPECT_EQ(links->Rs485()->Definition().baudIndex, 3);
    EXPECT_EQ(links->Rs485()->SearchCountdown(), 0u);
    bool posted = false;
    for (const ControllerEvent& e : TakeControllerEvents())
        posted = posted || (e.type == CONTROLLER_EVENT_COMPONENT_MODIFIED && e.sub == 2);
    EXPECT_TRUE(posted);
}

TEST_F(SerialHostLink, ChangeBaudRateMovesTheBridgeTogether)
{
    StartLinks(2);
    // The low half of the third byte is the rate index and the high half the delay in units of 500
    // ms. 0x48 asks for index 8, but the eight rates end at index 7, so it is refused.
    const uint8_t bad[3] = {60, 6, 0x48};
    EXPECT_FALSE(links->Rs232()->ChangeBaudRate(bad));
    // Host query 60/6 over the RS-232 link: rate index 4 (9600), 2 x 500 ms.
    EXPECT_EQ(host232.Exchange(Frame(0x81, {60, 6, 0x24}), 1), Bytes{SerialLink::kAck});
    ASSERT_TRUE(links->Rs485()->WaitTicksDone());
    EXPECT_EQ(Baud(kCom1), 9600u);     // the partner at once
    EXPECT_EQ(Baud(kCom3), 115200u);
    Advance(400);
    EXPECT_EQ(Baud(kCom3), 115200u);
    // 400 + 700 = 1100 ms have passed, beyond the delay of 2 x 500 ms; the check at 400 ms was
    // still before it.
    Advance(700);
    EXPECT_EQ(Baud(kCom3), 9600u);     // this port after its delay
    EXPECT_EQ(links->Rs232()->Definition().baudIndex, 4);
}

TEST_F(SerialHostLink, BridgeRelaysByteForByte)
{
    StartLinks(2);
    // A frame for another controller goes onto the loop unchanged.
    const Bytes toFive = Frame(0x85, {24, 3, 1, 2});
    host232.Send(toFive);
    EXPECT_EQ(host485.Receive(toFive.size()), toFive);
    // Its answer frame comes back to the host unchanged, and the control
    // bytes go both ways.
    const Bytes fromFive = Frame(0x85, {2, 2, 9});
    host485.Send(fromFive);
    EXPECT_EQ(host232.Receive(fromFive.size()), fromFive);
    host232.Send({SerialLink::kAck});
    EXPECT_EQ(host485.Receive(1), Bytes{SerialLink::kAck});
    host232.Send(Frame(0x86, {0}));
    // One data byte makes a frame of four bytes: header, length, data and check byte.
    EXPECT_EQ(host485.Receive(4), Frame(0x86, {0}));
    host485.Send({SerialLink::kEnq});
    EXPECT_EQ(host232.Receive(1), Bytes{SerialLink::kEnq});
    // A frame for this controller is answered on RS-232; the loop hears
    // the null message under this controller's header.
    EXPECT_EQ(host232.Exchange(kPoll, 1), Bytes{SerialLink::kAck});
    EXPECT_EQ(host485.Receive(5), Frame(0x81, {62, 31}));
}

TEST_F(SerialHostLink, FirstHostLinkFixesTheModeInModeZero)
{
    StartLinks(0);
    ASSERT_NE(links->Rs232(), nullptr);
    EXPECT_EQ(host485.Exchange(kPoll, 1), Bytes{SerialLink::kAck});
    // Mode 0 starts both links. The RS-485 link was the first to hear a poll, so the mode becomes
    // 1, which has no RS-232 link.
    EXPECT_EQ(controller.CurrentHostLinkMode(), 1);
    // The RS-232 link no longer answers.
    host232.Send(kPoll);
    EXPECT_TRUE(host232.Quiet().empty());
}

TEST_F(SerialHostLink, DefinitionFilesAreSavedAndLoaded)
{
    controller.definition.hostLinkMode = 2;
    // The links are not started: reading, saving and loading definitions needs no open port.
    links = CreateSerialHostLinks(&controller, &protocol);
    CCorvane485& rs232 = *links->Rs232();
    SerialLinkDefinition d = rs232.Definition();
    EXPECT_EQ(d.baudIndex, 0);
    EXPECT_EQ(d.shortInterByte, 5);
    EXPECT_EQ(d.interByte, 25);
    EXPECT_EQ(d.kept, 80);
    d.baudIndex = 3;
    d.unused = 0x77;
    rs232.ApplyDefinition(d, false);
    ASSERT_TRUE(controller.SaveComponentTypeById(3, 0));
    std::ifstream f(root.Root() + "/RamDisk/SerialLink3.DAT", std::ios::binary);
    const Bytes bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    // Two 32-bit numbers, 2 and the record length 8, come before the eight record bytes, low byte
    // first. The last four bytes hold the sum of all bytes before them: 2 + 8 + 3 + 119 + 5 + 25 +
    // 80 = 242.
    const Bytes expected = {2, 0, 0, 0, 8, 0, 0, 0, 3, 0x77, 5, 0, 25, 0, 80, 0, 2 + 8 + 3 + 0x77 + 5 + 25 + 80, 0, 0, 0};
    EXPECT_EQ(bytes, expected);
    rs232.DefaultDefinition();
    EXPECT_EQ(rs232.Definition().baudIndex, 0);
    EXPECT_EQ(rs232.Definition().unused, 0x77);   // the defaults leave byte 1
    EXPECT_TRUE(rs232.LoadDefinition());
    EXPECT_EQ(rs232.Definition().baudIndex, 3);
    // A damaged file is refused and the settings stay.
    Bytes damaged = expected;
    // Byte 8 is the baud index, the first byte of the record. Raising it from 3 to 4 makes the
    // bytes add up to 243 while the file still says 242.
    damaged[8] = 4;
    std::ofstream(root.Root() + "/RamDisk/SerialLink3.DAT", std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(damaged.data()), static_cast<std::streamsize>(damaged.size()));
    EXPECT_FALSE(rs232.LoadDefinition());
    EXPECT_FALSE(links->Rs485()->LoadDefinition());   // SerialLink1.DAT missing
    EXPECT_EQ(rs232.Definition().baudIndex, 3);
}
