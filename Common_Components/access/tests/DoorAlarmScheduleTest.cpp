// Door unlock schedules with the first-valid-access rule, the alarm-system
// interface (status input, panel partitions, delays, requests) and the
// double and triple swipe actions, on the access bench.
#include "AccessBench.h"
#include "access/CardRecord.h"

namespace {

const CardNumber kCard = 0x112233;
const uint16_t kStatusInput = 10;
// Each shunt link has its own input, so a recorded call shows which link acted: the exit delay
// uses source 259, the entry delay 260 and the disarmed link 258.
const uint16_t kExitShuntInput = 20;
const uint16_t kEntryShuntInput = 21;
const uint16_t kDisarmedShuntInput = 22;
const uint16_t kRelayArmed = 274;
const uint16_t kRelayDoorAlarm = 276;
const uint16_t kRelayArmingRequest = 277;
const uint16_t kRelayDisarmingRequest = 278;

struct ShuntCall {
    uint16_t input;
    bool shunt;
    uint16_t source;
    bool operator==(const ShuntCall& o) const { return input == o.input && shunt == o.shunt && source == o.source; }
};
// Keeps the input states of the base table and only records shunt calls; a shunt does not change
// the state a door reads.
struct ShuntingInputs : TableInputs {
    std::vector<ShuntCall> shunts;
    void ShuntByDoor(uint16_t input, bool shunt, uint16_t source) override { shunts.push_back({input, shunt, source}); }
};

// One command to an alarm panel, as passed to sendToPanels. The component is the panel number, 0
// for a partition mask, or the user code when a card asked for arming.
struct PanelCall {
    uint32_t component, code, value;
    bool operator==(const PanelCall& o) const { return component == o.component && code == o.code && value == o.value; }
};

class DoorAlarmSchedule : public AccessBench {
protected:
    void SetUp() override
    {
        // The base set-up comes first because it makes the access, card, door and controller
        // objects that are linked here.
        AccessBench::SetUp();
        ConnectAccessToDoors(access.get(), cards.get());
        // The partition reports reach the doors of the controller's table.
        for (unsigned n = 0; n < kDoorCount; ++n)
            controller->SetDoor(n, doors[n]);
        // Doors reach their inputs through this shared service, so it must point at the recording
        // table before a test defines a door.
        CDoor::Services().inputs = &alarmInputs;
        controller->sendToPanels = [this](uint32_t component, uint32_t code, uint32_t value) {
            panel.push_back({component, code, value});
        };
    }
    void TearDown() override
    {
        // Take the doors out of the controller's table before the base tears the bench down, so
        // the table keeps no pointer to them.
        for (unsigned n = 0; n < kDoorCount; ++n)
            controller->SetDoor(n, nullptr);
        AccessBench::TearDown();
    }
    // Door 0 of the access bench with the alarm-system links of these tests.
    CDoor& AlarmDoor(void (*change)(DoorDefinition&) = nullptr)
    {
        // AccessDoor gets a lambda without captures, which can still use a static variable. Tests
        // that pass case values into their change use statics for the same reason. It is set on
        // each call, so an earlier change does not linger.
        static void (*extra)(DoorDefinition&);
        extra = change;
        CDoor& door = AccessDoor([](DoorDefinition& d) {
            d.AlarmSystemStatusZoneOrGroupNumber = {1, 0, kStatusInput, 0};
            d.shuntedDuringExitDelay = {1, 0, kExitShuntInput, 0};
            d.shuntedDuringEntryDelay = {1, 0, kEntryShuntInput, 0};
            if (extra != nullptr)
                extra(d);
        });
        // Drop what defining the door produced, so a test sees only the results of its own steps.
        alarmInputs.shunts.clear();
        panel.clear();
        Reports();
        return door;
    }
    // Sets the state before reporting it, because the door reads the state when it handles the
    // report. State 0 is normal and 2 is alarm; Drain then works off what the report queued.
    void SetAlarmInput(uint16_t input, uint8_t state)
    {
        alarmInputs.state[input] = state;
        CDoor::AlarmInputReport(input);
        Drain();
    }
    void SetClock(unsigned hour, unsigned minute)
    {
        // The day of the week comes before the day in this structure, so this is Monday, 10 June
        // 2024.
        SYSTEMTIME now = {2024, 6, 1, 10, static_cast<WORD>(hour), static_cast<WORD>(minute), 0, 0};
        ASSERT_TRUE(SetLocalTime(&now));
        // The controller takes over the new time first; evaluating the schedules before that would
        // use the old one.
        controller->UpdateTimeOfDay();
        controller->EvaluateSchedules();
        Drain();
    }
    // Schedule 2 runs 8:00 to 12:00 every day; the doors read the controller's schedules.
    void UseControllerSchedules()
    {
        // Without this hook the doors ask the controller; other tests switch schedules by hand
        // through the schedules table.
        CDoor::Services().scheduleValid = nullptr;
        ScheduleRecord morning = {};
        // 0x7F sets all seven day bits. The end time is already outside: at 12:00 the door is
        // locked again.
        morning.intervals[0] = {8, 0, 12, 0, 0x7F, 0};
        ASSERT_TRUE(controller->SetSchedule(2, morning));
    }
    // The door's events without the lock-device reports of its first poll.
    std::vector<uint16_t> Events()
    {
        std::vector<uint16_t> out;
        for (uint16_t e : DoorEvents(0))
            if (e != DOOR_EVENT_LOCK_DEVICE_NORMAL && e != DOOR_EVENT_LOCK_DEVICE_FAILURE)
                out.push_back(e);
        return out;
    }
    // True only if the relay function was called and its last call switched it on; a function that
    // was never called also gives false.
    bool RelayLast(uint16_t code)
    {
        bool on = false;
        return RelayFunctionState(code, &on) && on;
    }
    // Flag 0x40 gives the card the right to swipe actions. The user code is the number sent to the
    // panel when this card asks for arming.
    void AddCard(uint8_t flags = 0, uint32_t userCode = 0)
    {
        CardRecord r = Card(kCard, 1);
        r.flags = flags;
        r.hostValue = userCode;
        Add(r);
    }

