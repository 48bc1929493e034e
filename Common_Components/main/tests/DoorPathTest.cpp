// The door path on the simulated board with the program's own composition:
// a card on reader 1 opens lock 1 through the co-processor, the readers, the
// access decision, the door and the I/O control module; the door contact and
// the request-to-exit input reach door 0 through the co-processor's inputs.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <fstream>
#include <iterator>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>
#include "access/CAccess.h"
#include "access/CCardManager.h"
#include "access/CCardReader.h"
#include "access/CDoor.h"
#include "access/CActions.h"
#include "access/CElevator.h"
#include "access/CInput.h"
#include "access/CKeypad.h"
#include "access/COutput.h"
#include "access/CRelay.h"
#include "access/DriverRecordBuilder.h"
#include "core/CController.h"
#include "core/CEventBuffer.h"
#include "core/CIpConfig.h"
#include "core/CRamdiskBackup.h"
#include "core/NetworkIdentityRecord.h"
#include "core/VarlixSystem.h"
#include "main/Components.h"
#include "main/tests/CompositionTeardown.h"
#include "main/tests/CompositionStart.h"
#include "main/tests/DoorPathSetup.h"
#include "main/ReaderWiring.h"
#include "main/Startup.h"
#include "devices/CMcuCoProcessor.h"
#include "devices/CModulesPoll.h"
#include "devices/CSpiExpansionModules.h"
#include "devices/ModulesPollRegistration.h"
#include "devices/SpiModulesRegistration.h"
#include "host/CCoreProtocol.h"
#include "devices/sim/SimCoProcessor.h"
#include "devices/sim/SimIoControlModule.h"
#include "platform/BoardFlash.h"
#include "platform/CTimerService.h"
#include "platform/CWatchdog.h"
#include "platform/MutexLocker.h"
#include "platform/PlatformClock.h"
#include "platform/SignalThread.h"
#include "platform/WinApi.h"
#include "platform/sim/BoardControlSocket.h"
#include "platform/sim/SimWatchdog.h"
#include "platform/tests/SimBoardFixture.h"

