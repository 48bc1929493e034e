/*
 * Checks how outputs react to door events, host commands and their own stored definitions, with a
 * driver that records its calls instead of switching relays. A definition says which doors and
 * events an output follows and in which mode, and the settings of an event supply the pattern and
 * the time. An event that applies leads to a driver call, a state message and an event record,
 * which the tests compare byte by byte. When the time ends or the event is switched off, the
 * output goes back to the state its door calls for. Definitions are set first and the recordings
 * cleared afterwards, so setup does not count as a result.
 */
#include <cstdio>
#include "RelayOutputBench.h"

namespace {
using Bytes = std::vector<uint8_t>;

// An output that is off has the set flag alone in its record, 1. Being on adds bit 2, which gives
// 5, and a running timer of the output adds bit 3, which gives 13.
const uint16_t kSetFlag = 1u << 0;
const uint16_t kOnFlag = 1u << 2;
const uint16_t kTimerFlag = 1u << 3;

// These build the expected driver calls: A is steady on, P a pattern and D off. The five pattern
// bytes are time, repeat count, first value, second value, and the sum of the second and third
// values.
DriverCall A(uint32_t o) { return {'A', o, {0, 0, 0}}; }
DriverCall P(uint32_t o, Bytes b) { return {'P', o, std::move(b)}; }
DriverCall D(uint32_t o) { return {'D', o, {}}; }

class OutputTest : public RelayOutputBench {
protected:
    void SetUp() override
    {
        RelayOutputBench::SetUp();
        AttachOutputControl(driver, 0, COutput::kDrivenCount);
        // Every output follows nothing until a test gives it events.
        OutputDefinition blank = {};
        blank.defined = 1;
        // The outputs are reached through static calls and outlive a test, so each one gets a
        // blank definition here, or events set by an earlier test would still act.
        for (unsigned n = 0; n < COutput::kOutputCount; ++n)
            COutput::Get(n)->SetDefinition(blank, false);
        Clear();
    }
    void Clear()
    {
        // This empties what was recorded and leaves the state of the outputs alone.
        driver->calls.clear();
        eventRecords.clear();
        pointStates.clear();
    }
    // Output n following door 0 and the given (event, mode) pairs only.
    COutput& Follow(std::initializer_list<std::pair<uint8_t, uint8_t>> eventModes, unsigned n = 2)
    {
        OutputDefinition d = {};
        d.defined = 1;
        d.followsDoor[0] = 1;
        for (const auto& em : eventModes) {
            // The event number indexes both arrays and has to stay below 40. If an event is given
            // twice, the last mode counts.
            d.followsEvent[em.first] = 1;
            d.mode[em.first] = em.second;
        }
        COutput* output = COutput::Get(n);
        output->SetDefinition(d, false);
        // Setting a definition can itself lead to driver calls and records, so they are removed
        // before the test acts.
        Clear();
        return *output;
    }
};
}  // namespace

