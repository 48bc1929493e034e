/*
 * Drives doors through their lock, contact, exit-request and timer transitions and checks what
 * each leaves behind: state, recorded events, door outputs, relay functions and the lock output. A
 * test installs a definition, usually through Door(), changes inputs with SetInput and lets time
 * pass with Run, then reads the bench's recorders. DoorEvents() gives the events collected so far,
 * so a later check repeats the earlier events unless records is cleared. In the inputs used here,
 * state 2 is active and state 0 is normal.
 */
#include "DoorBench.h"

namespace {

class DoorStateMachine : public DoorBench {
protected:
    // Door 0: contact input 0, REX input 1, unlock time 10, opening time 30.
    CDoor& Door(void (*change)(DoorDefinition&) = nullptr)
    {
        // Start from the defaults on every call, so that a test that installs door 0 twice does
        // not carry the first set of changes into the second.
        doors[0]->SetDefaultDefinition();
        DoorDefinition d = doors[0]->Definition();
        d.preAlarmReporting = 1;
        // The tests see these links again as relay codes: 262 for forced open, 263 for open too
        // long, 264 for left open and 292 for lock failure. Lock failure is the one link with the
        // third field set, and its relay call is expected to be marked as a group.
        d.relayLinks[DOOR_RELAY_DOOR_FORCED_OPEN] = {0, 1, 0, 0};
        d.relayLinks[DOOR_RELAY_DOOR_ALARM_OPEN_TOO_LONG] = {0, 1, 0, 1};
        d.relayLinks[DOOR_RELAY_DOOR_LEFT_OPEN] = {0, 1, 0, 2};
        d.relayLinks[DOOR_RELAY_LOCK_FAILURE] = {0, 0, 1, 7};
        // The change runs after the links are filled in and before Install, so it can override
        // anything above. It is a plain function pointer, so the lambdas passed in cannot capture;
        // tests that loop over values hand them over in a static variable.
        if (change != nullptr)
            change(d);
        CDoor& door = Install(0, d);
        // Forget the relay and output calls made while installing, so that a test sees the effects
        // of its own steps. The lock device is not reset, which lets a test read the lock output
        // that installation left.
        relays.calls.clear();
        outputs.calls.clear();
        return door;
    }
    // A function for which no state is found reads as off, so a false result covers both a relay
    // that was switched off and one that was not switched at all.
    bool RelayOn(uint16_t code) const
    {
        bool on = false;
        return RelayFunctionState(code, &on) && on;
    }
};

}  // namespace

TEST_F(DoorStateMachine, TimedUnlockRelocksAfterTheUnlockTime)
{
    CDoor& door = Door();
    door.PermanentAction(true, ACTIVATION_MODE_EVENT, 0, UNLOCK_SOURCE_OPERATOR);
    EXPECT_TRUE(door.IsUnlocked());
    // Door 0 drives lock output 1, one above its own number. Without reversed action the value 1
    // means unlocked and 3 means locked.
    EXPECT_EQ(lockDevice.outputs[1], 1);
    EXPECT_TRUE(outputs.IsOn(0, DOOR_OUTPUT_UNLOCKED));
    ASSERT_FALSE(records.empty());
    // Event change, unlocked, timed unlock running; the source follows.
    EXPECT_EQ(records.back().code, DOOR_RECORD_UNLOCK_STATUS);
    EXPECT_EQ(records.back().word1, 0x08 | 0x20 | 0x40);
    EXPECT_EQ(records.back().word2, UNLOCK_SOURCE_OPERATOR);
    // Stop one step short of the unlock time of 10, then take the last step alone. The pair proves
    // that the relock comes exactly at 10 and not earlier.
    Run(9);
    EXPECT_TRUE(door.IsUnlocked());
    Run(1);
    EXPECT_FALSE(door.IsUnlocked());
    EXPECT_EQ(lockDevice.outputs[1], 3);
    EXPECT_FALSE(outputs.IsOn(0, DOOR_OUTPUT_UNLOCKED));
    // The event-change bit remains, while 0x20 for unlocked and 0x40 for the running timer are
    // gone.
    EXPECT_EQ(records.back().word1, 0x08);
}

