/*
 * Drives the supervision through simulated hardware hooks and checks what it records, which relays
 * and supplies it switches and which events it posts. A test changes status bits or lets seconds
 * pass; the supervision answers with event codes in the buffer, further status changes, or calls
 * of the device hooks. No controller thread runs in the fixture, so Pump carries posted status
 * changes back into the controller, and without it nothing would be recorded for them. Time is
 * counted in calls of OnTimer, one for each second. The last but one test uses a full controller
 * with its own thread and timer service instead.
 */
#include <gtest/gtest.h>
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>
#include "core/CController.h"
#include "core/CEventBuffer.h"
#include "core/CSupervision.h"
#include "core/EventRecord.h"
#include "platform/CTimerService.h"
#include "platform/BoardDevice.h"
#include "platform/I2cClock.h"
#include "platform/MutexLocker.h"
#include "platform/tests/SimBoardFixture.h"

namespace {

typedef std::vector<uint32_t> CodeList;

// Relay function of each controller relay activation code.
int RelayFunctionOf(uint16_t code)
{
    for (uint32_t f = 0; f < CController::kRelayFunctionCount; ++f)
        if (CController::RelayFunctionCode(f) == code)
            return static_cast<int>(f);
    return -1;
}

// A controller without Execute thread: the test dispatches the posted status
// changes itself and keeps every other posted event.
class Supervision : public SimBoardTest {
protected:
    void SetUp() override
    {
        SimBoardTest::SetUp();
        c = new CController(false);
        g_Controller = c;
        buffer = new CEventBuffer("/RamDisk/EventBuffer/");
        // The buffer is opened before the controller adopts it. The fixture keeps its pointer for
        // reading and does not delete it.
        ASSERT_TRUE(buffer->Open());
        c->AdoptEventBuffer(buffer);
        c->definition.localDecisionMode = 1;
        // Schedule 1 is the one that is active at all times, so tamper and AC reports pass at once
        // unless a test selects another schedule.
        c->definition.tamperSchedule = 1;
        c->definition.acFailureSchedule = 1;
        // Every controller relay function drives a relay group; the group
        // action shows which function was set and how.
        for (auto& link : c->definition.relayLinks)
            link[2] = 1;
        c->relayHooks.groupLinkAction = [this](uint16_t, uint32_t state, uint16_t code, uint8_t) {
            relays.emplace_back(RelayFunctionOf(code), state);
        };
        c->ledSetPattern = [this](const uint32_t* words, uint32_t count) {
            // Keeps just the last pattern shown; an earlier one is overwritten.
            light.assign(words, words + count);
            return true;
        };
        devices.readerPowerOn = [this] {
            calls.push_back("power on");
            return true;
        };
        devices.readerPowerOff = [this] {
            calls.push_back("power off");
            return true;
        };
        devices.applyReaderConfigurations = [this] { calls.push_back("readers"); };
        devices.boardDataValid = [] { return true; };
    }
    void TearDown() override
    {
        TearDownOwnController();
        SimBoardTest::TearDown();
    }
    void TearDownOwnController()
    {
        // The supervision is taken down while its controller still exists. The pointers are set to
        // null so that TearDown can run this again after a test that has called it early.
        DestroySupervision(c, s);
        s = nullptr;
        delete c;
        c = nullptr;
        g_Controller = nullptr;
    }