    ShuntingInputs alarmInputs;
    std::vector<PanelCall> panel;
};

}  // namespace

TEST_F(DoorAlarmSchedule, UnlockScheduleFollowsTheClock)
{
    UseControllerSchedules();
    // One minute before the interval starts, so the door is defined while its schedule is still
    // off.
    SetClock(7, 59);
    CDoor& door = AlarmDoor([](DoorDefinition& d) { d.UnlockScheduleNumber = 2; });
    EXPECT_FALSE(door.IsUnlocked());
    SetClock(8, 0);
    EXPECT_TRUE(door.IsUnlocked());
    EXPECT_EQ(door.GetLockStatus(), ACTIVATION_MODE_SCHEDULE);
    EXPECT_EQ(door.GetUnlockSource(), 2);
    ASSERT_FALSE(records.empty());
    EXPECT_EQ(records.back().word1, 0x04 | 0x20);
    // The second word of the record names the schedule that unlocked the door.
    EXPECT_EQ(records.back().word2, 2);
    SetClock(12, 0);
    EXPECT_FALSE(door.IsUnlocked());
    EXPECT_EQ(door.GetUnlockSource(), UNLOCK_SOURCE_NONE);
}

// With the first-access rule the schedule alone does not unlock. The first granted card carries
// the first-in flag and starts it; a manual relock then puts the door back to waiting, so a
// re-evaluation leaves it locked until another card is granted.
TEST_F(DoorAlarmSchedule, FirstValidAccessStartsTheScheduleAndAManualRelockWaitsAgain)
{
    UseControllerSchedules();
    SetClock(7, 59);
    AddCard();
    CDoor& door = AlarmDoor([](DoorDefinition& d) {
        d.UnlockScheduleNumber = 2;
        d.UnlockScheduleAfterValidAccessOnly = 1;
    });
    SetClock(8, 0);
    EXPECT_FALSE(door.IsUnlocked()) << "the schedule waits for the first valid access";
    EXPECT_TRUE(door.IsScheduleSuppressed());
    // Discard the earlier reports so that got[0] is the card presented next.
    Reports();
    Present(kCard);
    std::vector<AccessReport> got = Reports();
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got[0].status(), ACCESS_GRANTED);
    EXPECT_TRUE(got[0].flags() & kAccessFlagFirstIn);
    EXPECT_EQ(door.GetLockStatus(), ACTIVATION_MODE_SCHEDULE);
    EXPECT_FALSE(door.IsWaitingForFirstAccess());

    door.SetManualLockState(false, 0);
    EXPECT_FALSE(door.IsUnlocked());
    EXPECT_TRUE(door.IsWaitingForFirstAccess());
    door.ReevaluateUnlockSchedule(false);
    EXPECT_FALSE(door.IsUnlocked());
    // Let the unlock time of the first access run out before the card is shown again.
    Run(6);
    Present(kCard);
    EXPECT_EQ(door.GetLockStatus(), ACTIVATION_MODE_SCHEDULE);
}

