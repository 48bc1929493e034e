// The controller's state as the host and the board see it, on the simulated
// board with the program's own composition: a host on the serial line (com1)
// asks for the component status, the cabinet tamper switch drives a relay
// through the controller's relay functions, a lost host hands the doors to
// their local decisions, and the status light plays the controller's pattern.
#include <gtest/gtest.h>
#include <csignal>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>
#include "access/CDoor.h"
#include "access/CInput.h"
#include "access/CRelay.h"
#include "access/DriverRecordBuilder.h"
#include "core/CController.h"
#include "core/CEventBuffer.h"
#include "devices/CMcuCoProcessor.h"
#include "devices/sim/SimCoProcessor.h"
#include "devices/sim/SimIoControlModule.h"
#include "devices/sim/SimPowerMonitor.h"
#include "host/HostMessage.h"
#include "host/tests/HostLinkTestSupport.h"
#include "main/Components.h"
#include "main/ReaderWiring.h"
#include "main/Startup.h"
#include "main/tests/CompositionTeardown.h"
#include "main/tests/CompositionStart.h"
#include "platform/CSerialPort.h"
#include "platform/CTimerService.h"
#include "platform/DebugLog.h"
#include "platform/MutexLocker.h"
#include "platform/PlatformClock.h"
#include "platform/RunCommand.h"
#include "platform/SignalThread.h"
#include "platform/WinApi.h"
#include "platform/sim/BoardControlSocket.h"
#include "platform/sim/SimLedPatternDevice.h"
#include "platform/sim/SimSerialLines.h"
#include "platform/sim/SimWatchdog.h"
#include "platform/tests/SimBoardFixture.h"

namespace {

const uint8_t kAddress = 0x81;
const Bytes kPoll = {kAddress, 0x02, 0x00, 0x7E};
const uint8_t kRelaySection = 17;
const uint8_t kInputSection = 4;
const uint8_t kDoorStatusSection = 3;
const uint32_t kLit = 0x80000000u;
const uint8_t kTamperFunction = 8;
const uint8_t kAcFunction = 0;

// A host message as it came in an answer frame.
struct Message {
    uint8_t code;
    Bytes bytes;   // from the code byte on
};

// The program's composition started on the simulated board, as main does
// it, with the platform clock and the controller's timers driven by hand.
class RunningComposition : public SimBoardTest {
protected:
    // Models and the controller; host lines are linked before it starts.
    void StartComposition(bool withHostLines)
    {
        ASSERT_TRUE(SignalThread::BlockSignals());
        for (int signo = 41; signo <= 43; ++signo)
            SignalThread::SetHandler(signo, [signo](const siginfo_t& info) {
                siginfo_t copy = info;
                CSerialPort::HandleDriverSignal(signo, &copy);
            });
        ASSERT_TRUE(SignalThread::Start());
        SimSerialLines::Instance().Reset();
        icm = RegisterIoControlModel();
        pmm = RegisterPowerMonitorModel();
        RegisterLedPatternModels();
        RegisterCoProcessorModel();
        if (withHostLines) {
            // The host's ends of com1 (RS-485) and com3 (RS-232).
            ASSERT_TRUE(host.Create(m_root, "/dev/ttyS2"));
            ASSERT_TRUE(host232.Create(m_root, "/dev/ttyS4"));
        }
        ASSERT_TRUE(WriteDefaultDriverFile());
        link = MakeCoProcessorLink();
        ASSERT_NE(link, nullptr) << "no board data";
        ASSERT_TRUE(link->IsEnabled());

        StartComposedController();
        ASSERT_TRUE(Eventually([] { return g_Controller->IsInEventLoop(); }));
    }

    void StopComposition()
    {
        ReleaseComposition(link.get());
        g_McuCoProcessor = nullptr;
        link.reset();
        UnregisterCoProcessorModel();
        UnregisterSimDevice("/dev/ICM0");
        UnregisterSimDevice("/dev/PMM0");
        delete[] g_PcbData;
        g_PcbData = nullptr;
        PlatformClock::Reset();
    }

    // The bound (about 20 s) only ends a test that fails: on a loaded
    // machine the threads of the composition take many times as long.
    static bool Eventually(const std::function<bool()>& condition)
    {
        for (int i = 0; i < 20000; ++i) {
            if (condition())
                return true;
            Sleep(1);
        }
        return condition();
    }

    static std::string Status() { return BoardControlSocket::Execute("status"); }

