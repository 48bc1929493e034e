/*
 * Checks how the power monitor turns supply, battery and driver signals into controller status
 * bits, events and recorded codes. A test first changes the board data or the model if it needs
 * to, then calls Create, and CreateSupervision after that when recorded codes matter. Inputs come
 * as board commands or model setters; Settle waits for the signal path and Advance moves the
 * manual clock tick by tick. Drain collects the posted events in one list, which the tests search
 * and clear between steps. Real time serves just as a limit for waiting on the other threads, so
 * the debounce and test times are counted exactly in ticks.
 */
#include <gtest/gtest.h>
#include <unistd.h>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>
#include "core/CController.h"
#include "core/CEventBuffer.h"
#include "core/CSupervision.h"
#include "core/EventRecord.h"
#include "devices/CZR900PMM.h"
#include "devices/PowerMonitor.h"
#include "devices/SupervisionDevices.h"
#include "devices/sim/SimIoControlModule.h"
#include "devices/sim/SimPowerMonitor.h"
#include "platform/BoardData.h"
#include "platform/PlatformClock.h"
#include "platform/SignalThread.h"
#include "platform/sim/BoardControlSocket.h"
#include "platform/tests/SimBoardFixture.h"

namespace {

// The power monitor on the simulated board: its driver model, signal 38
// through the signal thread, time on the manual platform clock. No Execute
// thread: the test takes the posted events itself.
class PowerMonitor : public SimBoardTest {
protected:
    void SetUp() override
    {
        SimBoardTest::SetUp();
        // A new thread inherits the signal mask of its creator, so the blocking has to come before
        // the signal thread is started.
        ASSERT_TRUE(SignalThread::BlockSignals());
        ASSERT_TRUE(SignalThread::Start());
        RegisterIoControlModel();
        // The model must be registered before Create, which opens the device; the fixture keeps a
        // share in it to set voltages and faults directly.
        model = RegisterPowerMonitorModel();
        PlatformClock::StartManual();
        g_Controller = new CController(false);
        // Fields not set below stay zero. Create reads this block, so a test that wants other
        // values changes them before calling it.
        memset(&pcb, 0, sizeof(pcb));
        pcb.PWM_VTRIM = 80;
        pcb.PWM_VTEST = 40;
        pcb.PWM_VBrownOut = 110;
        pcb.PWM_VLowBattery = 118;
        pcb.PWM_VCriticalBattery = 105;
        pcb.PWM_BatteryTimer2 = 3000;
    }
    void TearDown() override
    {
        // Taken down in order of use: the supervision refers to the monitor, and the monitor to
        // the signal thread, the controller and the model. The event buffer is not deleted here
        // because the controller adopted it.
        DestroySupervision(g_Controller, supervision);
        // A test may have deleted or replaced the monitor itself; the pointer is then null or
        // names the newest one, and both can be deleted.
        delete pmm;
        pmm = nullptr;
        SignalThread::Stop();
        // Cleared after the thread has stopped, so no handler can be running while it is replaced.
        SignalThread::SetHandler(kPmmSignal, nullptr);
        delete g_Controller;
        g_Controller = nullptr;
        PlatformClock::Reset();
        UnregisterPowerMonitorModel();
        SimBoardTest::TearDown();
    }