TEST_F(OutputTest, FactoryDefinitionAndAttachedDriver)
{
    COutput::SetDefaultDefinitions();
    // Four outputs belong to each door, so the number is 4 times the door plus k: 4 * 1 + 2 = 6.
    const OutputDefinition& led = COutput::Get(6)->Definition();   // door 1, k = 2
    EXPECT_EQ(led.defined, 1);
    EXPECT_EQ(led.followsDoor[1], 1);
    EXPECT_EQ(led.followsDoor[0], 0);
    for (uint8_t e : {0, 1, 3, 8, 10, 12, 14, 21, 23, 27})
        EXPECT_EQ(led.followsEvent[e], 1) << int(e);
    for (uint8_t e : {2, 9, 11, 15, 17, 22, 28, 30})
        EXPECT_EQ(led.followsEvent[e], 0) << int(e);
    const OutputDefinition& buzzer = COutput::Get(15)->Definition();   // door 3, k = 3
    EXPECT_EQ(buzzer.followsDoor[3], 1);
    for (uint8_t e : {4, 5, 17, 20, 27, 30, 37, 39})
        EXPECT_EQ(buzzer.followsEvent[e], 1) << int(e);
    EXPECT_EQ(buzzer.followsEvent[21], 0);
    // Outputs 0 and 13 have k = 0 and k = 1 and follow event 30 of their door. From 16 on there is
    // no door to follow, although event 30 stays set.
    for (unsigned n : {0u, 13u, 16u, 63u}) {
        const OutputDefinition& d = COutput::Get(n)->Definition();
        unsigned events = 0, doors = 0;
        for (uint8_t f : d.followsEvent)
            events += f;
        for (uint8_t f : d.followsDoor)
            doors += f;
        EXPECT_EQ(events, 1u) << n;
        EXPECT_EQ(d.followsEvent[30], 1) << n;
        EXPECT_EQ(doors, n < 16 ? 1u : 0u) << n;
    }
    const uint8_t modes[40] = {1, 3, 3, 3, 3, 3, 1, 3, 3, 0, 3, 1, 3, 1, 3, 0, 0, 0, 2, 0,
                               0, 0, 2, 2, 3, 3, 3, 3, 2, 2, 3, 0, 0, 0, 0, 0, 0, 3, 3, 1};
    EXPECT_EQ(Bytes(led.mode, led.mode + 40), Bytes(modes, modes + 40));

    // Attaching gives each driven output its idle state and its door-event state.
    auto other = std::make_shared<RecordingDriver>();
    AttachOutputControl(other, 4, 2);
    // The first number given to AttachOutputControl is the first output and the second is a count,
    // so 4 and 2 reach outputs 4 and 5 and leave 6 untouched.
    EXPECT_EQ(other->For(5), (std::vector<DriverCall>{{'I', 5, {1, 0}}, D(5)}));
    EXPECT_TRUE(other->For(6).empty());
    ASSERT_FALSE(eventRecords.empty());
    EXPECT_EQ(eventRecords.back().flags, kSetFlag);
    EXPECT_EQ(eventRecords.back().word, COutput::kNoEvent);
}

TEST_F(OutputTest, OutputEventsDriveTheModesWithTheirPatterns)
{
    struct Case {
        uint8_t mode;
        Bytes settings;   // pattern values [0] [1] [2], repeat, time
        DriverCall call;
        Bytes message;
        unsigned onFor;   // 0: no timer of the output
    };
    // The last pattern byte is limited to 255: 20 + 30 gives 50, but 200 + 100 gives 255. In mode
    // 3 a repeat count of 1 leaves the time to the output's own timer and sends the driver 0,
    // while a count of 3 hands the time of 6 to the driver. Mode 2 also sends the driver 0, yet
    // its state message carries the 5.
    const Case cases[] = {
        {0, {10, 20, 30, 2, 5}, A(2), {2, 1, 0, 0, 0, 0, 0, 0}, 0},
        {1, {10, 20, 30, 2, 5}, A(2), {2, 1, 0, 0, 0, 0, 0, 0}, 5},
        {2, {10, 20, 30, 2, 5}, P(2, {0, 2, 10, 20, 50}), {2, 3, 5, 0, 10, 20, 50, 2}, 0},
        {2, {10, 200, 100, 0, 5}, P(2, {0, 0, 10, 200, 255}), {2, 3, 5, 0, 10, 200, 255, 0}, 0},
        {3, {10, 20, 30, 1, 4}, P(2, {0, 1, 10, 20, 50}), {2, 3, 0, 0, 10, 20, 50, 1}, 4},
        {3, {10, 20, 30, 3, 6}, P(2, {6, 3, 10, 20, 50}), {2, 3, 6, 0, 10, 20, 50, 3}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "mode " << int(c.mode) << " repeat " << int(c.settings[3]));
        COutput& out = Follow({{5, c.mode}});
        SetOutputEvent(5, c.settings[0], c.settings[1], c.settings[2], c.settings[3], c.settings[4]);
        COutput::ProcessOutputEvents(0, 5, true);
        EXPECT_EQ(driver->calls, std::vector<DriverCall>{c.call});
        EXPECT_EQ(pointStates[2], c.message);
        EXPECT_EQ(out.IsTimerRunning(), c.onFor != 0);
        ASSERT_EQ(eventRecords.size(), 1u);
        EXPECT_EQ(eventRecords[0].number, 2);
        EXPECT_EQ(eventRecords[0].flags, kSetFlag | kOnFlag | (c.onFor ? kTimerFlag : 0));
        EXPECT_EQ(eventRecords[0].word, 5);
        uint8_t copy[8];
        out.CopyStateMessage(copy);
        EXPECT_EQ(Bytes(copy, copy + 8), c.message);
        if (c.onFor != 0) {
            // One second before the end no further call may have been made, which shows the time
            // is neither cut short nor started again.
            Run(c.onFor - 1);
            EXPECT_EQ(driver->calls.size(), 1u);
            Run(1);
            EXPECT_EQ(driver->calls.back(), D(2)) << "the event's time ran out";
            EXPECT_EQ(pointStates[2], (Bytes{2, 0, 0, 0, 0, 0, 0, 0}));
        }
        // Switching the event off falls back to the door's state: nothing holds.
        COutput::ProcessOutputEvents(0, 5, false);
        EXPECT_EQ(driver->calls.back(), D(2));
        EXPECT_EQ(eventRecords.back().flags, kSetFlag);
        EXPECT_EQ(eventRecords.back().word, COutput::kNoEvent);
    }
}