TEST_F(DoorAlarmSchedule, FirstAccessWithinTheGracePeriodBeforeTheSchedule)
{
    UseControllerSchedules();
    SetClock(7, 55);
    AddCard();
    struct Case {
        uint8_t grace;
        // At 7:55 the schedule is 5 minutes away: a grace period of 10 covers that and the access
        // counts as first-in, while 3 does not and the door keeps waiting.
        bool firstIn;
    } cases[] = {{10, true}, {3, false}};
    for (const Case& c : cases) {
        static uint8_t grace;
        grace = c.grace;
        CDoor& door = AlarmDoor([](DoorDefinition& d) {
            d.UnlockScheduleNumber = 2;
            d.UnlockScheduleAfterValidAccessOnly = 1;
            d.FirstManInGracePeriodBeforeSchedule = grace;
        });
        Present(kCard);
        std::vector<AccessReport> got = Reports();
        ASSERT_FALSE(got.empty());
        EXPECT_EQ((got[0].flags() & kAccessFlagFirstIn) != 0, c.firstIn) << int(c.grace);
        EXPECT_EQ(door.IsWaitingForFirstAccess(), !c.firstIn) << int(c.grace);
        // Ends the timed unlock, so the next case starts with its own access.
        Run(6);
    }
}

// Follows one full cycle of the status input: the alarm state arms the door and starts the exit
// delay, and the normal state disarms it. Outputs, relay function, shunts and the stored state
// must change together.
TEST_F(DoorAlarmSchedule, StatusInputArmsWithExitDelayAndDisarms)
{
    CDoor& door = AlarmDoor([](DoorDefinition& d) { d.ExitDelay = 30; });
    SetAlarmInput(kStatusInput, 2);
    EXPECT_TRUE(door.IsArmed());
    EXPECT_TRUE(door.IsExitDelayRunning());
    EXPECT_EQ(Events(), (std::vector<uint16_t>{DOOR_EVENT_EXIT_DELAY_START, DOOR_EVENT_ARMED}));
    EXPECT_TRUE(outputs.IsOn(0, DOOR_OUTPUT_EXIT_DELAY));
    EXPECT_TRUE(outputs.IsOn(0, DOOR_OUTPUT_ARMED));
    EXPECT_TRUE(RelayLast(kRelayArmed));
    // Only the exit link is shunted, with 259 as its source; ending the delay releases it with the
    // same source.
    EXPECT_EQ(alarmInputs.shunts, (std::vector<ShuntCall>{{kExitShuntInput, true, 259}}));
    EXPECT_EQ(CDoor::AlarmShuntSource(kExitShuntInput), 259);
    EXPECT_EQ(controller->doorStates[0], 1) << "kept with the runtime variables";

    records.clear();
    // The delay is 30 units: it still runs after 29 and ends with the next one.
    Run(29);
    EXPECT_TRUE(door.IsExitDelayRunning());
    Run(1);
    EXPECT_FALSE(door.IsExitDelayRunning());
    EXPECT_EQ(Events(), (std::vector<uint16_t>{DOOR_EVENT_EXIT_DELAY_END}));
    EXPECT_FALSE(outputs.IsOn(0, DOOR_OUTPUT_EXIT_DELAY));
    EXPECT_EQ(alarmInputs.shunts.back(), (ShuntCall{kExitShuntInput, false, 259}));
    EXPECT_EQ(CDoor::AlarmShuntSource(kExitShuntInput), 0);
    // An exit delay that ends leaves the door armed without raising an alarm, unlike an entry
    // delay.
    EXPECT_FALSE(door.HasDoorAlarm());

    records.clear();
    SetAlarmInput(kStatusInput, 0);
    EXPECT_FALSE(door.IsArmed());
    EXPECT_EQ(Events(), (std::vector<uint16_t>{DOOR_EVENT_DISARMED}));
    EXPECT_FALSE(outputs.IsOn(0, DOOR_OUTPUT_ARMED));
    EXPECT_FALSE(RelayLast(kRelayArmed));
    EXPECT_EQ(controller->doorStates[0], 0);
}