    void Create()
    {
        s = CreateSupervision(c, devices);
        // The start posts status changes whose codes are recorded only when they are dispatched,
        // so Pump comes before Codes. The list of posted events is not cleared here; tests that
        // search it clear it themselves.
        Pump();
        Codes();   // the start reports
        calls.clear();
    }
    // Works off the posted events: status changes go to the supervision.
    void Pump()
    {
        ControllerEvent e;
        // Events posted while one is being dispatched are taken by the same loop, so a chain such
        // as critical battery to fail-soft is worked off in one call. Events of other types are
        // kept in the list and not processed.
        while (c->TakeControllerEvent(&e)) {
            posted.push_back(e);
            if (e.type == CONTROLLER_EVENT_STATUS_CHANGE)
                c->ProcessControllerEvent(e);
        }
    }
    void Change(uint64_t bits, bool set)
    {
        // Setting the bits alone records nothing; the event with the mask makes the supervision
        // look at them.
        c->SetStatusBits(bits, set);
        c->PostControllerEvent(CONTROLLER_EVENT_STATUS_CHANGE, 0, bits, nullptr);
        Pump();
    }
    void Seconds(unsigned n)
    {
        for (unsigned i = 0; i < n; ++i) {
            // Status changes of one second are dispatched before the next second begins, as later
            // ticks depend on them.
            s->OnTimer();
            Pump();
        }
    }
    // The controller event codes recorded since the last call.
    std::vector<uint32_t> Codes()
    {
        std::vector<uint32_t> codes;
        EventRecord r;
        while (buffer->ReadNextEvent(r)) {
            // Each record carries the code in its second 32-bit word, with the words before and
            // after it zero.
            EXPECT_EQ(r.code, CSupervision::kControllerEventRecord);
            EXPECT_EQ(ReadLe32(r.data), 0u);
            EXPECT_EQ(ReadLe32(r.data + 8), 0u);
            codes.push_back(ReadLe32(r.data + 4));
        }
        // Marks the records as read, so the next call returns only newer ones.
        buffer->AcknowledgeRead();
        return codes;
    }
    bool Posted(uint16_t type, uint16_t sub) const
    {
        for (const ControllerEvent& e : posted)
            if (e.type == type && e.sub == sub)
                return true;
        return false;
    }
    std::vector<uint32_t> PatternWords(uint32_t pattern)
    {
        // The controller itself supplies the words of a pattern, through the same hook that fills
        // light. The light shown so far is therefore saved and put back, or the comparison would
        // be made against itself.
        std::vector<uint32_t> saved = light;
        c->SetStatusPattern(pattern, 0);
        std::vector<uint32_t> words = light;
        light = saved;
        return words;
    }

    CController* c = nullptr;
    CEventBuffer* buffer = nullptr;
    CSupervision* s = nullptr;
    SupervisionDevices devices;
    std::vector<std::pair<int, uint32_t>> relays;
    std::vector<std::string> calls;
    std::vector<uint32_t> light;
    std::vector<ControllerEvent> posted;
};



}  // namespace

TEST_F(Supervision, StartSwitchesReaderPowerOnAndReportsBoardMcuAndApplication)
{
    // Follow the first row: board data valid gives 26, firmware result 2 gives 33, status 0x04
    // gives 38 and application 0 gives 42. Without status bit 0x04 the code is 37 and the boot
    // loader bit is set. Application 1 gives 41, and 2 gives nothing. An unlinked or disabled
    // co-processor gives neither 37 nor 38 but ends with 31, which comes last because it is
    // recorded when the posted status change is dispatched.
    struct Case {
        bool boardData;
        bool linked;
        uint8_t firmware;
        uint8_t status;
        bool enabled;
        uint8_t application;
        CodeList codes;
        bool bootLoader;
        bool mcuFailure;
    } cases[] = {
        {true, true, 2, 0x04, true, 0, {26, 33, 38, 42}, false, false},
        {true, true, 1, 0x00, true, 1, {26, 34, 37, 41}, true, false},
        {false, true, 3, 0x00, false, 2, {25, 36, 31}, false, true},
        {true, true, 0, 0x08, true, 0, {26, 35, 37, 42}, true, false},
        {true, false, 2, 0x04, true, 0, {26, 35, 42, 31}, false, true},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(testing::Message() << "firmware " << int(k.firmware) << " linked " << k.linked);
        // The controller is used for all rows, so bits left by one row must not reach the next.
        c->SetStatusBits(~0ull, false);
        devices.boardDataValid = [&k] { return k.boardData; };
        devices.applicationState = [&k] { return k.application; };
        devices.mcuLinked = [&k] { return k.linked; };
        devices.mcuFirmwareResult = [&k] { return k.firmware; };
        devices.mcuEnabled = [&k] { return k.enabled; };
        devices.mcuReadStatus = [&k](uint8_t* status) {
            status[0] = k.status;
            status[1] = 0;
            return true;
        };
        devices.mcuSetReaderPower = [this](bool on) { calls.push_back(on ? "mcu on" : "mcu off"); };
        calls.clear();
        posted.clear();
        CSupervision* made = CreateSupervision(c, devices);
        // Reader power is already commanded and taken as present when creation returns, before any
        // event is dispatched.
        EXPECT_TRUE(made->ReaderPowerCommanded());
        EXPECT_TRUE(made->ReaderPowerPresent());
        Pump();
        EXPECT_EQ(Codes(), k.codes);
        EXPECT_EQ((c->GetStatus() & CSupervision::kMcuBootLoader) != 0, k.bootLoader);
        EXPECT_EQ((c->GetStatus() & CSupervision::kMcuCommunication) != 0, k.mcuFailure);
        std::vector<std::string> on = {"power on", "readers"};
        // The co-processor is told about reader power between the switch itself and the reader
        // configuration, and only when it is linked.
        if (k.linked)
            on = {"power on", "mcu on", "readers"};
        EXPECT_EQ(calls, on);
        DestroySupervision(c, made);
    }
}