TEST_F(OutputTest, KeypadAndSecondCardEventsTakeTheirTimesFromTheControllerDefinition)
{
    // Events 3 and 24 take 7 and 9 from here and ignore the 50 in their settings, while event 5
    // keeps its 50. Event 40 is past the last one and gives 0.
    controller->definition.pinEntryTime = 7;
    controller->definition.secondCardWait = 9;
    SetOutputEvent(3, 1, 1, 0, 0, 50);
    SetOutputEvent(24, 1, 1, 0, 0, 50);
    SetOutputEvent(5, 1, 1, 0, 0, 50);
    EXPECT_EQ(COutput::EventTime(3), 7);
    EXPECT_EQ(COutput::EventTime(24), 9);
    EXPECT_EQ(COutput::EventTime(5), 50);
    EXPECT_EQ(COutput::EventTime(40), 0);
    Follow({{24, 1}});
    COutput::ProcessOutputEvents(0, 24, true);
    Run(8);
    EXPECT_EQ(driver->calls, std::vector<DriverCall>{A(2)});
    Run(1);
    EXPECT_EQ(driver->calls.back(), D(2));
}

TEST_F(OutputTest, DoorAlarmFlashesAndFallsBackToTheNextHoldingEvent)
{
    FactoryDoor(0);
    SetOutputEvent(17, 5, 5, 0, 2, 8);
    SetOutputEvent(16, 3, 3, 0, 0, 0);
    Follow({{17, 3}, {16, 2}, {21, 0}});
    // Opening the locked door makes it forced open. Event 17 has the repeat count 2, so its time
    // of 8 goes to the driver in the first byte.
    SetInput(0, 2);
    ASSERT_EQ(doors[0]->GetState(), DOOR_STATE_FORCED_OPEN);
    EXPECT_EQ(driver->calls, (std::vector<DriverCall>{P(2, {8, 2, 5, 5, 5})}));
    SetInput(0, 0);
    EXPECT_EQ(driver->calls.back(), D(2)) << "closed and locked: nothing holds";
    EXPECT_EQ(eventRecords.back().word, COutput::kNoEvent);

    doors[0]->PermanentAction(true, ACTIVATION_MODE_MANUAL, 0, UNLOCK_SOURCE_OPERATOR);
    ASSERT_TRUE(doors[0]->IsUnlocked());
    EXPECT_EQ(driver->calls.back(), A(2));
    // The unlocked door still holds event 21, but event 16 wins while it stands open, so the
    // pattern replaces the steady state. Closing it brings event 21 back.
    SetInput(0, 2);
    ASSERT_EQ(doors[0]->GetState(), DOOR_STATE_OPEN);
    EXPECT_EQ(driver->calls.back(), P(2, {0, 0, 3, 3, 3}));
    driver->calls.clear();
    SetInput(0, 0);
    EXPECT_EQ(driver->calls, std::vector<DriverCall>{A(2)}) << "back to event 21 while the door is unlocked";
    EXPECT_EQ(eventRecords.back().word, 21);

    // Without local decisions the host-held output event holds too.
    controller->definition.localDecisionMode = 2;
    // Locking the closed door leaves none of its own events holding, so the pattern that follows
    // can come from the host-held event alone.
    doors[0]->PermanentAction(false, ACTIVATION_MODE_MANUAL, 0, UNLOCK_SOURCE_OPERATOR);
    EXPECT_EQ(driver->calls.back(), D(2));
    doors[0]->SetHostHeldOutputEvent(16);
    COutput::Get(2)->EvaluateDoorEvents();
    EXPECT_EQ(driver->calls.back(), P(2, {0, 0, 3, 3, 3}));
}

