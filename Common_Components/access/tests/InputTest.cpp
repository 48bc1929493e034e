// The inputs: hardware reports, input records, supervision, shunts, relay
// links, the doors' view of the inputs and Inputs.DAT.
#include <gtest/gtest.h>
#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>
#include "access/CDoorInputs.h"
#include "access/CInput.h"
#include "access/InputRegistration.h"
#include "access/tests/DoorBench.h"
#include "core/ComponentFile.h"
#include "core/tests/FileBytes.h"
#include "platform/TFileStreamParity.h"

namespace {

// The first six bytes of a 16-byte input record as the record hook decodes them. Two-byte numbers
// arrive low byte first, so bytes 04 00 give input 4.
struct InputRec {
    uint16_t input;
    uint8_t flags;
    uint8_t kind;
    uint16_t source;
    bool operator==(const InputRec& o) const
    {
        return input == o.input && flags == o.flags && kind == o.kind && source == o.source;
    }
};
// GoogleTest prints mismatches through this operator. The byte fields are cast to int because a
// uint8_t would be streamed as a character, and the stream goes back to decimal after the hex
// flags so that the numbers behind them stay readable.
std::ostream& operator<<(std::ostream& os, const InputRec& r)
{
    return os << "{input " << r.input << " flags 0x" << std::hex << int(r.flags) << std::dec << " kind " << int(r.kind)
              << " source " << r.source << "}";
}

// One call of a relay hook: which hook, the number and what it asked.
struct LinkCall {
    char hook;   // 'e' event action, 'E' group event action, 'l' link action, 'L' group link action
    uint16_t number;
    bool on;
    bool pulse;
    uint16_t code;
    uint32_t time;
    // Filled by the two link actions; the event action hooks store 0 here.
    uint8_t option;
    // Comes from the single-relay link action alone. The other three hooks have no such argument
    // and store false, so expected calls for them end in false.
    bool enabled;
    bool operator==(const LinkCall& o) const
    {
        return hook == o.hook && number == o.number && on == o.on && pulse == o.pulse && code == o.code &&
               time == o.time && option == o.option && enabled == o.enabled;
    }
};
std::ostream& operator<<(std::ostream& os, const LinkCall& c)
{
    return os << "{" << c.hook << " " << c.number << " on " << c.on << " pulse " << c.pulse << " code " << c.code
              << " time " << c.time << " option " << int(c.option) << " enabled " << c.enabled << "}";
}

// Short names let the expected records spell their flag byte as a sum, such as S | L | A.
const uint8_t S = INPUT_FLAG_SUPERVISED, L = INPUT_FLAG_LINKS_APPLIED, A = INPUT_FLAG_ALARM,
              SH = INPUT_FLAG_SHUNTED, T = INPUT_FLAG_TEMPORARILY_SHUNTED, TA = INPUT_FLAG_TAMPER,
              TR = INPUT_FLAG_TROUBLE;

// Adds the controller's inputs to the door bench and captures what they send out: records in recs,
// relay calls in links and hardware setups in configured. Tests compare these vectors whole, so an
// extra, missing or reordered call fails as well as a wrong one.
class InputBench : public DoorBench {
protected:
    // The base class runs first because the inputs and their services need its controller and
    // timers. The doors get their view of the inputs last, once the inputs exist.
    void SetUp() override
    {
        DoorBench::SetUp();
        ASSERT_TRUE(CreateInputs(controller.get()));
        InputServices s;
        s.controller = controller.get();
        s.timers = timers.get();
        s.record = [this](const uint8_t* d) {
            recs.push_back({static_cast<uint16_t>(d[0] | (d[1] << 8)), d[2], d[3],
                            static_cast<uint16_t>(d[4] | (d[5] << 8))});
            // Bytes 6 to 15 of a record must be zero. The failure message counts d[0] as byte 10,
            // so a bad d[6] is reported as record byte 16.
            for (int i = 6; i < 16; ++i)
                EXPECT_EQ(d[i], 0) << "record byte " << 10 + i;
        };
        s.relays.eventAction = [this](uint16_t n, bool on, bool pulse, uint16_t code, uint32_t time) {
            links.push_back({'e', n, on, pulse, code, time, 0, false});
        };
        s.relays.groupEventAction = [this](uint16_t n, bool on, bool pulse, uint16_t code, uint32_t time) {
            links.push_back({'E', n, on, pulse, code, time, 0, false});
        };
        s.relays.linkAction = [this](uint16_t n, bool on, bool pulse, uint16_t code, uint32_t time, uint8_t option,
                                     bool enabled) { links.push_back({'l', n, on, pulse, code, time, option, enabled}); };
        s.relays.groupLinkAction = [this](uint16_t n, bool on, bool pulse, uint16_t code, uint32_t time,
                                          uint8_t option) {
            links.push_back({'L', n, on, pulse, code, time, option, false});
        };
        s.configureHardware = [this](uint16_t n) {
            configured.push_back(n);
            return true;
        };
        CInput::SetServices(s);
        CDoor::Services().inputs = &doorInputs;
    }
    // Runs in the reverse order of SetUp: the inputs go while the controller still exists, then
    // the services are emptied because their lambdas hold this fixture's address.
    void TearDown() override
    {
        DeleteInputs(controller.get());
        CInput::SetServices(InputServices());
        DoorBench::TearDown();
    }
    // Inputs and doors share one timer queue. A message is offered to the inputs first and goes on
    // to the doors when no input claims it.
    void Deliver(const TimerMessage& m) override
    {
        if (!CInput::OnTimer(m.owner, m))
            CDoor::OnTimer(m.owner, m);
    }