TEST_F(Supervision, EveryReportIsAnEventRecordAndAnIntegrationStatus)
{
    Create();
    posted.clear();
    s->ReportControllerEvent(94);
    Pump();
    ASSERT_EQ(posted.size(), 1u);
    EXPECT_EQ(posted[0].type, CONTROLLER_EVENT_INTEGRATION_STATUS);
    // The same code goes two ways, into the event buffer and into one posted event that carries it
    // as its value.
    EXPECT_EQ(posted[0].sub, CSupervision::kIntegrationSubType);
    EXPECT_EQ(posted[0].value, 94u);
    // The controller's own report hook leads here.
    CController::ReportControllerEvent(44);
    EXPECT_EQ(Codes(), (CodeList{94, 44}));
}

TEST_F(Supervision, StatusBitsRecordTheirCodesWhenSetAndCleared)
{
    Create();
    struct Case {
        unsigned bit;
        int set;
        int cleared;
        int relay;   // relay function that follows the bit, -1 none
    } cases[] = {
        {3, 53, 54, 4},   {4, 29, 30, -1},  {5, 31, 32, -1},  {6, -1, -1, -1},  {11, 47, 48, -1},
        {13, 51, 52, -1}, {14, 55, 56, -1}, {15, 23, 24, -1}, {16, 61, 62, 6},  {17, 57, 58, 2},
        {18, 27, 28, -1}, {19, -1, -1, -1}, {20, -1, -1, -1}, {21, -1, -1, -1}, {22, 2, 2, -1},
        {23, 0, 0, -1},   {24, 1, 1, -1},   {25, 4, 4, -1},   {26, 6, 6, -1},   {27, 5, 5, -1},
        {28, 3, 3, -1},   {0, -1, -1, -1},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.bit);
        relays.clear();
        for (bool set : {true, false}) {
            Change(1ull << k.bit, set);
            int code = set ? k.set : k.cleared;
            // Reading the codes after every change shows that a change records one code at most
            // and leaves nothing over.
            EXPECT_EQ(Codes(), code < 0 ? CodeList() : CodeList{static_cast<uint32_t>(code)});
        }
        if (k.relay >= 0)
            EXPECT_EQ(relays, (std::vector<std::pair<int, uint32_t>>{{k.relay, 1}, {k.relay, 0}}));
        else
            EXPECT_TRUE(relays.empty());
    }

    // Module failure drives relay function 1 by the module communication bit.
    relays.clear();
    // Bit 17 is set here without an event, so neither its code 57 nor its relay function 2
    // appears. Only bit 7 is handled, and it gives 59 and relay function 1.
    c->SetStatusBits(1ull << 17, true);
    Change(1ull << 7, true);
    EXPECT_EQ(Codes(), (CodeList{59}));
    EXPECT_EQ(relays, (std::vector<std::pair<int, uint32_t>>{{1, 1}}));

    // A bit cleared in place without event 24 (host command 62) records nothing.
    c->SetStatusBits(1ull << 22, true);
    c->SetStatusBits(1ull << 22, false);
    Pump();
    EXPECT_TRUE(Codes().empty());
}

