// The door bench with a card database, an event buffer in the temporary
// root, the access decision registered on the controller, reader
// configurations and recording keypads.
#pragma once
#include <sys/stat.h>
#include "DoorBench.h"
#include "access/AccessRegistration.h"
#include "access/CAccess.h"
#include "access/CCardManager.h"
#include "core/CEventBuffer.h"
#include "platform/WinApi.h"

// Stands in for a real keypad. It counts the calls the access decision makes and lets a test
// choose the lock-out answer; nothing else is simulated.
struct RecordingKeypad : IAccessKeypad {
    bool lockedOut = false;
    int pinWaits = 0, pinEnds = 0, duress = 0, cleared = 0, wrong = 0;
    bool IsLockedOut() override { return lockedOut; }
    void StartPinWait() override { ++pinWaits; }
    void EndPinWait() override { ++pinEnds; }
    void StartDuressWindow() override { ++duress; }
    void ClearDoorKeypadFlags() override { ++cleared; }
    void CountWrongCode() override { ++wrong; }
};

// An access record unpacked for comparison. The status is the high byte of word and the flags are
// the low byte: 0x0502 gives status 5 and flags 2.
struct AccessReport {
    uint8_t code;
    uint16_t door;
    uint16_t word;
    CardNumber number;
    uint8_t status() const { return static_cast<uint8_t>(word >> 8); }
    uint8_t flags() const { return static_cast<uint8_t>(word); }
};

// Runs the real access decision, card database and event buffer against the door bench's fake
// hardware. A test prepares a door and cards, presents a card or posts an event, then reads the
// resulting records and the state of door, relays and keypads. Events are processed in the calling
// thread, so results are ready when Post returns.
class AccessBench : public DoorBench {
public:
    using DoorBench::controller;
    using DoorBench::doors;
    using DoorBench::lockDevice;
    using DoorBench::outputs;
    using DoorBench::relays;
    using DoorBench::schedules;
    using DoorBench::timers;
    using DoorBench::SetInput;

    void SetUp() override
    {
        DoorBench::SetUp();
        g_Controller = controller.get();
        // The third field of SYSTEMTIME is the weekday and the fourth the day of the month. Tests
        // with dates and times depend on this moment.
        SYSTEMTIME now = {2024, 6, 6, 15, 12, 0, 0, 0};   // Saturday 15 June 2024, 12:00
        ASSERT_TRUE(SetLocalTime(&now));
        mkdir(Path("/RamDisk/EventBuffer").c_str(), 0755);
        events.reset(new CEventBuffer("/RamDisk/EventBuffer/"));
        ASSERT_TRUE(events->Open());
        cards.reset(new CCardManager(controller.get()));
        ASSERT_TRUE(cards->IsReady());
        ControllerDefinition& def = controller->definition;
        def.pinLength = 4;
        def.secondCardWait = 30;
        access.reset(new CAccess(controller.get(), cards.get(), events.get()));
        ASSERT_TRUE(RegisterAccess(controller.get(), access.get(), cards.get()));
        AccessServices s;
        s.readerConfiguration = [this](uint8_t door) -> const ReaderConfiguration* {
            // Returns a pointer into the bench's array, so a test can change a reader's settings
            // at any time. Null stands for a door without a reader configuration.
            return readerPresent[door] ? &readers[door] : nullptr;
        };
        s.keypad = [this](uint8_t door) -> IAccessKeypad* { return &keypads[door]; };
        s.activateControllerRelay = [this](uint32_t f, uint32_t state) { controllerRelays.push_back({f, state}); };
        s.sendArmCommand = [this](uint8_t, uint32_t code) { armCodes.push_back(code); };
        access->SetServices(s);
        schedules[5] = true;   // schedule 5 valid, the others not
    }
    void TearDown() override
    {
        // The access decision goes first because it was given plain pointers to the cards, the
        // events and the controller. The controller lasts until the base class is torn down.
        access.reset();
        cards.reset();
        events.reset();
        g_Controller = nullptr;
        DoorBench::TearDown();
    }