namespace {

// Door 0's contact is input 0 (board input 1), its request to exit input 1
// (board input 2).
const char* kContactOpen = "input 1 1";
const char* kContactClosed = "input 1 0";
const char* kRexPressed = "input 2 1";
const char* kRexReleased = "input 2 0";

// The clock, schedules, door 0, its access levels and cards.
using namespace doorpath;
const CardNumber kUnknownCard = 0x0A0006;

// The 26-bit Wiegand frame of a 24-bit number: even parity over the first
// twelve data bits in front, odd parity over the last twelve behind.
std::string WiegandCommand(CardNumber number)
{
    uint32_t data = static_cast<uint32_t>(number) & 0xFFFFFF;
    uint32_t even = __builtin_popcount(data >> 12) & 1;
    uint32_t odd = (__builtin_popcount(data & 0xFFF) & 1) ^ 1;
    uint32_t frame = (even << 25) | (data << 1) | odd;
    char text[40];
    snprintf(text, sizeof(text), "wiegand 1 26 %X", frame);
    return text;
}

uint16_t Le16(const uint8_t* p)
{
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

// The fields of the records the door path writes.
struct Seen {
    uint8_t code;
    uint16_t door;
    uint16_t word;     // access: status word; door event: event code; unlock status: flags
    uint16_t source;   // unlock status: unlock source
    uint64_t card;     // access and access completed
    unsigned year;     // of the record's time
};

class DoorPath : public SimBoardTest {
protected:
    void SetUp() override
    {
        SimBoardTest::SetUp();
        ASSERT_TRUE(SignalThread::BlockSignals());
        ASSERT_TRUE(SignalThread::Start());
        icm = RegisterIoControlModel();
        RegisterCoProcessorModel();
        PrepareBoard();
        ASSERT_TRUE(WriteDefaultDriverFile());
        link = MakeCoProcessorLink();
        ASSERT_NE(link, nullptr) << "no board data";
        ASSERT_TRUE(link->IsEnabled());

        StartComposedController();
        WhileStarting();
        ASSERT_TRUE(Eventually([] { return g_Controller->IsInEventLoop(); }));
        ASSERT_NE(g_Controller->CardManager(), nullptr);
        ASSERT_NE(CDoor::GetDoor(0), nullptr);

        {
            MutexLocker lock(g_Controller->ComponentLock());
            ASSERT_TRUE(SetTheClock(*g_Controller));
            ASSERT_TRUE(SetTheSchedules(*g_Controller));
            ASSERT_TRUE(g_Controller->ScheduleState(2));
            ASSERT_FALSE(g_Controller->ScheduleState(3));
            ASSERT_TRUE(DefineTheDoor());
            ASSERT_TRUE(AddTheCards(*g_Controller));
        }
        // Five seconds after their lock outputs are set, doors 1 to 4 read
        // their lock device once and report it normal.
        Advance(5000);
        std::vector<Seen> got;
        auto lockDeviceReports = [&] {
            unsigned n = 0;
            for (const Seen& s : got)
                n += s.code == DOOR_RECORD_DOOR_EVENT && s.word == DOOR_EVENT_LOCK_DEVICE_NORMAL;
            return n;
        };
        ASSERT_TRUE(Eventually([&] {
            std::vector<Seen> more = Records();
            got.insert(got.end(), more.begin(), more.end());
            return lockDeviceReports() == NormalLockDevices();
        }));
    }

    void TearDown() override
    {
        ReleaseComposition(link.get());
        g_McuCoProcessor = nullptr;
        link.reset();
        UnregisterCoProcessorModel();
        UnregisterSimDevice("/dev/ICM0");
        delete[] g_PcbData;
        g_PcbData = nullptr;
        PlatformClock::Reset();
        SimBoardTest::TearDown();
    }

    // What a variant of the board has before the program starts, and what
    // it does while the program starts.
    virtual void PrepareBoard() {}
    virtual void WhileStarting() {}
    // Doors 1 to 4 whose lock device reads normal at start.
    virtual unsigned NormalLockDevices() const { return 4; }

    static bool Eventually(const std::function<bool()>& condition)
    {
        for (int i = 0; i < 5000; ++i) {
            if (condition())
                return true;
            Sleep(1);
        }
        return condition();
    }

    // Element 0 of the status part "locks" (lock 1).
    static int Lock1()
    {
        std::string status = BoardControlSocket::Execute("status");
        size_t at = status.find("\"locks\":[");
        if (at == std::string::npos)
            return -1;
        return status[at + 9] - '0';
    }

    // Steps the door times; the Execute thread works off what fired.
    static void Advance(unsigned ms) { g_Controller->TimerService()->AdvanceTime(ms); }

    // Records written since the last call.
    std::vector<Seen> Records()
    {
        std::vector<Seen> out;
        EventRecord r;
        while (g_Controller->EventBuffer()->ReadNextEvent(r)) {
            Seen s = {r.code, Le16(r.data), Le16(r.data + 2), 0, 0, r.century * 100u + r.year};
            if (r.code == DOOR_RECORD_UNLOCK_STATUS)
                s.source = Le16(r.data + 4);
            if (r.code == kAccessRecordAccess || r.code == kAccessRecordCompleted) {
                uint64_t low = ReadLe32(r.data + 4), high = ReadLe32(r.data + 8);
                s.card = low | (high << 32);
            }
            out.push_back(s);
        }
        return out;
    }

    // Waits until a record with that code (and, for door events, that
    // event) arrives, then lets the Execute thread finish the event that
    // wrote it; returns everything written since the last call.
    std::vector<Seen> RecordsUntil(uint8_t code, int word = -1)
    {
        std::vector<Seen> got;
        auto has = [&] {
            for (const Seen& s : got)
                if (s.code == code && (word < 0 || s.word == word))
                    return true;
            return false;
        };
        Eventually([&] {
            std::vector<Seen> more = Records();
            got.insert(got.end(), more.begin(), more.end());
            return has();
        });
        EXPECT_TRUE(has()) << "no record " << int(code) << " / " << word;
        { MutexLocker lock(g_Controller->ComponentLock()); }
        std::vector<Seen> more = Records();
        got.insert(got.end(), more.begin(), more.end());
        return got;
    }

    static std::vector<Seen> Only(const std::vector<Seen>& all, uint8_t code)
    {
        std::vector<Seen> out;
        for (const Seen& s : all)
            if (s.code == code)
                out.push_back(s);
        return out;
    }

    // The door events (record code 3) among the records, in order.
    static std::vector<uint16_t> DoorEvents(const std::vector<Seen>& all)
    {
        std::vector<uint16_t> out;
        for (const Seen& s : Only(all, DOOR_RECORD_DOOR_EVENT)) {
            EXPECT_EQ(s.door, 0);
            out.push_back(s.word);
        }
        return out;
    }

    // A granted card opens lock 1; the unlock-status record tells the
    // event unlock on access.
    void GrantKnownCard()
    {
        ASSERT_EQ(BoardControlSocket::Execute(WiegandCommand(kKnownCard)), "ok");
        std::vector<Seen> got = RecordsUntil(kAccessRecordAccess);
        std::vector<Seen> access = Only(got, kAccessRecordAccess);
        ASSERT_EQ(access.size(), 1u);
        EXPECT_EQ(access[0].door, 0);
        EXPECT_EQ(access[0].word >> 8, ACCESS_GRANTED);
        EXPECT_EQ(access[0].card, kKnownCard);
        std::vector<Seen> unlock = Only(got, DOOR_RECORD_UNLOCK_STATUS);
        ASSERT_EQ(unlock.size(), 1u);
        EXPECT_EQ(unlock[0].word, 0x68);   // event request, unlocked, timed
        EXPECT_EQ(unlock[0].source, UNLOCK_SOURCE_ACCESS);
        EXPECT_TRUE(Eventually([] { return Lock1() == 1; }));
        EXPECT_TRUE(icm->LockDriven(1));
    }

    std::shared_ptr<SimIoControlModule> icm;
    std::unique_ptr<CMcuCoProcessor> link;
};

}  // namespace

TEST_F(DoorPath, KnownCardOpensLock1ForTheUnlockTime)
{
    ASSERT_EQ(Lock1(), 0);
    Records();
    GrantKnownCard();

    // Unlock time 3 s: still open after 2 s, locked again after 3.
    Advance(2000);
    Sleep(20);
    EXPECT_EQ(Lock1(), 1);
    Advance(1000);
    ASSERT_TRUE(Eventually([] { return Lock1() == 0; }));
    EXPECT_FALSE(icm->LockDriven(1));
    // Nobody passed: the relock is recorded, no passage; the card opens
    // the door again.
    std::vector<Seen> got = RecordsUntil(DOOR_RECORD_UNLOCK_STATUS);
    std::vector<Seen> unlock = Only(got, DOOR_RECORD_UNLOCK_STATUS);
    ASSERT_EQ(unlock.size(), 1u);
    EXPECT_EQ(unlock[0].word, 0x08);   // event request, locked
    EXPECT_EQ(unlock[0].source, UNLOCK_SOURCE_ACCESS);
    EXPECT_TRUE(Only(got, kAccessRecordCompleted).empty());
    EXPECT_TRUE(DoorEvents(got).empty());
    GrantKnownCard();
}

TEST_F(DoorPath, RefusedCardsEachWriteOneDenial)
{
    Records();
    struct Case {
        const char* what;
        CardNumber card;
        uint8_t status;
    };
    const Case cases[] = {
        {"unknown", kUnknownCard, ACCESS_DENIED_CARD_UNKNOWN},
        {"expired", kExpiredCard, ACCESS_DENIED_CARD_EXPIRED},
        {"not yet valid, first time", kNotYetValidCard, ACCESS_DENIED_CARD_EXPIRED},
        {"not yet valid, again", kNotYetValidCard, ACCESS_DENIED_CARD_PENDING},
        {"lost", kLostCard, ACCESS_DENIED_LOST},
        {"out of schedule", kOutOfScheduleCard, ACCESS_DENIED_SCHEDULE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(BoardControlSocket::Execute(WiegandCommand(c.card)), "ok");
        std::vector<Seen> got = RecordsUntil(kAccessRecordAccess);
        std::vector<Seen> access = Only(got, kAccessRecordAccess);
        ASSERT_EQ(access.size(), 1u);
        EXPECT_EQ(access[0].door, 0);
        EXPECT_EQ(access[0].word, c.status << 8);
        EXPECT_EQ(access[0].card, c.card);
        EXPECT_TRUE(Only(got, DOOR_RECORD_UNLOCK_STATUS).empty());
        EXPECT_EQ(Lock1(), 0);
    }
    // The refusals left the door working: the known card still opens it.
    GrantKnownCard();
}

// Past the year 2038, where a 32-bit time_t ends: a card valid to 2040 opens
// the door in 2039, one that ran out in January 2039 does not.
TEST_F(DoorPath, CardValidTo2040IsGrantedIn2039)
{
    const CardNumber kTo2040 = 0x0B2040, kTo2039 = 0x0B2039;
    {
        MutexLocker lock(g_Controller->ComponentLock());
        SYSTEMTIME now = {};
        now.wYear = 2039;
        now.wMonth = 6;
        now.wDay = 14;
        now.wHour = 10;
        ASSERT_TRUE(SetLocalTime(&now));
        SYSTEMTIME back = {};
        GetLocalTime(&back);
        ASSERT_EQ(back.wYear, 2039);
        ASSERT_EQ(back.wMonth, 6);
        ASSERT_EQ(back.wDay, 14);
        g_Controller->UpdateTimeOfDay();
        g_Controller->EvaluateTodayHolidays();
        g_Controller->EvaluateSchedules();
        ASSERT_TRUE(g_Controller->ScheduleState(2));
        CCardManager* manager = g_Controller->CardManager();
        const CardRecord cards[] = {
            Card(kTo2040, kLevelInSchedule, MakePackedDate(2038, 1, 1), MakePackedDate(2040, 12, 31)),
            Card(kTo2039, kLevelInSchedule, MakePackedDate(2038, 1, 1), MakePackedDate(2039, 1, 31)),
        };
        for (const CardRecord& r : cards)
            ASSERT_EQ(manager->AddOrUpdateCard(&r, 0, false, false), 1);
    }
    Records();

    ASSERT_EQ(BoardControlSocket::Execute(WiegandCommand(kTo2039)), "ok");
    std::vector<Seen> access = Only(RecordsUntil(kAccessRecordAccess), kAccessRecordAccess);
    ASSERT_EQ(access.size(), 1u);
    EXPECT_EQ(access[0].word, ACCESS_DENIED_CARD_EXPIRED << 8);
    EXPECT_EQ(access[0].year, 2039u);
    EXPECT_EQ(Lock1(), 0);

    ASSERT_EQ(BoardControlSocket::Execute(WiegandCommand(kTo2040)), "ok");
    std::vector<Seen> got = RecordsUntil(kAccessRecordAccess);
    access = Only(got, kAccessRecordAccess);
    ASSERT_EQ(access.size(), 1u);
    EXPECT_EQ(access[0].door, 0);
    EXPECT_EQ(access[0].word >> 8, ACCESS_GRANTED);
    EXPECT_EQ(access[0].card, kTo2040);
    EXPECT_EQ(access[0].year, 2039u);
    EXPECT_EQ(Only(got, DOOR_RECORD_UNLOCK_STATUS).size(), 1u);
    EXPECT_TRUE(Eventually([] { return Lock1() == 1; }));
    EXPECT_TRUE(icm->LockDriven(1));
}

TEST_F(DoorPath, ContactOpenedWhileLockedIsForcedOpen)
{
    Records();
    ASSERT_EQ(BoardControlSocket::Execute(kContactOpen), "ok");
    std::vector<Seen> got = RecordsUntil(DOOR_RECORD_DOOR_EVENT, DOOR_EVENT_FORCED_OPEN);
    EXPECT_EQ(DoorEvents(got), std::vector<uint16_t>{DOOR_EVENT_FORCED_OPEN});
    EXPECT_EQ(CDoor::GetDoor(0)->GetState(), DOOR_STATE_FORCED_OPEN);
    EXPECT_EQ(Lock1(), 0);
    // Input 0 (not defined, so not supervised) records its alarm.
    std::vector<Seen> input = Only(got, kInputRecordCode);
    ASSERT_EQ(input.size(), 1u);
    EXPECT_EQ(input[0].door, 0);
    EXPECT_EQ(input[0].word, INPUT_FLAG_ALARM | (INPUT_REPORT_STATE << 8));

    ASSERT_EQ(BoardControlSocket::Execute(kContactClosed), "ok");
    got = RecordsUntil(DOOR_RECORD_DOOR_EVENT, DOOR_EVENT_FORCED_OPEN_RESTORED);
    EXPECT_EQ(DoorEvents(got), std::vector<uint16_t>{DOOR_EVENT_FORCED_OPEN_RESTORED});
    EXPECT_EQ(CDoor::GetDoor(0)->GetState(), DOOR_STATE_CLOSED);
}

TEST_F(DoorPath, DoorPassedAfterAccessAndHeldOpenTooLong)
{
    Records();
    GrantKnownCard();

    // Opening ends the access unlock at once and completes the access.
    ASSERT_EQ(BoardControlSocket::Execute(kContactOpen), "ok");
    std::vector<Seen> got = RecordsUntil(kAccessRecordCompleted);
    EXPECT_EQ(DoorEvents(got), std::vector<uint16_t>{DOOR_EVENT_OPENED});
    std::vector<Seen> completed = Only(got, kAccessRecordCompleted);
    ASSERT_EQ(completed.size(), 1u);
    EXPECT_EQ(completed[0].word & 1, 1);
    EXPECT_EQ(completed[0].card, kKnownCard);
    ASSERT_EQ(Only(got, DOOR_RECORD_UNLOCK_STATUS).size(), 1u);
    EXPECT_TRUE(Eventually([] { return Lock1() == 0; }));
    EXPECT_EQ(CDoor::GetDoor(0)->GetState(), DOOR_STATE_OPEN);

    // Opening time 6 s without pre-alarm time: pre-alarm after 3, open too
    // long after 3 more.
    Advance(3000);
    got = RecordsUntil(DOOR_RECORD_DOOR_EVENT, DOOR_EVENT_PRE_ALARM);
    EXPECT_EQ(DoorEvents(got), std::vector<uint16_t>{DOOR_EVENT_PRE_ALARM});
    EXPECT_EQ(CDoor::GetDoor(0)->GetState(), DOOR_STATE_PRE_ALARM);
    Advance(3000);
    got = RecordsUntil(DOOR_RECORD_DOOR_EVENT, DOOR_EVENT_OPEN_TOO_LONG);
    EXPECT_EQ(DoorEvents(got), std::vector<uint16_t>{DOOR_EVENT_OPEN_TOO_LONG});
    EXPECT_EQ(CDoor::GetDoor(0)->GetState(), DOOR_STATE_OPEN_TOO_LONG);

    ASSERT_EQ(BoardControlSocket::Execute(kContactClosed), "ok");
    got = RecordsUntil(DOOR_RECORD_DOOR_EVENT, DOOR_EVENT_OPEN_TOO_LONG_RESTORED);
    EXPECT_EQ(DoorEvents(got), std::vector<uint16_t>{DOOR_EVENT_OPEN_TOO_LONG_RESTORED});
    EXPECT_EQ(CDoor::GetDoor(0)->GetState(), DOOR_STATE_CLOSED);
}

TEST_F(DoorPath, DoorClosedInTimeIsNormal)
{
    Records();
    GrantKnownCard();
    ASSERT_EQ(BoardControlSocket::Execute(kContactOpen), "ok");
    RecordsUntil(DOOR_RECORD_DOOR_EVENT, DOOR_EVENT_OPENED);
    Advance(2000);
    ASSERT_EQ(BoardControlSocket::Execute(kContactClosed), "ok");
    std::vector<Seen> got = RecordsUntil(DOOR_RECORD_DOOR_EVENT, DOOR_EVENT_CLOSED_NORMAL);
    EXPECT_EQ(DoorEvents(got), std::vector<uint16_t>{DOOR_EVENT_CLOSED_NORMAL});
    EXPECT_EQ(CDoor::GetDoor(0)->GetState(), DOOR_STATE_CLOSED);
    // The door-open time ended with the close: no pre-alarm later.
    Advance(6000);
    { MutexLocker lock(g_Controller->ComponentLock()); }
    Sleep(20);
    EXPECT_TRUE(DoorEvents(Records()).empty());
}

TEST_F(DoorPath, RequestToExitUnlocksUntilTheDoorCloses)
{
    Records();
    ASSERT_EQ(BoardControlSocket::Execute(kRexPressed), "ok");
    std::vector<Seen> got = RecordsUntil(DOOR_RECORD_DOOR_EVENT, DOOR_EVENT_REX_GRANTED);
    EXPECT_EQ(DoorEvents(got), std::vector<uint16_t>{DOOR_EVENT_REX_GRANTED});
    std::vector<Seen> unlock = Only(got, DOOR_RECORD_UNLOCK_STATUS);
    ASSERT_EQ(unlock.size(), 1u);
    EXPECT_EQ(unlock[0].word, 0x68);
    EXPECT_EQ(unlock[0].source, UNLOCK_SOURCE_FIRST_REX);
    EXPECT_TRUE(Eventually([] { return Lock1() == 1; }));
    EXPECT_TRUE(Only(got, kAccessRecordAccess).empty());
    ASSERT_EQ(BoardControlSocket::Execute(kRexReleased), "ok");

    // Opened during the request: not forced; closing relocks at once.
    ASSERT_EQ(BoardControlSocket::Execute(kContactOpen), "ok");
    got = RecordsUntil(DOOR_RECORD_DOOR_EVENT, DOOR_EVENT_OPENED);
    EXPECT_EQ(DoorEvents(got), std::vector<uint16_t>{DOOR_EVENT_OPENED});
    EXPECT_EQ(Lock1(), 1);
    ASSERT_EQ(BoardControlSocket::Execute(kContactClosed), "ok");
    got = RecordsUntil(DOOR_RECORD_DOOR_EVENT, DOOR_EVENT_CLOSED_NORMAL);
    EXPECT_EQ(DoorEvents(got), std::vector<uint16_t>{DOOR_EVENT_CLOSED_NORMAL});
    unlock = Only(got, DOOR_RECORD_UNLOCK_STATUS);
    ASSERT_EQ(unlock.size(), 1u);
    EXPECT_EQ(unlock[0].word, 0x08);
    EXPECT_TRUE(Eventually([] { return Lock1() == 0; }));
    EXPECT_EQ(CDoor::GetDoor(0)->GetState(), DOOR_STATE_CLOSED);
}

TEST_F(DoorPath, DoorsStartTheirPeriodicTimer)
{
    MutexLocker lock(g_Controller->ComponentLock());
    for (unsigned n = 0; n < kDoorCount; ++n)
        EXPECT_TRUE(CDoor::GetDoor(n)->IsTimerRunning(DOOR_TIMER_SUPERVISION)) << n;
}

TEST_F(DoorPath, InputDefinitionReachesTheCoProcessor)
{
    Records();
    // Input 0 as a normally open contact, supervised always: the closed
    // contact now reads as an alarm, which opens door 0 by force.
    {
        MutexLocker lock(g_Controller->ComponentLock());
        CInput* input = CInput::GetInput(0);
        ASSERT_NE(input, nullptr);
        InputDefinition d = input->Definition();
        d.defined = 1;
        d.AlarmContactType = 1;
        d.ZoneMonitoringSchedule = 1;
        ASSERT_TRUE(input->SetDefinition(d, true));
    }
    std::vector<Seen> got = RecordsUntil(DOOR_RECORD_DOOR_EVENT, DOOR_EVENT_FORCED_OPEN);
    EXPECT_EQ(DoorEvents(got), std::vector<uint16_t>{DOOR_EVENT_FORCED_OPEN});
    std::vector<Seen> input = Only(got, kInputRecordCode);
    ASSERT_FALSE(input.empty());
    EXPECT_EQ(input.back().word,
              INPUT_FLAG_ALARM | INPUT_FLAG_SUPERVISED | INPUT_FLAG_LINKS_APPLIED | (INPUT_REPORT_STATE << 8));

    // Opening the contact is the normal state of such an input.
    ASSERT_EQ(BoardControlSocket::Execute(kContactOpen), "ok");
    got = RecordsUntil(DOOR_RECORD_DOOR_EVENT, DOOR_EVENT_FORCED_OPEN_RESTORED);
    EXPECT_EQ(DoorEvents(got), std::vector<uint16_t>{DOOR_EVENT_FORCED_OPEN_RESTORED});
}

TEST_F(DoorPath, AlarmSystemStatusInputArmsTheDoor)
{
    {
        MutexLocker lock(g_Controller->ComponentLock());
        CDoor* door = CDoor::GetDoor(0);
        DoorDefinition d;
        door->GetDefinition(&d);
        d.AlarmSystemStatusZoneOrGroupNumber = {1, 0, 2, 0};   // board input 3
        ASSERT_TRUE(door->SetDefinition(d, true));
    }
    Records();
    ASSERT_EQ(BoardControlSocket::Execute("input 3 1"), "ok");
    std::vector<Seen> got = RecordsUntil(DOOR_RECORD_DOOR_EVENT, DOOR_EVENT_ARMED);
    EXPECT_EQ(DoorEvents(got), std::vector<uint16_t>{DOOR_EVENT_ARMED});
    {
        MutexLocker lock(g_Controller->ComponentLock());
        EXPECT_TRUE(CDoor::GetDoor(0)->IsArmed());
        EXPECT_EQ(g_Controller->doorStates[0], 1);
    }
    ASSERT_EQ(BoardControlSocket::Execute("input 3 0"), "ok");
    got = RecordsUntil(DOOR_RECORD_DOOR_EVENT, DOOR_EVENT_DISARMED);
    EXPECT_EQ(DoorEvents(got), std::vector<uint16_t>{DOOR_EVENT_DISARMED});
}

namespace {

const uint8_t kDoorEventKeypadKey1 = 30;
const uint8_t kDoorEventReaderTamper = 51;
const uint8_t kDoorEventReaderTamperRestored = 52;
const uint8_t kDoorEventLockedByPanel = 53;
const uint8_t kDoorEventUnlockedByPanel = 54;
const uint8_t kRawCardRecord = 21;
const uint8_t kFloorGroup = 3;   // logical floors 0 and 1 (physical 1 and 2)

// One host command through the host protocol the links share, zero-extended
// to its table length as a link hands it on.
int Host(std::vector<uint8_t> message)
{
    CCoreProtocol* protocol = CurrentComposition().protocol;
    EXPECT_NE(protocol, nullptr);
    if (protocol == nullptr)
        return -1;
    message.resize(protocol->GetMessageLength(message[0]) + 1u, 0);
    uint8_t answer[256] = {};
    return protocol->ExecuteCommand(message.data(), static_cast<unsigned>(message.size()), 0x81, answer);
}

// The event messages the host would be sent next, up to and with the first
// of that code (the last message is not of that code when none came).
std::vector<std::vector<uint8_t>> HostMessagesUntil(uint8_t code)
{
    std::vector<std::vector<uint8_t>> out;
    CCoreProtocol* protocol = CurrentComposition().protocol;
    for (int i = 0; i < 5000; ++i) {
        uint8_t message[256] = {};
        uint8_t got = 0;
        unsigned size = 0;
        while (protocol->TestNextEventToTransmit(message, sizeof(message), &got, &size) && got != 0) {
            out.emplace_back(message, message + size);
            if (got == code)
                return out;
        }
        Sleep(1);
    }
    return out;
}

std::vector<uint8_t> NextHostMessage(uint8_t code)
{
    std::vector<std::vector<uint8_t>> all = HostMessagesUntil(code);
    if (all.empty() || (all.back()[0] & 0x7F) != code)
        return {};
    return all.back();
}

// The sections of the next component-status answers, up to the first of
// that code (empty when none came).
std::vector<uint8_t> ComponentStatusSection(uint8_t code)
{
    CCoreProtocol* protocol = CurrentComposition().protocol;
    for (int answer = 0; answer < 10; ++answer) {
        uint8_t pack[256] = {};
        if (!protocol->ProcessComponentStatusRequest(pack, 255))
            continue;
        // After the time stamp at 1, each section is its length byte + 1 long.
        for (unsigned at = 1; at + 1 < pack[0];) {
            unsigned size = pack[at + 1] + 1u;
            if ((pack[at] & 0x7F) == code)
                return std::vector<uint8_t>(pack + at, pack + at + size);
            at += size;
        }
    }
    return {};
}

uint64_t Le64(const uint8_t* p)
{
    return ReadLe32(p) | (static_cast<uint64_t>(ReadLe32(p + 4)) << 32);
}

uint64_t FloorMask(uint32_t mode)
{
    MutexLocker lock(g_Controller->ComponentLock());
    CElevator* elevator = CDoor::GetDoor(0)->GetElevator();
    return elevator != nullptr ? elevator->GetFloorMask(mode) : ~0ull;
}

// Board relay n of the status (element n).
int BoardRelay(unsigned n)
{
    std::string status = BoardControlSocket::Execute("status");
    size_t at = status.find("\"relays\":[");
    if (at == std::string::npos || at + 10 + 2 * n >= status.size())
        return -1;
    return status[at + 10 + 2 * n] - '0';
}

void ChangeDoor0(const std::function<void(DoorDefinition&)>& change)
{
    MutexLocker lock(g_Controller->ComponentLock());
    CDoor* door = CDoor::GetDoor(0);
    DoorDefinition d;
    door->GetDefinition(&d);
    change(d);
    ASSERT_TRUE(door->SetDefinition(d, true));
}

// Door 0 as the cabin reader of an elevator with four floors; the card's
// level 5 releases floor group 3 (the first two floors).
void MakeDoor0AnElevator()
{
    ChangeDoor0([](DoorDefinition& d) {
        d.elevatorEnabled = 1;
        for (unsigned i = 0; i < 4; ++i)
            d.physicalFloors[i] = static_cast<uint8_t>(i + 1);
        d.accessLevelFloorGroups[kLevelInSchedule] = kFloorGroup;
    });
    MutexLocker lock(g_Controller->ComponentLock());
    g_Controller->floorGroups[kFloorGroup * 256 + 0] = 1;
    g_Controller->floorGroups[kFloorGroup * 256 + 1] = 1;
    ASSERT_NE(CDoor::GetDoor(0)->GetElevator(), nullptr);
}

const uint64_t kMcuCommunicationBit = 1ull << 5;

}  // namespace

TEST_F(DoorPath, ReaderTamperIsRecordedAsDoorEvents51And52)
{
    Records();
    ASSERT_EQ(BoardControlSocket::Execute("readertamper 1 1"), "ok");
    std::vector<Seen> got = RecordsUntil(DOOR_RECORD_DOOR_EVENT, kDoorEventReaderTamper);
    EXPECT_EQ(DoorEvents(got), std::vector<uint16_t>{kDoorEventReaderTamper});
    // Only a change is reported: the second alarm gives nothing.
    ASSERT_EQ(BoardControlSocket::Execute("readertamper 1 1"), "ok");
    ASSERT_EQ(BoardControlSocket::Execute("readertamper 1 0"), "ok");
    got = RecordsUntil(DOOR_RECORD_DOOR_EVENT, kDoorEventReaderTamperRestored);
    EXPECT_EQ(DoorEvents(got), std::vector<uint16_t>{kDoorEventReaderTamperRestored});
    EXPECT_EQ(BoardControlSocket::Execute("readertamper 5 1").compare(0, 6, "error "), 0);
}

TEST_F(DoorPath, KeypadKeysRunTheirActivationAndTheArmingRequest)
{
    {
        MutexLocker lock(g_Controller->ComponentLock());
        ReaderConfiguration c = {};
        c.keypadPresent = 1;
        c.keypadType = 1;
        c.keys[0] = {'*', 1, 0, 2};   // '*' activates relay 2
        CCardReader::GetReader(0)->SetConfiguration(c, true);
        ASSERT_NE(CCardReader::GetReader(0)->GetKeypad(), nullptr);
        ASSERT_TRUE(CRelay::Get(2)->SetDefinition({1, 0, 0, 0, 0}, true));
    }
    ChangeDoor0([](DoorDefinition& d) {
        d.armingRequestInput.spare = '#';   // the arm-request key
        d.armingRequestSchedule = 1;
    });
    Records();
    ASSERT_EQ(BoardControlSocket::Execute("key 1 *"), "ok");
    std::vector<Seen> got = RecordsUntil(DOOR_RECORD_DOOR_EVENT, kDoorEventKeypadKey1);
    EXPECT_EQ(DoorEvents(got), std::vector<uint16_t>{kDoorEventKeypadKey1});
    EXPECT_TRUE(Eventually([] { return BoardRelay(2) == 1; })) << BoardControlSocket::Execute("status");

    ASSERT_EQ(BoardControlSocket::Execute("key 1 #"), "ok");
    got = RecordsUntil(DOOR_RECORD_DOOR_EVENT, DOOR_EVENT_ARMING_GRANTED);
    EXPECT_EQ(DoorEvents(got), std::vector<uint16_t>{DOOR_EVENT_ARMING_GRANTED});
}

TEST_F(DoorPath, HostRawCaptureTakesTheNextReadOnly)
{
    Records();
    ASSERT_EQ(Host({62, 3}), 1);
    EXPECT_EQ(CoProcessorModel()->Configuration()[4], 253) << "reader 1 takes frames of up to 255 bits";
    ASSERT_EQ(BoardControlSocket::Execute(WiegandCommand(kKnownCard)), "ok");
    // The host gets the read with event 21: reader 1, Wiegand, 26 bits as
    // the channel took them; the read is not decided.
    std::vector<std::vector<uint8_t>> messages = HostMessagesUntil(kRawCardRecord);
    ASSERT_FALSE(messages.empty());
    const std::vector<uint8_t>& raw = messages.back();
    ASSERT_EQ(raw[0] & 0x7F, kRawCardRecord);
    ASSERT_EQ(raw.size(), 38u);
    EXPECT_EQ(raw[2], 0);
    EXPECT_EQ(raw[3], 0);
    EXPECT_EQ(raw[5], 26);
    EXPECT_EQ(ReadLe32(&raw[6]) & 0x1FFFFFE, (static_cast<uint32_t>(kKnownCard) & 0xFFFFFF) << 1);
    for (const std::vector<uint8_t>& m : messages)
        EXPECT_NE(m[0] & 0x7F, kAccessRecordAccess) << "the captured read is not decided";
    EXPECT_EQ(Lock1(), 0);
    // Once reported, reader 1 is set up for its own formats again and the
    // next card is decided.
    EXPECT_EQ(CoProcessorModel()->Configuration()[4], 24);
    GrantKnownCard();
}

TEST_F(DoorPath, GrantedCardAtAnElevatorDoorReleasesItsFloors)
{
    MakeDoor0AnElevator();
    Records();
    ASSERT_EQ(BoardControlSocket::Execute(WiegandCommand(kKnownCard)), "ok");
    std::vector<uint8_t> status = NextHostMessage(15);
    ASSERT_EQ(status.size(), 38u);
    EXPECT_EQ(status[2], 0);
    EXPECT_EQ(status[3] & 0xA0, 0xA0) << "unlocked by event, floors concerned";
    EXPECT_EQ(Le64(&status[22]), 0x3ull) << "event floors";
    EXPECT_EQ(Le64(&status[6]), 0ull);
    EXPECT_EQ(FloorMask(FLOOR_EVENT), 0x3ull);

    // The unlock time ends: the floors lock with the door.
    Advance(3000);
    EXPECT_TRUE(Eventually([] { return FloorMask(FLOOR_EVENT) == 0; }));
    EXPECT_TRUE(Eventually([] { return Lock1() == 0; }));
}

TEST_F(DoorPath, HostElevatorCommandsActOnTheFloors)
{
    MakeDoor0AnElevator();
    Records();   // what start-up recorded
    // Command 25, manual (mode 0) unlock and lock of floor group 3.
    ASSERT_EQ(Host({25, 0, 0, 0x00, kFloorGroup}), 1);
    EXPECT_EQ(FloorMask(FLOOR_MANUAL), 0x3ull);
    std::vector<uint8_t> status = NextHostMessage(15);
    ASSERT_EQ(status.size(), 38u);
    EXPECT_EQ(Le64(&status[6]), 0x3ull) << "manual floors";
    EXPECT_TRUE(Eventually([] { return Lock1() == 1; }));
    ASSERT_EQ(Host({25, 0, 0, 0x08, 1}), 1);
    EXPECT_EQ(FloorMask(FLOOR_MANUAL), 0ull);
    EXPECT_TRUE(Eventually([] { return Lock1() == 0; }));
    status = NextHostMessage(15);
    ASSERT_EQ(status.size(), 38u);
    EXPECT_EQ(status[3] & 0x20, 0) << "locked: no floor masks";
    EXPECT_EQ(Le64(&status[6]), 0ull);

    // Command 31, a temporary manual unlock of group 3 for 5 s.
    ASSERT_EQ(Host({31, 0, 0, kFloorGroup, 5, 0, 0x01}), 1);
    EXPECT_EQ(FloorMask(FLOOR_MANUAL_TEMPORARY), 0x3ull);
    status = NextHostMessage(15);
    ASSERT_EQ(status.size(), 38u);
    EXPECT_EQ(Le64(&status[30]), 0x3ull) << "manual temporary floors";
    Advance(5000);
    EXPECT_TRUE(Eventually([] { return FloorMask(FLOOR_MANUAL_TEMPORARY) == 0; }));
    EXPECT_TRUE(Eventually([] { return Lock1() == 0; }));

    // Command 25 in event mode (2): a one-time access releases the group;
    // the door-lock status tells the host which floors.
    ASSERT_EQ(Host({25, 0, 0, 0x80, kFloorGroup}), 1);
    EXPECT_EQ(FloorMask(FLOOR_EVENT), 0x3ull);
    ASSERT_EQ(Host({30, 0, 0x04, 0, 1}), 1);   // doors, abnormal only
    std::vector<uint8_t> lock = ComponentStatusSection(15);
    ASSERT_EQ(lock.size(), 38u);
    EXPECT_EQ(lock[2], 0);
    EXPECT_EQ(lock[3] & 0x20, 0x20);
    EXPECT_EQ(Le64(&lock[22]), 0x3ull) << "event floors";
    Advance(3000);
    EXPECT_TRUE(Eventually([] { return FloorMask(FLOOR_EVENT) == 0; }));

    // Command 32 disables floor group 3: event 16 carries the disabled floors.
    Records();
    ASSERT_EQ(Host({32, 0, 0, 0x20, kFloorGroup}), 1);
    std::vector<uint8_t> disabled = NextHostMessage(16);
    ASSERT_EQ(disabled.size(), 12u);
    EXPECT_EQ(disabled[3] & 0x80, 0x80);
    EXPECT_EQ(Le64(&disabled[4]), 0x3ull);
}

TEST_F(DoorPath, IntegrationPanelsActOnADoorWithLockIntegration)
{
    auto request = [](uint16_t code, unsigned door) {
        g_Controller->PostControllerEvent(CONTROLLER_EVENT_INTEGRATION_REQUEST, code,
                                          static_cast<uint64_t>(door + 1) << 32, nullptr);
    };
    {
        MutexLocker lock(g_Controller->ComponentLock());
        EXPECT_EQ(g_Controller->GetDoorAvailability(0), 3) << "defined, without the lock integration";
        EXPECT_EQ(g_Controller->GetDoorAvailability(5), 2) << "not defined";
        EXPECT_EQ(g_Controller->GetDoorAvailability(16), 1);
    }
    ChangeDoor0([](DoorDefinition& d) { d.lockIntegration = 1; });
    {
        MutexLocker lock(g_Controller->ComponentLock());
        EXPECT_EQ(g_Controller->GetDoorAvailability(0), 0);
    }
    Records();
    request(20, 0);
    std::vector<Seen> got = RecordsUntil(DOOR_RECORD_DOOR_EVENT, kDoorEventUnlockedByPanel);
    EXPECT_EQ(DoorEvents(got), std::vector<uint16_t>{kDoorEventUnlockedByPanel});
    request(21, 0);
    got = RecordsUntil(DOOR_RECORD_DOOR_EVENT, kDoorEventLockedByPanel);
    EXPECT_EQ(DoorEvents(got), std::vector<uint16_t>{kDoorEventLockedByPanel});
    // Request 13: the panel reports the door's contact open.
    request(13, 0);
    got = RecordsUntil(DOOR_RECORD_DOOR_EVENT, DOOR_EVENT_FORCED_OPEN);
    EXPECT_EQ(DoorEvents(got), std::vector<uint16_t>{DOOR_EVENT_FORCED_OPEN});
}

TEST_F(DoorPath, CardIsDecidedAgainAfterTheCoProcessorFailedAndStartedAgain)
{
    Records();
    GrantKnownCard();
    Advance(3000);
    ASSERT_TRUE(Eventually([] { return Lock1() == 0; }));

    // The co-processor hangs: within a minute the supervision finds it
    // silent, reports the failure and disables the link.
    ASSERT_EQ(BoardControlSocket::Execute("mcu 0"), "ok");
    Advance(60000);
    ASSERT_TRUE(Eventually(
        [this] { return (g_Controller->GetStatus() & kMcuCommunicationBit) != 0 && !link->IsEnabled(); }));

    // It starts again: its event brings the link back, gives it its
    // configuration again and clears the failure.
    ASSERT_EQ(BoardControlSocket::Execute("mcu 1"), "ok");
    ASSERT_TRUE(Eventually(
        [this] { return link->IsEnabled() && (g_Controller->GetStatus() & kMcuCommunicationBit) == 0; }));
    { MutexLocker lock(g_Controller->ComponentLock()); }
    std::vector<uint8_t> sent(link->Configuration(), link->Configuration() + kMcuConfigurationSize);
    EXPECT_EQ(CoProcessorModel()->Configuration(), sent);
    EXPECT_FALSE(link->IsRestartPending());

    Eventually([this] {
        Records();
        return !link->IsRestartPending();
    });
    Records();
    GrantKnownCard();
}

TEST_F(DoorPath, CoProcessorThatAnswersAgainIsTakenBackByTheSupervision)
{
    Records();
    ASSERT_EQ(BoardControlSocket::Execute("mcu 0"), "ok");
    Advance(60000);
    ASSERT_TRUE(Eventually(
        [this] { return (g_Controller->GetStatus() & kMcuCommunicationBit) != 0 && !link->IsEnabled(); }));
    // It answers again without an event of its own: the next check finds
    // its version and takes the link back.
    CoProcessorModel()->SetAnswering(true);
    CoProcessorModel()->SetReady(true);
    Advance(60000);
    ASSERT_TRUE(Eventually(
        [this] { return link->IsEnabled() && (g_Controller->GetStatus() & kMcuCommunicationBit) == 0; }));
    Records();
    GrantKnownCard();
}

TEST_F(DoorPath, HostAddsACardAndPresentsItAtTheDoor)
{
    const CardNumber card = 0x0B0007;
    std::vector<uint8_t> m(45, 0);
    m[0] = 26;
    m[1] = 43;
    m[2] = 0;      // door 0
    m[3] = 0x01;   // add and present
    m[5] = kLevelInSchedule;
    m[6] = 1;      // sector
    memcpy(&m[11], &card, 3);
    const PackedDate start = MakePackedDate(2026, 1, 1), end = MakePackedDate(2026, 12, 31);
    memcpy(&m[19], &start, 2);
    memcpy(&m[21], &end, 2);
    Records();
    ASSERT_EQ(Host(m), 1);
    std::vector<Seen> got = RecordsUntil(kAccessRecordAccess);
    std::vector<Seen> access = Only(got, kAccessRecordAccess);
    ASSERT_EQ(access.size(), 1u);
    EXPECT_EQ(access[0].word >> 8, ACCESS_GRANTED);
    EXPECT_EQ(access[0].card, card);
    EXPECT_TRUE(Eventually([] { return Lock1() == 1; }));
}

TEST_F(DoorPath, MaintenanceResetsTheComponentFamilies)
{
    struct Case {
        uint8_t sub;
        const char* what;
        std::function<void()> change;
        std::function<bool()> isDefault;
    };
    OutputDefinition factoryOutput;
    const Case cases[] = {
        {16, "inputs",
         [] {
             InputDefinition d = CInput::GetInput(40)->Definition();
             d.defined = 1;
             d.AlarmContactType = 1;
             ASSERT_TRUE(CInput::GetInput(40)->SetDefinition(d, true));
         },
         [] { return CInput::GetInput(40)->Definition().defined == 0; }},
        {17, "relays",
         [] {
             RelayDefinition d = CRelay::Get(7)->Definition();
             d.defined = 1;
             d.TemporaryActivationTime = 9;
             ASSERT_TRUE(CRelay::Get(7)->SetDefinition(d, true));
         },
         [] { return CRelay::Get(7)->Definition().defined == 0; }},
        {18, "outputs",
         [&factoryOutput] {
             COutput::Get(5)->GetDefinition(&factoryOutput);
             OutputDefinition d = factoryOutput;
             d.idleOption = 1;
             d.followsDoor[3] = 1;
             COutput::Get(5)->SetDefinition(d, true);
         },
         [&factoryOutput] {
             OutputDefinition d;
             COutput::Get(5)->GetDefinition(&d);
             return memcmp(&d, &factoryOutput, sizeof(d)) == 0;
         }},
        {14, "SPI modules",
         [] { ASSERT_TRUE(SpiExpansionModules()->SetModuleDefinition(1, 0, SPI_MODULE_RELAY_OUTPUT, 4, 1, 0)); },
         [] { return SpiExpansionModules()->Entry(1).type == 0; }},
        {25, "actions",
         [] {
             ActionDefinition a = {};
             a.type = 1;
             a.trigger = 1;
             ASSERT_TRUE(CurrentComposition().actions->SetAction(a, 12, false));
         },
         [] { return !CurrentComposition().actions->IsSlotUsed(12); }},
        {20, "keypads",
         [] {
             CCardReader* reader = CCardReader::GetReader(1);
             ReaderConfiguration c = reader->Configuration();
             c.keypadPresent = 1;
             reader->SetConfiguration(c, true);
             g_Controller->definition.wrongPinEntries = 3;
             ASSERT_NE(reader->GetKeypad(), nullptr);
             reader->GetKeypad()->CountWrongCode();
             ASSERT_EQ(reader->GetKeypad()->GetWrongCodeCount(), 1);
         },
         [] { return CCardReader::GetReader(1)->GetKeypad()->GetWrongCodeCount() == 0; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        {
            MutexLocker lock(g_Controller->ComponentLock());
            c.change();
            ASSERT_FALSE(c.isDefault());
        }
        EXPECT_EQ(Host({62, c.sub}), 1);
        MutexLocker lock(g_Controller->ComponentLock());
        EXPECT_TRUE(c.isDefault());
    }
}

namespace {

// Lock device 2 failed before the start; the hardware watchdog is there.
class DoorPathBoard : public DoorPath {
protected:
    void PrepareBoard() override
    {
        ASSERT_TRUE(icm->SetLockDeviceFailed(2, true));
        watchdog = RegisterWatchdogModel();
    }
    unsigned NormalLockDevices() const override { return 3; }
    void TearDown() override
    {
        DoorPath::TearDown();
        UnregisterSimDevice("/dev/watchdog0");
    }
    std::shared_ptr<SimWatchdog> watchdog;
};

// The board's Ethernet interface is not there: the start waits for it.
class DoorPathNoEthernet : public DoorPath {
protected:
    void PrepareBoard() override { setenv("ZR5_NETIF", "zr5none0", 1); }
    void WhileStarting() override
    {
        Sleep(200);
        EXPECT_FALSE(g_Controller->IsInEventLoop());
        // Each test of the interface is 500 ms of the program's clock apart.
        for (steps = 0; steps < 40 && !g_Controller->IsInEventLoop(); ++steps) {
            PlatformClock::Advance(500);
            Sleep(20);
        }
    }
    void TearDown() override
    {
        DoorPath::TearDown();
        unsetenv("ZR5_NETIF");
    }
    int steps = 0;
};

}  // namespace

TEST_F(DoorPathBoard, LockDeviceFailedBeforeTheStartIsFlagged)
{
    MutexLocker lock(g_Controller->ComponentLock());
    EXPECT_FALSE(CDoor::GetDoor(0)->IsLockDeviceFailed());
    EXPECT_TRUE(CDoor::GetDoor(1)->IsLockDeviceFailed());
    EXPECT_FALSE(CDoor::GetDoor(2)->IsLockDeviceFailed());
}

TEST_F(DoorPathBoard, WatchdogSupervisesTheAddressWatcherAndTheBackup)
{
    const uint32_t watcher = CIpConfig::kWatchdogTaskBit, backup = CRamdiskBackup::kWatchdogTask;
    ASSERT_NE(g_Controller->Watchdog(), nullptr);
    EXPECT_TRUE(Eventually([&] { return (g_Controller->Watchdog()->RegisteredMask() & (watcher | backup)) == (watcher | backup); }));
}

TEST_F(DoorPathNoEthernet, StartWaitsTenTestsForTheEthernetLink)
{
    EXPECT_GE(steps, 10);
    EXPECT_TRUE(g_Controller->IsInEventLoop());
    // The start went on without it: the door path works.
    Records();
    GrantKnownCard();
}

TEST_F(DoorPath, IdentityRecordCarriesTheBoardAddressesAndMemory)
{
    NetworkIdentityRecord r;
    {
        MutexLocker lock(g_Controller->ComponentLock());
        g_Controller->BuildNetworkIdentity(&r, nullptr);
    }
    // The simulated board's eth0 is the loopback interface.
    const uint8_t address[4] = {127, 0, 0, 1}, mask[4] = {255, 0, 0, 0};
    EXPECT_EQ(memcmp(r.address, address, 4), 0);
    EXPECT_EQ(memcmp(r.mask, mask, 4), 0);
    uint32_t used = 0;
    memcpy(&used, r.memory, 4);
    EXPECT_GT(used, 0u);
    EXPECT_LE(used, 100u);
}

TEST_F(DoorPath, IpSectorIsNotWrittenWhileThePowerFails)
{
    CIpConfig* ip = g_Controller->IpConfig();
    CRamdiskBackup* backup = g_Controller->Backup();
    ASSERT_NE(ip, nullptr);
    ASSERT_NE(backup, nullptr);
    _VarlixSystem record;
    ip->GetIpBlock(&record);
    record.configured = 1;
    strcpy(record.hostName, "held.back.example");
    backup->Pause();
    ip->SetIpBlock(&record);
    EXPECT_EQ(ip->LastWriteError(), CIpConfig::kWriteHeldBack);
    uint8_t sector[131072];
    ASSERT_EQ(CBoardFlash().ReadIpSector(sector), 0);
    EXPECT_NE(memcmp(sector + offsetof(_VarlixSystem, hostName), "held.back.example", 18), 0);

    EXPECT_TRUE(ip->IsFlashBehind());

    // The power is back: the address watcher writes the record at its next
    // wake-up.
    backup->Resume();
    ip->SignalWatcher();
    ASSERT_TRUE(Eventually([ip] { return !ip->IsFlashBehind(); }));
    EXPECT_EQ(ip->LastWriteError(), 0u);
    ASSERT_EQ(CBoardFlash().ReadIpSector(sector), 0);
    EXPECT_EQ(memcmp(sector + offsetof(_VarlixSystem, hostName), "held.back.example", 18), 0);

    // Setting the same record again writes nothing more, and nothing is owed.
    ip->SetIpBlock(&record);
    EXPECT_EQ(ip->LastWriteError(), 0u);
    EXPECT_FALSE(ip->IsFlashBehind());
}

TEST_F(DoorPath, ModuleFirmwareImagesAreCopiedToTheNandDisk)
{
    ASSERT_NE(ModulePoller(), nullptr);
    ASSERT_NE(g_Controller->Backup(), nullptr);
    const std::string name = CModulesPoll::ModuleFirmwareName(1, 0) + ".MFW";
    {
        std::ofstream image(File("/RamDisk/" + name), std::ios::binary);
        image << "module firmware image";
    }
    // The controller saved the image of class 1 (component type 28).
    {
        MutexLocker lock(g_Controller->ComponentLock());
        ASSERT_TRUE(static_cast<bool>(g_Controller->onBackupComponent));
        g_Controller->onBackupComponent(28, 1);
    }
    // The backup's first copies come after its 30 s warm-up.
    const std::string copy = File("/NandDisk/RamDisk/" + name);
    struct stat st;
    for (int s = 0; s < 200 && stat(copy.c_str(), &st) != 0; ++s) {
        PlatformClock::Advance(1000);
        Sleep(10);
    }
    std::ifstream in(copy, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text, "module firmware image");
}

namespace {

// The board takes its address by DHCP: the IP host link checks it.
class DoorPathDhcp : public DoorPath {
protected:
    void PrepareBoard() override
    {
        static uint8_t sector[131072];
        ASSERT_EQ(CBoardFlash().ReadIpSector(sector), 0u);
        _VarlixSystem* record = reinterpret_cast<_VarlixSystem*>(sector);
        ASSERT_EQ(record->magic, kVarlixMagic);
        record->eth0Dhcp = 1;
        record->checksum = VarlixChecksum(*record);
        ASSERT_EQ(CBoardFlash().WriteIpSector(sector), 0u);
    }
};

}  // namespace

TEST_F(DoorPathDhcp, NetworkAddressIsCheckedEveryTenSeconds)
{
    ASSERT_TRUE(CurrentComposition().ipHostLink);
    const uint64_t noAddress = 1ull << 20;
    // Marked as without address: the next check, within 10 s, finds the
    // board's address and clears it; and again after the next 10 s.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        g_Controller->SetStatusBits(noAddress, true);
        Advance(10000);
        EXPECT_TRUE(Eventually([&] { return (g_Controller->GetStatus() & noAddress) == 0; }));
    }
}