TEST_F(Supervision, MaskIsHandledBatteryFirstThenBitsInAscendingOrder)
{
    Create();
    c->SetStatusBits((1ull << 2) | (1ull << 8) | (1ull << 3) | (1ull << CSupervision::kBatteryShift), true);
    c->SetStatusBits(7ull << 32, true);
    // Bit 30 in the mask brings in the battery, whose state is read from the status. Bits 32 to 34
    // are set and in the mask as well, yet they add no code.
    c->PostControllerEvent(CONTROLLER_EVENT_STATUS_CHANGE, 0, (1ull << 8) | (1ull << 2) | (1ull << 3) | (1ull << 30) | (7ull << 32),
                           nullptr);
    Pump();
    // Battery state 1 (low), then tamper, lock power, AC.
    EXPECT_EQ(Codes(), (CodeList{11, 21, 53, 20}));
}

TEST_F(Supervision, BatteryStatesReportAndCriticalBatteryRequestsPowerOff)
{
    Create();
    // Critical battery: fail-soft (reported in turn), then the restart.
    const CodeList expected[8] = {{10}, {11}, {12, 23}, {13}, {14}, {15}, {}, {}};
    for (unsigned state = 0; state < 8; ++state) {
        SCOPED_TRACE(state);
        posted.clear();
        relays.clear();
        // The state is a field of several bits and setting only adds bits, so the old one is
        // cleared first: going from 1 to 2 would otherwise read as 3. Fail-soft is cleared too, so
        // each state shows whether it sets the bit itself.
        c->SetStatusBits(CSupervision::kBatteryMask | CSupervision::kFailSoft, false);
        c->SetStatusBits(static_cast<uint64_t>(state) << CSupervision::kBatteryShift, true);
        // One bit of the field in the mask is enough to have the whole state read, even for state
        // 0 where the field is empty.
        c->PostControllerEvent(CONTROLLER_EVENT_STATUS_CHANGE, 0, 1ull << CSupervision::kBatteryShift, nullptr);
        Pump();
        EXPECT_EQ(Codes(), expected[state]);
        EXPECT_EQ(Posted(CONTROLLER_EVENT_RESTART, CSupervision::kRestartCriticalBattery), state == 2);
        EXPECT_EQ((c->GetStatus() & CSupervision::kFailSoft) != 0, state == 2);
        // Relay function 9 goes off with state 0 and on with states 1 and 3. The remaining states
        // leave it untouched, including the critical one, which asks for a restart.
        if (state == 0 || state == 1 || state == 3)
            EXPECT_EQ(relays, (std::vector<std::pair<int, uint32_t>>{{9, state == 0 ? 0u : 1u}}));
        else
            EXPECT_TRUE(relays.empty());
    }
}

TEST_F(Supervision, EventBufferStateDrivesRelayFunctionFive)
{
    Create();
    c->SetStatusBits(CSupervision::kBufferWarning, true);
    Change(CSupervision::kBufferWarning, true);
    // Overflow is set in place and the event names just the warning bit. The supervision reads the
    // present status, so it records 8 for the overflow and not 7 a second time.
    c->SetStatusBits(CSupervision::kBufferOverflow, true);
    Change(CSupervision::kBufferWarning, true);
    c->SetStatusBits(CSupervision::kBufferOverflow, false);
    Change(CSupervision::kBufferWarning, false);
    EXPECT_EQ(Codes(), (CodeList{7, 8, 9}));
    // The relay is switched at the first warning and at the end. The overflow in between does not
    // switch it again.
    EXPECT_EQ(relays, (std::vector<std::pair<int, uint32_t>>{{5, 1}, {5, 0}}));
}