TEST_F(DoorAlarmSchedule, DisarmingRequestStartsAnEntryDelayThatBecomesADoorAlarm)
{
    CDoor& door = AlarmDoor([](DoorDefinition& d) {
        d.EntryDelay = 20;
        d.shuntedWhileDisarmed = {1, 0, kDisarmedShuntInput, 0};
    });
    SetAlarmInput(kStatusInput, 2);
    EXPECT_EQ(alarmInputs.shunts.back(), (ShuntCall{kDisarmedShuntInput, false, 258})) << "armed: unshunted";
    records.clear();
    // Clear the earlier relay calls, so the pulse found below comes from the disarming request.
    relays.calls.clear();
    // The request does not disarm the door itself. It starts the entry delay, and since no
    // disarming arrives within 20 units, the end of the delay raises the door alarm while the door
    // stays armed.
    door.RequestDisarming(true);
    EXPECT_TRUE(RelayCode(kRelayDisarmingRequest)) << "no panel: relay function 16 pulses";
    EXPECT_TRUE(door.IsEntryDelayRunning());
    EXPECT_EQ(Events(), (std::vector<uint16_t>{DOOR_EVENT_ENTRY_DELAY_START}));
    EXPECT_EQ(CDoor::AlarmShuntSource(kEntryShuntInput), 260);
    Run(20);
    EXPECT_EQ(Events(), (std::vector<uint16_t>{DOOR_EVENT_ENTRY_DELAY_START, DOOR_EVENT_ENTRY_DELAY_END}));
    EXPECT_TRUE(door.HasDoorAlarm());
    EXPECT_TRUE(RelayLast(kRelayDoorAlarm));
    EXPECT_TRUE(door.IsArmed());

    // Disarming clears the door alarm and shunts the disarmed link again.
    SetAlarmInput(kStatusInput, 0);
    EXPECT_FALSE(door.HasDoorAlarm());
    EXPECT_FALSE(RelayLast(kRelayDoorAlarm));
    EXPECT_EQ(alarmInputs.shunts.back(), (ShuntCall{kDisarmedShuntInput, true, 258}));
    EXPECT_EQ(CDoor::AlarmShuntSource(kDisarmedShuntInput), 258);
}