TEST_F(DoorStateMachine, ReversedLockAndTemporaryManualUnlock)
{
    // Reversed action swaps the two output values: locked is now 1 and unlocked is 3. The lock
    // status the door reports is not reversed.
    CDoor& door = Door([](DoorDefinition& d) { d.LockingDeviceReversedAction = 1; });
    EXPECT_EQ(lockDevice.outputs[1], 1) << "locked drives the reversed output on";
    EXPECT_EQ(lockDevice.modes[1], 6);
    door.TemporaryAction(5, true, UNLOCK_SOURCE_OPERATOR, 0);
    EXPECT_EQ(lockDevice.outputs[1], 3);
    EXPECT_EQ(door.GetLockStatus(), 0);
    // The temporary manual unlock reports 0x02 and 0x80 where the event unlock above reports 0x08
    // and 0x40. The unlocked bit 0x20 is common to both.
    EXPECT_EQ(records.back().word1, 0x02 | 0x20 | 0x80);
    Run(5);
    EXPECT_EQ(door.GetLockStatus(), 3);
    EXPECT_EQ(lockDevice.outputs[1], 1);
}

TEST_F(DoorStateMachine, RelockLeadLocksTheOutputBeforeTheDoorReportsLocked)
{
    // The door reports locked one lead time after the output locks: 6 + 4 = 10 and 6 + 6 = 12.
    // With an unlock time of 10, a lead of 4 locks the output at 10 - 4 = 6 and keeps the total at
    // 10. A lead of 6 would leave 4 by the same sum, but the output still stays unlocked for 6 and
    // the total grows to 12.
    struct Case {
        uint16_t lead;
        unsigned outputLocksAfter;
        unsigned reportsLockedAfter;
    } cases[] = {{4, 6, 10}, {6, 6, 12}};
    for (const Case& c : cases) {
        // Static, because a lambda without captures can still read it. It is assigned separately
        // on the next line, since a static initializer would run on the first pass only.
        static uint16_t lead;
        lead = c.lead;
        CDoor& door = Door([](DoorDefinition& d) { d.relockLeadTime = lead; });
        door.SetEventUnlock(true, 10, UNLOCK_SOURCE_ACCESS, 1, 0);
        Run(c.outputLocksAfter - 1);
        EXPECT_EQ(lockDevice.outputs[1], 1) << c.lead;
        Run(1);
        EXPECT_EQ(lockDevice.outputs[1], 3) << c.lead;
        EXPECT_TRUE(door.IsUnlocked()) << c.lead;
        // Run the rest of the lead except its last step. For a lead of 4 the steps are 5, 1, 3 and
        // 1, which add up to 10.
        Run(c.reportsLockedAfter - c.outputLocksAfter - 1);
        EXPECT_TRUE(door.IsUnlocked()) << c.lead;
        Run(1);
        EXPECT_FALSE(door.IsUnlocked()) << c.lead;
    }
}

// An unlock time of 0 must not mean an unlock without end. The door does unlock, and the first
// step of time locks it again.
TEST_F(DoorStateMachine, ZeroUnlockTimeStillRelocks)
{
    CDoor& door = Door([](DoorDefinition& d) { d.DoorUnlockTime = 0; });
    door.PermanentAction(true, ACTIVATION_MODE_EVENT, 0, UNLOCK_SOURCE_OPERATOR);
    EXPECT_TRUE(door.IsUnlocked());
    Run(1);
    EXPECT_FALSE(door.IsUnlocked());
}

TEST_F(DoorStateMachine, ForcedOpenAndRestore)
{
    CDoor& door = Door();
    // The contact opens while no unlock is in force, which is what makes this a forced entry and
    // not a normal opening.
    SetInput(0, 2);
    EXPECT_EQ(door.GetState(), DOOR_STATE_FORCED_OPEN);
    EXPECT_EQ(DoorEvents(), (std::vector<uint16_t>{DOOR_EVENT_FORCED_OPEN}));
    EXPECT_TRUE(outputs.IsOn(0, DOOR_OUTPUT_FORCED_OPEN));
    EXPECT_TRUE(RelayOn(262));
    SetInput(0, 0);
    EXPECT_EQ(door.GetState(), DOOR_STATE_CLOSED);
    EXPECT_EQ(DoorEvents(), (std::vector<uint16_t>{DOOR_EVENT_FORCED_OPEN, DOOR_EVENT_FORCED_OPEN_RESTORED}));
    EXPECT_FALSE(outputs.IsOn(0, DOOR_OUTPUT_FORCED_OPEN));
    EXPECT_FALSE(RelayOn(262));
}