TEST_F(Supervision, GatedTamperAndAcReportsAreWithheldUntilTheirScheduleIsValid)
{
    Create();
    // Schedules 5 and 6 are not defined, so they are inactive and hold the two reports back.
    c->definition.tamperSchedule = 5;
    c->definition.acFailureSchedule = 6;
    Change(1ull << 2, true);
    Change(1ull << 8, true);
    EXPECT_TRUE(Codes().empty());
    EXPECT_TRUE(relays.empty());
    // Withheld reports are remembered by bit: tamper is status bit 2 and shows as 0x04, AC failure
    // is status bit 8 and shows as 0x01 in the second byte.
    EXPECT_EQ(s->HoldBackA(), 0x04);
    EXPECT_EQ(s->HoldBackB(), 0x01);

    // Schedule 6 becomes valid: the AC report is released, the tamper one
    // still waits.
    c->schedules[6].state = 1;
    c->schedules[6].changed = 1;
    c->PropagateScheduleChanges();
    Pump();
    EXPECT_EQ(Codes(), (CodeList{20}));
    EXPECT_EQ(relays, (std::vector<std::pair<int, uint32_t>>{{0, 1}}));
    EXPECT_EQ(s->HoldBackB(), 0);
    EXPECT_EQ(s->HoldBackA(), 0x04);

    // A release of a schedule without a withheld report posts nothing.
    posted.clear();
    // The AC report has already gone out, so its mark is clear and a second release finds nothing
    // to post.
    c->RestoreGatedReports(6);
    EXPECT_FALSE(Posted(CONTROLLER_EVENT_STATUS_CHANGE, 0));

    // The tamper restored meanwhile: released with its present state.
    c->SetStatusBits(1ull << 2, false);
    // The bit is cleared without an event while its report is withheld. The release then records
    // 22 for restored; the earlier tamper code 21 is not made up for.
    c->schedules[5].state = 1;
    c->RestoreGatedReports(5);
    Pump();
    EXPECT_EQ(Codes(), (CodeList{22}));
    EXPECT_EQ(s->HoldBackA(), 0);
    // Valid now: the next change reports normally.
    Change(1ull << 2, true);
    EXPECT_EQ(Codes(), (CodeList{21}));
}

TEST_F(Supervision, DcFailureWithoutAcFailureBecomesSupplyTroubleAfterFiveSeconds)
{
    Create();
    Change(CSupervision::kDcFailure, true);
    EXPECT_EQ(Codes(), (CodeList{45}));
    // Four ticks are one short of the limit. The fifth sets the trouble bit, which records 16
    // after the 45 of the failure itself.
    Seconds(4);
    EXPECT_FALSE(c->GetStatus() & CSupervision::kSupplyTrouble);
    Seconds(1);
    EXPECT_TRUE(c->GetStatus() & CSupervision::kSupplyTrouble);
    EXPECT_EQ(Codes(), (CodeList{16}));
    Change(CSupervision::kDcFailure, false);
    EXPECT_FALSE(c->GetStatus() & CSupervision::kSupplyTrouble);
    // Ending the DC failure also ends the trouble, and the failure's own code comes before the one
    // of the trouble.
    EXPECT_EQ(Codes(), (CodeList{46, 17}));

    // On AC failure a DC failure is no supply trouble.
    c->SetStatusBits(CSupervision::kAcFailure, true);
    Change(CSupervision::kDcFailure, true);
    Seconds(6);
    EXPECT_FALSE(c->GetStatus() & CSupervision::kSupplyTrouble);
    EXPECT_EQ(Codes(), (CodeList{45}));
}

TEST_F(Supervision, FailingReaderSupplyIsCycledAndReportedOncePerFailure)
{
    Create();
    // A supply that fails while it is switched on starts the protection: power goes off at once,
    // and only this first failure is recorded.
    Change(CSupervision::kReaderPowerFailure, true);
    EXPECT_EQ(Codes(), (CodeList{49}));
    EXPECT_TRUE(s->ProtectionCycling());
    EXPECT_FALSE(s->ReaderPowerCommanded());
    EXPECT_EQ(calls, (std::vector<std::string>{"power off"}));
    // 3 s off, 2 s on, while the supply keeps failing.
    calls.clear();
    // The third tick switches the supply on again, and the readers are configured anew because
    // they have lost power.
    Seconds(3);
    EXPECT_EQ(calls, (std::vector<std::string>{"power on", "readers"}));
    calls.clear();
    // The failure bit is still set after two seconds on, so the supply goes off for another round
    // without a new code.
    Seconds(2);
    EXPECT_EQ(calls, (std::vector<std::string>{"power off"}));
    calls.clear();
    Seconds(3);
    EXPECT_EQ(calls, (std::vector<std::string>{"power on", "readers"}));
    EXPECT_TRUE(Codes().empty());
    // The supply holds while on.
    Change(CSupervision::kReaderPowerFailure, false);
    EXPECT_EQ(Codes(), (CodeList{50}));
    EXPECT_FALSE(s->ProtectionCycling());
    EXPECT_TRUE(s->ReaderPowerPresent());
}