    void Create()
    {
        pmm = CreatePowerMonitor(reinterpret_cast<const uint8_t*>(&pcb));
        ASSERT_TRUE(pmm->IsOpen());
        // The start-up states and the first power state.
        ASSERT_TRUE(WaitFor([&] { return pmm->PowerState() != CZR900PMM::kPowerStateUnknown; }));
        // The start-up events land in the posted list, where tests can look at them. No
        // supervision exists yet in these tests, so they are not processed.
        Drain();
    }
    template <typename F>
    static bool WaitFor(F done)
    {
        // Up to 30000 sleeps of at least 1 ms, so about 30 s of real time, independent of the
        // manual clock. The condition is asked once more at the end, so a change during the last
        // sleep still counts.
        for (int i = 0; i < 30000 && !done(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return done();
    }
    // Waits until the model's notifications reached the signal thread and
    // their handlers finished.
    void Settle() { ASSERT_TRUE(SignalThread::WaitUntilHandled(30000)); }
    // Steps the platform clock in 100-ms steps, each worked off by the thread.
    void Advance(unsigned ms)
    {
        // A time that is no multiple of the tick is rounded up: 1400 ms gives 14 steps, 1450 ms
        // gives 15.
        for (unsigned done = 0; done < ms; done += CZR900PMM::kTickMs) {
            // Read before the clock moves. Read afterwards, it could already include the new tick,
            // and the wait would then be for one that never comes.
            uint32_t target = pmm->Ticks() + 1;
            PlatformClock::Advance(CZR900PMM::kTickMs);
            ASSERT_TRUE(WaitFor([&] { return pmm->Ticks() >= target; }));
            // The second is taken from the monitor's own tick count, not from the start of this
            // call, so several short calls add up to the same timer beats as one long call.
            if (supervision != nullptr && (pmm->Ticks() % CZR900PMM::kTicksPerSecond) == 0) {
                // Pending status changes go to the supervision before its timer runs, so the timer
                // works on the current state.
                Drain();
                supervision->OnTimer();
            }
            Drain();
        }
    }
    // Takes the posted events; status changes go to the supervision when it exists.
    void Drain()
    {
        ControllerEvent e;
        while (g_Controller->TakeControllerEvent(&e)) {
            posted.push_back(e);
            // Other events, such as a restart request, are kept in the list for the test to find
            // and are not carried out.
            if (e.type == CONTROLLER_EVENT_STATUS_CHANGE && supervision != nullptr)
                g_Controller->ProcessControllerEvent(e);
        }
    }
    // The event value is a mask of the bits that changed, set or cleared alike, so this says
    // nothing about the new state; Status tells that. It searches everything since the list was
    // last cleared.
    bool PostedChange(uint64_t bit) const
    {
        for (const ControllerEvent& e : posted)
            if (e.type == CONTROLLER_EVENT_STATUS_CHANGE && (e.value & bit))
                return true;
        return false;
    }
    bool Status(uint64_t bit) const { return (g_Controller->GetStatus() & bit) != 0; }
    // Cuts the power state field out of the 64-bit status and shifts it down, so it compares
    // directly with the monitor's state constants.
    uint8_t PowerStateBits() const
    {
        return static_cast<uint8_t>((g_Controller->GetStatus() & CZR900PMM::kStatusPowerState) >>
                                    CZR900PMM::kPowerStateShift);
    }
    // Needs the monitor from Create, as it is handed over as a supervision device.
    void CreateSupervision()
    {
        buffer = new CEventBuffer("/RamDisk/EventBuffer/");
        ASSERT_TRUE(buffer->Open());
        g_Controller->AdoptEventBuffer(buffer);
        g_Controller->definition.tamperSchedule = 1;
        g_Controller->definition.acFailureSchedule = 1;
        SupervisionDevices devices;
        ConnectSupervisionDevices(devices, pmm, nullptr);
        // The leading colons choose the free function; without them the name would find this
        // member.
        supervision = ::CreateSupervision(g_Controller, devices);
        Drain();
        // Reads away whatever the start recorded, so the next call returns just the codes the test
        // caused.
        Codes();
    }
    // Returns the codes recorded since the last call, in order, from the four little-endian bytes
    // at offset 4 of each record. The buffer exists only after CreateSupervision.
    std::vector<uint32_t> Codes()
    {
        std::vector<uint32_t> codes;
        EventRecord r;
        while (buffer->ReadNextEvent(r))
            codes.push_back(ReadLe32(r.data + 4));
        // Acknowledging makes the records count as taken; without it a later call could return
        // them again and the exact list comparisons would fail.
        buffer->AcknowledgeRead();
        return codes;
    }

    PCB_DATA pcb;
    std::shared_ptr<SimPowerMonitor> model;
    CZR900PMM* pmm = nullptr;
    CSupervision* supervision = nullptr;
    CEventBuffer* buffer = nullptr;
    std::vector<ControllerEvent> posted;
};

// Expected lists stand in parentheses in the checks, because a macro would split a braced list at
// its commas.
typedef std::vector<uint32_t> CodeList;

}  // namespace

TEST_F(PowerMonitor, OpensWithBoardDataRegistersItsEventsAndUnregistersOnClose)
{
    Create();
    for (uint32_t event : kPmmEvents)
        EXPECT_EQ(model->Registered(event), getpid()) << event;
    EXPECT_EQ(g_ZR900PMM, pmm);
    // The level comes from PWM_VTRIM in the board data.
    EXPECT_EQ(pmm->ChargerLevel(), 80u);
    // The first power state: battery normal, reported with mask bit 29.
    EXPECT_EQ(pmm->PowerState(), CZR900PMM::kBatteryNormal);
    EXPECT_TRUE(PostedChange(1ull << CZR900PMM::kPowerStateShift));
    // 100 is the highest level accepted; 101 is refused.
    EXPECT_FALSE(pmm->SetChargerLevel(101));
    EXPECT_TRUE(pmm->SetChargerLevel(100));
    EXPECT_EQ(model->ChargerLevel(), 100u);
    delete pmm;
    pmm = nullptr;
    EXPECT_EQ(g_ZR900PMM, nullptr);
    for (uint32_t event : kPmmEvents)
        EXPECT_EQ(model->Registered(event), 0) << event;

    // Without board data or without the device the module stays closed.
    pmm = CreatePowerMonitor(nullptr);
    EXPECT_FALSE(pmm->IsOpen());
    EXPECT_EQ(model->Registered(kPmmEventAcPower), 0);
    EXPECT_FALSE(pmm->ReaderPowerOff());
    delete pmm;
    // With the device gone, valid board data alone is not enough to open the module, and a voltage
    // read on the closed module gives 0.
    UnregisterSimDevice(kPmmDevicePath);
    pmm = CreatePowerMonitor(reinterpret_cast<const uint8_t*>(&pcb));
    EXPECT_FALSE(pmm->IsOpen());
    EXPECT_EQ(pmm->ReadBatteryVoltage(), 0u);
}

TEST_F(PowerMonitor, StartUpReportsTheFailuresPresentThen)
{
    // The faults are set before Create so that they are found as states at opening, not as later
    // changes.
    model->SetAuxFailed(true);
    model->SetReaderSupplyFault(true);
    ASSERT_EQ(BoardControlSocket::Execute("mains 0"), "ok");
    Create();
    EXPECT_TRUE(Status(CZR900PMM::kStatusAcFailure));
    EXPECT_TRUE(Status(CZR900PMM::kStatusAuxFailure));
    EXPECT_TRUE(Status(CZR900PMM::kStatusReaderFailure));
    EXPECT_FALSE(Status(CZR900PMM::kStatusDcFailure));
    ASSERT_FALSE(posted.empty());
    // The three failures arrive together as one event with a combined mask.
    EXPECT_EQ(posted[0].value, CZR900PMM::kStatusAcFailure | CZR900PMM::kStatusAuxFailure |
                                   CZR900PMM::kStatusReaderFailure);
}

TEST_F(PowerMonitor, MainsFailureIsDebouncedFifteenTicks)
{
    Create();
    // Lost for one second: never reported.
    ASSERT_EQ(BoardControlSocket::Execute("mains 0"), "ok");
    // The loss has to reach the monitor before ticks are counted, otherwise the debounce would
    // start late by an unknown amount.
    Settle();
    // The raw input is seen at once; the status bit waits for the debounce.
    EXPECT_TRUE(pmm->AcFailureSeen());
    // 10 ticks, short of the 15 needed.
    Advance(1000);
    ASSERT_EQ(BoardControlSocket::Execute("mains 1"), "ok");
    Settle();
    // 30 more ticks, twice the debounce time, so a belated report would show.
    Advance(3000);
    EXPECT_FALSE(Status(CZR900PMM::kStatusAcFailure));
    EXPECT_FALSE(PostedChange(CZR900PMM::kStatusAcFailure));

    // Lost for longer: reported after 1.5 s, restored 1.5 s after its return.
    ASSERT_EQ(BoardControlSocket::Execute("mains 0"), "ok");
    Settle();
    // 14 ticks, one short of the limit; the next 200 ms make it 16.
    Advance(1400);
    EXPECT_FALSE(Status(CZR900PMM::kStatusAcFailure));
    Advance(200);
    EXPECT_TRUE(Status(CZR900PMM::kStatusAcFailure));
    EXPECT_TRUE(PostedChange(CZR900PMM::kStatusAcFailure));
    EXPECT_NE(BoardControlSocket::Execute("status").find("\"power\":{\"mains\":0"), std::string::npos);
    ASSERT_EQ(BoardControlSocket::Execute("mains 1"), "ok");
    Settle();
    Advance(1600);
    EXPECT_FALSE(Status(CZR900PMM::kStatusAcFailure));
    EXPECT_FALSE(pmm->AcFailureSeen());
}

TEST_F(PowerMonitor, OutputEventsSetTheirBitsAtOnceAndPowerDownRequestsRestart)
{
    // No battery test: a DC drop during the test is no failure.
    pcb.PWM_BatteryTimer2 = 0;
    Create();
    // The order matters: each restore case relies on the failure set by the case before it.
    struct Case {
        const char* command;
        uint64_t bit;
        bool set;
    } cases[] = {{"auxpower 0", CZR900PMM::kStatusAuxFailure, true},
                 {"auxpower 1", CZR900PMM::kStatusAuxFailure, false},
                 {"readerpower 0", CZR900PMM::kStatusReaderFailure, true},
                 {"readerpower 1", CZR900PMM::kStatusReaderFailure, false}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.command);
        posted.clear();
        ASSERT_EQ(BoardControlSocket::Execute(k.command), "ok");
        // The clock is not advanced here, so the bit has to change without any tick.
        ASSERT_TRUE(WaitFor([&] { return Status(k.bit) == k.set; }));
        Settle();
        Drain();
        EXPECT_TRUE(PostedChange(k.bit));
    }
    // The DC supply is debounced like mains.
    ASSERT_EQ(BoardControlSocket::Execute("dcpower 0"), "ok");
    Settle();
    EXPECT_FALSE(Status(CZR900PMM::kStatusDcFailure));
    Advance(1600);
    EXPECT_TRUE(Status(CZR900PMM::kStatusDcFailure));