TEST_F(DoorStateMachine, AccessOpenHeldOpenAndClosed)
{
    // The opening time of 30 is split by the pre-alarm time. With 10 the door stays open for 20
    // and in pre-alarm for 10. With 0 the time is halved into 15 and 15. With 40, longer than the
    // opening time itself, pre-alarm starts after 1 and still lasts the full 30.
    struct Case {
        uint16_t preAlarm;
        unsigned first;
        unsigned second;
    } cases[] = {{0, 15, 15}, {40, 1, 30}, {10, 20, 10}};
    for (const Case& c : cases) {
        static uint16_t preAlarm;
        preAlarm = c.preAlarm;
        CDoor& door = Door([](DoorDefinition& d) { d.preAlarmTime = preAlarm; });
        door.SetEventUnlock(true, 10, UNLOCK_SOURCE_ACCESS, 1, 0);
        SetInput(0, 2);
        EXPECT_EQ(door.GetState(), DOOR_STATE_OPEN) << c.preAlarm;
        EXPECT_FALSE(door.IsUnlocked()) << "relocks as soon as the door opens";
        EXPECT_TRUE(outputs.IsOn(0, DOOR_OUTPUT_OPEN));
        Run(c.first - 1);
        EXPECT_EQ(door.GetState(), DOOR_STATE_OPEN) << c.preAlarm;
        Run(1);
        EXPECT_EQ(door.GetState(), DOOR_STATE_PRE_ALARM) << c.preAlarm;
        EXPECT_TRUE(outputs.IsOn(0, DOOR_OUTPUT_PRE_ALARM));
        // Entering a new state switches the previous state's output off, so the open output must
        // have gone when the pre-alarm output comes on.
        EXPECT_FALSE(outputs.IsOn(0, DOOR_OUTPUT_OPEN));
        Run(c.second - 1);
        EXPECT_EQ(door.GetState(), DOOR_STATE_PRE_ALARM) << c.preAlarm;
        Run(1);
        EXPECT_EQ(door.GetState(), DOOR_STATE_OPEN_TOO_LONG) << c.preAlarm;
        EXPECT_TRUE(RelayOn(263));
        EXPECT_FALSE(outputs.IsOn(0, DOOR_OUTPUT_PRE_ALARM));
        SetInput(0, 0);
        EXPECT_EQ(door.GetState(), DOOR_STATE_CLOSED);
        EXPECT_FALSE(RelayOn(263));
        EXPECT_EQ(DoorEvents(), (std::vector<uint16_t>{DOOR_EVENT_OPENED, DOOR_EVENT_PRE_ALARM,
                                                       DOOR_EVENT_OPEN_TOO_LONG,
                                                       DOOR_EVENT_OPEN_TOO_LONG_RESTORED}))
            << c.preAlarm;
    }
}

TEST_F(DoorStateMachine, ClosingInTimeReportsNormalCondition)
{
    CDoor& door = Door();
    door.SetEventUnlock(true, 10, UNLOCK_SOURCE_ACCESS, 1, 0);
    SetInput(0, 2);
    Run(5);
    SetInput(0, 0);
    // Wait longer than the opening time of 30. If closing did not stop the open timer, a pre-alarm
    // or open-too-long event would turn up in the list below.
    Run(40);
    EXPECT_EQ(door.GetState(), DOOR_STATE_CLOSED);
    EXPECT_EQ(DoorEvents(), (std::vector<uint16_t>{DOOR_EVENT_OPENED, DOOR_EVENT_CLOSED_NORMAL}));
}

TEST_F(DoorStateMachine, ScheduleUnlockedDoorRelockedWhileOpenIsAlarmOnRelock)
{
    CDoor& door = Door();
    door.SetScheduleUnlock(true, 0, 5);
    EXPECT_EQ(door.GetLockStatus(), 1);
    SetInput(0, 2);
    EXPECT_EQ(door.GetState(), DOOR_STATE_OPEN);
    EXPECT_TRUE(outputs.IsOn(0, DOOR_OUTPUT_OPEN));
    // A door unlocked by schedule may stand open, so opening it starts no open timer. The alarm
    // comes from the relock while the contact is still open, without any time passing.
    EXPECT_FALSE(door.IsTimerRunning(DOOR_TIMER_DOOR_OPEN));
    door.SetScheduleUnlock(false, 0, 5);
    EXPECT_EQ(door.GetState(), DOOR_STATE_ALARM_ON_RELOCK);
    EXPECT_TRUE(RelayOn(264));
    EXPECT_TRUE(outputs.IsOn(0, DOOR_OUTPUT_ALARM_ON_RELOCK));
    SetInput(0, 0);
    EXPECT_FALSE(RelayOn(264));
    EXPECT_EQ(DoorEvents(), (std::vector<uint16_t>{DOOR_EVENT_OPENED, DOOR_EVENT_ALARM_ON_RELOCK,
                                                   DOOR_EVENT_ALARM_ON_RELOCK_RESTORED}));
}