    // The pattern the status light plays, as the controller's words.
    static std::vector<uint32_t> LightWords() { return LedPatternModel(1)->PatternWords(); }

    std::shared_ptr<SimIoControlModule> icm;
    std::shared_ptr<SimPowerMonitor> pmm;
    std::unique_ptr<CMcuCoProcessor> link;
    HostLine host;
    HostLine host232;
};

class ControllerStatusPath : public RunningComposition {
protected:
    void SetUp() override
    {
        SimBoardTest::SetUp();
        StartComposition(true);
        MutexLocker lock(g_Controller->ComponentLock());
        ControllerDefinition& d = g_Controller->definition;
        d.controllerAddress = kAddress;
        d.hostTimeout = 3;
        d.tamperSchedule = 1;
    }

    void TearDown() override
    {
        StopComposition();
        SimBoardTest::TearDown();
    }

    // Seconds of the controller's timer service; the Execute thread works
    // off what fired before the next one.
    static void Seconds(unsigned n)
    {
        for (unsigned i = 0; i < n; ++i) {
            g_Controller->TimerService()->AdvanceTime(1000);
            Sleep(5);
            MutexLocker lock(g_Controller->ComponentLock());
        }
    }

    // One frame or control byte from the controller; empty when none came.
    Bytes Answer() const
    {
        Bytes first = host.Receive(1);
        if (first.empty() || first[0] == SerialLink::kAck)
            return first;
        Bytes length = host.Receive(1);
        if (length.empty())
            return Bytes();
        Bytes rest = host.Receive(length[0]);
        Bytes frame = first;
        frame.push_back(length[0]);
        frame.insert(frame.end(), rest.begin(), rest.end());
        return frame;
    }

    // Sends one host message; the controller takes it with an ACK.
    void Command(const Bytes& message)
    {
        host.Send(Frame(kAddress, message));
        EXPECT_EQ(host.Receive(1, 20000), Bytes{SerialLink::kAck}) << "command " << int(message[0]);
    }

    // Polls until the controller has nothing more to say, acknowledging
    // every answer; returns the messages of every answer frame. A poll that
    // finds the component-status request with nothing more gets no answer
    // at all: the host polls again.
    std::vector<Message> PollAll()
    {
        std::vector<Message> out;
        bool silent = false;
        for (int polls = 0; polls < 400; ++polls) {
            host.Send(kPoll);
            Bytes answer = Answer();
            if (answer.empty() && !silent) {
                silent = true;
                continue;
            }
            silent = false;
            if (answer.size() <= 1) {
                EXPECT_EQ(answer, Bytes{SerialLink::kAck}) << "no answer to a poll";
                return out;
            }
            // Header, length, messages, check byte.
            size_t end = answer.size() - 1;
            for (size_t at = 2; at + 1 < end;) {
                Message m;
                m.code = answer[at] & HostMessage::kCodeMask;
                size_t size = answer[at + 1] + 1u;
                m.bytes.assign(answer.begin() + at, answer.begin() + std::min(end, at + size));
                out.push_back(m);
                at += size;
            }
            host.Send({SerialLink::kAck});
        }
        ADD_FAILURE() << "the controller kept answering";
        return out;
    }

    static std::vector<Message> Only(const std::vector<Message>& all, uint8_t code)
    {
        std::vector<Message> out;
        for (const Message& m : all)
            if (m.code == code)
                out.push_back(m);
        return out;
    }

    // Component status of one type (request byte 2), all or abnormal only.
    std::vector<Message> ComponentStatus(uint8_t types, bool abnormalOnly)
    {
        PollAll();
        Command({30, 9, types, 0, static_cast<uint8_t>(abnormalOnly ? 1 : 0), 0, 0, 0, 0, 0});
        return PollAll();
    }

};

// A restart ends the program as the board's reset does; each runs in a child
// process of its own, which reports the safe state it reached.
class ControllerRestartPath : public RunningComposition {
protected:
    void SetUp() override { SimBoardTest::SetUp(); }
    void TearDown() override { SimBoardTest::TearDown(); }