TEST_F(DoorAlarmSchedule, ArmAndDisarmCommandsFollowTheInterface)
{
    // Where a request goes depends on the door's links: a panel number gets codes 2 and 5, a
    // partition mask gets 8 and 9 with the mask as value, and with neither the relay function
    // pulses instead.
    struct Case {
        const char* what;
        uint32_t panelId, mask;
        std::vector<PanelCall> arm, disarm;
        bool relays;
    } cases[] = {
        {"neither", 0, 0, {}, {}, true},
        {"panel", 7, 0, {{7, 2, 0}}, {{7, 5, 0}}, false},
        {"partition mask", 0, 0x6, {{0, 8, 0x6}}, {{0, 9, 0x6}}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        static uint32_t panelId, mask;
        panelId = c.panelId;
        mask = c.mask;
        CDoor& door = AlarmDoor([](DoorDefinition& d) {
            // Removes the status input, so the armed state can only come from the panel reports.
            d.AlarmSystemStatusZoneOrGroupNumber = {0, 0, 0, 0};
            d.panel = panelId;
            d.partitionMask = mask;
        });
        relays.calls.clear();
        door.RequestArming();
        EXPECT_EQ(Events(), (std::vector<uint16_t>{DOOR_EVENT_ARMING_GRANTED}));
        EXPECT_TRUE(outputs.IsOn(0, DOOR_OUTPUT_ARMING_GRANTED));
        EXPECT_EQ(panel, c.arm);
        EXPECT_EQ(RelayCode(kRelayArmingRequest), c.relays);
        // The panel reports the partitions armed; the host disarms.
        if (c.panelId != 0 || c.mask != 0) {
            // The panel number is in the low 32 bits and the mask in the high 32, so mask 0x6 is
            // sent as 0x600000000. Request 6 reports armed and 7 disarmed.
            controller->ProcessIntegrationRequest(6, c.panelId | (static_cast<uint64_t>(c.mask) << 32));
            Drain();
            ASSERT_TRUE(door.IsArmed());
        } else {
            // Without a panel or mask there is nothing that could report this door armed, so the
            // disarming half does not apply.
            continue;
        }
        panel.clear();
        door.RequestDisarming(true);
        EXPECT_EQ(panel, c.disarm);
        controller->ProcessIntegrationRequest(7, c.panelId | (static_cast<uint64_t>(c.mask) << 32));
        EXPECT_FALSE(door.IsArmed());
    }
}

TEST_F(DoorAlarmSchedule, ArmingIsRefusedWhileTheAlarmInputsAreNotReady)
{
    CDoor& door = AlarmDoor([](DoorDefinition& d) {
        // Input 30 is one of the inputs checked before arming; while it is in alarm the request is
        // denied, and once it is normal the same request is granted.
        d.doorAlarmInput = {1, 0, 30, 0};
        d.refuseArmingWhenNotReady = 1;
    });
    SetAlarmInput(30, 2);
    EXPECT_TRUE(door.AreAlarmInputsNotReady());
    records.clear();
    door.RequestArming();
    EXPECT_EQ(Events(), (std::vector<uint16_t>{DOOR_EVENT_ARMING_DENIED}));
    EXPECT_TRUE(outputs.IsOn(0, DOOR_OUTPUT_ARMING_DENIED));
    SetAlarmInput(30, 0);
    EXPECT_FALSE(door.AreAlarmInputsNotReady());
    records.clear();
    door.RequestArming();
    EXPECT_EQ(Events(), (std::vector<uint16_t>{DOOR_EVENT_ARMING_GRANTED}));
}

// The door collects the armed state of partitions 0x1 and 0x2 over several reports and arms only
// when it has both. A single disarmed partition is enough to disarm it again, although 0x2 was
// never reported disarmed.
TEST_F(DoorAlarmSchedule, PartitionMaskArmsOnlyWhenEveryPartitionIsArmed)
{
    CDoor& door = AlarmDoor([](DoorDefinition& d) {
        d.AlarmSystemStatusZoneOrGroupNumber = {0, 0, 0, 0};
        d.partitionMask = 0x3;
    });
    // Sends a report for a partition mask with panel number 0. Requests 0 and 1 start and stop an
    // entry delay, 2 and 3 an exit delay.
    auto report = [&](uint16_t request, uint32_t mask) {
        controller->ProcessIntegrationRequest(request, static_cast<uint64_t>(mask) << 32);
        Drain();
    };
    report(6, 0x1);
    EXPECT_FALSE(door.IsArmed());
    report(6, 0x4);
    EXPECT_FALSE(door.IsArmed()) << "a partition the door does not follow";
    report(2, 0x2);   // exit delay start arms the second partition
    EXPECT_TRUE(door.IsArmed());
    EXPECT_TRUE(door.IsExitDelayRunning());
    EXPECT_EQ(Events(), (std::vector<uint16_t>{DOOR_EVENT_EXIT_DELAY_START, DOOR_EVENT_ARMED}));
    records.clear();
    report(3, 0x2);   // exit delay stop
    EXPECT_FALSE(door.IsExitDelayRunning());
    EXPECT_EQ(Events(), (std::vector<uint16_t>{DOOR_EVENT_EXIT_DELAY_END}));
    // An entry delay that stops without disarming is a door alarm.
    report(0, 0x1);
    EXPECT_TRUE(door.IsEntryDelayRunning());
    report(1, 0x1);
    EXPECT_TRUE(door.HasDoorAlarm());
    records.clear();
    report(7, 0x1);
    EXPECT_FALSE(door.IsArmed());
    EXPECT_FALSE(door.HasDoorAlarm());
    EXPECT_EQ(Events(), (std::vector<uint16_t>{DOOR_EVENT_DISARMED}));
}

TEST_F(DoorAlarmSchedule, ArmingRelocksAScheduleUnlockedDoor)
{
    // Switched on in the bench's own table, so the door is unlocked by its schedule from the
    // start.
    schedules[9] = true;
    CDoor& door = AlarmDoor([](DoorDefinition& d) { d.UnlockScheduleNumber = 9; });
    EXPECT_EQ(door.GetLockStatus(), ACTIVATION_MODE_SCHEDULE);
    SetAlarmInput(kStatusInput, 2);
    EXPECT_FALSE(door.IsUnlocked());
    EXPECT_EQ(door.GetUnlockSource(), UNLOCK_SOURCE_ALARM_ARMED);
    // Repeating the schedule report must not unlock an armed door; the suppression lasts until
    // disarming, which then brings the schedule unlock back by itself.
    door.OnScheduleChanged(9, true);
    EXPECT_FALSE(door.IsUnlocked()) << "the armed door keeps its schedule suppressed";
    SetAlarmInput(kStatusInput, 0);
    EXPECT_EQ(door.GetLockStatus(), ACTIVATION_MODE_SCHEDULE) << "disarmed: back to schedule";
}

// With armingRequestNeedsCard set, a request counts only after a granted card has opened the
// arming window. The request uses the window up, so a second one would need the card again.
TEST_F(DoorAlarmSchedule, ArmRequestWithACardOnlyInsideTheArmingWindow)
{
    AddCard(0, 4321);
    CDoor& door = AlarmDoor([](DoorDefinition& d) {
        d.AlarmSystemStatusZoneOrGroupNumber = {0, 0, 0, 0};
        d.partitionMask = 0x1;
        d.armingRequestNeedsCard = 1;
        d.armingRequestSchedule = 1;
        d.armingLevel = 1;
    });
    EXPECT_EQ(door.ArmRequestFromReader(), 0) << "no card, no window";
    Present(kCard);
    EXPECT_TRUE(door.IsArmingWindowOpen());
    Reports();
    EXPECT_EQ(door.ArmRequestFromReader(), 1);
    EXPECT_FALSE(door.IsArmingWindowOpen());
    Drain();
    std::vector<AccessReport> got = Reports();
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.back().status(), ACCESS_ARM_GRANTED);
    // The card's user code, 4321, goes out in place of a panel number, and the value is the door's
    // partition mask.
    EXPECT_EQ(panel, (std::vector<PanelCall>{{4321, 6, 0x1}}));
    EXPECT_TRUE(door.IsArmingGranted());
    // The window closes with the unlock time.
    Run(6);
    EXPECT_EQ(door.ArmRequestFromReader(), 0);
}