TEST_F(DoorStateMachine, RequestToExitUnlocksAndTimesOut)
{
    // Set so that a request which runs out without the door opening is recorded as a REX timeout.
    controller->definition.doorTimeoutEvents = 1;
    CDoor& door = Door();
    SetInput(1, 2);
    EXPECT_TRUE(door.IsUnlocked());
    EXPECT_TRUE(door.IsRexInProgress());
    EXPECT_EQ(door.GetUnlockSource(), UNLOCK_SOURCE_FIRST_REX);
    EXPECT_TRUE(outputs.IsOn(0, DOOR_OUTPUT_REX));
    // Releasing the input does not end the request. The door stays unlocked until the unlock time
    // of 10 has run out.
    SetInput(1, 0);
    Run(10);
    EXPECT_FALSE(door.IsUnlocked());
    EXPECT_FALSE(door.IsRexInProgress());
    EXPECT_FALSE(outputs.IsOn(0, DOOR_OUTPUT_REX));
    EXPECT_EQ(DoorEvents(), (std::vector<uint16_t>{DOOR_EVENT_REX_GRANTED, DOOR_EVENT_REX_TIMEOUT}));
}

TEST_F(DoorStateMachine, RequestToExitThroughTheDoorRelocksOnClose)
{
    CDoor& door = Door();
    SetInput(1, 2);
    SetInput(1, 0);
    SetInput(0, 2);
    EXPECT_EQ(door.GetState(), DOOR_STATE_OPEN);
    EXPECT_TRUE(door.IsTimerRunning(DOOR_TIMER_DOOR_OPEN));
    // Closing ends both the unlock and the request without waiting for a timer, and the closing
    // counts as normal because the door had been released for exit.
    SetInput(0, 0);
    EXPECT_FALSE(door.IsUnlocked());
    EXPECT_FALSE(door.IsRexInProgress());
    EXPECT_EQ(DoorEvents(), (std::vector<uint16_t>{DOOR_EVENT_REX_GRANTED, DOOR_EVENT_OPENED,
                                                   DOOR_EVENT_CLOSED_NORMAL}));
}

TEST_F(DoorStateMachine, RequestToExitDenials)
{
    // Outside its schedule.
    CDoor& door = Door([](DoorDefinition& d) { d.rex[0].schedule = 9; });
    // Schedule 9 is not valid at this point, so the request is refused. It switches the denied
    // output and leaves the lock alone.
    SetInput(1, 2);
    EXPECT_FALSE(door.IsUnlocked());
    EXPECT_TRUE(outputs.IsOn(0, DOOR_OUTPUT_REX_DENIED));
    EXPECT_EQ(DoorEvents(), (std::vector<uint16_t>{DOOR_EVENT_REX_DENIED_SCHEDULE}));
    // Return the input to normal first, so that the next activation is a new change, now judged
    // with schedule 9 valid.
    SetInput(1, 0);
    schedules[9] = true;
    SetInput(1, 2);
    EXPECT_TRUE(door.IsUnlocked());
    SetInput(1, 0);
    Run(10);

    // Interlocked by its interlock input.
    Door([](DoorDefinition& d) {
        d.interlockEnabled = 1;
        d.interlockInput = 7;
        d.interlockSchedule = 1;
    });
    // Remove the events of the first half, since the check below compares the whole list.
    records.clear();
    SetInput(7, 2);
    EXPECT_TRUE(doors[0]->IsInterlocked());
    SetInput(1, 2);
    EXPECT_FALSE(doors[0]->IsUnlocked());
    EXPECT_EQ(DoorEvents(), (std::vector<uint16_t>{DOOR_EVENT_REX_DENIED_INTERLOCK}));
}