TEST_F(Supervision, PlannedPowerCycleRecordsNothingUnlessTheSupplyDoesNotDrop)
{
    Create();
    // The supply drops as it should.
    c->ResetReaderPower();
    EXPECT_EQ(calls, (std::vector<std::string>{"power off"}));
    // The same bit that means trouble in normal running is the expected answer here, since power
    // has just been switched off on purpose. It is neither recorded nor does it start the
    // protection.
    Change(CSupervision::kReaderPowerFailure, true);
    // The drop is checked at the second tick. Power returns after two more, four seconds after the
    // cycle began.
    Seconds(2);
    EXPECT_FALSE(c->GetStatus() & CSupervision::kReaderPowerControl);
    calls.clear();
    Seconds(2);
    EXPECT_EQ(calls, (std::vector<std::string>{"power on", "readers"}));
    Change(CSupervision::kReaderPowerFailure, false);
    EXPECT_TRUE(Codes().empty());
    EXPECT_FALSE(s->PlannedCycle());

    // The supply stays up although switched off: power control trouble.
    c->ResetReaderPower();
    // No failure bit is given this time, so the supply appears to be up although it is off. One
    // second is too early to judge; the second tick sets the trouble and records 51.
    Seconds(1);
    EXPECT_FALSE(c->GetStatus() & CSupervision::kReaderPowerControl);
    Seconds(1);
    EXPECT_TRUE(c->GetStatus() & CSupervision::kReaderPowerControl);
    EXPECT_EQ(Codes(), (CodeList{51}));
    // The next cycle drops the supply: the trouble ends.
    Seconds(2);
    c->ResetReaderPower();
    Change(CSupervision::kReaderPowerFailure, true);
    Seconds(2);
    EXPECT_FALSE(c->GetStatus() & CSupervision::kReaderPowerControl);
    EXPECT_EQ(Codes(), (CodeList{52}));
}

TEST_F(Supervision, ClockChipIsCheckedRegisterByRegister)
{
    // The simulated chip of the fixture passes as it is.
    EXPECT_TRUE(CSupervision::CheckClockChip());
    struct Case {
        uint8_t reg;
        uint8_t value;
        bool ok;
    } cases[] = {{6, 0x04, false}, {6, 0x05, true}, {6, 0x99, true}, {0, 0x60, false}, {2, 0x24, false},
                 {3, 0x00, false}, {3, 0x07, true}, {4, 0x32, false},  {5, 0x13, false}, {7, 0x64, false},
                 {7, 0x63, true}};
    for (const Case& k : cases) {
        SCOPED_TRACE(testing::Message() << "register " << int(k.reg) << " value " << int(k.value));
        CI2cClock chip;
        ASSERT_TRUE(chip.Open());
        // Every row starts from a full set of acceptable values, so a failure can come only from
        // the one register changed after it.
        const uint8_t good[8] = {0x10, 0x20, 0x12, 0x03, 0x15, 0x06, 0x25, 0x00};
        ASSERT_TRUE(chip.WriteRegisters(0, 8, good));
        ASSERT_TRUE(chip.WriteRegisters(k.reg, 1, &k.value));
        EXPECT_EQ(CSupervision::CheckClockChip(), k.ok);
    }
    // With no device to open, the check must report a failure.
    UnregisterSimDevice("/dev/i2c-1");
    EXPECT_FALSE(CSupervision::CheckClockChip());
}

