/*
 * Drives the I/O control module class against a simulated driver model, so a test can switch
 * outputs through the class and read them back from the model or from the board control socket.
 * Input changes travel the other way: the model raises a signal, the signal thread hands it to the
 * module, and the module sets status bits and posts a controller event. The controller runs
 * without its Execute thread, so each test takes events from the queue itself, in the order they
 * were posted. Lock device failures also arrive through a static callback, which fills a list
 * shared under a mutex.
 */
#include <gtest/gtest.h>
#include <unistd.h>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>
#include "core/CController.h"
#include "devices/CMcuCoProcessor.h"
#include "devices/CZR900ICM.h"
#include "devices/IoControlModule.h"
#include "devices/sim/SimIoControlModule.h"
#include "platform/SignalThread.h"
#include "platform/WinApi.h"
#include "platform/sim/BoardControlSocket.h"
#include "platform/tests/SimBoardFixture.h"

namespace {
// Holds the set-up shared by the tests but leaves the module uncreated, because some tests must
// change the model or remove the device first.
class IoControlModuleTest : public SimBoardTest {
protected:
    void SetUp() override
    {
        SimBoardTest::SetUp();
        ASSERT_TRUE(SignalThread::BlockSignals());
        ASSERT_TRUE(SignalThread::Start());
        // The model has to be registered before a test creates the module, since a module created
        // without the device path stays closed.
        model = RegisterIoControlModel();
        // No Execute thread: the posted events stay queued for the test.
        g_Controller = new CController(false);
        // Door indexes count from 0 here, so doors 1 to 3 exist and door 4 does not.
        CZR900ICM::s_doorExists = [](unsigned door) { return door < 3; };
        // The callback captures the fixture and may run on the signal thread, hence the lock.
        // TearDown must clear it before the fixture goes away.
        CZR900ICM::s_setDoorLockFailed = [this](unsigned door, bool failed) {
            std::lock_guard<std::mutex> lock(doorLock);
            doorFlags.emplace_back(door, failed);
        };
    }
    void TearDown() override
    {
        // The order matters: the module goes first, while the controller still exists, and the
        // signal thread is stopped before the controller is deleted, so no late notification can
        // reach a deleted object.
        delete icm;
        icm = nullptr;
        SignalThread::Stop();
        SignalThread::SetHandler(kIcmSignal, nullptr);
        delete g_Controller;
        g_Controller = nullptr;
        CZR900ICM::s_doorExists = nullptr;
        CZR900ICM::s_setDoorLockFailed = nullptr;
        UnregisterSimDevice(kIcmDevicePath);
        SimBoardTest::TearDown();
    }