TEST_F(DoorStateMachine, RequestToExitWithoutUnlockShuntsAndReleasesItsInputs)
{
    // The request leaves the lock alone and masks input 20 instead. The mask must outlast the
    // request by the shunt time, so that the door can be used and closed without an alarm.
    CDoor& door = Door([](DoorDefinition& d) {
        d.rex[0].unlocksDoor = 0;
        d.shuntIsInput = 1;
        d.shuntNumber = 20;
    });
    SetInput(1, 2);
    EXPECT_FALSE(door.IsUnlocked());
    EXPECT_TRUE(door.IsShunting());
    EXPECT_EQ(inputs.mask[20], 1);
    // Opening during the request is no forced entry.
    SetInput(0, 2);
    EXPECT_EQ(door.GetState(), DOOR_STATE_OPEN);
    SetInput(0, 0);
    SetInput(1, 0);
    inputs.state[20] = 2;   // went into alarm while shunted
    Run(10);                // the request ends
    Run(30);                // the shunt time after close
    EXPECT_FALSE(door.IsShunting());
    EXPECT_EQ(inputs.mask[20], 0);
    // Input 20 was in alarm when its mask was lifted, so it has to be processed again. Otherwise
    // an alarm that began during the shunt would go unnoticed.
    EXPECT_EQ(inputs.reprocessed, (std::vector<uint16_t>{20}));

    // Nobody goes through: the shunt still ends after the request.
    inputs.reprocessed.clear();
    SetInput(1, 2);
    SetInput(1, 0);
    EXPECT_TRUE(door.IsShunting());
    // 10 for the request to end and 30 for the shunt time after it. No closing takes place here,
    // so the shunt time has to start from the end of the request.
    Run(10 + 30);
    EXPECT_FALSE(door.IsShunting());
    EXPECT_EQ(inputs.mask[20], 0);
}

TEST_F(DoorStateMachine, EachDoorKeepsItsOwnLastOutputEvent)
{
    CDoor& door0 = Door();
    doors[1]->SetDefaultDefinition();
    CDoor& door1 = Install(1, doors[1]->Definition());
    outputs.calls.clear();
    door0.SetScheduleUnlock(true, 0, 5);
    SetInput(0, 2);   // door 0 opened: output event 16
    SetInput(4, 2);   // door 1 forced: output event 17
    EXPECT_EQ(door0.GetLastOutputEvent(), DOOR_OUTPUT_OPEN);
    EXPECT_EQ(door1.GetLastOutputEvent(), DOOR_OUTPUT_FORCED_OPEN);
    EXPECT_TRUE(outputs.IsOn(0, DOOR_OUTPUT_OPEN));
    // When a door changes its output event, it switches the previous one off. If the doors shared
    // one stored value, door 1 going to event 17 would also switch event 16, which belongs to door
    // 0.
    for (const OutputCall& call : outputs.calls)
        EXPECT_FALSE(call.door == 1 && call.event == DOOR_OUTPUT_OPEN) << "door 1 switched door 0's event";
}

TEST_F(DoorStateMachine, DoorsSharingAContactShareTheLock)
{
    CDoor& door0 = Door();
    DoorDefinition d = doors[1]->Definition();
    d = door0.Definition();
    CDoor& door1 = Install(1, d);   // same contact input 0
    door0.SetEventUnlock(true, 10, UNLOCK_SOURCE_ACCESS, 1, 0);
    EXPECT_EQ(lockDevice.outputs[1], 1);
    // Door 1 was not unlocked itself, but its lock output follows door 0 because both use contact
    // 0. Without that, opening the contact would count as a forced entry on door 1.
    EXPECT_EQ(lockDevice.outputs[2], 1);
    SetInput(0, 2);
    EXPECT_EQ(door1.GetState(), DOOR_STATE_OPEN);
    EXPECT_TRUE(DoorEvents(1).empty()) << "no forced-open alarm on the paired door";
}

TEST_F(DoorStateMachine, LockNumbersBeyondTheBoardAreNotDriven)
{
    // Door 7 uses output 8, the highest one driven. Doors 8 and 15 would need outputs 9 and 16,
    // which must not reach the device, yet these doors still keep their own unlocked and energised
    // state.
    for (unsigned n : {7u, 8u, 15u}) {
        DoorDefinition d = {};
        d.defined = 1;
        d.DoorUnlockTime = 3;
        CDoor& door = Install(n, d);
        door.PermanentAction(true, ACTIVATION_MODE_EVENT, 0, UNLOCK_SOURCE_OPERATOR);
        EXPECT_TRUE(door.IsUnlocked());
        EXPECT_TRUE(door.IsLockOutputEnergised());
    }
    EXPECT_EQ(lockDevice.outputs[8], 1);
    EXPECT_TRUE(lockDevice.refused.empty());
    EXPECT_EQ(lockDevice.outputs.count(9), 0u);
    EXPECT_EQ(lockDevice.outputs.count(16), 0u);
}

