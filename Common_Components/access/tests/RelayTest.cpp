/*
 * Drives CRelay through definitions, schedules, input and door links, groups and timers, and
 * checks each result on three levels: the relay's own state, the event records and the calls that
 * reach the board relays. A state change writes its record at once but only queues a controller
 * event, and the board relay is driven when that event is dispatched. RelayEvents does the
 * dispatching, so an expectation on boardRelays has to follow it. Time passes through Run, which
 * lets temporary activations expire.
 */
#include "RelayOutputBench.h"

namespace {
using Bytes = std::vector<uint8_t>;

// Bits of the flags word in a relay record. The two kinds are the values 1 and 2 of a field that
// starts at bit 6, so they exclude each other. A running temporary activation by an event gives 32
// + 128 + 256 = 416.
const uint16_t kActiveFlag = 1u << 5;
const uint16_t kScheduleKind = 1u << 6;
const uint16_t kEventKind = 2u << 6;
const uint16_t kTemporaryFlag = 1u << 8;
const uint16_t kDeactivationFlag = 1u << 4;

void PutU32(Bytes& b, uint32_t v)
{
    // Low byte first: 10 becomes 0A 00 00 00.
    for (int i = 0; i < 4; ++i)
        b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// A component table file as the panel writes it: type, record size, the
// records and the sum of the bytes taken as signed values.
Bytes TableFile(uint32_t type, uint32_t recordSize, const Bytes& records)
{
    Bytes file;
    PutU32(file, type);
    PutU32(file, recordSize);
    file.insert(file.end(), records.begin(), records.end());
    uint32_t sum = 0;
    // The sum covers the two header words as well as the records. A byte of 0xFF counts as -1, and
    // the unsigned total simply wraps.
    for (uint8_t b : file)
        sum += static_cast<uint32_t>(static_cast<int32_t>(static_cast<int8_t>(b)));
    PutU32(file, sum);
    return file;
}

class RelayTest : public RelayOutputBench {
protected:
    // Stores the state before raising the change, so a handler that looks the schedule up finds
    // the new value. Tests that write schedules[].state directly skip the notification on purpose.
    void SetSchedule(uint8_t schedule, bool valid)
    {
        controller->schedules[schedule].state = valid ? 1 : 0;
        controller->onScheduleChanged(schedule, valid, false);
    }
};
}  // namespace

TEST_F(RelayTest, TemporaryActivationRunsForItsTimeOrTheRelaysOwnTime)
{
    struct Case {
        uint16_t ownTime;
        uint32_t time;
        uint16_t code;
        unsigned onFor;   // 0: no timer, the relay stays on
    };
    // Code 313 runs for the relay's own time, so a request for 20 lasts 7, and with an own time of
    // 0 no timer starts. Codes 258 and 311 run for the time passed in, whatever the relay's own
    // time is.
    const Case cases[] = {{10, 20, 258, 20}, {7, 20, 313, 7}, {0, 20, 313, 0}, {10, 5, 311, 5}};
    // Each case gets a fresh relay, so nothing left over from the one before can affect it.
    unsigned n = 10;
    for (const Case& c : cases) {
        CRelay& r = DefinedRelay(n, 0, 0, 0, c.ownTime);
        r.ActivateTemporarily(c.time, c.code);
        EXPECT_TRUE(r.IsActive()) << c.code;
        EXPECT_EQ(r.IsTemporaryRunning(), c.onFor != 0) << c.code;
        ASSERT_EQ(Records(CRelay::kRecordCode).size(), 1u);
        EXPECT_EQ(eventRecords[0].number, n);
        EXPECT_EQ(eventRecords[0].flags, kActiveFlag | kEventKind | (c.onFor ? kTemporaryFlag : 0));
        EXPECT_EQ(eventRecords[0].word, c.code);
        if (c.onFor == 0) {
            Run(60);
            EXPECT_TRUE(r.IsActive()) << "no own time: held until switched off";
        } else {
            // Stopping one step short and then taking the last step pins the expiry to the exact
            // tick.
            Run(c.onFor - 1);
            EXPECT_TRUE(r.IsActive()) << c.code;
            Run(1);
            EXPECT_FALSE(r.IsActive()) << c.code;
            ASSERT_EQ(Records(CRelay::kRecordCode).size(), 2u);
            // The active and temporary bits are gone at the end, and the kind remains.
            EXPECT_EQ(eventRecords[1].flags, kEventKind);
            EXPECT_EQ(eventRecords[1].word, c.code) << "the end of the activation keeps the code";
        }
        // Timed cases also queue the switch-off, so the switch-on is the front entry and not the
        // sole one.
        EXPECT_EQ(RelayEvents().front(), std::make_pair(static_cast<uint16_t>(n), uint8_t{1}));
        ++n;
    }
}

TEST_F(RelayTest, ControllerEvent23DrivesTheBoardRelaysOnly)
{
    CRelay& r2 = DefinedRelay(2);
    // Action 1 switches on, 2 toggles and 0 switches off.
    r2.ManualAction(1, RELAY_CODE_OPERATOR);
    EXPECT_EQ(RelayEvents(), (std::vector<std::pair<uint16_t, uint8_t>>{{2, 1}}));
    // Board relays count from 1, so relay 2 drives board relay 3. State 1 switches it on and state
    // 3 switches it off.
    EXPECT_EQ(boardRelays, (std::vector<std::pair<int, uint8_t>>{{3, 1}}));
    r2.ManualAction(2, RELAY_CODE_OPERATOR);   // toggle
    EXPECT_FALSE(r2.IsActive());
    RelayEvents();
    EXPECT_EQ(boardRelays.back(), std::make_pair(3, uint8_t{3}));

    // An inverted relay drives its output while inactive.
    CRelay::Get(0)->SetDefinition({1, 1, 0, 0, 10}, true);
    EXPECT_EQ(CRelay::Get(0)->GetOutput(), 1);
    RelayEvents();
    EXPECT_EQ(boardRelays.back(), std::make_pair(1, uint8_t{1}));
    // Activating the inverted relay takes its output from 1 to 0, so the board relay gets state 3.
    CRelay::Get(0)->ManualAction(1, RELAY_CODE_OPERATOR);
    RelayEvents();
    EXPECT_EQ(boardRelays.back(), std::make_pair(1, uint8_t{3}));

    // Module relays post the event but reach no board relay.
    boardRelays.clear();
    CRelay& r10 = DefinedRelay(10);
    r10.ManualAction(1, RELAY_CODE_OPERATOR);
    EXPECT_EQ(RelayEvents(), (std::vector<std::pair<uint16_t, uint8_t>>{{10, 1}}));
    EXPECT_TRUE(boardRelays.empty());

    // The output refresh re-drives relays 0..3 without a change, others only on one.
    eventRecords.clear();
    controller->onRefreshOutputs();
    // Relay 0 is active but inverted and the other three are inactive, so the four outputs are 0.
    // Relay 10 is active and unchanged, and therefore posts nothing.
    EXPECT_EQ(RelayEvents(), (std::vector<std::pair<uint16_t, uint8_t>>{{0, 0}, {1, 0}, {2, 0}, {3, 0}}));
    EXPECT_EQ(boardRelays, (std::vector<std::pair<int, uint8_t>>{{1, 3}, {2, 3}, {3, 3}, {4, 3}}));
    // A refresh repeats the output without changing the relay's state, so it leaves no record.
    EXPECT_TRUE(Records(CRelay::kRecordCode).empty());
    // The index must be 0..3; relay 4 has no board relay.
    EXPECT_FALSE(CRelay::SetBoardRelay(4, 1));

    // The safe state of a restart switches the board relays off.
    CRelay::Get(1)->SetDefinition({1, 0, 0, 0, 10}, false);
    CRelay::Get(1)->ManualAction(1, RELAY_CODE_OPERATOR);
    controller->onSwitchOutputsOff(true);
    EXPECT_FALSE(CRelay::Get(1)->IsActive());
    // Relay 10 is not a board relay and keeps its activation.
    EXPECT_TRUE(r10.IsActive());
}

TEST_F(RelayTest, DeactivationScheduleHoldsOffEverythingButAManualActivation)
{
    // The schedule is valid before the relay is defined, so the definition itself has to take it
    // into account.
    controller->schedules[5].state = 1;
    CRelay& r = DefinedRelay(20, 0, 1, 5);
    EXPECT_FALSE(r.IsActive()) << "activation schedule 1 is always valid, but 5 deactivates";
    r.EventAction(true, false, 313, 0, false);
    EXPECT_FALSE(r.IsActive());
    r.ActivateTemporarily(20, 258);
    Run(20);
    EXPECT_FALSE(r.IsActive()) << "the schedule is in force again once the temporary activation ends";
    r.ManualAction(1, RELAY_CODE_OPERATOR);
    EXPECT_TRUE(r.IsActive());
    EXPECT_EQ(r.GetActivationMode(), 0);

    // Schedule 5 ends and comes back on a relay held by its activation schedule.
    CRelay& s = DefinedRelay(21, 0, 1, 5);
    // With the deactivation gone, activation schedule 1 takes hold of relay 21. The activation
    // code is then the schedule's number and the mode is 1.
    SetSchedule(5, false);
    EXPECT_TRUE(s.IsActive());
    EXPECT_EQ(s.GetLastActivationCode(), 1);
    EXPECT_EQ(s.GetActivationMode(), 1);
    eventRecords.clear();
    SetSchedule(5, true);
    EXPECT_FALSE(s.IsActive());
    ASSERT_EQ(Records(CRelay::kRecordCode).size(), 1u) << "relay 20 is held manually and does not change";
    EXPECT_EQ(eventRecords[0].number, 21);
    // The active bit is missing and the deactivation bit is set: 16 + 64 = 80. The record word
    // names the deactivating schedule, not the activating one.
    EXPECT_EQ(eventRecords[0].flags, kDeactivationFlag | kScheduleKind);
    EXPECT_EQ(eventRecords[0].word, 5);
    RelayStatus status;
    s.GetStatus(&status);
    EXPECT_EQ(status.schedule, 5);
    EXPECT_EQ(status.deactivation, 1);
}

TEST_F(RelayTest, ActivationScheduleSwitchesTheRelay)
{
    CRelay& r = DefinedRelay(30, 0, 6);
    EXPECT_FALSE(r.IsActive());
    SetSchedule(6, true);
    EXPECT_TRUE(r.IsActive());
    ASSERT_EQ(Records(CRelay::kRecordCode).size(), 1u);
    EXPECT_EQ(eventRecords[0].flags, kActiveFlag | kScheduleKind);
    EXPECT_EQ(eventRecords[0].word, 6);
    EXPECT_EQ(RelayEvents(), (std::vector<std::pair<uint16_t, uint8_t>>{{30, 1}}));

    // The end of the activation schedule also ends a manual activation.
    r.ManualAction(1, RELAY_CODE_OPERATOR);
    // The schedule's end is applied to the relay even though its last activation was manual, and
    // the activation code falls back to 0.
    SetSchedule(6, false);
    EXPECT_FALSE(r.IsActive());
    EXPECT_EQ(r.GetLastActivationCode(), 0);

    // A missed change is picked up by the refresh while deciding locally only.
    controller->schedules[6].state = 1;
    controller->definition.localDecisionMode = 2;
    CRelay::RefreshAllOutputs();
    EXPECT_FALSE(r.IsActive());
    controller->definition.localDecisionMode = 1;
    CRelay::RefreshAllOutputs();
    EXPECT_TRUE(r.IsActive());

    // The host's schedule mode and the return to the definition.
    r.PermanentAction(1, false);
    EXPECT_FALSE(r.IsActive());
    r.ReturnToDefinition();
    EXPECT_TRUE(r.IsActive()) << "schedule 6 is valid";
    r.PermanentAction(0, false);
    EXPECT_FALSE(r.IsActive());
    // Again written silently, so that the relay meets the invalid schedule when it returns to its
    // definition.
    controller->schedules[6].state = 0;
    r.PermanentAction(2, true);
    EXPECT_TRUE(r.IsActive());
    EXPECT_EQ(r.GetActivationMode(), 2);
    r.ReturnToDefinition();
    EXPECT_FALSE(r.IsActive()) << "an invalid activation schedule also ends the event activation";
}

TEST_F(RelayTest, InputLinksHoldTheRelayUntilTheLastSourceRestores)
{
    CRelay& r = DefinedRelay(4);
    // Two inputs in alarm are linked to the same relay, so restoring one must not release it.
    for (unsigned n : {3u, 7u}) {
        inputDefined[n] = true;
        inputTable[n].alarm = true;
        inputTable[n].activate.relayFlag = 1;
        inputTable[n].activate.number = 4;
    }
    CRelay::EvaluateAllEventActivations();
    EXPECT_TRUE(r.IsActive());
    // The lowest input found gives the code: 271 + 256 * 3 = 1039.
    EXPECT_EQ(r.GetLastActivationCode(), 271 + 256 * 3);

    inputTable[3].alarm = false;
    // The restore of input 3 makes the relay look for another source. Input 7 keeps it on, and the
    // stored code stays 1039 instead of changing to that of input 7.
    r.EventAction(false, false, 1, 3, false);
    EXPECT_TRUE(r.IsActive()) << "input 7 still holds the relay";
    EXPECT_EQ(r.GetLastActivationCode(), 271 + 256 * 3);
    inputTable[7].alarm = false;
    r.EventAction(false, false, 1, 7, false);
    EXPECT_FALSE(r.IsActive());
    RelayStatus status;
    r.GetStatus(&status);
    EXPECT_EQ(status.RelayActivationCode, 1 + 7) << "an input link records the code plus the input";
    EXPECT_EQ(status.inputLink, 1);

    // A group link of a tamper, and a temporary link while the relay's own timer runs.
    controller->relayGroups[5 * 256 + 4] = 1;
    inputDefined[9] = true;
    inputTable[9].tamper = true;
    inputTable[9].tamperLink.groupFlag = 1;
    inputTable[9].tamperLink.number = 5;
    bool found = false;
    // Input 9 reaches relay 4 through group 5, and its code is 512 + 256 * 9 = 2816.
    EXPECT_EQ(r.ComputeEventActivation(&found), 512 + 256 * 9);
    EXPECT_TRUE(found);
    inputTable[9].tamperLink.temporary = 1;
    r.ActivateTemporarily(5, 258);
    // While the relay's own timer runs, a temporary link does not count as a source that holds it.
    r.ComputeEventActivation(&found);
    EXPECT_FALSE(found);
    Run(5);

    // Input 253's trouble code wraps to 0; the link still holds the relay.
    inputTable[9].tamper = false;
    inputDefined[253] = true;
    inputTable[253].trouble = true;
    inputTable[253].troubleLink.relayFlag = 1;
    inputTable[253].troubleLink.number = 4;
    // A code of 0 is a possible result, so found, and not the code, has to decide whether a source
    // exists.
    EXPECT_EQ(r.ComputeEventActivation(&found), 0);
    EXPECT_TRUE(found);
    // Clears the event activation first, so that the next evaluation must set it again from the
    // link alone.
    r.SetEventActivation(false, false, 0, 0);
    CRelay::EvaluateAllEventActivations();
    EXPECT_TRUE(r.IsActive());
    inputTable[253].trouble = false;
    CRelay::EvaluateAllEventActivations();
    EXPECT_FALSE(r.IsActive());
}

TEST_F(RelayTest, EndOfATemporaryActivationLeavesAnotherSourceHoldingWhenAlwaysLocal)
{
    struct Case {
        uint8_t decisionMode;
        bool stillActive;
    };
    for (const Case& c : {Case{1, true}, Case{2, false}}) {
        controller->definition.localDecisionMode = c.decisionMode;
        CRelay& r = DefinedRelay(40);
        // Hides the link left over from the first round while the temporary activation starts.
        inputDefined[12] = false;
        r.ActivateTemporarily(5, 258);
        // The link appears without the relay being told, so only the evaluation at the end of the
        // timer can find it. Mode 1 makes that evaluation and the relay stays on; mode 2 does not
        // and it goes off.
        inputDefined[12] = true;
        inputTable[12].alarm = true;
        inputTable[12].activate.relayFlag = 1;
        inputTable[12].activate.number = 40;
        Run(5);
        EXPECT_EQ(r.IsActive() != 0, c.stillActive) << int(c.decisionMode);
        EXPECT_FALSE(r.IsTemporaryRunning());
        // Releases the relay, since the first round leaves it active.
        r.ManualAction(0, RELAY_CODE_OPERATOR);
    }
}

TEST_F(RelayTest, GroupsAddressTheirDefinedRelays)
{
    for (unsigned n = 0; n < CRelay::kRelayCount; ++n)
        ASSERT_TRUE(CRelay::Get(n)->SetDefinition({1, 0, 0, 0, 10}, false));
    // Group 1 reaches all 256 relays.
    CRelay::GroupManualAction(1, 1, RELAY_CODE_OPERATOR);
    for (unsigned n = 0; n < CRelay::kRelayCount; ++n)
        ASSERT_TRUE(CRelay::Get(n)->IsActive()) << n;
    CRelay::GroupManualAction(0, 200, RELAY_CODE_OPERATOR);
    CRelay::GroupManualAction(0, 255, RELAY_CODE_OPERATOR);
    for (unsigned n = 0; n < CRelay::kRelayCount; ++n)
        ASSERT_TRUE(CRelay::Get(n)->IsActive()) << "groups from 200 up contain none: " << n;
    CRelay::GroupManualAction(0, 1, RELAY_CODE_OPERATOR);
    for (unsigned n = 0; n < CRelay::kRelayCount; ++n)
        ASSERT_FALSE(CRelay::Get(n)->IsActive()) << n;

    // Group 5 holds relays 7 and 9; 9 is not defined and is skipped.
    controller->relayGroups[5 * 256 + 7] = 1;
    controller->relayGroups[5 * 256 + 9] = 1;
    CRelay::Get(9)->SetDefinition({0, 0, 0, 0, 10}, false);
    CRelay::GroupActivateTemporarily(5, 3, 258);
    EXPECT_TRUE(CRelay::Get(7)->IsActive());
    // The group row lists relay 9, but its definition is switched off, so no timer starts for it.
    EXPECT_FALSE(CRelay::Get(9)->IsTemporaryRunning());
    EXPECT_FALSE(CRelay::Get(8)->IsActive());
    Run(3);
    EXPECT_FALSE(CRelay::Get(7)->IsActive());
    CRelay::GroupEventAction(5, true, false, 313, 0, false);
    EXPECT_TRUE(CRelay::Get(7)->IsActive());
    CRelay::GroupEventAction(5, false, false, 313, 0, false);
    EXPECT_FALSE(CRelay::Get(7)->IsActive());

    // Group 0: row 0 for the group operations, none for the links' membership test.
    controller->relayGroups[11] = 1;
    EXPECT_FALSE(CRelay::IsInGroup(0, 11));
    CRelay::GroupEventAction(0, true, false, 313, 0, false);
    EXPECT_FALSE(CRelay::Get(11)->IsActive());
    CRelay::GroupLinkAction(0, true, false, 262, 0, 0, false);
    EXPECT_TRUE(CRelay::Get(11)->IsActive());
    // Membership accepts group 1 for relays up to 255, and otherwise needs an entry in the group's
    // row. Group 200 and relay 256 are out of range and give false.
    EXPECT_TRUE(CRelay::IsInGroup(1, 255));
    EXPECT_TRUE(CRelay::IsInGroup(5, 7));
    EXPECT_FALSE(CRelay::IsInGroup(5, 8));
    EXPECT_FALSE(CRelay::IsInGroup(200, 0));
    EXPECT_FALSE(CRelay::IsInGroup(1, 256));
    EXPECT_EQ(CRelay::Get(256), nullptr);
    CRelay::LinkAction(300, true, false, 262, 0, 0, true, false);   // no such relay: nothing
    CRelay::LinkAction(12, true, false, 262, 0, 0, false, false);   // not enabled
    EXPECT_FALSE(CRelay::Get(12)->IsActive());
}

TEST_F(RelayTest, ADoorFunctionDrivesItsRelayThroughTheDoorLinks)
{
    DefinedRelay(0);
    doors[0]->SetDefaultDefinition();
    // The definition is copied, changed and installed as a whole, so the door takes the link
    // together with its other settings.
    DoorDefinition d = doors[0]->Definition();
    d.relayLinks[DOOR_RELAY_DOOR_FORCED_OPEN] = {0, 1, 0, 0};
    Install(0, d);
    SetInput(0, 2);
    ASSERT_EQ(doors[0]->GetState(), DOOR_STATE_FORCED_OPEN);
    EXPECT_TRUE(CRelay::Get(0)->IsActive());
    EXPECT_EQ(CRelay::Get(0)->GetLastActivationCode(), 262);
    bool found = false;
    // Worked out afresh from the door's present state, this must match the code stored when the
    // relay was switched on.
    EXPECT_EQ(CRelay::Get(0)->ComputeEventActivation(&found), 262);
    RelayEvents();
    EXPECT_EQ(boardRelays.back(), std::make_pair(1, uint8_t{1}));
    SetInput(0, 0);
    EXPECT_FALSE(CRelay::Get(0)->IsActive());
    RelayEvents();
    EXPECT_EQ(boardRelays.back(), std::make_pair(1, uint8_t{3}));
}

TEST_F(RelayTest, RelaysFileIsWrittenByteForByteAndAChangedFileIsRefused)
{
    // The time 0x1234 has two different bytes, which makes the byte order visible: the file must
    // hold 34 12.
    CRelay::Get(0)->SetDefinition({1, 1, 2, 3, 0x1234}, false);
    // The last relay and the highest schedule number, 127, cover the upper ends of the table and
    // of the range.
    CRelay::Get(255)->SetDefinition({1, 0, 127, 0, 5}, false);
    ASSERT_TRUE(controller->SaveComponentTypeById(CRelay::kFileType, 0));
    Bytes records;
    for (unsigned n = 0; n < 256; ++n) {
        // A relay left at its default is stored as undefined with a time of 10. The six bytes are
        // defined, inverted, activation schedule, deactivation schedule and the time, low byte
        // first.
        Bytes r = {0, 0, 0, 0, 10, 0};
        if (n == 0)
            r = {1, 1, 2, 3, 0x34, 0x12};
        if (n == 255)
            r = {1, 0, 127, 0, 5, 0};
        records.insert(records.end(), r.begin(), r.end());
    }
    const Bytes expected = TableFile(10, 6, records);
    ASSERT_EQ(ReadFile("Relays.DAT"), expected);

    // Wipes the definitions in memory, so the values checked next can only come from the file.
    CRelay::SetDefaultDefinitions();
    ASSERT_TRUE(CRelay::LoadRelays());
    EXPECT_EQ(CRelay::Get(0)->Definition().TemporaryActivationTime, 0x1234);
    EXPECT_EQ(CRelay::Get(255)->Definition().ActivationSchedule, 127);

    Bytes badSchedule = records;
    // Byte 3 of relay 3's record is its deactivation schedule, and 128 is one past the last.
    // TableFile computes a fitting sum, so the refusal has to come from the range check.
    badSchedule[6 * 3 + 3] = 128;
    Bytes damaged = expected;
    // Byte 100 lies 92 bytes into the records, in relay 15's activation schedule. It becomes 1, a
    // valid number, so just the sum gives the damage away.
    damaged[100] ^= 0x01;
    const Bytes refused[] = {damaged, TableFile(9, 6, records), TableFile(10, 7, records),
                             TableFile(10, 6, Bytes(records.begin(), records.end() - 6)),
                             TableFile(10, 6, badSchedule), Bytes(expected.begin(), expected.end() - 1)};
    // The files hold a time of 10 for relay 3, so 99 in memory would be overwritten if a refused
    // file were applied even in part.
    CRelay::Get(3)->SetDefinition({1, 0, 0, 0, 99}, false);
    for (const Bytes& file : refused) {
        WriteFile("Relays.DAT", file);
        EXPECT_FALSE(CRelay::LoadRelays());
        EXPECT_EQ(CRelay::Get(3)->Definition().TemporaryActivationTime, 99) << "no relay takes a record";
    }
    std::remove(Path("/RamDisk/Relays.DAT").c_str());
    EXPECT_FALSE(CRelay::LoadRelays());

    // A definition naming a schedule outside the table is refused.
    EXPECT_FALSE(CRelay::Get(3)->SetDefinition({1, 0, 128, 0, 10}, true));
    EXPECT_FALSE(CRelay::Get(3)->SetDefinition({1, 0, 0, 255, 10}, true));
    EXPECT_EQ(CRelay::Get(3)->Definition().TemporaryActivationTime, 99);
}