TEST_F(Supervision, ClockAndMcuAreCheckedEveryMinute)
{
    // Each version read uses up the next entry. Reads beyond the end of the list count as bad, so
    // an empty list means that the co-processor keeps answering wrongly.
    std::vector<bool> answers;
    int versionReads = 0;
    devices.mcuLinked = [] { return true; };
    devices.mcuEnabled = [] { return true; };
    devices.mcuReadStatus = [](uint8_t* status) {
        status[0] = 0x04;
        return true;
    };
    devices.mcuCommunicationFailure = [] { return false; };
    devices.mcuReadVersion = [&](uint8_t* v) {
        bool good = versionReads < static_cast<int>(answers.size()) && answers[versionReads];
        ++versionReads;
        const uint8_t plausible[12] = {0x12, 0x34, 0, 0, 24, 6, 30, 23, 59, 59, 0, 0};
        memcpy(v, plausible, sizeof(plausible));
        // The read itself still succeeds. A 13 in byte 5 makes the answer implausible, so the
        // check has to judge the content and not just the return value.
        if (!good)
            v[5] = 13;
        return true;
    };
    devices.mcuWaitReady = [this] { calls.push_back("wait ready"); };
    devices.mcuSetEnabled = [this](bool on) { calls.push_back(on ? "enable" : "disable"); };
    devices.mcuSetCommunicationFailure = [this](bool) { calls.push_back("failure cleared"); };
    Create();

    // A broken clock chip and a co-processor that answers at the second try.
    CI2cClock chip;
    ASSERT_TRUE(chip.Open());
    const uint8_t year = 0x04;
    ASSERT_TRUE(chip.WriteRegisters(6, 1, &year));
    // The first answer is bad and the second good, so the check must stop after two reads with one
    // wait between them.
    answers = {false, true};
    // 59 ticks must not start the check; the 60th does.
    Seconds(59);
    EXPECT_FALSE(c->GetStatus() & CSupervision::kClockFailure);
    posted.clear();
    Seconds(1);
    EXPECT_TRUE(c->GetStatus() & CSupervision::kClockFailure);
    EXPECT_EQ(Codes(), (CodeList{27}));
    EXPECT_TRUE(Posted(CONTROLLER_EVENT_MCU_STATUS, 0));
    EXPECT_EQ(versionReads, 2);
    EXPECT_EQ(calls, (std::vector<std::string>{"wait ready"}));

    // Three bad answers: communication failure, the link disabled.
    const uint8_t fixedYear = 0x25;
    ASSERT_TRUE(chip.WriteRegisters(6, 1, &fixedYear));
    // The list and the read counter belong together. Resetting one without the other would shift
    // which answer a read gets.
    answers.clear();
    versionReads = 0;
    calls.clear();
    Seconds(60);
    EXPECT_EQ(versionReads, 3);
    EXPECT_FALSE(c->GetStatus() & CSupervision::kClockFailure);
    EXPECT_TRUE(c->GetStatus() & CSupervision::kMcuCommunication);
    // Both come from the same minute: 28 because the clock chip is right again, 31 because the
    // co-processor has failed.
    EXPECT_EQ(Codes(), (CodeList{28, 31}));
    // There is one wait for each bad answer. After the third one the check gives up and disables
    // the link.
    EXPECT_EQ(calls, (std::vector<std::string>{"wait ready", "wait ready", "wait ready", "disable", "failure cleared",
                                               "wait ready"}));

    // Answering again: event 3 lets the controller clear bit 5.
    answers = {true};
    versionReads = 0;
    posted.clear();
    Seconds(60);
    EXPECT_TRUE(Posted(CONTROLLER_EVENT_MCU_STATUS, 0));
}

TEST_F(Supervision, NetworkAddressIsCheckedEveryTenSeconds)
{
    int checks = 0;
    devices.checkNetworkAddress = [&] { ++checks; };
    Create();
    Seconds(9);
    EXPECT_EQ(checks, 0);
    // 9 and 21 make 30 seconds, so the checks fall at 10, 20 and 30.
    Seconds(21);
    EXPECT_EQ(checks, 3);
}

TEST_F(Supervision, StatusLightShowsTheFirstMatchingCondition)
{
    Create();
    struct Case {
        uint64_t status;
        uint8_t identity;
        uint8_t mode;
        unsigned held;   // seconds since start
        int pattern;     // -1: unchanged
    } cases[] = {
        {0, 1, 0, 0, 12},
        {1ull << 36, 1, 0, 0, 5},
        {(1ull << 24) | (1ull << 21), 0, 0, 0, 3},
        {(1ull << 21) | (1ull << 20), 0, 0, 0, 2},
        {(1ull << 20) | (1ull << 23), 0, 0, 0, 1},
        {(1ull << 20) | (1ull << 23), 0, 0, 45, 4},
        {(1ull << 22) | (1ull << 15), 0, 0, 0, 8},
        {1ull << 15, 0, 0, 0, 9},
        {0, 0, 1, 0, 7},
        {0, 0, 2, 0, 6},
        {0, 0, 3, 0, -1},
    };
    unsigned elapsed = 0;
    for (const Case& k : cases) {
        SCOPED_TRACE(testing::Message() << "status " << std::hex << k.status);
        // Time only moves forward, so the rows after the one with 45 seconds also run at 45. Rows
        // that need an early time must stand before it.
        for (; elapsed < k.held; ++elapsed)
            s->OnTimer();
        // Works off what the ticks have posted before the status is overwritten, so that it does
        // not disturb the row.
        Pump();
        c->SetStatusBits(~0ull, false);
        c->SetStatusBits(k.status, true);
        c->identityState = k.identity;
        c->definition.localDecisionMode = k.mode;
        // A value that is no pattern shows whether the light was written at all.
        light = {0xdead};
        s->UpdateStatusIndicator();
        if (k.pattern < 0)
            EXPECT_EQ(light, (std::vector<uint32_t>{0xdead}));
        else
            EXPECT_EQ(light, PatternWords(static_cast<uint32_t>(k.pattern)));
    }
    c->identityState = 0;
}