    // Door 0 without contact or REX, unlock time 5, extended 12; level 2
    // at schedule 5 (valid) and level 3 at schedule 6 (not valid).
    CDoor& AccessDoor(void (*change)(DoorDefinition&) = nullptr, unsigned number = 0)
    {
        // Starting from the default definition keeps settings of an earlier test out of this door.
        doors[number]->SetDefaultDefinition();
        DoorDefinition d = doors[number]->Definition();
        d.defined = 1;
        d.contactIsInput = 0;
        d.contactIsGroup = 0;
        d.rex[0].enabled = 0;
        d.rex[1].enabled = 0;
        d.DoorUnlockTime = 5;
        d.DoorUnlockTimeExtended = 12;
        d.accessLevelSchedules[2] = 5;
        d.accessLevelSchedules[3] = 6;
        // Links each relay function, with numbers repeating from 0 to 3: functions 2 and 6 both
        // get 2. Tests therefore tell the functions apart by their code.
        for (unsigned f = 0; f < kDoorRelayFunctionCount; ++f)
            d.relayLinks[f] = {0, 1, 0, static_cast<uint8_t>(f % 4)};
        // The caller's change comes last and can override any of the values above.
        if (change != nullptr)
            change(d);
        CDoor& door = Install(number, d);
        // Calls caused by installing the door are dropped, so a test sees only its own.
        relays.calls.clear();
        outputs.calls.clear();
        return door;
    }
    CardRecord Card(CardNumber number, uint8_t level = 2) const
    {
        CardRecord r;
        memset(&r, 0, sizeof(r));
        r.cardNumber = number;
        r.accessLevel = level;
        return r;
    }
    // Expects the database to accept the card and returns its handle, or null if the card is not
    // found afterwards.
    CardHandle* Add(const CardRecord& r, uint8_t sector = 0)
    {
        EXPECT_EQ(cards->AddOrUpdateCard(&r, sector, false, true), 1);
        CardHandle* h = nullptr;
        cards->FindCard(r.cardNumber, h);
        return h;
    }
    void Present(CardNumber number, uint8_t door = 0, uint16_t type = CONTROLLER_EVENT_CARD_READ)
    {
        Post(type, door, number);
    }
    // Runs the events the decision posted to itself, as the Execute thread would.
    void Drain()
    {
        ControllerEvent e;
        // The limit of 100 events ends the loop even if events keep posting new ones. Integration
        // status events are taken from the queue but not processed.
        for (int i = 0; i < 100 && controller->TakeControllerEvent(&e); ++i)
            if (e.type != CONTROLLER_EVENT_INTEGRATION_STATUS)
                controller->ProcessControllerEvent(e);
    }
    void Post(uint16_t type, uint8_t door, uint64_t value)
    {
        ControllerEvent e = {};
        e.type = type;
        e.sub = door;
        e.value = value;
        controller->ProcessControllerEvent(e);
        Drain();
    }
    std::vector<AccessReport> Reports()
    {
        std::vector<AccessReport> out;
        EventRecord r;
        // Reading consumes the records, so a second call returns only what was written in between.
        while (events->ReadNextEvent(r)) {
            AccessReport a;
            a.code = r.code;
            a.door = static_cast<uint16_t>(r.data[0] | (r.data[1] << 8));
            a.word = static_cast<uint16_t>(r.data[2] | (r.data[3] << 8));
            // The 64-bit number is joined from two little-endian halves, the low half at byte 4
            // and the high half at byte 8.
            a.number = static_cast<CardNumber>(ReadLe32(r.data + 4)) |
                       (static_cast<CardNumber>(ReadLe32(r.data + 8)) << 32);
            out.push_back(a);
        }
        return out;
    }
    // The one access record expected since the last call.
    AccessReport OneReport()
    {
        std::vector<AccessReport> all = Reports();
        EXPECT_EQ(all.size(), 1u);
        // With no record the result is all zero, so the test goes on with a failed expectation
        // instead of reading an empty vector.
        return all.empty() ? AccessReport{} : all.back();
    }
    // Looks for a call that switched on; a call with the same code that switched off does not
    // count.
    bool RelayCode(uint16_t code) const
    {
        for (const RelayCall& c : relays.calls)
            if (c.code == code && c.on)
                return true;
        return false;
    }
    // Fired timers go where the controller would send them.
    void Deliver(const TimerMessage& m) override
    {
        // A second-card timer is offered to the access decision first. If that does not claim it,
        // or the timer is of another kind, the door gets it.
        if (m.kind != DOOR_TIMER_SECOND_CARD || !access->OnSecondCardTimer(m.owner))
            CDoor::OnTimer(m.owner, m);
    }
    void RunAccess(unsigned seconds) { Run(seconds); }

    std::unique_ptr<CEventBuffer> events;
    std::unique_ptr<CCardManager> cards;
    std::unique_ptr<CAccess> access;
    ReaderConfiguration readers[kDoorCount] = {};
    bool readerPresent[kDoorCount] = {};
    RecordingKeypad keypads[kDoorCount];
    std::vector<std::pair<uint32_t, uint32_t>> controllerRelays;
    std::vector<uint32_t> armCodes;
};