    posted.clear();
    ASSERT_EQ(BoardControlSocket::Execute("powerdown 1"), "ok");
    Settle();
    Drain();
    bool restart = false;
    for (const ControllerEvent& e : posted)
        restart = restart || (e.type == CONTROLLER_EVENT_RESTART && e.sub == 5);
    EXPECT_TRUE(restart);

    // Missing, out-of-range, non-numeric and surplus arguments must each be answered with an
    // error.
    const char* bad[] = {"dcpower", "dcpower 2", "battery", "battery -1", "battery 4096", "supply x", "powerdown 1 1"};
    for (const char* line : bad)
        EXPECT_EQ(BoardControlSocket::Execute(line).compare(0, 6, "error "), 0) << line;
}

TEST_F(PowerMonitor, BatteryTestClassifiesTheBatteryWithTheChargerLowered)
{
    // The voltages are judged against the board data: 130 is above the low limit of 118, 110 lies
    // between 118 and the critical limit of 105, and 100 is below both.
    struct Case {
        uint32_t duringTest;
        uint32_t afterTest;
        uint32_t supply;
        uint8_t state;
    } cases[] = {
        {130, 130, 138, CZR900PMM::kBatteryNormal},
        {110, 110, 138, CZR900PMM::kLowBattery},
        // Weak under test, fine again but the supply no higher: no battery.
        {110, 130, 135, CZR900PMM::kNoBattery},
        // Critical under test while on mains counts as no battery.
        {100, 100, 138, CZR900PMM::kNoBattery},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(testing::Message() << k.duringTest << "/" << k.afterTest);
        delete pmm;
        pmm = nullptr;
        // Clears the power state left by the previous case, so that the bits checked at the end
        // come from this one.
        g_Controller->SetStatusBits(~0ull, false);
        model->SetBatteryVoltage(k.duringTest);
        model->SetSupplyVoltage(k.supply);
        Create();
        Advance(1000);
        // PWM_VTEST, the lowered level during the test.
        EXPECT_EQ(model->ChargerLevel(), 40u);
        EXPECT_EQ(pmm->BatteryTestState(), 1);
        // Matches the 3000 ms of PWM_BatteryTimer2, after which the test phase ends.
        Advance(3000);
        EXPECT_EQ(pmm->BatteryTestState(), 2);
        EXPECT_EQ(model->ChargerLevel(), 74u);
        // Changed between the two phases, so the second measurement can differ from the one under
        // test.
        model->SetBatteryVoltage(k.afterTest);
        Advance(1000);
        EXPECT_EQ(pmm->BatteryTestState(), 3);
        EXPECT_EQ(model->ChargerLevel(), 80u);
        EXPECT_EQ(pmm->PowerState(), k.state);
        EXPECT_EQ(PowerStateBits(), k.state);
    }
}

TEST_F(PowerMonitor, WithoutTestTimeTheSupplyCheckStillRuns)
{
    pcb.PWM_BatteryTimer2 = 0;
    Create();
    Advance(2000);
    EXPECT_EQ(pmm->BatteryTestState(), 3);
    // The charger was never touched, although the end state 3 was reached.
    EXPECT_EQ(model->ChargerChanges(), 0u);
    // Below the brown-out limit of 110; the fault must appear between 5 and 6 s later.
    ASSERT_EQ(BoardControlSocket::Execute("supply 100"), "ok");
    Advance(5000);
    EXPECT_NE(pmm->PowerState(), CZR900PMM::kChargerFault);
    Advance(1000);
    EXPECT_EQ(pmm->PowerState(), CZR900PMM::kChargerFault);
    EXPECT_EQ(PowerStateBits(), CZR900PMM::kChargerFault);
    // Back above brown-out: measured again after 5 s.
    ASSERT_EQ(BoardControlSocket::Execute("supply 138"), "ok");
    Advance(6000);
    EXPECT_EQ(pmm->PowerState(), CZR900PMM::kBatteryNormal);
}

TEST_F(PowerMonitor, OnBatteryTheTrackedVoltageDecidesAndCriticalBatteryPowersOff)
{
    Create();
    CreateSupervision();
    ASSERT_EQ(BoardControlSocket::Execute("mains 0"), "ok");
    Settle();
    Advance(2000);
    EXPECT_TRUE(Status(CZR900PMM::kStatusAcFailure));
    EXPECT_EQ(Codes(), (CodeList{20}));
    // With mains present the battery test would hold the level at 40 by now.
    EXPECT_EQ(model->ChargerLevel(), 80u);
    ASSERT_EQ(BoardControlSocket::Execute("battery 110"), "ok");
    Advance(7000);
    EXPECT_EQ(pmm->PowerState(), CZR900PMM::kLowBattery);
    EXPECT_EQ(Codes(), (CodeList{11}));
    // Emptied so that a restart request found below can only stem from the critical battery.
    posted.clear();
    // Below the critical limit of 105, where 110 before was merely low.
    ASSERT_EQ(BoardControlSocket::Execute("battery 95"), "ok");
    Advance(7000);
    EXPECT_EQ(pmm->PowerState(), CZR900PMM::kCriticalBattery);
    CodeList codes = Codes();
    ASSERT_FALSE(codes.empty());
    // Only the first code is fixed; others may follow it.
    EXPECT_EQ(codes[0], 12u);
    bool restart = false;
    for (const ControllerEvent& e : posted)
        restart = restart || (e.type == CONTROLLER_EVENT_RESTART && e.sub == CSupervision::kRestartCriticalBattery);
    EXPECT_TRUE(restart);
}

TEST_F(PowerMonitor, ReaderPowerCycleThroughTheDriver)
{
    Create();
    CreateSupervision();
    EXPECT_TRUE(model->ReaderSwitchedOn());

    // A planned cycle: the supply drops and returns, nothing is recorded.
    g_Controller->ResetReaderPower();
    EXPECT_FALSE(model->ReaderSwitchedOn());
    ASSERT_TRUE(WaitFor([&] { return Status(CZR900PMM::kStatusReaderFailure); }));
    Settle();
    Advance(4000);
    EXPECT_TRUE(model->ReaderSwitchedOn());
    ASSERT_TRUE(WaitFor([&] { return !Status(CZR900PMM::kStatusReaderFailure); }));
    Settle();
    Drain();
    // The failure bit rose and fell, yet a planned cycle leaves no record.
    EXPECT_TRUE(Codes().empty());

    // The switch does not cut the supply: power control trouble after 2 s.
    ASSERT_EQ(BoardControlSocket::Execute("readercontrol 0"), "ok");
    g_Controller->ResetReaderPower();
    Advance(2000);
    EXPECT_TRUE(Status(CSupervision::kReaderPowerControl));
    EXPECT_EQ(Codes(), (CodeList{51}));
    // Gives the cycle time to end before the switch works again.
    Advance(2000);
    ASSERT_EQ(BoardControlSocket::Execute("readercontrol 1"), "ok");

    // A short circuit while on: cut for 3 s, tried for 2 s, until it holds.
    ASSERT_EQ(BoardControlSocket::Execute("readerpower 0"), "ok");
    ASSERT_TRUE(WaitFor([&] { return Status(CZR900PMM::kStatusReaderFailure); }));
    Settle();
    Drain();
    EXPECT_EQ(Codes(), (CodeList{49}));
    EXPECT_FALSE(model->ReaderSwitchedOn());
    Advance(3000);
    EXPECT_TRUE(model->ReaderSwitchedOn());
    // The fault is still there after the trial of 2 s, so the supply is cut again.
    Advance(2000);
    EXPECT_FALSE(model->ReaderSwitchedOn());
    // The short ends while the supply is cut, so the recovery shows only once the next trial
    // switches it on.
    ASSERT_EQ(BoardControlSocket::Execute("readerpower 1"), "ok");
    Advance(3000);
    ASSERT_TRUE(WaitFor([&] { return !Status(CZR900PMM::kStatusReaderFailure); }));
    Settle();
    Drain();
    EXPECT_EQ(Codes(), (CodeList{50}));
    EXPECT_NE(BoardControlSocket::Execute("status").find("\"reader\":1,\"readerOn\":1"), std::string::npos);
}