TEST_F(DoorAlarmSchedule, DoubleAndTripleSwipeActions)
{
    // The card needs flag 0x40 for swipe actions; without it the second swipe ends in status 45
    // instead.
    AddCard(0x40);
    // Defines the door afresh for each half of the test. It gives back a pointer because a
    // reference could not be set again.
    auto define = [this] {
        return &AlarmDoor([](DoorDefinition& d) {
            d.MultiSwipeSchedule = 1;
            d.doubleSwipeAction = 7;   // unlock
            d.tripleSwipeAction = 3;   // temporary unlock
            d.TripleSwipeAssociatedDelay = 8;
        });
    };
    // Keeps access records only and takes them out of the queue, so each check lists just the
    // statuses since the last one.
    auto statuses = [this] {
        std::vector<uint8_t> out;
        for (const AccessReport& r : Reports())
            if (r.code == kAccessRecordAccess)
                out.push_back(r.status());
        return out;
    };
    // Two swipes: the third may come for 3 units, then the double action runs.
    CDoor* door = define();
    Present(kCard);
    Present(kCard);
    EXPECT_EQ(door->GetMultiSwipeCount(), 2);
    // The second swipe reports nothing yet, since a third could still turn it into a triple.
    EXPECT_EQ(statuses(), (std::vector<uint8_t>{ACCESS_GRANTED}));
    // The wait is 3 units: after 2 the count still stands, and after one more the double action
    // runs with status 44.
    Run(2);
    EXPECT_EQ(door->GetMultiSwipeCount(), 2);
    Run(1);
    EXPECT_EQ(statuses(), (std::vector<uint8_t>{44}));
    EXPECT_EQ(door->GetLockStatus(), ACTIVATION_MODE_MANUAL);
    EXPECT_EQ(door->GetUnlockSource(), UNLOCK_SOURCE_DOUBLE_SWIPE);
    EXPECT_EQ(door->GetMultiSwipeCount(), 0);

    // Three swipes run the triple action at once.
    door->SetManualLockState(false, 0);
    // Long enough for the timers of the first half to run out, so its swipes are not counted with
    // the next three.
    Run(12);
    door = define();
    Present(kCard);
    Present(kCard);
    Present(kCard);
    EXPECT_EQ(statuses(), (std::vector<uint8_t>{ACCESS_GRANTED, 46}));
    EXPECT_EQ(door->GetUnlockSource(), UNLOCK_SOURCE_TRIPLE_SWIPE);
    EXPECT_TRUE(door->IsTimerRunning(DOOR_TIMER_TEMPORARY_MANUAL));
    // The temporary unlock lasts the 8 units of TripleSwipeAssociatedDelay, after which the door
    // locks again.
    Run(8);
    EXPECT_FALSE(door->IsUnlocked());
}

