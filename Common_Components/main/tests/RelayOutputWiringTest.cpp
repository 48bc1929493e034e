// Relays and reader outputs on the simulated board: a relay change goes out
// as controller event 23 and reaches the I/O control module's relay; an
// output event reaches the co-processor's output.
#include <gtest/gtest.h>
#include <memory>
#include <mutex>
#include <string>
#include <vector>
#include "access/COutput.h"
#include "access/CRelay.h"
#include "access/RelayOutputRegistration.h"
#include "core/CController.h"
#include "devices/CMcuCoProcessor.h"
#include "devices/CZR900ICM.h"
#include "devices/IoControlModule.h"
#include "devices/McuOutputsAttach.h"
#include "devices/sim/SimCoProcessor.h"
#include "devices/sim/SimIoControlModule.h"
#include "platform/CTimerService.h"
#include "platform/SignalThread.h"
#include "platform/sim/BoardControlSocket.h"
#include "platform/tests/SimBoardFixture.h"

namespace {

// Fixture with both board models, a controller created with false and a timer service that the
// tests advance themselves, so relay and output times pass without real waiting.
class RelayOutputWiring : public SimBoardTest {
protected:
    void SetUp() override
    {
        SimBoardTest::SetUp();
        ASSERT_TRUE(SignalThread::BlockSignals());
        ASSERT_TRUE(SignalThread::Start());
        // Both models are registered before the module and the link are created, since those open
        // the simulated devices. The shared pointers are kept so that tests can look at the board
        // side directly.
        icmModel = RegisterIoControlModel();
        mcuModel = RegisterCoProcessorModel();
        controller.reset(new CController(false));
        g_Controller = controller.get();
        icm = CreateIoControlModule();
        ASSERT_TRUE(icm->IsOpen());
        link.reset(new CMcuCoProcessor(nullptr));
        ASSERT_TRUE(link->IsInitialized());
        timers.reset(new CTimerService(this, &RelayOutputWiring::Fired, 1000, 1, true));
        // The relay timer list is set up before the relays and outputs are registered with this
        // timer service.
        ASSERT_TRUE(timers->CreateSecondaryList(kTimerRelay));
        RelayOutputServices services;
        services.setBoardRelay = BoardRelaySetter(icm);
        ASSERT_TRUE(RegisterRelaysAndOutputs(controller.get(), services, timers.get()));
    }
    void TearDown() override
    {
        // Taken down from the users to what they use: relays and outputs first, while controller
        // and timers are alive, then the timers and devices, then the signal handler once its
        // thread has stopped, and the models last.
        UnregisterRelaysAndOutputs(controller.get());
        timers.reset();
        link.reset();
        delete icm;
        icm = nullptr;
        SignalThread::Stop();
        SignalThread::SetHandler(kIcmSignal, nullptr);
        g_Controller = nullptr;
        controller.reset();
        UnregisterCoProcessorModel();
        UnregisterSimDevice(kIcmDevicePath);
        SimBoardTest::TearDown();
    }
    static bool Fired(void* owner, const TimerMessage* message, const TimerEntry*)
    {
        // The callback is static, so the fixture comes in as the owner pointer. It only stores a
        // copy of the message; Second() handles it later on the test's thread.
        RelayOutputWiring* self = static_cast<RelayOutputWiring*>(owner);
        std::lock_guard<std::mutex> lock(self->firedLock);
        self->fired.push_back(*message);
        return true;
    }
    // One second of the timer service, then the fired timers and the queued
    // controller events as the Execute thread would run them.
    void Second()
    {
        timers->AdvanceTime(1000);
        std::vector<TimerMessage> batch;
        {
            std::lock_guard<std::mutex> lock(firedLock);
            // Swapping empties the list and lets the lock go before the handlers run, so a handler
            // that leads to another fired timer cannot block on it.
            batch.swap(fired);
        }
        for (const TimerMessage& m : batch) {
            // Each message is offered to the relay handler and to the output handler, with no
            // sorting by kind here.
            CRelay::OnTimerMessage(m.owner, m);
            COutput::OnTimerMessage(m.owner, m);
        }
        Dispatch();
    }
    void Dispatch()
    {
        ControllerEvent e;
        // Runs until the queue is empty, which includes events queued by the processing itself.
        while (controller->TakeControllerEvent(&e))
            controller->ProcessControllerEvent(e);
    }
    std::string Status() { return BoardControlSocket::Execute("status"); }