TEST_F(DoorStateMachine, FailSoftSuppressesOpenedAndClosedRecordsOnly)
{
    CDoor& door = Door();
    // With status bit 15 set, the opened and closed records are left out. The door outputs still
    // switch, and a forced opening is still recorded.
    controller->SetStatusBits(1ull << 15, true);
    door.SetEventUnlock(true, 10, UNLOCK_SOURCE_ACCESS, 1, 0);
    SetInput(0, 2);
    EXPECT_TRUE(outputs.IsOn(0, DOOR_OUTPUT_OPEN));
    SetInput(0, 0);
    EXPECT_TRUE(DoorEvents().empty());
    SetInput(0, 2);   // forced open is still recorded
    EXPECT_EQ(DoorEvents(), (std::vector<uint16_t>{DOOR_EVENT_FORCED_OPEN}));
}

TEST_F(DoorStateMachine, ContactDisabledWhileForcedOpenReReportsWithTheDisableState)
{
    CDoor& door = Door();
    SetInput(0, 2);
    ASSERT_TRUE(RelayOn(262));
    records.clear();
    door.EnableDisableDoorContact(true);
    EXPECT_EQ(door.GetContactDisableState(), 1);
    // The active alarm is reported a second time with 0x100 added to its event code, and the relay
    // and output that belonged to it are released.
    EXPECT_EQ(DoorEvents(), (std::vector<uint16_t>{0x100 | DOOR_EVENT_FORCED_OPEN}));
    EXPECT_FALSE(RelayOn(262));
    EXPECT_FALSE(outputs.IsOn(0, DOOR_OUTPUT_FORCED_OPEN));

    door.ReportDisabledStatus(true, false, true);
    EXPECT_EQ(records.back().code, DOOR_RECORD_DISABLED_STATUS);
    EXPECT_EQ(records.back().word1, 0x10 | 0x02 | 0x01);
}

TEST_F(DoorStateMachine, LockDeviceFailureIsPolledPostedAndReported)
{
    CDoor& door = Door();
    // Set the failing status before the output is initialised, then run long enough for the device
    // to be polled.
    lockDevice.status[1] = 2;
    door.InitializeLockOutput();
    Run(5);
    ControllerEvent e;
    bool posted = false;
    // The poll does not report the failure by itself; it posts an event. The test takes the place
    // of the controller's event loop and hands that event back, and the failure record and relay
    // call come from there. Events of other types are taken off the queue and ignored.
    while (controller->TakeControllerEvent(&e)) {
        if (e.type == CONTROLLER_EVENT_LOCK_DEVICE_STATUS) {
            posted = true;
            EXPECT_EQ(e.sub, 0);
            EXPECT_EQ(e.value, 1u);
            controller->ProcessControllerEvent(e);
        }
    }
    ASSERT_TRUE(posted);
    EXPECT_EQ(DoorEvents(), (std::vector<uint16_t>{DOOR_EVENT_LOCK_DEVICE_FAILURE}));
    EXPECT_TRUE(RelayOn(292));
    EXPECT_TRUE(relays.calls.back().group);

    // Doors beyond the fourth have no readable lock device.
    DoorDefinition d = {};
    d.defined = 1;
    Install(5, d).ProcessLockDeviceStatus(true);
    EXPECT_TRUE(DoorEvents(5).empty());
}

TEST_F(DoorStateMachine, DuressEventReportsAndPulsesTheDuressRelay)
{
    Door([](DoorDefinition& d) { d.relayLinks[DOOR_RELAY_DURESS_ALARM] = {0, 1, 0, 3}; });
    ControllerEvent e = {};
    e.type = CONTROLLER_EVENT_DURESS;
    e.sub = 0;
    controller->ProcessControllerEvent(e);
    // A door number that does not exist must be ignored. The list still holds one duress event,
    // and the last relay call is still the pulse for door 0.
    e.sub = 40;   // no such door
    controller->ProcessControllerEvent(e);
    EXPECT_EQ(DoorEvents(), (std::vector<uint16_t>{DOOR_EVENT_DURESS}));
    ASSERT_FALSE(relays.calls.empty());
    EXPECT_EQ(relays.calls.back().code, 270);
    EXPECT_EQ(relays.calls.back().mode, DOOR_RELAY_MODE_PULSE);
}