TEST_F(DoorAlarmSchedule, SwipeActionOfACardWithoutTheRightIsDenied)
{
    AddCard(0);
    CDoor& door = AlarmDoor([](DoorDefinition& d) {
        d.MultiSwipeSchedule = 1;
        d.doubleSwipeAction = 7;
    });
    Present(kCard);
    Present(kCard);
    std::vector<AccessReport> got = Reports();
    // With no triple action defined there is no wait for a third swipe, so the denial follows the
    // second swipe at once and the count goes back to 0.
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[1].status(), 45);
    EXPECT_EQ(door.GetMultiSwipeCount(), 0);
    EXPECT_NE(door.GetLockStatus(), ACTIVATION_MODE_MANUAL);
}

TEST_F(DoorAlarmSchedule, PeriodicCheckEndsAStaleFloorWaitOnItsSecondTick)
{
    CDoor& door = AlarmDoor();
    door.SetWaitingForFloor(true);
    // The wait outlasts nine units and is cleared on the tenth.
    Run(9);
    EXPECT_TRUE(door.IsWaitingForFloor());
    Run(1);
    EXPECT_FALSE(door.IsWaitingForFloor());
    // While the timed unlock runs the wait is left alone.
    door.SetEventUnlock(true, 40, UNLOCK_SOURCE_ACCESS, 1, 0);
    door.SetWaitingForFloor(true);
    // The unlock was started for 40 units, so after 20 it is still running and protects the wait
    // for twice as long as it lasted above.
    Run(20);
    EXPECT_TRUE(door.IsWaitingForFloor());
}

// The stored state says armed in each case; what the door does with it depends on what it can
// check. A status input has the last word, so a normal input disarms the door. The panel case has
// no input to read, and the restored state stands.
TEST_F(DoorAlarmSchedule, ArmedStateAfterARestart)
{
    struct Case {
        const char* what;
        uint8_t cause;
        uint32_t panelId;
        uint8_t statusInput;
        bool armed;
    } cases[] = {
        {"warm, status input normal", 3, 0, 0, false},
        {"warm, status input in alarm", 3, 0, 2, true},
        {"push button, panel", 5, 9, 0, true},
        {"power up, status input in alarm", 1, 0, 2, true},
        {"power up, status input normal", 1, 0, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        static uint32_t panelId;
        panelId = c.panelId;
        CDoor& door = AlarmDoor([](DoorDefinition& d) {
            d.panel = panelId;
            // A door linked to a panel has no status input here.
            if (panelId != 0)
                d.AlarmSystemStatusZoneOrGroupNumber = {0, 0, 0, 0};
        });
        // Puts back the stored state, as left by a door that was armed before the restart.
        controller->doorStates[0] = 1;
        CDoor::RestoreArmedStates();
        ASSERT_TRUE(door.IsArmed());
        // The state is set without reporting it, so only UpdateArmedOutputs can notice it.
        alarmInputs.state[kStatusInput] = c.statusInput;
        door.UpdateArmedOutputs(c.cause);
        EXPECT_EQ(door.IsArmed(), c.armed);
        EXPECT_EQ(outputs.IsOn(0, DOOR_OUTPUT_ARMED), c.armed);
        EXPECT_EQ(controller->doorStates[0], c.armed ? 1 : 0);
        // Return the input to normal and update once more, so the next case does not start from
        // this one's alarm.
        alarmInputs.state[kStatusInput] = 0;
        door.UpdateArmedOutputs(1);
    }
}