TEST_F(OutputTest, AlarmSystemStatesAreReDerivedInTheirOrder)
{
    Follow({{23, 0}, {28, 2}, {29, 2}});
    SetOutputEvent(28, 2, 2, 0, 0, 0);
    SetOutputEvent(29, 4, 4, 0, 0, 0);
    // Changing these flags tells no output about it, so each step calls EvaluateDoorEvents itself.
    // Both delays are set together, and the pattern values 2 and 4 show which of the two was
    // chosen.
    alarm[0].exitDelay = true;
    alarm[0].entryDelay = true;
    COutput::Get(2)->EvaluateDoorEvents();
    EXPECT_EQ(driver->calls.back(), P(2, {0, 0, 2, 2, 2})) << "28 comes before 29";
    // The delays stay set, so the steady call proves that event 23 goes ahead of both and not
    // merely that it works alone.
    alarm[0].armed = true;
    COutput::Get(2)->EvaluateDoorEvents();
    EXPECT_EQ(driver->calls.back(), A(2)) << "armed comes first";
    alarm[0] = DoorAlarmState();
    COutput::Get(2)->EvaluateDoorEvents();
    EXPECT_EQ(driver->calls.back(), D(2));
}

TEST_F(OutputTest, ATimedEventIsNotReActivatedByTheEvaluation)
{
    FactoryDoor(0);
    SetOutputEvent(21, 0, 0, 0, 0, 3);
    Follow({{21, 1}});
    doors[0]->PermanentAction(true, ACTIVATION_MODE_MANUAL, 0, UNLOCK_SOURCE_OPERATOR);
    EXPECT_EQ(driver->calls, std::vector<DriverCall>{A(2)});
    // The door stays unlocked, so event 21 still holds when its 3 seconds are over. If the
    // evaluation then switched on a timed event again, the output would never go off.
    Run(3);
    ASSERT_TRUE(doors[0]->IsUnlocked());
    EXPECT_EQ(driver->calls.back(), D(2)) << "on for the event's time only";
}

TEST_F(OutputTest, NoRecordWhileSuppressedButTheOutputStillChanges)
{
    // The first round suppresses records by a byte of the definition and the second by status bit
    // 15. Both are put back at the end of each round, so each is tested by itself. The byte is
    // reached by its offset and moves if the layout of the definition changes.
    for (int c = 0; c < 2; ++c) {
        Follow({{5, 0}});
        if (c == 0)
            reinterpret_cast<uint8_t*>(&controller->definition)[516] = 1;
        else
            controller->SetStatusBits(1ull << 15, true);
        COutput::ProcessOutputEvents(0, 5, true);
        EXPECT_EQ(driver->calls, std::vector<DriverCall>{A(2)}) << c;
        EXPECT_TRUE(eventRecords.empty()) << c;
        reinterpret_cast<uint8_t*>(&controller->definition)[516] = 0;
        controller->SetStatusBits(1ull << 15, false);
    }
}