    // The pointer is dereferenced unchecked, so n must name an input that exists. Tests of numbers
    // past the table use CInput::GetInput or doorInputs instead.
    CInput& In(unsigned n) { return *controller->Input(n); }
    // A defined input, supervised always (schedule 1), changed by edit.
    template <typename Edit>
    void Define(unsigned n, Edit edit)
    {
        InputDefinition d;
        In(n).SetDefaultDefinition();
        In(n).GetDefinition(&d);
        d.defined = 1;
        d.ZoneMonitoringSchedule = 1;
        edit(d);
        ASSERT_TRUE(In(n).SetDefinition(d, true));
        recs.clear();
        links.clear();
    }
    void Define(unsigned n)
    {
        Define(n, [](InputDefinition&) {});
    }
    // Controller event 2 as the co-processor posts it.
    void Post(unsigned input, uint64_t value)
    {
        ControllerEvent e = {};
        e.type = CONTROLLER_EVENT_INPUT;
        e.sub = static_cast<uint16_t>(input);
        e.value = value;
        controller->ProcessControllerEvent(e);
    }
    // The controller events posted since the last call, of one type.
    std::vector<ControllerEvent> Posted(uint16_t type)
    {
        std::vector<ControllerEvent> out;
        ControllerEvent e;
        while (controller->TakeControllerEvent(&e))
            if (e.type == type)
                out.push_back(e);
        return out;
    }
    static InputRec Rec(uint16_t input, uint8_t flags, uint8_t kind, uint16_t source = 0)
    {
        return {input, flags, kind, source};
    }

    CDoorInputs doorInputs;
    std::vector<InputRec> recs;
    std::vector<LinkCall> links;
    std::vector<uint16_t> configured;
};

}  // namespace