    // The next controller event; false when none comes within two seconds.
    bool NextEvent(ControllerEvent& event)
    {
        // Events are posted from another thread, so the queue is polled each millisecond. The take
        // comes before the deadline check, which returns an event that is already queued without a
        // wait.
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        while (!g_Controller->TakeControllerEvent(&event)) {
            if (std::chrono::steady_clock::now() > end)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    }
    // A failed ASSERT leaves only this helper, so the calling test goes on after a missing event
    // and may report further mismatches.
    void ExpectEvent(uint16_t type, uint16_t sub, uint64_t value)
    {
        ControllerEvent event;
        ASSERT_TRUE(NextEvent(event)) << "event " << type;
        EXPECT_EQ(event.type, type);
        EXPECT_EQ(event.sub, sub);
        EXPECT_EQ(event.value, value);
    }
    // Returns a copy made under the lock, so the caller can compare it while the callback goes on
    // appending.
    std::vector<std::pair<unsigned, bool>> DoorFlags()
    {
        std::lock_guard<std::mutex> lock(doorLock);
        return doorFlags;
    }
    std::string Status() { return BoardControlSocket::Execute("status"); }

    std::shared_ptr<SimIoControlModule> model;
    CZR900ICM* icm = nullptr;
    std::mutex doorLock;
    // Pairs of door index and failed flag, in order of arrival; the list is not emptied between
    // the steps of a test.
    std::vector<std::pair<unsigned, bool>> doorFlags;
};
}  // namespace

TEST_F(IoControlModuleTest, OpensRegistersForEveryNotificationAndUnregistersOnClose)
{
    icm = CreateIoControlModule();
    ASSERT_TRUE(icm->IsOpen());
    EXPECT_EQ(g_ZR900ICM, icm);
    // The model keeps the process id for each registered code, so 0 means that nobody is
    // registered. The codes 1302 to 4302 carry the door number in the thousands.
    const uint32_t codes[] = {301, 303, 1302, 2302, 3302, 4302};
    for (uint32_t code : codes)
        EXPECT_EQ(model->Registered(code), getpid()) << code;
    EXPECT_TRUE(model->TamperReporting());
    EXPECT_EQ(icm->ReadJumpers(), SimIoControlModule::kDefaultJumpers);

    delete icm;
    // Cleared so that TearDown does not delete the module a second time.
    icm = nullptr;
    EXPECT_EQ(g_ZR900ICM, nullptr);
    for (uint32_t code : codes)
        EXPECT_EQ(model->Registered(code), 0) << code;
    // A late notification of a closed module is not acted on.
    ASSERT_TRUE(SignalThread::Raise(kIcmSignal, 301));
    // The wait below is needed before the queue is checked: an empty queue would otherwise also be
    // seen when the signal had simply not been handled yet.
    ControllerEvent event;
    ASSERT_TRUE(SignalThread::WaitUntilHandled(30000));
    EXPECT_FALSE(g_Controller->TakeControllerEvent(&event));
}

TEST_F(IoControlModuleTest, LockAndRelayOutputsFollowTheProgramAndShowInTheStatus)
{
    icm = CreateIoControlModule();
    EXPECT_EQ(Status(), "{\"locks\":[0,0,0,0,0,0,0,0],\"relays\":[0,0,0,0]}");
    EXPECT_TRUE(icm->SetLockOutput(1, kIcmOutputOn));
    EXPECT_TRUE(icm->SetLockOutput(8, kIcmOutputOn));
    EXPECT_TRUE(icm->SetLockOutput(3, kIcmOutputOn));
    EXPECT_TRUE(icm->SetLockOutput(3, kIcmOutputOff));
    // The output mode is no switching of the output.
    EXPECT_TRUE(icm->SetLockOutput(4, kIcmLockModeB));
    EXPECT_EQ(model->LockMode(4), kIcmLockModeB);
    EXPECT_EQ(icm->SetRelayOutput(2, kIcmOutputOn), 1);
    EXPECT_EQ(icm->SetRelayOutput(4, kIcmOutputOn), 1);
    EXPECT_EQ(icm->SetRelayOutput(4, kIcmOutputOff), 1);
    // Lock 1 is the first entry and lock 8 the last. Lock 3 and relay 4 were switched on and off
    // again, so they read 0, and lock 4 had just its mode changed.
    EXPECT_EQ(Status(), "{\"locks\":[1,0,0,0,0,0,0,1],\"relays\":[0,1,0,0]}");

    // Numbers out of range and states the driver does not know are refused.
    EXPECT_FALSE(icm->SetLockOutput(0, kIcmOutputOn));
    EXPECT_FALSE(icm->SetLockOutput(9, kIcmOutputOn));
    EXPECT_FALSE(icm->SetLockOutput(-3, kIcmOutputOn));
    EXPECT_FALSE(icm->SetLockOutput(2, 2));
    EXPECT_EQ(icm->SetRelayOutput(0, kIcmOutputOn), 0);
    EXPECT_EQ(icm->SetRelayOutput(5, kIcmOutputOn), 0);
    EXPECT_EQ(icm->SetRelayOutput(1, 0), 0);
    EXPECT_EQ(icm->ReadDoorStatus(0), 0);
    EXPECT_EQ(icm->ReadDoorStatus(5), 0);
    // The same text as before shows that the refused calls did not change an output on their way
    // to the error result.
    EXPECT_EQ(Status(), "{\"locks\":[1,0,0,0,0,0,0,1],\"relays\":[0,1,0,0]}");
}

TEST_F(IoControlModuleTest, PairedReaderOptionSendsLocksFiveToEightAsOneToFour)
{
    // With the paired option, lock 6 drives output 6 - 4 = 2 and lock 5 drives output 1, while
    // lock 2 keeps its number. A mode command is not moved: lock 7 sets the mode of 7.
    struct Case {
        uint8_t paired;
        int lock;
        uint8_t state;
        unsigned drivenLock;   // 0: no lock driven
        unsigned modeLock;     // 0: no mode set
    } cases[] = {
        {1, 6, kIcmOutputOn, 2, 0},
        {0, 6, kIcmOutputOn, 6, 0},
        {1, 5, kIcmOutputOn, 1, 0},
        {1, 2, kIcmOutputOn, 2, 0},
        {1, 7, kIcmLockModeA, 0, 7},
    };
    for (const Case& c : cases) {
        // A fresh model per case keeps an output driven by the previous case from passing for a
        // result of this one.
        model = RegisterIoControlModel();
        icm = CreateIoControlModule();
        // Set after the module is created, so the option has to be read when the output is
        // switched, not at creation.
        g_Controller->definition.pairedReaders = c.paired;
        EXPECT_TRUE(icm->SetLockOutput(c.lock, c.state));
        // All eight outputs are checked, so driving both lock 6 and lock 2 would fail as well as
        // driving the wrong one.
        for (unsigned lock = 1; lock <= 8; ++lock) {
            EXPECT_EQ(model->LockDriven(lock), lock == c.drivenLock) << "lock " << c.lock << " -> " << lock;
            EXPECT_EQ(model->LockMode(lock), lock == c.modeLock ? c.state : 0) << "lock " << c.lock;
        }
        delete icm;
        icm = nullptr;
    }
}

TEST_F(IoControlModuleTest, NotificationsSetTheStatusBitsAndPostTheirEvents)
{
    icm = CreateIoControlModule();
    EXPECT_EQ(BoardControlSocket::Execute("tamper 1"), "ok");
    // The event value names the bit that changed, not the new status. Setting and clearing tamper
    // give the same event, so the direction can be told only from GetStatus.
    ExpectEvent(CONTROLLER_EVENT_STATUS_CHANGE, 0, CZR900ICM::kStatusTamper);
    EXPECT_EQ(g_Controller->GetStatus(), CZR900ICM::kStatusTamper);

    // The argument has the opposite sense to tamper: 0 means the lock power is gone and sets the
    // status bit.
    EXPECT_EQ(BoardControlSocket::Execute("lockpower 0"), "ok");
    ExpectEvent(CONTROLLER_EVENT_STATUS_CHANGE, 0, CZR900ICM::kStatusLockPower);
    EXPECT_EQ(g_Controller->GetStatus(), CZR900ICM::kStatusTamper | CZR900ICM::kStatusLockPower);

    EXPECT_EQ(BoardControlSocket::Execute("tamper 0"), "ok");
    ExpectEvent(CONTROLLER_EVENT_STATUS_CHANGE, 0, CZR900ICM::kStatusTamper);
    EXPECT_EQ(g_Controller->GetStatus(), CZR900ICM::kStatusLockPower);

    // Door 2's lock device: event 19 with the door index as sub-type.
    EXPECT_EQ(BoardControlSocket::Execute("lockfault 2 1"), "ok");
    ExpectEvent(CONTROLLER_EVENT_LOCK_DEVICE_STATUS, 1, 1);
    model->SetLockDeviceFailed(2, false);
    ExpectEvent(CONTROLLER_EVENT_LOCK_DEVICE_STATUS, 1, 0);
    model->SetLockDeviceFailed(4, true);
    // Index 3 is outside what s_doorExists accepts, yet the event and the flag still arrive:
    // notifications are not filtered by it as the start-up poll is.
    ExpectEvent(CONTROLLER_EVENT_LOCK_DEVICE_STATUS, 3, 1);
    // Reading the list straight after the last event relies on the flag being set before the event
    // is posted.
    EXPECT_EQ(DoorFlags(), (std::vector<std::pair<unsigned, bool>>{{1, true}, {1, false}, {3, true}}));

    // Mains is no input of this module; an unknown code is ignored; an
    // unchanged state raises nothing.
    EXPECT_EQ(BoardControlSocket::Execute("mains 0"), "ok");
    EXPECT_FALSE(model->Mains());
    ASSERT_TRUE(SignalThread::Raise(kIcmSignal, 302));
    model->SetTamper(false);
    // This is the one real change after the mains command, the unknown code and the repeated
    // tamper state. As its event is the next in the queue, none of those three posted anything
    // ahead of it.
    model->SetLockPowerFailed(false);
    ExpectEvent(CONTROLLER_EVENT_STATUS_CHANGE, 0, CZR900ICM::kStatusLockPower);
    EXPECT_EQ(g_Controller->GetStatus(), 0u);
    ControllerEvent event;
    ASSERT_TRUE(SignalThread::WaitUntilHandled(30000));
    EXPECT_FALSE(g_Controller->TakeControllerEvent(&event));
}

TEST_F(IoControlModuleTest, StartUpPollReportsOnlyWhatIsSet)
{
    // Set while no process is registered: nothing is signalled.
    model->SetTamper(true);
    model->SetLockPowerFailed(true);
    model->SetLockDeviceFailed(3, true);
    model->SetLockDeviceFailed(4, true);
    icm = CreateIoControlModule();
    icm->ReadInitialStates();
    // The poll reports lock power before tamper, and the queue keeps that order.
    ExpectEvent(CONTROLLER_EVENT_STATUS_CHANGE, 0, CZR900ICM::kStatusLockPower);
    ExpectEvent(CONTROLLER_EVENT_STATUS_CHANGE, 0, CZR900ICM::kStatusTamper);
    EXPECT_EQ(g_Controller->GetStatus(), CZR900ICM::kStatusTamper | CZR900ICM::kStatusLockPower);
    // Doors 1..3 exist; door 4 is not reached.
    EXPECT_EQ(DoorFlags(), (std::vector<std::pair<unsigned, bool>>{{0, false}, {1, false}, {2, true}}));
    // Door 3 has failed, but the poll passes this on through the callback alone; no lock device
    // event follows the two status events.
    ControllerEvent event;
    EXPECT_FALSE(g_Controller->TakeControllerEvent(&event));

    // A board in order reports nothing.
    delete icm;
    model = RegisterIoControlModel();
    icm = CreateIoControlModule();
    // Clears the bits left by the first half, so a status of 0 afterwards shows that the poll
    // itself set none.
    g_Controller->SetStatusBits(~0ull, false);
    icm->ReadInitialStates();
    EXPECT_FALSE(g_Controller->TakeControllerEvent(&event));
    EXPECT_EQ(g_Controller->GetStatus(), 0u);
}

TEST_F(IoControlModuleTest, WithoutTheDeviceTheModuleStaysClosedAndTheTestJumperCounts)
{
    // The default jumpers do not count as set. 0x30 and 0x38 differ just in bit 3, and setting
    // that bit turns the answer from true to false.
    EXPECT_FALSE(CMcuCoProcessor::IsAteJumperSet());
    model->SetJumpers(0x30);
    EXPECT_TRUE(CMcuCoProcessor::IsAteJumperSet());
    model->SetJumpers(0x38);
    EXPECT_FALSE(CMcuCoProcessor::IsAteJumperSet());

    UnregisterSimDevice(kIcmDevicePath);
    icm = CreateIoControlModule();
    EXPECT_FALSE(icm->IsOpen());
    // The object exists but is closed, and the global pointer stays null. The reads below
    // therefore go through the local pointer and give 0 instead of failing.
    EXPECT_EQ(g_ZR900ICM, nullptr);
    EXPECT_FALSE(icm->SetLockOutput(1, kIcmOutputOn));
    EXPECT_EQ(icm->SetRelayOutput(1, kIcmOutputOn), 0);
    EXPECT_EQ(icm->ReadDoorStatus(1), 0);
    EXPECT_EQ(icm->ReadLockPower(), 0);
    EXPECT_EQ(icm->ReadTamper(), 0);
    EXPECT_EQ(icm->ReadJumpers(), 0);
    icm->ReadInitialStates();
    ControllerEvent event;
    EXPECT_FALSE(g_Controller->TakeControllerEvent(&event));
    // With no device to read, the answer is true as for 0x30, and not false as for the default
    // jumpers.
    EXPECT_TRUE(CMcuCoProcessor::IsAteJumperSet());
}

TEST_F(IoControlModuleTest, ControlCommandsRefuseBadArguments)
{
    // Covers a missing argument, one too many, a value outside 0 and 1, text in place of a number,
    // and door numbers outside 1 to 4.
    const char* bad[] = {"tamper",      "tamper 2",     "tamper 1 1",  "mains",      "mains on",
                         "lockpower -1", "lockfault 1",  "lockfault 0 1", "lockfault 5 1", "lockfault 12 1",
                         "lockfault 1 x"};
    // rfind with position 0 can match only at the start, so a result of 0 means that the reply
    // begins with the error prefix.
    for (const char* line : bad)
        EXPECT_EQ(BoardControlSocket::Execute(line).rfind("error ", 0), 0u) << line;
    EXPECT_FALSE(model->LockDriven(0));
    // The two malformed mains commands have left the state as it was.
    EXPECT_TRUE(model->Mains());
    EXPECT_EQ(BoardControlSocket::Execute("mains 0"), "ok");
    EXPECT_FALSE(model->Mains());
    EXPECT_EQ(BoardControlSocket::Execute("mains 1"), "ok");
    EXPECT_TRUE(model->Mains());
}

TEST_F(IoControlModuleTest, DriverRefusesShortBuffersAndUnknownRequests)
{
    // Opens the device directly, since these requests have sizes and null pointers that must be
    // tested without the module class in between.
    HANDLE h = CreateFile(kIcmDevicePath, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    uint8_t in[16] = {};
    uint8_t out[8] = {};
    IcmRegistration reg = {302, 5, 0, static_cast<uint32_t>(getpid())};
    IcmRegistration other = {304, 0, 0, static_cast<uint32_t>(getpid())};
    // A valid block for switching lock 1 on. If a refused request were carried out in spite of its
    // size, the LockDriven check at the end would show it.
    IcmControlBlock lock = {0, 1, kIcmOutputOn, {}};
    // Each case is meant to fail for one reason: the lock block is refused at 11 bytes, while the
    // case without input gives the full 12 with a null pointer. The zeroed input makes the tamper
    // reporting request name code 0.
    struct Case {
        const char* what;
        DWORD code;
        void* in;
        DWORD inSize;
        void* out;
        DWORD outSize;
    } cases[] = {
        {"registration too short", kIcmRegister, in, 15, nullptr, 0},
        {"door 5 registration", kIcmRegister, &reg, sizeof(reg), nullptr, 0},
        {"unknown code registration", kIcmRegister, &other, sizeof(other), nullptr, 0},
        {"lock block too short", kIcmSetLock, &lock, 11, nullptr, 0},
        {"lock without input", kIcmSetLock, nullptr, 12, nullptr, 0},
        {"tamper answer too short", kIcmReadTamper, in, 12, out, 7},
        {"door status without input", kIcmReadDoorStatus, nullptr, 0, out, 5},
        {"door status answer too short", kIcmReadDoorStatus, in, 1, out, 4},
        {"lock power without answer", kIcmReadLockPower, in, 1, nullptr, 5},
        {"jumpers without answer", kIcmReadJumpers, nullptr, 0, nullptr, 1},
        {"tamper reporting for another code", kIcmTamperReporting, in, 12, nullptr, 0},
        {"unknown request", 0xc0104909u, in, 16, out, 8},
    };
    for (const Case& c : cases)
        EXPECT_FALSE(DeviceIoControl(h, c.code, c.in, c.inSize, c.out, c.outSize, nullptr, nullptr)) << c.what;
    EXPECT_FALSE(model->LockDriven(1));
    EXPECT_EQ(model->Registered(IcmDoorNotifyCode(5)), 0);
    CloseHandle(h);
}