    // Starts the composition with door 0 unlocked and board relay 1 on,
    // restarts for the reason, prints the state once the restart pattern
    // (the power-off pattern for a power-off) shows, then lets the watchdog
    // reset the board or the power-off end the program.
    void RestartAndReport(uint32_t reason)
    {
        // The models signal the program as soon as they are registered.
        SignalThread::BlockSignals();
        RegisterWatchdogModel();
        StartComposition(false);
        {
            MutexLocker lock(g_Controller->ComponentLock());
            CDoor* door = CDoor::GetDoor(0);
            DoorDefinition d;
            door->GetDefinition(&d);
            d.defined = 1;
            door->SetDefinition(d, true);
            door->PermanentAction(true, 0, 1, 0);
            CRelay::Get(0)->SetDefinition({1, 0, 0, 0, 10}, true);
            CRelay::Get(0)->ManualAction(1, RELAY_CODE_OPERATOR);
        }
        if (!Eventually([&] { return icm->LockDriven(1) && icm->RelayOn(1) && pmm->ReaderSwitchedOn(); })) {
            fprintf(stderr, "not ready: %s\n", Status().c_str());
            return;
        }
        g_Controller->PostControllerEvent(CONTROLLER_EVENT_RESTART, static_cast<uint16_t>(reason), 0, nullptr);
        const bool powerOff = reason == 7;
        const std::vector<uint32_t> pattern = powerOff ? std::vector<uint32_t>{100} : std::vector<uint32_t>{50, kLit | 50};
        bool shown = Eventually([&] { return LightWords() == pattern; });
        // A hard reset and a power-off also release the door and the relay.
        const bool releases = reason == 2 || powerOff;
        Eventually([&] {
            return !pmm->ReaderSwitchedOn() && (!releases || (!icm->LockDriven(1) && !icm->RelayOn(1)));
        });
        const DebugLog& log = DebugLog::Instance();
        const bool refused = log.Text().find("status light:") != std::string::npos;
        fprintf(stderr, "safe state: pattern %d%s lock1 %d relay1 %d reader power %d\n",
                shown ? (powerOff ? 14 : 11) : -1, refused ? " (refused)" : "", icm->LockDriven(1) ? 1 : 0,
                icm->RelayOn(1) ? 1 : 0, pmm->ReaderSwitchedOn() ? 1 : 0);
        // The restart hands the board to the watchdog, which resets it; the
        // power-off ends the program without it (the clock stays).
        for (;;) {
            if (!powerOff)
                PlatformClock::Advance(500);
            Sleep(10);
        }
    }
};

}  // namespace

TEST_F(ControllerStatusPath, RelayTurnedOnByTheHostShowsOnInTheComponentStatus)
{
    // Relay 1 (board relay 2) defined, relay 2 defined and left off.
    Command({45, 7, 1, 0x80, 0, 0, 0, 0});
    Command({45, 7, 2, 0x80, 0, 0, 0, 0});
    Command({33, 3, 1, 0x20});   // manual, on
    ASSERT_TRUE(Eventually([this] { return icm->RelayOn(2); })) << Status();
    EXPECT_NE(Status().find("\"relays\":[0,1,0,0]"), std::string::npos) << Status();

    std::vector<Message> relays = Only(ComponentStatus(0x08, false), kRelaySection);
    ASSERT_EQ(relays.size(), 256u);
    EXPECT_EQ(relays[1].bytes, (Bytes{17, 5, 1, 0x20, 1, 1})) << "active, manual, operator code 257";
    EXPECT_EQ(relays[2].bytes, (Bytes{17, 5, 2, 0xC0, 0, 0})) << "inactive";

    // Abnormal only: the active relay alone.
    relays = Only(ComponentStatus(0x08, true), kRelaySection);
    ASSERT_EQ(relays.size(), 1u);
    EXPECT_EQ(relays[0].bytes[2], 1);
}