// Each row sets up input 4, posts its report kinds in order and compares the final state and the
// full list of records. The L flag appears in a record when the report changed the state of a
// supervised input, as in alarm (L) followed by the same alarm again (no L).
TEST_F(InputBench, HardwareReportsChangeTheStateAndWriteRecords)
{
    struct Case {
        const char* what;
        bool defined, supervised, reportOnlySupervised;
        uint8_t hostLinkMode;
        bool tamper, trouble;
        std::vector<uint64_t> kinds;
        uint8_t state;
        std::vector<InputRec> records;
    };
    const Case cases[] = {
        {"alarm, then restored", true, true, false, 0, false, false, {2, 0}, 0,
         {Rec(4, S | L | A, 2), Rec(4, S | L, 2)}},
        {"the same state again is reported without links", true, true, false, 0, false, false, {2, 2}, 2,
         {Rec(4, S | L | A, 2), Rec(4, S | A, 2)}},
        {"only the low byte is the kind", true, true, false, 0, false, false, {0x1502}, 2, {Rec(4, S | L | A, 2)}},
        {"tamper (kind 3) is an alarm", true, true, false, 0, true, false, {3}, 2, {Rec(4, TA | S | L | A, 2)}},
        {"trouble (kind 4) is an alarm", true, true, false, 0, false, true, {4}, 2, {Rec(4, TR | S | L | A, 2)}},
        {"kind 5 outside mode 6 leaves the state", true, true, false, 0, true, false, {5}, 0, {}},
        {"kind 5 in mode 6 takes the state from the flags", true, true, false, 6, true, false, {5}, 2,
         {Rec(4, TA | S | L | A, 2)}},
        {"kind 6 in mode 6 without flags re-reports normal", true, true, false, 6, false, false,
         {6}, 0, {Rec(4, S, 2)}},
        {"other kinds do nothing", true, true, false, 6, true, true, {1, 7, 8, 255}, 0, {}},
        {"not supervised with report-only: no record", true, false, true, 0, false, false, {2, 0}, 0, {}},
        {"not supervised: recorded without links", true, false, false, 0, false, false, {2}, 2, {Rec(4, A, 2)}},
        {"undefined: recorded, not supervised", false, true, false, 0, false, false, {2}, 2, {Rec(4, A, 2)}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Input 4 is shared by all rows, so its flags and state are brought back to normal first.
        // This has to come before Define, which then drops the records the reset may have written.
        In(4).SetTamper(false);
        In(4).SetTrouble(false);
        Post(4, 0);
        Define(4, [&](InputDefinition& d) {
            d.defined = c.defined;
            // An undefined input gets schedule 0 whatever the row says, which is why the last row
            // expects no S flag although its supervised column is true.
            d.ZoneMonitoringSchedule = c.supervised && c.defined ? 1 : 0;
            d.reportOnlySupervised = c.reportOnlySupervised;
        });
        controller->definition.hostLinkMode = c.hostLinkMode;
        // The flags are set before the reports because a report picks them up: kind 5 in mode 6
        // with tamper set gives state 2. Setting them must add no record of its own, since the
        // expected lists hold one entry per effective report.
        In(4).SetTamper(c.tamper);
        In(4).SetTrouble(c.trouble);
        for (uint64_t kind : c.kinds)
            Post(4, kind);
        EXPECT_EQ(In(4).GetState(), c.state);
        EXPECT_EQ(recs, c.records);
    }
}

TEST_F(InputBench, RecordsArePostedAsIntegrationStatus)
{
    Define(9);
    // Discards the events queued by the definition, so that the single status event counted below
    // comes from the alarm.
    Posted(0);
    Post(9, 2);
    std::vector<ControllerEvent> status = Posted(CONTROLLER_EVENT_INTEGRATION_STATUS);
    ASSERT_EQ(status.size(), 1u);
    EXPECT_EQ(status[0].sub, 9);
    // The status value packs the flag byte in bits 0 to 7 and the record kind above it: kind 2
    // adds 0x200.
    EXPECT_EQ(status[0].value, static_cast<uint64_t>((S | L | A) | (2 << 8)));
    EXPECT_TRUE(In(9).IsInAlarm());
    Post(9, 0);
    EXPECT_FALSE(In(9).IsInAlarm());
}

TEST_F(InputBench, StateChangesReachTheDoorsOnce)
{
    FactoryDoor(0);   // contact input 0
    Post(0, 2);
    EXPECT_EQ(In(0).GetState(), CInput::kStateAlarm);
    EXPECT_EQ(DoorEvents(), std::vector<uint16_t>{DOOR_EVENT_FORCED_OPEN});

    // The same state again, and tamper or trouble reports outside mode 6, do
    // not reach the doors.
    records.clear();
    // Kinds 1 and 7 do nothing at all, and 5 and 6 need host link mode 6, so none of these may
    // clear the alarm or produce a second forced-open event.
    Post(0, 2);
    for (uint64_t kind : {1u, 5u, 6u, 7u})
        Post(0, kind);
    EXPECT_EQ(In(0).GetState(), CInput::kStateAlarm);
    EXPECT_TRUE(records.empty());

    Post(0, 0);
    EXPECT_EQ(In(0).GetState(), CInput::kStateNormal);
    EXPECT_EQ(DoorEvents(), std::vector<uint16_t>{DOOR_EVENT_FORCED_OPEN_RESTORED});
}

TEST_F(InputBench, GroupsFollowTheControllerTable)
{
    // The table has 256 bytes per group, indexed by group * 256 + input: input 9 of group 5 is
    // entry 1289.
    controller->inputGroups[5 * 256 + 9] = 1;
    EXPECT_TRUE(In(9).IsInInputGroup(5));
    EXPECT_FALSE(In(8).IsInInputGroup(5));
    EXPECT_TRUE(In(200).IsInInputGroup(1));   // group 1: every input
    EXPECT_FALSE(In(9).IsInInputGroup(0));
    EXPECT_FALSE(In(9).IsInInputGroup(200));
    EXPECT_TRUE(doorInputs.IsInInputGroup(9, 5));
    // Group 1 contains every input, yet input 256 is no member because the number itself is
    // refused first.
    EXPECT_FALSE(doorInputs.IsInInputGroup(256, 1));

    // A door whose contact is group 5 opens with its member input.
    doors[1]->SetDefaultDefinition();
    DoorDefinition d = doors[1]->Definition();
    d.contactIsInput = 0;
    d.contactIsGroup = 1;
    d.contactNumber = 5;
    Install(1, d);
    // Input 8 is not in group 5, so its alarm must leave door 1 alone before the member input 9
    // opens it.
    Post(8, 2);
    EXPECT_TRUE(DoorEvents(1).empty());
    Post(9, 2);
    EXPECT_EQ(DoorEvents(1), std::vector<uint16_t>{DOOR_EVENT_FORCED_OPEN});
}

TEST_F(InputBench, InputNumbersOutOfRangeAreRefused)
{
    FactoryDoor(0);
    // Input 0 is defined and watched by a door on purpose: 256 and 4096 have a zero low byte, so a
    // number cut down to eight bits would land on input 0 and show up in the records.
    Define(0);
    for (unsigned input : {256u, 4096u, 65535u})
        Post(input, 2);
    EXPECT_TRUE(records.empty());
    EXPECT_TRUE(recs.empty());
    EXPECT_EQ(CInput::GetInput(256), nullptr);
    EXPECT_EQ(doorInputs.GetState(256), CInput::kStateNormal);
    // The write to an input that does not exist is dropped, so reading the mask back gives 0
    // instead of 0xFFFF.
    doorInputs.SetDoorShuntMask(256, 0xFFFF);
    EXPECT_EQ(doorInputs.GetDoorShuntMask(256), 0);
    doorInputs.LatchReportedState(256);
    doorInputs.ProcessStateChange(256, 1, 1);
    EXPECT_TRUE(recs.empty());

    // A zone-shunt link to input 256 is refused; relay and group numbers
    // past their tables are skipped.
    InputDefinition d = In(3).Definition();
    d.shuntLinkInput = 1;
    d.shuntLinkNumber = 256;
    EXPECT_FALSE(In(3).SetDefinition(d, true));
    EXPECT_EQ(In(3).Definition().shuntLinkInput, 0);
    Define(3, [](InputDefinition& d) {
        // In a link the first byte selects a relay, the second a group, the third a pulse, and the
        // last field is the number. Relay 256 and group 200 are both past their tables; unlike the
        // input link above, such numbers are accepted in the definition and skipped when the link
        // would act.
        d.activateLink = {1, 0, 0, 0, 256};
        d.tamperLink = {0, 1, 0, 0, 200};
        d.eventLinkRelay = 1;
        d.eventLinkNumber = 300;
        d.shuntLinkGroup = 1;
        d.shuntLinkNumber = 4000;
    });
    In(3).SetTamper(true);
    Post(3, 3);
    // The alarm itself is still processed; the bad numbers suppress the links and shunts, not the
    // state change.
    EXPECT_EQ(In(3).GetState(), CInput::kStateAlarm);
    EXPECT_TRUE(links.empty());
    for (unsigned n = 0; n < CInput::kInputCount; ++n)
        EXPECT_FALSE(In(n).IsShunted()) << n;
}

TEST_F(InputBench, RelayLinksFollowTheEffectiveState)
{
    // Input 0's activate link names relay 5, input 7's a group pulsed.
    Define(0, [](InputDefinition& d) { d.activateLink = {1, 0, 0, 0, 5}; });
    Define(7, [](InputDefinition& d) {
        d.activateLink = {0, 1, 1, 0, 12};
        d.eventLinkRelay = 1;
        d.eventLinkNumber = 3;
        d.eventLinkOption = 9;
        d.tamperLink = {1, 0, 1, 0, 6};
        d.troubleLink = {0, 1, 0, 0, 2};
    });
    Post(0, 2);
    // The code tells which link acted: 1 for activate, 271 for input event, 512 for tamper and 768
    // for trouble. The time argument carries the number of the input, here 0.
    EXPECT_EQ(links, (std::vector<LinkCall>{{'e', 5, true, false, 1, 0, 0, false}}));
    links.clear();
    Post(7, 2);
    // The input-event link is called before the activate link, and the vector comparison fixes
    // that order.
    EXPECT_EQ(links, (std::vector<LinkCall>{{'l', 3, true, false, 271, 7, 9, true},
                                            {'E', 12, true, true, 1, 7, 0, false}}));
    links.clear();
    In(7).SetTamper(true);
    Post(7, 3);
    In(7).SetTrouble(true);
    Post(7, 4);
    // Tamper and trouble links act first; the re-report of the same state
    // drives only the activate link.
    EXPECT_EQ(links, (std::vector<LinkCall>{{'e', 6, true, true, 512, 7, 0, false},
                                            {'E', 12, true, true, 1, 7, 0, false},
                                            {'E', 2, true, false, 768, 7, 0, false},
                                            {'E', 12, true, true, 1, 7, 0, false}}));

    // An operator shunt of an input in alarm switches its links off.
    links.clear();
    // The shunt makes the effective state normal while the raw alarm remains. That is why the
    // relay is switched off but the record still has the A flag.
    In(0).SetShunt(true, 0);
    EXPECT_EQ(links, (std::vector<LinkCall>{{'e', 5, false, false, 1, 0, 0, false}}));
    EXPECT_EQ(recs.back(), Rec(0, SH | S | A, 3, INPUT_SHUNT_OPERATOR));
    EXPECT_EQ(In(0).GetEffectiveState(), CInput::kStateNormal);

    // While the host decides, only the input-event link follows.
    controller->definition.localDecisionMode = 2;
    links.clear();
    // Relay group 12, the activate link, must not be switched off by this report although the
    // state returns to normal.
    Post(7, 0);   // tamper and trouble still set: only the raw alarm clears
    In(7).SetTamper(false);
    In(7).SetTrouble(false);
    Post(7, 5);
    Post(7, 6);
    Post(7, 0);
    // Tamper and trouble links act whoever decides.
    EXPECT_EQ(links, (std::vector<LinkCall>{{'l', 3, false, false, 271, 7, 9, true},
                                            {'e', 6, false, true, 512, 7, 0, false},
                                            {'E', 2, false, false, 768, 7, 0, false}}));
}

TEST_F(InputBench, DoorShuntHoldsTheReportUntilItEnds)
{
    Define(2);
    // A door shunts the input while it is normal; the alarm is not reported.
    doorInputs.LatchReportedState(2);
    // The mask has one bit per door, here bit 3, and a mask other than zero shunts the input. The
    // latch comes first, so that normal is kept as the last reported state.
    doorInputs.SetDoorShuntMask(2, 1u << 3);
    Post(2, 2);
    EXPECT_TRUE(recs.empty());
    EXPECT_EQ(In(2).GetReportedState(), CInput::kStateNormal);
    EXPECT_EQ(In(2).GetEffectiveState(), CInput::kStateNormal);
    // The shunt ends with the input still in alarm: reported then.
    doorInputs.SetDoorShuntMask(2, 0);
    // The latched state is normal (0) and the raw state alarm (2). This difference shows that a
    // report is still owed, and the call below delivers it just as a door would.
    ASSERT_NE(doorInputs.GetState(2), doorInputs.GetLatchedState(2));
    doorInputs.ProcessStateChange(2, 1, 1);
    EXPECT_EQ(recs, std::vector<InputRec>{Rec(2, S | L | A, 2)});
}

// A shunt source is the number of the shunting input plus one, so input 5 appears as 6 and 0 means
// no source. The operator has the code 257. Records use kind 4 for a timed shunt and kind 3 for a
// permanent shunt or a release.
TEST_F(InputBench, TimedOperatorShuntEndsOrPassesToAHoldingLink)
{
    // Input 5 shunts input 9 while in alarm; input 10 has no holder.
    Define(5, [](InputDefinition& d) {
        d.shuntLinkInput = 1;
        d.shuntLinkNumber = 9;
    });
    Define(9);
    Define(10);
    In(9).SetShunt(true, 60);
    In(10).SetShunt(true, 60);
    EXPECT_EQ(recs, (std::vector<InputRec>{Rec(9, T | SH | S, 4, 257), Rec(10, T | SH | S, 4, 257)}));
    recs.clear();
    // While the timed shunt runs, the link's permanent shunt is not taken.
    Post(5, 2);
    EXPECT_EQ(In(9).GetShuntSource(), INPUT_SHUNT_OPERATOR);
    EXPECT_TRUE(In(9).IsShuntedTemporarily());
    recs.clear();

    // The shunt lasts 60 seconds: it must still run after 59 and end with the next one.
    Run(59);
    EXPECT_TRUE(In(9).IsShuntedTemporarily());
    EXPECT_TRUE(In(10).IsShuntedTemporarily());
    Run(1);
    // At expiry input 5 is still in alarm, so its link takes input 9 over as a permanent shunt
    // without a gap. Input 10 has no link to hold it and is released.
    EXPECT_TRUE(In(9).IsShunted());
    EXPECT_FALSE(In(9).IsShuntedTemporarily());
    EXPECT_EQ(In(9).GetShuntSource(), 6);
    EXPECT_FALSE(In(10).IsShunted());
    EXPECT_EQ(In(10).GetShuntSource(), INPUT_SHUNT_OPERATOR);
    ASSERT_EQ(recs.size(), 2u);
    // Both timers end in the same second and their order is not part of the contract, so the
    // records are searched for instead of compared as a list.
    EXPECT_NE(std::find(recs.begin(), recs.end(), Rec(9, SH | S, 3, 6)), recs.end());
    EXPECT_NE(std::find(recs.begin(), recs.end(), Rec(10, S, 3, 257)), recs.end());

    // Input 5 back to normal releases input 9.
    recs.clear();
    Post(5, 0);
    EXPECT_FALSE(In(9).IsShunted());
    // The release record still names source 6, the link that ended, not zero.
    EXPECT_EQ(recs, (std::vector<InputRec>{Rec(5, S | L, 2), Rec(9, S, 3, 6)}));
}

TEST_F(InputBench, TemporaryGroupShuntAndItsRetrigger)
{
    // Input 3 shunts group 5 (inputs 7, 8 and 3 itself; 8 undefined)
    // temporarily; input 7's temporary shunt lasts 20 s and may restart.
    controller->inputGroups[5 * 256 + 7] = 1;
    controller->inputGroups[5 * 256 + 8] = 1;
    controller->inputGroups[5 * 256 + 3] = 1;
    Define(3, [](InputDefinition& d) {
        d.shuntLinkGroup = 1;
        d.shuntLinkNumber = 5;
        d.shuntLinkTemporary = 1;
    });
    Define(7, [](InputDefinition& d) {
        d.temporaryShuntTime = 20;
        d.temporaryShuntRetrigger = 1;
    });
    In(8).SetDefaultDefinition();
    Post(3, 2);
    // Input 3 belongs to the group it shunts but is passed over; otherwise its own alarm would
    // vanish from the effective state. Input 8 is skipped because it is undefined.
    EXPECT_FALSE(In(3).IsShunted());
    EXPECT_FALSE(In(8).IsShunted());
    EXPECT_TRUE(In(7).IsShuntedTemporarily());
    EXPECT_EQ(recs, (std::vector<InputRec>{Rec(3, S | L | A, 2), Rec(7, T | SH | S, 4, 4)}));

    // A second alarm of input 3 restarts input 7's shunt.
    Run(15);
    // The alarm has to clear before it can count as a new one. Its return at second 15 moves the
    // end from second 20 to 35, so the shunt still runs at second 30 and ends with the last five
    // seconds.
    Post(3, 0);
    EXPECT_TRUE(In(7).IsShuntedTemporarily());
    Post(3, 2);
    Run(15);
    EXPECT_TRUE(In(7).IsShuntedTemporarily());
    // A temporary link does not hold the input once its time is over.
    recs.clear();
    Run(5);
    EXPECT_FALSE(In(7).IsShunted());
    EXPECT_EQ(recs, std::vector<InputRec>{Rec(7, S, 3, 4)});

    // Without the retrigger byte a running temporary shunt is kept as it is.
    InputDefinition d = In(7).Definition();
    // The same sequence now keeps the first end time: started at 0, alarm again at 15, over at 20.
    // With a restart the input would still be shunted at the final check.
    d.temporaryShuntRetrigger = 0;
    ASSERT_TRUE(In(7).SetDefinition(d, false));
    Post(3, 0);
    Post(3, 2);
    Run(15);
    Post(3, 0);
    Post(3, 2);
    Run(5);
    EXPECT_FALSE(In(7).IsShunted());
}

// Re-evaluation looks for a present holder of every shunt. Input 2 loses its link, input 4 names
// source 20 (input 19), which does not hold it, and input 5 is undefined, so all three are
// released while the operator's shunt of input 3 stays.
TEST_F(InputBench, ReevaluateAllShuntsKeepsOperatorShuntsOnly)
{
    Define(1, [](InputDefinition& d) {
        d.shuntLinkInput = 1;
        d.shuntLinkNumber = 2;
    });
    Define(2);
    Define(3);
    Define(4);
    Post(1, 2);
    ASSERT_EQ(In(2).GetShuntSource(), 2);
    In(3).SetShunt(true, 0);
    In(4).ApplyShunt(true, false, 20);   // a link that no longer holds
    In(5).ApplyShunt(true, false, 30);   // input 5 is undefined

    // Input 1 no longer links to input 2: only the operator shunt stays.
    InputDefinition d = In(1).Definition();
    d.shuntLinkInput = 0;
    ASSERT_TRUE(In(1).SetDefinition(d, false));
    recs.clear();
    controller->reevaluateAllShunts();
    EXPECT_FALSE(In(2).IsShunted());
    EXPECT_TRUE(In(3).IsShunted());
    EXPECT_EQ(In(3).GetShuntSource(), INPUT_SHUNT_OPERATOR);
    EXPECT_FALSE(In(4).IsShunted());
    EXPECT_FALSE(In(5).IsShunted());
    EXPECT_EQ(In(5).GetShuntSource(), 0);
    // Three inputs change, 2, 4 and 5. The shunt that is kept must not be reported again.
    EXPECT_EQ(recs.size(), 3u);

    // A door's alarm-system link is found when no input holds it.
    CInput::Services().doorShuntSource = [](uint16_t input) { return input == 4 ? 259 : 0; };
    controller->reevaluateAllShunts();
    EXPECT_EQ(In(4).GetShuntSource(), INPUT_SHUNT_DOOR_EXIT_DELAY);
    EXPECT_TRUE(In(4).IsShunted());
}

TEST_F(InputBench, SupervisionFollowsTheMonitoringSchedule)
{
    Define(6, [](InputDefinition& d) {
        d.ZoneMonitoringSchedule = 3;
        d.reportOnlySupervised = 1;
        d.activateLink = {1, 0, 0, 0, 2};
    });
    // Schedule 3 is not valid yet, so the input is defined but not supervised.
    EXPECT_FALSE(In(6).IsSupervised());
    EXPECT_EQ(configured, std::vector<uint16_t>{6});
    // Not supervised with byte 11: alarms are not recorded, shunt reports are.
    Post(6, 2);
    EXPECT_TRUE(recs.empty());
    In(6).SetShunt(true, 0);
    In(6).SetShunt(false, 0);
    EXPECT_EQ(recs, (std::vector<InputRec>{Rec(6, SH | A, 3, 257), Rec(6, A, 3, 257)}));
    recs.clear();
    links.clear();

    // Schedule 3 becomes valid: a supervision report applies the links.
    controller->onScheduleChanged(4, true, false);
    EXPECT_TRUE(recs.empty());
    // The stored state is set along with the notice because the refresh further down takes the
    // schedule again and expects the input to be supervised.
    controller->schedules[3].state = 1;
    controller->onScheduleChanged(3, true, false);
    EXPECT_TRUE(In(6).IsSupervised());
    // The alarm arrived while the input was unsupervised and went unrecorded. Supervision now
    // reports it with kind 1 and switches the relay on, and losing supervision switches it off
    // again.
    EXPECT_EQ(recs, std::vector<InputRec>{Rec(6, S | L | A, 1)});
    EXPECT_EQ(links, (std::vector<LinkCall>{{'e', 2, true, false, 1, 6, 0, false}}));
    recs.clear();
    links.clear();
    In(6).SetSupervised(false);
    EXPECT_EQ(recs, std::vector<InputRec>{Rec(6, A, 1)});
    EXPECT_EQ(links, (std::vector<LinkCall>{{'e', 2, false, false, 1, 6, 0, false}}));

    // A refresh takes the schedule again and sends the hardware setup.
    recs.clear();
    configured.clear();
    In(6).Refresh(true);
    EXPECT_TRUE(In(6).IsSupervised());
    EXPECT_EQ(configured, std::vector<uint16_t>{6});
    // While the host decides, supervision changes are not reported.
    controller->definition.localDecisionMode = 2;
    controller->onScheduleChanged(3, false, false);
    EXPECT_FALSE(In(6).IsSupervised());
    // The list was last cleared before the refresh, so this one record is the refresh's own and
    // the end of supervision has added none.
    EXPECT_EQ(recs, std::vector<InputRec>{Rec(6, S | L | A, 1)});
}

TEST_F(InputBench, DefinitionChangesAreSavedAndApplied)
{
    EXPECT_EQ(controller->Input(17)->GetNumber(), 17);
    Posted(0);
    InputDefinition d = In(17).Definition();
    d.defined = 1;
    std::vector<uint16_t> points;
    CInput::Services().pointDefinitionChanged = [&](uint16_t n) { points.push_back(n); };
    // With false as the second argument the definition is stored and announced but no hardware
    // setup is sent; with true, as below, it is.
    ASSERT_TRUE(In(17).SetDefinition(d, false));
    EXPECT_TRUE(configured.empty());
    std::vector<ControllerEvent> modified = Posted(CONTROLLER_EVENT_COMPONENT_MODIFIED);
    ASSERT_EQ(modified.size(), 1u);
    // The announced component type is 8, the same value that opens the header of Inputs.DAT.
    EXPECT_EQ(modified[0].sub, 8);
    EXPECT_EQ(points, std::vector<uint16_t>{17});
    ASSERT_TRUE(In(17).SetDefinition(d, true));
    EXPECT_EQ(configured, std::vector<uint16_t>{17});
}

TEST_F(InputBench, InputsFileIsHeaderRecordsAndChecksum)
{
    CInput::SetDefaultDefinitions();
    for (unsigned n : {0u, 255u}) {
        const InputDefinition& f = In(n).Definition();
        EXPECT_EQ(f.defined, 0);
        EXPECT_EQ(f.Configuration, 1);
        EXPECT_EQ(f.hardwareTime1, 50);
        EXPECT_EQ(f.hardwareTime2, 50);
        EXPECT_EQ(f.temporaryShuntTime, 15);
    }
    InputDefinition d = In(200).Definition();
    d.defined = 1;
    d.spare5 = 0xA5;   // kept as stored
    d.shuntLinkGroup = 1;
    // The two bytes differ so that their order shows in the file: 02 at record byte 38, then 01 at
    // byte 39.
    d.shuntLinkNumber = 0x0102;   // a group past the table selects no input
    d.floorInputOfDoor[15] = 1;
    ASSERT_TRUE(In(200).SetDefinition(d, false));
    ASSERT_TRUE(controller->SaveComponentTypeById(kInputsFileType, 0));

    std::vector<uint8_t> bytes = ReadAll(Path("/RamDisk/Inputs.DAT"));
    // An 8-byte header, 256 records of 62 bytes and a 4-byte checksum make 15884 bytes.
    ASSERT_EQ(bytes.size(), 8u + 256 * 62 + 4);
    // Two 32-bit words, low byte first: the file type 8 and the record size 62.
    const uint8_t header[8] = {8, 0, 0, 0, 62, 0, 0, 0};
    EXPECT_EQ(memcmp(bytes.data(), header, 8), 0);
    const uint8_t* r200 = bytes.data() + 8 + 62 * 200;
    uint8_t expected[62] = {1, 0, 0, 1, 0, 0xA5, 50, 0, 50, 0};
    expected[37] = 1;
    expected[38] = 2;
    expected[39] = 1;
    expected[40] = 15;
    expected[61] = 1;
    EXPECT_EQ(memcmp(r200, expected, 62), 0);
    // Each record is the in-memory definition byte for byte, so padding or a reordered field in
    // InputDefinition would change the file format.
    for (unsigned n = 0; n < 256; ++n)
        EXPECT_EQ(memcmp(bytes.data() + 8 + 62 * n, &In(n).Definition(), 62), 0) << "input " << n;
    // The checksum covers the header and all records, leaving out its own four bytes. The top byte
    // is widened to uint32_t before the shift because 128 or more would run into the sign bit of
    // an int.
    uint32_t sum = TFileStreamParity::Checksum(bytes.data(), bytes.size() - 4);
    size_t e = bytes.size();
    EXPECT_EQ(bytes[e - 4] | (bytes[e - 3] << 8) | (bytes[e - 2] << 16) | (static_cast<uint32_t>(bytes[e - 1]) << 24),
              sum);

    // Going back to the defaults proves that the values checked next come from the file. Saving
    // once more must then give identical bytes.
    CInput::SetDefaultDefinitions();
    ASSERT_TRUE(CInput::LoadInputs());
    EXPECT_EQ(In(200).Definition().spare5, 0xA5);
    EXPECT_EQ(In(200).Definition().shuntLinkNumber, 0x0102);
    ASSERT_TRUE(CInput::SaveInputs());
    EXPECT_EQ(ReadAll(Path("/RamDisk/Inputs.DAT")), bytes);
}

TEST_F(InputBench, DamagedInputsFilesAreRefused)
{
    CInput::SetDefaultDefinitions();
    ASSERT_TRUE(CInput::SaveInputs());
    const std::vector<uint8_t> good = ReadAll(Path("/RamDisk/Inputs.DAT"));

    std::vector<uint8_t> flipped = good;
    // This file is not resealed, so the checksum alone gives the damage away. The others are
    // resealed after their edit, which leaves the length, header or content as the reason for
    // refusal.
    flipped[8 + 62 * 3 + 10] ^= 0x10;
    // Cuts the file 30 bytes into record 100, then adds room for a checksum.
    std::vector<uint8_t> shortFile(good.begin(), good.begin() + 8 + 62 * 100 + 30);
    shortFile.resize(shortFile.size() + 4);
    Reseal(shortFile);
    std::vector<uint8_t> otherType = good;
    otherType[0] = 7;
    Reseal(otherType);
    std::vector<uint8_t> otherSize = good;
    otherSize[4] = 61;
    Reseal(otherSize);
    std::vector<uint8_t> badLink = good;
    // Byte 36 turns on the link to a single input and byte 39 is the high byte of its number,
    // giving 256, one past the last input.
    badLink[8 + 62 * 4 + 36] = 1;   // input 4 shunts input 0x0100
    badLink[8 + 62 * 4 + 39] = 1;
    Reseal(badLink);
    const std::vector<uint8_t> empty;
    // The table holds references, so the byte vectors above must outlive it.
    const struct {
        const char* what;
        const std::vector<uint8_t>& bytes;
    } cases[] = {{"checksum", flipped},   {"short", shortFile},           {"type word", otherType},
                 {"size word", otherSize}, {"link past the inputs", badLink}, {"empty", empty}};

    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        WriteAll(Path("/RamDisk/Inputs.DAT"), c.bytes);
        InputDefinition d = In(3).Definition();
        d.defined = 1;
        // Schedule 9 marks the definition in memory. The bad link sits in record 4, behind record
        // 3, so input 3 keeps its 9 only if the whole file is checked before any record is
        // applied.
        d.ZoneMonitoringSchedule = 9;
        ASSERT_TRUE(In(3).SetDefinition(d, false));
        EXPECT_FALSE(CInput::LoadInputs());
        // Nothing of the damaged file reached the inputs.
        EXPECT_EQ(In(3).Definition().ZoneMonitoringSchedule, 9);
        EXPECT_EQ(In(4).Definition().shuntLinkInput, 0);
    }
    // A file that does not exist is a failed load too.
    remove(Path("/RamDisk/Inputs.DAT").c_str());
    EXPECT_FALSE(CInput::LoadInputs());

    // Saving needs every input.
    CInput* missing = controller->Input(30);
    // With a gap in the table no complete file can be written, so the save fails. The input is put
    // back afterwards so that TearDown finds the full set.
    controller->SetInput(30, nullptr);
    EXPECT_FALSE(CInput::SaveInputs());
    controller->SetInput(30, missing);
}