TEST_F(OutputTest, EveryActivationEnds)
{
    struct Case {
        uint8_t mode;
        Bytes settings;
        DriverCall call;
    };
    // A timed mode with a time of 0 runs for one second; a pattern without
    // a period is shown steady.
    const Case cases[] = {{1, {1, 1, 0, 0, 0}, A(2)},
                          {3, {1, 1, 0, 1, 0}, P(2, {0, 1, 1, 1, 1})},
                          {3, {0, 0, 0, 1, 0}, A(2)}};
    for (const Case& c : cases) {
        Follow({{6, c.mode}});
        SetOutputEvent(6, c.settings[0], c.settings[1], c.settings[2], c.settings[3], c.settings[4]);
        COutput::ProcessOutputEvents(0, 6, true);
        EXPECT_EQ(driver->calls, std::vector<DriverCall>{c.call}) << int(c.mode);
        // One second ends all three cases, the steady one in mode 3 included, as a time of 0
        // counts as 1 and not as no limit.
        Run(1);
        EXPECT_EQ(driver->calls.back(), D(2)) << int(c.mode);
    }
    Follow({{6, 2}});
    SetOutputEvent(6, 0, 0, 0, 0, 0);
    COutput::ProcessOutputEvents(0, 6, true);
    // Mode 2 has no time, so here the test checks just that a pattern of zeros turns into a steady
    // output.
    EXPECT_EQ(driver->calls, std::vector<DriverCall>{A(2)});

    Follow({});
    COutput::Get(2)->TemporaryAction(0);
    EXPECT_EQ(driver->calls, std::vector<DriverCall>{A(2)});
    Run(1);
    EXPECT_EQ(driver->calls.back(), D(2));
}

TEST_F(OutputTest, HostActionsAndTheirRecords)
{
    COutput& out = Follow({});
    out.PermanentAction(1, true);
    EXPECT_EQ(driver->calls, std::vector<DriverCall>{A(2)});
    // Mode 1 writes two records when switching on: the first names the permanent action, the
    // second gives the new state of the output with no event.
    ASSERT_EQ(eventRecords.size(), 2u);
    EXPECT_EQ(eventRecords[0].word, COutput::kPermanentEvent);
    EXPECT_EQ(eventRecords[1].flags, kSetFlag | kOnFlag);
    EXPECT_EQ(eventRecords[1].word, COutput::kNoEvent);
    out.PermanentAction(1, false);
    EXPECT_EQ(driver->calls.back(), D(2));
    EXPECT_EQ(eventRecords.back().flags, kSetFlag);
    eventRecords.clear();
    out.PermanentAction(0, true);
    EXPECT_EQ(driver->calls.back(), A(2));
    EXPECT_EQ(pointStates[2], (Bytes{2, 1, 0, 0, 0, 0, 0, 0}));
    out.PermanentAction(2, false);
    EXPECT_EQ(driver->calls.back(), D(2));
    EXPECT_TRUE(eventRecords.empty()) << "modes 0 and 2 write no record";
    size_t calls = driver->calls.size();
    // Mode 5 is unknown and must not reach the driver, so the number of calls stays the same.
    out.PermanentAction(5, true);
    EXPECT_EQ(driver->calls.size(), calls);

    // A temporary action has its own time of 4 seconds. The output follows no event, so the state
    // it returns to is off.
    out.TemporaryAction(4);
    EXPECT_EQ(driver->calls.back(), A(2));
    Run(3);
    EXPECT_EQ(driver->calls.back(), A(2));
    Run(1);
    EXPECT_EQ(driver->calls.back(), D(2)) << "back to the door-event state";

    // The safe state of a restart turns every output off.
    controller->onSwitchOutputsOff(false);
    EXPECT_EQ(driver->For(9).back(), D(9));
}

TEST_F(OutputTest, NumbersOutOfRangeAndOutputsWithoutADriver)
{
    Follow({{5, 0}});
    // Door 16 and event 40 are the first numbers past the end; both are dropped before they can
    // index a definition.
    COutput::ProcessOutputEvents(16, 5, true);
    COutput::ProcessOutputEvents(0, 40, true);
    COutput::ProcessOutputEvents(255, 255, true);
    EXPECT_TRUE(driver->calls.empty());
    EXPECT_TRUE(eventRecords.empty());
    EXPECT_EQ(COutput::Get(64), nullptr);
    // The range would run from 60 to 69. Outputs 60 to 63 are attached and the rest are left out
    // without an error.
    AttachOutputControl(driver, 60, 10);   // outputs past 63 are skipped

    // Output 20 with a driver: only its state message (state 0) and record.
    Follow({{5, 0}}, 20);
    AttachOutputControl(driver, 20, 1);
    // The definition is set again after attaching because this also clears the calls and records
    // that attaching caused.
    Follow({{5, 0}}, 20);
    COutput::ProcessOutputEvents(0, 5, true);
    EXPECT_TRUE(driver->For(20).empty());
    EXPECT_EQ(pointStates[20], (Bytes{2, 0, 0, 0, 0, 0, 0, 0}));
    // Output 2 still follows event 5 from the start of the test, so one event gives a record for
    // each of the two outputs.
    ASSERT_EQ(Records(COutput::kRecordCode).size(), 2u) << "outputs 2 and 20";
    // Output 21 has no driver: the event is ignored.
    Follow({{5, 0}}, 21);
    COutput::ProcessOutputEvents(0, 5, true);
    EXPECT_EQ(pointStates.count(21), 0u);
}