TEST_F(ControllerStatusPath, InputsAndDoorsReportTheirStateInTheComponentStatus)
{
    // Input 2 (board input 3) defined and supervised always, in alarm.
    {
        MutexLocker lock(g_Controller->ComponentLock());
        CInput* input = CInput::GetInput(2);
        InputDefinition d = input->Definition();
        d.defined = 1;
        d.ZoneMonitoringSchedule = 1;
        ASSERT_TRUE(input->SetDefinition(d, true));
        CDoor* door = CDoor::GetDoor(0);
        DoorDefinition dd;
        door->GetDefinition(&dd);
        dd.defined = 1;
        dd.AlarmSystemStatusZoneOrGroupNumber = {1, 0, 3, 0};   // board input 4 arms the door
        ASSERT_TRUE(door->SetDefinition(dd, true));
    }
    ASSERT_EQ(BoardControlSocket::Execute("input 3 1"), "ok");
    ASSERT_EQ(BoardControlSocket::Execute("input 4 1"), "ok");
    ASSERT_TRUE(Eventually([] {
        MutexLocker lock(g_Controller->ComponentLock());
        return CInput::GetInput(2)->GetState() == CInput::kStateAlarm && CDoor::GetDoor(0)->IsArmed();
    }));

    std::vector<Message> inputs = Only(ComponentStatus(0x01, true), kInputSection);
    ASSERT_FALSE(inputs.empty());
    EXPECT_EQ(inputs[0].bytes[2], 2);
    EXPECT_EQ(inputs[0].bytes[4] & 0xA0, 0xA0) << "supervised, in alarm";

    // Door status, lock and disabled of the 16 doors: door 0 armed.
    std::vector<Message> doors = Only(ComponentStatus(0x04, false), kDoorStatusSection);
    ASSERT_EQ(doors.size(), 4u * 16u);
    EXPECT_EQ(doors[0].bytes, (Bytes{3, 3, 0, 0}));
    EXPECT_EQ(doors[1].bytes, (Bytes{3, 3, 0, 17})) << "lock device normal";
    EXPECT_EQ(doors[2].bytes, (Bytes{3, 3, 0, 22})) << "armed";
    EXPECT_EQ(doors[3].bytes, (Bytes{3, 3, 0, 29})) << "no keypad locked out";
    EXPECT_EQ(doors[6].bytes, (Bytes{3, 3, 1, 23})) << "door 1 not armed";
}

TEST_F(ControllerStatusPath, TroublesSwitchTheRelayOfTheirControllerRelayFunction)
{
    struct Case {
        const char* what;
        uint8_t function;
        const char* set;
        const char* clear;
        uint16_t code;
    };
    const Case cases[] = {
        {"tamper", kTamperFunction, "tamper 1", "tamper 0", 259},
        {"AC power failure", kAcFunction, "mains 0", "mains 1", 260},
    };
    Command({45, 7, 1, 0x80, 0, 0, 0, 0});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        {
            MutexLocker lock(g_Controller->ComponentLock());
            for (uint8_t* link : {g_Controller->definition.relayLinks[kTamperFunction],
                                  g_Controller->definition.relayLinks[kAcFunction]})
                memset(link, 0, 8);
            uint8_t* link = g_Controller->definition.relayLinks[c.function];
            link[1] = 1;   // relay 1
            link[4] = 1;
        }
        ASSERT_FALSE(icm->RelayOn(2));
        ASSERT_EQ(BoardControlSocket::Execute(c.set), "ok");
        ASSERT_TRUE(Eventually([this] {
            PlatformClock::Advance(100);   // the power monitor's debounce
            return icm->RelayOn(2);
        })) << Status();
        std::vector<Message> relays = Only(ComponentStatus(0x08, true), kRelaySection);
        ASSERT_EQ(relays.size(), 1u);
        EXPECT_EQ(relays[0].bytes, (Bytes{17, 5, 1, 0xA0, uint8_t(c.code), uint8_t(c.code >> 8)}))
            << "event activation with the function's code";

        ASSERT_EQ(BoardControlSocket::Execute(c.clear), "ok");
        EXPECT_TRUE(Eventually([this] {
            PlatformClock::Advance(100);
            return !icm->RelayOn(2);
        })) << Status();
    }
}