    std::shared_ptr<SimIoControlModule> icmModel;
    std::shared_ptr<SimCoProcessor> mcuModel;
    std::unique_ptr<CController> controller;
    CZR900ICM* icm = nullptr;
    std::unique_ptr<CMcuCoProcessor> link;
    std::unique_ptr<CTimerService> timers;
    std::mutex firedLock;
    std::vector<TimerMessage> fired;
};

}  // namespace

TEST_F(RelayOutputWiring, RelayChangesReachTheBoardRelaysThroughEvent23)
{
    ASSERT_TRUE(CRelay::Get(1)->SetDefinition({1, 0, 0, 0, 10}, true));
    ASSERT_TRUE(CRelay::Get(3)->SetDefinition({1, 1, 0, 0, 10}, true));
    Dispatch();
    // Positions in the status list count from 0, so relay 3 is the last entry. Being inverted, it
    // is energized while inactive.
    EXPECT_NE(Status().find("\"relays\":[0,0,0,1]"), std::string::npos) << "relay 3 is inverted: " << Status();

    CRelay::Get(1)->ActivateTemporarily(3, RELAY_CODE_TEMPORARY_OPERATOR);
    CRelay::Get(3)->ManualAction(1, RELAY_CODE_OPERATOR);
    // RelayOn() counts from 1, so RelayOn(2) is the relay that CRelay::Get(1) drives.
    EXPECT_FALSE(icmModel->RelayOn(2)) << "the board follows controller event 23, not the call";
    Dispatch();
    EXPECT_TRUE(icmModel->RelayOn(2));
    // Relay 1 is now on, and relay 3, switched on but inverted, has dropped to 0.
    EXPECT_EQ(icmModel->RelaysJson(), "[0,1,0,0]");
    Second();
    Second();
    EXPECT_TRUE(icmModel->RelayOn(2));
    // The activation was for 3 seconds: still on after two steps, off after the third. Relay 3
    // stays active and therefore reads 0 in the last status.
    Second();
    EXPECT_FALSE(icmModel->RelayOn(2));
    EXPECT_NE(Status().find("\"relays\":[0,0,0,0]"), std::string::npos) << Status();
}

TEST_F(RelayOutputWiring, OutputEventsReachTheCoProcessorOutputs)
{
    // The co-processor has to be attached as output control before the event is processed, or the
    // change would have no way to the model.
    AttachOutputControl(AttachMcuOutputs(link.get()), 0, COutput::kDrivenCount);
    OutputDefinition d = {};
    d.defined = 1;
    d.followsDoor[0] = 1;
    d.followsEvent[5] = 1;
    d.mode[5] = OUTPUT_MODE_STEADY_TIMED;
    // The 2 is the on-time in seconds for event 5, used by the steady timed mode set above.
    controller->definition.outputEvents[5] = {{0, 0, 0, 0, 2}};
    COutput::Get(1)->SetDefinition(d, true);
    COutput::ProcessOutputEvents(0, 5, true);
    // Door 0's LED and buzzer (logical 2 and 3) follow event 5 by default.
    EXPECT_EQ(mcuModel->OutputsOn(), (1u << 4) | (1u << 8) | (1u << 12)) << "logical 1 is co-processor output 4";
    // With a time of 2 seconds the output is still on after one step and off after two. Only bit 4
    // is tested, because the LED and buzzer outputs follow their own definitions.
    Second();
    EXPECT_NE(mcuModel->OutputsOn() & (1u << 4), 0u);
    Second();
    EXPECT_EQ(mcuModel->OutputsOn() & (1u << 4), 0u) << "the event's time ran out";
}