TEST_F(OutputTest, OutputsFileIsWrittenByteForByteAndAChangedFileIsRefused)
{
    COutput::SetDefaultDefinitions();
    OutputDefinition custom;
    uint8_t* raw = reinterpret_cast<uint8_t*>(&custom);
    // The factor 7 is odd, so the 98 byte values all differ and a byte written to the wrong place
    // shows up.
    for (unsigned i = 0; i < sizeof(custom); ++i)
        raw[i] = static_cast<uint8_t>(i * 7 + 1);
    COutput::Get(63)->SetDefinition(custom, false);
    ASSERT_TRUE(controller->SaveComponentTypeById(COutput::kFileType, 0));
    const Bytes file = ReadFile("Outputs.DAT");
    // The file is a header of 8 bytes, 64 records of 98 bytes and a sum of 4 bytes, 6284 bytes in
    // all. The header holds 9 and the record size, each as four bytes with the low byte first.
    ASSERT_EQ(file.size(), 8u + 64 * 98 + 4);
    EXPECT_EQ(Bytes(file.begin(), file.begin() + 8), (Bytes{9, 0, 0, 0, 98, 0, 0, 0}));
    // Within a record the door flags start at byte 2, the event flags at 18 and the modes at 58,
    // so 16 doors, 40 events and 40 modes fill it to 98.
    const size_t out2 = 8 + 98 * 2;
    EXPECT_EQ(file[out2], 1) << "defined";
    EXPECT_EQ(file[out2 + 2], 1) << "follows door 0";
    EXPECT_EQ(file[out2 + 18 + 21], 1) << "follows event 21";
    EXPECT_EQ(file[out2 + 58 + 18], 2) << "event 18 in mode 2";
    EXPECT_EQ(Bytes(file.begin() + 8 + 98 * 63, file.begin() + 8 + 98 * 64), Bytes(raw, raw + 98));
    uint32_t sum = 0;
    // The sum covers the header and the records but not itself. Bytes are added with their sign,
    // so 0xFF counts as -1 and the total wraps within 32 bits.
    for (size_t i = 0; i + 4 < file.size(); ++i)
        sum += static_cast<uint32_t>(static_cast<int32_t>(static_cast<int8_t>(file[i])));
    EXPECT_EQ(Bytes(file.end() - 4, file.end()),
              (Bytes{static_cast<uint8_t>(sum), static_cast<uint8_t>(sum >> 8), static_cast<uint8_t>(sum >> 16),
                     static_cast<uint8_t>(sum >> 24)}));

    COutput::SetDefaultDefinitions();
    ASSERT_TRUE(COutput::LoadOutputs());
    // Defaults were set before loading, so this value, 97 * 7 + 1 = 681 or 168 in one byte, can
    // come from the file alone.
    EXPECT_EQ(COutput::Get(63)->Definition().mode[39], raw[58 + 39]);

    Bytes damaged = file;
    damaged[8 + 98 * 10 + 5] ^= 0x10;
    Bytes wrongType = file;
    wrongType[0] = 10;
    Bytes shortFile(file.begin(), file.end() - 50);
    // The defaults are set once for all three files, since a refused file must change nothing. The
    // custom record would put 48 * 7 + 1 = 337, or 81 in one byte, where the check below expects
    // 1.
    COutput::SetDefaultDefinitions();
    for (const Bytes& bad : {damaged, wrongType, shortFile}) {
        WriteFile("Outputs.DAT", bad);
        EXPECT_FALSE(COutput::LoadOutputs());
        EXPECT_EQ(COutput::Get(63)->Definition().followsEvent[30], 1) << "no output takes a record";
    }
    std::remove(Path("/RamDisk/Outputs.DAT").c_str());
    EXPECT_FALSE(COutput::LoadOutputs());
}