TEST_F(Supervision, TimerKindThreeRunsOnTheControllersTimerService)
{
    // The full controller: its Execute thread builds the members and the
    // supervision, and takes the kind-3 timer from the manual timer service.
    TearDownOwnController();
    // Atomic because the supervision counts on the controller's thread while the test reads here.
    std::atomic<int> checks{0};
    devices.checkNetworkAddress = [&] { ++checks; };
    CSupervision* made = nullptr;
    SupervisionDevices d = devices;
    // The hook is static and runs on the thread of the controller, so it must be set before the
    // controller is created. The devices are copied into it; the address of the supervision comes
    // back through made.
    CController::s_createComponents = [&made, d](CController* controller) { made = CreateSupervision(controller, d); };
    // The setting is a default picked up by a timer service when it is made, so it is switched on
    // only around the construction.
    CTimerService::SetManualTicksDefault(true);
    std::unique_ptr<CController> full(new CController());
    CTimerService::SetManualTicksDefault(false);
    g_Controller = full.get();
    // Waits up to about five seconds. The supervision pointer is looked at only after the event
    // loop is reached, because the other thread writes it before that.
    for (int i = 0; i < 5000 && !full->IsInEventLoop(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(full->IsInEventLoop());
    ASSERT_NE(made, nullptr);
    // 20000 ms are twenty ticks of one second, which gives two network checks. They are handled on
    // the other thread, hence the wait below.
    full->TimerService()->AdvanceTime(20000);
    for (int i = 0; i < 5000 && checks.load() < 2; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(checks.load(), 2);
    {
        // The thread of the controller is still running, so its components are locked while the
        // supervision is taken out. The controller itself is deleted afterwards.
        MutexLocker lock(full->ComponentLock());
        DestroySupervision(full.get(), made);
    }
    full.reset();
    g_Controller = nullptr;
    // The static hook refers to a local variable of this test and must not stay for the next
    // controller.
    CController::s_createComponents = nullptr;
}

TEST_F(Supervision, DisabledCoProcessorThatAnswersAgainIsTakenBack)
{
    bool enabled = true, good = false;
    devices.mcuLinked = [] { return true; };
    devices.mcuEnabled = [&enabled] { return enabled; };
    devices.mcuCommunicationFailure = [] { return false; };
    devices.mcuReadVersion = [&good](uint8_t* v) {
        const uint8_t plausible[12] = {0x12, 0x34, 0, 0, 24, 6, 30, 23, 59, 59, 0, 0};
        memcpy(v, plausible, sizeof(plausible));
        if (!good)
            v[5] = 13;
        return true;
    };
    // The switch feeds back into mcuEnabled, so the next minute's check sees the link as disabled.
    devices.mcuSetEnabled = [&enabled](bool on) { enabled = on; };
    Create();
    // Every version read is bad in this minute, so the check fails and disables the link.
    Seconds(60);
    EXPECT_TRUE(c->GetStatus() & CSupervision::kMcuCommunication);
    EXPECT_FALSE(enabled);
    // Its version reads right again at the first try: event 3 takes the
    // link back (the link stays disabled until the controller handles it).
    good = true;
    posted.clear();
    Seconds(60);
    EXPECT_TRUE(Posted(CONTROLLER_EVENT_MCU_STATUS, 0));
}