TEST_F(ControllerStatusPath, HostLossInDecisionMode0HandsTheDoorsToTheirLocalDecisions)
{
    // Door 0: contact on input 0 (board input 1). Input 2 (board input 3)
    // holds relay 1 while in alarm, which only a local decision applies.
    {
        MutexLocker lock(g_Controller->ComponentLock());
        g_Controller->definition.localDecisionMode = 0;
        CDoor* door = CDoor::GetDoor(0);
        DoorDefinition d;
        door->GetDefinition(&d);
        d.defined = 1;
        d.contactIsInput = 1;
        d.contactNumber = 0;
        ASSERT_TRUE(door->SetDefinition(d, true));
        CInput* input = CInput::GetInput(2);
        InputDefinition in = input->Definition();
        in.defined = 1;
        in.ZoneMonitoringSchedule = 1;
        in.activateLink.relayFlag = 1;
        in.activateLink.relayOrGroupNumber = 1;
        ASSERT_TRUE(input->SetDefinition(in, true));
    }
    Command({45, 7, 1, 0x80, 0, 0, 0, 0});
    // The host takes every event: it decides now.
    PollAll();
    ASSERT_TRUE(Eventually([] {
        MutexLocker lock(g_Controller->ComponentLock());
        return !g_Controller->DecidesLocally();
    }));

    ASSERT_EQ(BoardControlSocket::Execute("input 1 1"), "ok");
    ASSERT_TRUE(Eventually([] {
        MutexLocker lock(g_Controller->ComponentLock());
        return CDoor::GetDoor(0)->GetState() == DOOR_STATE_FORCED_OPEN;
    }));
    ASSERT_EQ(BoardControlSocket::Execute("input 3 1"), "ok");
    ASSERT_TRUE(Eventually([] {
        MutexLocker lock(g_Controller->ComponentLock());
        return CInput::GetInput(2)->GetState() == CInput::kStateAlarm;
    }));
    Sleep(20);
    EXPECT_FALSE(icm->RelayOn(2)) << "the host decides on the input's link";

    // No frame for the host time-out (3 s): fail-soft, local decisions.
    Seconds(4);
    ASSERT_TRUE(Eventually([] {
        MutexLocker lock(g_Controller->ComponentLock());
        return g_Controller->DecidesLocally();
    }));
    {
        MutexLocker lock(g_Controller->ComponentLock());
        EXPECT_EQ(CDoor::GetDoor(0)->GetState(), DOOR_STATE_CLOSED) << "the door starts again from its local state";
        EXPECT_NE(g_Controller->GetStatus() & (1ull << 15), 0u);
    }
    EXPECT_TRUE(Eventually([this] { return icm->RelayOn(2); })) << "event activations re-evaluated: " << Status();

    // The host is back once it has taken every event.
    PollAll();
    EXPECT_TRUE(Eventually([] {
        MutexLocker lock(g_Controller->ComponentLock());
        return !g_Controller->DecidesLocally();
    }));
}

TEST_F(ControllerStatusPath, StatusLightPlaysTheControllerPatternAndFlashesAtCardReads)
{
    std::shared_ptr<SimLedPatternDevice> light = LedPatternModel(1);
    ASSERT_NE(light, nullptr);
    // The first start of a factory board: pattern 1 (one long blink).
    const std::vector<uint32_t> hardReset = {110, kLit | 990};
    ASSERT_TRUE(Eventually([&] { return LightWords() == hardReset; })) << light->StatusJson();

    ASSERT_EQ(BoardControlSocket::Execute("tamper 1"), "ok");
    ASSERT_TRUE(Eventually([] { return (g_Controller->GetStatus() & 4) != 0; }));
    { MutexLocker lock(g_Controller->ComponentLock()); }
    EXPECT_EQ(LightWords(), hardReset) << light->StatusJson();

    // The host clears the reset indication (maintenance 62/0): the light
    // shows the decision mode (1: three flashes).
    Command({62, 0});
    const std::vector<uint32_t> alwaysLocal = {1500, kLit | 50, 250, kLit | 50, 250, kLit | 50};
    EXPECT_TRUE(Eventually([&] { return LightWords() == alwaysLocal; })) << light->StatusJson();

    // A card read flashes the light.
    size_t before = light->Flashes().size();
    ASSERT_EQ(BoardControlSocket::Execute("wiegand 1 26 2000003"), "ok");
    ASSERT_TRUE(Eventually([&] { return light->Flashes().size() > before; }));
    EXPECT_EQ(light->Flashes().back(), CController::kCardReadFlash);
}

TEST_F(ControllerRestartPath, RestartLeavesTheSafeStateOfItsReason)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // A hard reset releases the doors and the board relays; an operator's
    // soft reset leaves them and cuts only the reader outputs and power.
    EXPECT_EXIT(RestartAndReport(2), ::testing::ExitedWithCode(kSimRebootExitCode),
                "safe state: pattern 11 lock1 0 relay1 0 reader power 0");
    EXPECT_EXIT(RestartAndReport(6), ::testing::ExitedWithCode(kSimRebootExitCode),
                "safe state: pattern 11 lock1 1 relay1 1 reader power 0");
    // A power-off shows its own pattern (one word) and releases the doors
    // and relays as a hard reset does; then the board asks the program's
    // main thread for its orderly stop (SIGTERM, which this process does
    // not take: the real program's power-off is a test of its own).
    EXPECT_EXIT(RestartAndReport(7), ::testing::KilledBySignal(SIGTERM),
                "safe state: pattern 14 lock1 0 relay1 0 reader power 0");
}
