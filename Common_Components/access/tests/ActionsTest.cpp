/*
 * Tests a table of door and relay actions that run at a set minute or when an event key arrives.
 * The shared fixture fixes the clock, gives the table callbacks that record arming, relay calls
 * and advances, and empties the event queue so that tests can count change events. Cases store an
 * entry, drain the event that storing posts, then trigger the table directly or through the
 * controller, which needs RegisterActions first. Results are read back from the entry, the door,
 * the recorded calls and the event count. The last tests cover the saved file, its checksum and
 * refused loads.
 */
#include <unistd.h>
#include <fstream>
#include <iterator>
#include <string>
#include <tuple>
#include <vector>
#include "DoorBench.h"
#include "access/ActionsRegistration.h"
#include "access/CActions.h"
#include "platform/WinApi.h"

namespace {

// Kept an aggregate so that the case tables can write a date and time as a plain brace list.
struct Stamp {
    unsigned year, month, day, hour, minute;   // year: years since 2000
    bool operator==(const Stamp& o) const
    {
        return std::tie(year, month, day, hour, minute) == std::tie(o.year, o.month, o.day, o.hour, o.minute);
    }
};

// The test framework prints a failed comparison through this operator. Fields are not padded, so
// {24, 3, 10, 10, 0} appears as 2024-3-10 10:0.
std::ostream& operator<<(std::ostream& os, const Stamp& s)
{
    return os << 2000 + s.year << "-" << s.month << "-" << s.day << " " << s.hour << ":" << s.minute;
}

// Reads through the getters, so the day comes back limited to the month's length, not as it is
// held in the record: day 31 held for February 2024 gives 29.
Stamp Stored(const ActionDefinition& e)
{
    return {e.Year(), e.Month(), e.Day(), e.Hour(), e.Minute()};
}

// The zeroed start leaves key and parameter at 0. For a recurring entry a repeat of 0 means no
// limit, not "no repeats". The default type and target unlock door 0, so a run shows up in
// doors[0]->IsUnlocked().
ActionDefinition Timed(Stamp at, uint8_t recurrence, uint16_t repeat, uint8_t type = ACTION_UNLOCK_DOOR,
                       uint8_t target = 0)
{
    ActionDefinition e = {};
    e.SetDate(at.year, at.month, at.day);
    e.SetTime(at.hour, at.minute);
    e.SetRecurrence(recurrence);
    e.repeatCount = repeat;
    e.type = type;
    e.target = target;
    e.trigger = ACTION_TRIGGER_TIME;
    return e;
}

// Date, recurrence and repeat count stay zero, which is why such a record begins with six zero
// bytes in the file test.
ActionDefinition OnKey(uint64_t key, uint8_t type, uint8_t target, uint16_t parameter = 0)
{
    ActionDefinition e = {};
    e.eventKey = key;
    e.type = type;
    e.target = target;
    e.parameter = parameter;
    e.trigger = ACTION_TRIGGER_EVENT;
    return e;
}

// One call of the change callback: which entry moved and how many repeats it had left after that
// step.
struct Advance {
    uint32_t index;
    uint16_t remaining;
};

class Actions : public DoorBench {
protected:
    void SetUp() override
    {
        DoorBench::SetUp();
        for (unsigned n = 0; n < kDoorCount; ++n)
            controller->SetDoor(n, doors[n]);
        FactoryDoor(0);
        actions.reset(new CActions(controller.get()));
        ActionServices services;
        services.requestArming = [this](uint8_t door) { armed.push_back(door); };
        services.relayManualAction = [this](uint8_t relay, uint8_t state, uint16_t code) {
            relayCalls.push_back({relay, state, code, 0});
        };
        // The timed call has no state argument, so 3 is stored as a mark that sets it apart from
        // the 0, 1 and 2 that the manual calls pass in the cases below.
        services.relayActivateTemporarily = [this](uint8_t relay, uint32_t time, uint16_t code) {
            relayCalls.push_back({relay, 3, code, time});
        };
        actions->SetServices(services);
        actions->SetChangeCallback(&Actions::Changed, this);
        // Sunday 10 March 2024, 10:00:30.
        SYSTEMTIME now = {2024, 3, 0, 10, 10, 0, 30, 0};
        // Past, due and future in the case tables are measured from this clock. The 30 seconds
        // matter: an entry for 10:00 must still count as due, so the comparison has to work on
        // whole minutes.
        ASSERT_TRUE(SetLocalTime(&now));
        DrainEvents();
    }

    static void Changed(void* self, uint32_t index, uint16_t remaining)
    {
        static_cast<Actions*>(self)->advances.push_back({index, remaining});
    }
    // Number of "actions modified" events posted since the last call.
    unsigned DrainEvents()
    {
        unsigned modified = 0;
        ControllerEvent e;
        // Events of other types are taken and dropped as well, so the queue is empty afterwards
        // and the next count starts from zero.
        while (controller->TakeControllerEvent(&e))
            if (e.type == CONTROLLER_EVENT_COMPONENT_MODIFIED && e.sub == CActions::kComponentType)
                ++modified;
        return modified;
    }
    ActionDefinition Entry(uint32_t index) const
    {
        ActionDefinition e;
        actions->GetAction(&e, index);
        return e;
    }
    // Sends a run request by way of the controller, so the table must have been registered with
    // it. The high byte of sub is the mode and the low byte the target: 0x207 is mode 2 for target
    // 7. The value carries the event key.
    void RunEvent(uint16_t sub, uint64_t value)
    {
        ControllerEvent e = {};
        e.type = CONTROLLER_EVENT_RUN_ACTIONS;
        e.sub = sub;
        e.value = value;
        controller->ProcessControllerEvent(e);
    }
    // Gives an empty vector if the file cannot be opened, so callers check the size before they
    // index into it.
    std::vector<uint8_t> FileBytes() const
    {
        std::ifstream in(Path("/RamDisk/ActionDefs.DAT"), std::ios::binary);
        return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    // Truncates first, so a shorter image leaves no tail of the previous file behind, and an empty
    // vector produces a file of length zero.
    void WriteFile(const std::vector<uint8_t>& bytes) const
    {
        std::ofstream out(Path("/RamDisk/ActionDefs.DAT"), std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }

    struct RelayCallRecord {
        uint8_t relay, state;
        uint16_t code;
        uint32_t time;
        bool operator==(const RelayCallRecord& o) const
        {
            return relay == o.relay && state == o.state && code == o.code && time == o.time;
        }
    };
    std::unique_ptr<CActions> actions;
    std::vector<uint8_t> armed;
    std::vector<RelayCallRecord> relayCalls;
    // Grows by one per recurrence step, while the change event is posted once per catch-up; the
    // tests compare the two counts.
    std::vector<Advance> advances;
};

}  // namespace

TEST_F(Actions, RecordLayoutPacksDateTimeAndRecurrence)
{
    ActionDefinition e = Timed({21, 12, 31, 23, 59}, kActionDaily | kActionRecurring, 7);
    // year 21 | month bits 0-1 (0); month bits 2-3 (3) | day 31 << 2; hour 23 | minute bits 0-2 (3);
    // minute bits 3-5 (7) | daily | recurring.
    const uint8_t* raw = reinterpret_cast<const uint8_t*>(&e);
    // Month 12 is binary 1100, so its low two bits add nothing here and its high two bits give the
    // 3 in the next byte. Minute 59 is 111 011, split into 3 and 7 in the same way.
    EXPECT_EQ(raw[0], 21);
    EXPECT_EQ(raw[1], 3 | (31 << 2));
    EXPECT_EQ(raw[2], 23 | (3 << 5));
    EXPECT_EQ(raw[3], 7 | 0x08 | 0x80);
    EXPECT_EQ(raw[4], 7);
    EXPECT_EQ(raw[18], ACTION_TRIGGER_TIME);
    EXPECT_EQ(Stored(e), (Stamp{21, 12, 31, 23, 59}));
}

TEST_F(Actions, AdvanceStepsTable)
{
    // Bits name the period and R makes the entry recur. Weekly from 26 February gives day 33,
    // which is 4 March after 29 days and 5 March after 28. The year field holds 0 to 63, so a step
    // from 63 lands on 0, and the recurrence must end there or catching up would start again from
    // 2000.
    const uint8_t R = kActionRecurring;
    struct Case {
        const char* what;
        Stamp at;
        uint8_t bits;
        uint16_t repeat;
        Stamp stored;
        unsigned readDay;
        bool recurs;
        uint16_t remaining;
    } cases[] = {
        {"daily over the year end", {21, 12, 31, 23, 59}, R | kActionDaily, 0, {22, 1, 1, 23, 59}, 1, true, 0},
        {"weekly over a leap February", {24, 2, 26, 8, 0}, R | kActionWeekly, 0, {24, 3, 4, 8, 0}, 4, true, 0},
        {"weekly over a plain February", {23, 2, 26, 8, 0}, R | kActionWeekly, 0, {23, 3, 5, 8, 0}, 5, true, 0},
        {"2000 is a leap year", {0, 2, 26, 8, 0}, R | kActionWeekly, 0, {0, 3, 4, 8, 0}, 4, true, 0},
        {"weekly wins over daily", {24, 1, 10, 8, 0}, R | kActionDaily | kActionWeekly, 0, {24, 1, 17, 8, 0}, 17, true, 0},
        {"monthly keeps day 31 stored", {24, 1, 31, 8, 0}, R | kActionMonthly, 0, {24, 2, 31, 8, 0}, 29, true, 0},
        {"monthly in a plain year", {23, 1, 31, 8, 0}, R | kActionMonthly, 0, {23, 2, 31, 8, 0}, 28, true, 0},
        {"monthly over the year end", {24, 12, 15, 8, 0}, R | kActionMonthly, 0, {25, 1, 15, 8, 0}, 15, true, 0},
        {"yearly from 29 February", {24, 2, 29, 8, 0}, R | kActionYearly, 0, {25, 2, 29, 8, 0}, 28, true, 0},
        {"repeats count down", {24, 5, 5, 8, 0}, R | kActionDaily, 3, {24, 5, 6, 8, 0}, 6, true, 2},
        {"the last repeat stops recurring", {24, 5, 5, 8, 0}, R | kActionDaily, 1, {24, 5, 6, 8, 0}, 6, false, 0},
        {"recurring without a period ends", {24, 5, 5, 8, 0}, R, 0, {24, 5, 5, 8, 0}, 5, false, 0},
        {"a wrapped year ends the recurrence", {63, 6, 1, 8, 0}, R | kActionYearly, 0, {0, 6, 1, 8, 0}, 1, false, 0},
    };
    for (const Case& c : cases) {
        advances.clear();
        // The last argument is false so that the entry is stored as given. With true, the dates
        // before the clock would be caught up at once and AdvanceAction would start from the wrong
        // place.
        ASSERT_TRUE(actions->SetAction(Timed(c.at, c.bits, c.repeat), 4, false));
        DrainEvents();
        actions->AdvanceAction(4);
        ActionDefinition e = Entry(4);
        Stamp expected = c.stored;
        // The day in the stored column is replaced before comparing, so readDay is what counts
        // here. That 31 really survives in the record is shown by the two monthly steps after the
        // loop.
        expected.day = c.readDay;   // reads lower the day to the month's length
        EXPECT_EQ(Stored(e), expected) << c.what;
        // Needed beside the repeat count, because 0 remaining is ambiguous: it stands for "no
        // limit" while the entry recurs and for "used up" once it does not.
        EXPECT_EQ(e.Recurs(), c.recurs) << c.what;
        EXPECT_EQ(static_cast<uint16_t>(e.repeatCount), c.remaining) << c.what;
        EXPECT_EQ(DrainEvents(), 1u) << c.what;
        ASSERT_EQ(advances.size(), 1u) << c.what;
        EXPECT_EQ(advances[0].index, 4u) << c.what;
        EXPECT_EQ(advances[0].remaining, c.remaining) << c.what;
    }
    // Stored day 31 in February: the next monthly step reads 31 March again.
    ASSERT_TRUE(actions->SetAction(Timed({24, 1, 31, 8, 0}, R | kActionMonthly, 0), 4, false));
    actions->AdvanceAction(4);
    actions->AdvanceAction(4);
    EXPECT_EQ(Stored(Entry(4)), (Stamp{24, 3, 31, 8, 0}));
}

TEST_F(Actions, MinuteRunTable)
{
    // Catching up stops at the first date that is not before the current minute. From 7 March
    // 10:00 three steps reach 10 March 10:00, which is left waiting; from 09:59 a fourth step is
    // needed to reach 11 March. With two repeats it stops on 9 March, still in the past. Missed
    // dates are stepped over without unlocking the door.
    const uint8_t D = kActionRecurring | kActionDaily;
    // Now: 2024-03-10 10:00.
    struct Case {
        const char* what;
        Stamp at;
        uint8_t bits;
        uint16_t repeat;
        bool hostDecides;
        bool executed;
        Stamp after;
        unsigned advanced;
    } cases[] = {
        {"due once", {24, 3, 10, 10, 0}, 0, 0, false, true, {24, 3, 10, 10, 0}, 0},
        {"due daily", {24, 3, 10, 10, 0}, D, 0, false, true, {24, 3, 11, 10, 0}, 1},
        {"due while the host decides", {24, 3, 10, 10, 0}, D, 0, true, false, {24, 3, 11, 10, 0}, 1},
        {"due for the last time", {24, 3, 10, 10, 0}, D, 1, false, true, {24, 3, 11, 10, 0}, 1},
        {"three days missed", {24, 3, 7, 10, 0}, D, 0, false, false, {24, 3, 10, 10, 0}, 3},
        {"missed a minute earlier", {24, 3, 7, 9, 59}, D, 0, false, false, {24, 3, 11, 9, 59}, 4},
        {"missed, out of repeats", {24, 3, 7, 10, 0}, D, 2, false, false, {24, 3, 9, 10, 0}, 2},
        {"missed once", {24, 3, 9, 10, 0}, 0, 0, false, false, {24, 3, 9, 10, 0}, 0},
        {"next minute", {24, 3, 10, 10, 1}, D, 0, false, false, {24, 3, 10, 10, 1}, 0},
        {"next year", {25, 3, 10, 10, 0}, D, 0, false, false, {25, 3, 10, 10, 0}, 0},
    };
    RegisterActions(controller.get(), actions.get());
    for (const Case& c : cases) {
        // Locks the door again, since a case before this one may have left it open. The records
        // are cleared after this call, so the last record checked below comes from the run itself.
        doors[0]->SetManualLockState(false, 1);
        // In mode 2 the host decides: a due entry is not executed here but still moves to its next
        // date, so it does not pile up as missed.
        controller->definition.localDecisionMode = c.hostDecides ? 2 : 1;
        ASSERT_TRUE(actions->SetAction(Timed(c.at, c.bits, c.repeat), 9, false));
        advances.clear();
        DrainEvents();
        records.clear();
        RunEvent(0x100, 0);   // the controller's minute check
        EXPECT_EQ(doors[0]->IsUnlocked(), c.executed) << c.what;
        if (c.executed) {
            ASSERT_FALSE(records.empty()) << c.what;
            EXPECT_EQ(records.back().word2, CActions::kUnlockSourceAction) << c.what;
        }
        EXPECT_EQ(Stored(Entry(9)), c.after) << c.what;
        EXPECT_EQ(advances.size(), c.advanced) << c.what;
        // Three or four steps still post a single event, and an entry that did not move posts
        // none.
        EXPECT_EQ(DrainEvents(), c.advanced != 0 ? 1u : 0u) << c.what;
    }
}

TEST_F(Actions, LongCatchUpEndsAndPostsOneChange)
{
    // Daily from 1 January 2000: some 8,800 missed days, caught up at once.
    ASSERT_TRUE(actions->SetAction(Timed({0, 1, 1, 0, 0}, kActionRecurring | kActionDaily, 0), 0, false));
    // Recurring without period, unlimited repeats, long past: must end too.
    ASSERT_TRUE(actions->SetAction(Timed({1, 1, 1, 0, 0}, kActionRecurring, 0), 1, false));
    DrainEvents();
    actions->CatchUpAll();
    // Midnight on 10 March 2024 is 8,835 days after the start and already past at 10:00, so one
    // more step, 8,836 in all, ends on 11 March.
    EXPECT_EQ(Stored(Entry(0)), (Stamp{24, 3, 11, 0, 0}));
    EXPECT_TRUE(Entry(0).Recurs());
    EXPECT_FALSE(Entry(1).Recurs());
    EXPECT_GT(advances.size(), 8000u);
    EXPECT_EQ(DrainEvents(), 2u) << "one change per caught-up entry";
    EXPECT_FALSE(doors[0]->IsUnlocked());
}

TEST_F(Actions, SetActionStoresCatchesUpAndRefusesIndexesPastTheTable)
{
    ActionDefinition missed = Timed({24, 3, 1, 12, 0}, kActionRecurring | kActionDaily, 0);
    ASSERT_TRUE(actions->SetAction(missed, 1499, false));
    EXPECT_EQ(Stored(Entry(1499)), (Stamp{24, 3, 1, 12, 0}));
    EXPECT_EQ(DrainEvents(), 1u);
    ASSERT_TRUE(actions->SetAction(missed, 1499, true));
    // Noon on 10 March is still ahead of the 10:00 clock, so nine daily steps from 1 March are
    // enough.
    EXPECT_EQ(Stored(Entry(1499)), (Stamp{24, 3, 10, 12, 0}));
    EXPECT_TRUE(actions->IsSlotUsed(1499));

    EXPECT_FALSE(actions->SetAction(missed, 1500, true));
    // The two events belong to the accepted store above: one for storing and one for catching up.
    EXPECT_EQ(DrainEvents(), 2u) << "the refused store posts nothing";
    EXPECT_FALSE(actions->IsSlotUsed(1500));
    ActionDefinition out;
    // Fills the record with a non-zero pattern, so the zeros checked below prove that GetAction
    // clears its output for an index past the table.
    memset(&out, 0xAA, sizeof(out));
    actions->GetAction(&out, 1500);
    EXPECT_EQ(out.trigger, 0);
    EXPECT_EQ(out.when[0], 0);
    EXPECT_EQ(static_cast<uint64_t>(out.eventKey), 0u);
    // Nothing is compared after these three calls; they must simply return for an index past the
    // table. 70000 also does not fit in 16 bits.
    actions->CatchUpAction(1500);
    actions->AdvanceAction(70000);
    actions->ExecuteAction(1500);

    EXPECT_EQ(actions->FindFreeSlot(), 0u);
    // Slot 0 receives key 0 here and must still count as used, or the search below would return 0
    // and not the table size.
    for (uint32_t i = 0; i < CActions::kActionCount; ++i)
        actions->SetAction(OnKey(i, ACTION_RELAY_ON, 1), i, false);
    // The table size is the answer for "no free slot". It is not a valid index, and SetAction
    // refuses it.
    EXPECT_EQ(actions->FindFreeSlot(), CActions::kActionCount);
    actions->ClearAll();
    EXPECT_EQ(actions->FindFreeSlot(), 0u);
    EXPECT_FALSE(actions->IsSlotUsed(0));
}

// A key action runs when mode, target and key all match. Missing doors are ignored, while relay
// numbers are passed on as given, even 255.
TEST_F(Actions, EventKeyActionsTable)
{
    struct Case {
        const char* what;
        uint8_t type, target;
        uint16_t parameter;
        bool unlocked;
        std::vector<uint8_t> armed;
        std::vector<RelayCallRecord> relays;
    } cases[] = {
        {"arm", ACTION_ARM_DOOR, 0, 0, false, {0}, {}},
        {"arm a missing door", ACTION_ARM_DOOR, 16, 0, false, {}, {}},
        {"toggle a locked door", ACTION_TOGGLE_DOOR, 0, 0, true, {}, {}},
        {"unlock for a time", ACTION_UNLOCK_DOOR_FOR_TIME, 0, 5, true, {}, {}},
        {"unlock", ACTION_UNLOCK_DOOR, 0, 0, true, {}, {}},
        {"unlock a missing door", ACTION_UNLOCK_DOOR, 200, 0, false, {}, {}},
        {"lock", ACTION_LOCK_DOOR, 0, 0, false, {}, {}},
        {"toggle a relay", ACTION_TOGGLE_RELAY, 7, 0, false, {}, {{7, 2, 313, 0}}},
        {"relay for a time", ACTION_RELAY_FOR_TIME, 255, 9, false, {}, {{255, 3, 313, 9}}},
        {"relay on", ACTION_RELAY_ON, 7, 0, false, {}, {{7, 1, 313, 0}}},
        {"relay off", ACTION_RELAY_OFF, 7, 0, false, {}, {{7, 0, 313, 0}}},
        {"type 0", 0, 0, 0, false, {}, {}},
        {"type 10", 10, 0, 0, false, {}, {}},
    };
    RegisterActions(controller.get(), actions.get());
    const uint64_t kKey = 0x1122334455667788ull;
    for (const Case& c : cases) {
        doors[0]->SetManualLockState(false, 1);
        armed.clear();
        relayCalls.clear();
        actions->ClearAll();
        ASSERT_TRUE(actions->SetAction(OnKey(kKey, c.type, c.target, c.parameter), 20, false));
        // Another key, another target, another mode: nothing.
        RunEvent(static_cast<uint16_t>(0x200 | c.target), kKey + 1);
        // The cast keeps the changed target within the low byte: 255 + 1 becomes 0. Without it the
        // carry would turn 0x200 into a different mode.
        RunEvent(static_cast<uint16_t>(0x200 | static_cast<uint8_t>(c.target + 1)), kKey);
        RunEvent(static_cast<uint16_t>(0x300 | c.target), kKey);
        RunEvent(0x100, 0);
        EXPECT_FALSE(doors[0]->IsUnlocked()) << c.what;
        EXPECT_TRUE(armed.empty() && relayCalls.empty()) << c.what;

        RunEvent(static_cast<uint16_t>(0x200 | c.target), kKey);
        EXPECT_EQ(doors[0]->IsUnlocked(), c.unlocked) << c.what;
        EXPECT_EQ(armed, c.armed) << c.what;
        EXPECT_EQ(relayCalls, c.relays) << c.what;
        // The entry is still there after running, so the same key works again.
        EXPECT_EQ(static_cast<uint64_t>(Entry(20).eventKey), kKey) << c.what;
    }
    // A toggle locks an unlocked door; a timed unlock ends after its time.
    actions->SetAction(OnKey(5, ACTION_TOGGLE_DOOR, 0), 0, false);
    actions->Run(2, 0, 5);
    EXPECT_TRUE(doors[0]->IsUnlocked());
    actions->Run(2, 0, 5);
    EXPECT_FALSE(doors[0]->IsUnlocked());
    // The parameter is the unlock time: the door must still be open after four steps of the bench
    // and locked after the fifth.
    actions->SetAction(OnKey(6, ACTION_UNLOCK_DOOR_FOR_TIME, 0, 5), 1, false);
    actions->Run(2, 0, 6);
    Run(4);
    EXPECT_TRUE(doors[0]->IsUnlocked());
    Run(1);
    EXPECT_FALSE(doors[0]->IsUnlocked());
    // While the host decides, keys do nothing.
    controller->definition.localDecisionMode = 2;
    // The door is locked at this point, so a toggle that was carried out would open it and fail
    // the check.
    actions->Run(2, 0, 5);
    EXPECT_FALSE(doors[0]->IsUnlocked());
}

TEST_F(Actions, ActionDefsFileByteForByte)
{
    ActionDefinition first = Timed({24, 7, 14, 6, 45}, kActionRecurring | kActionWeekly, 12, ACTION_RELAY_FOR_TIME, 3);
    first.parameter = 0x0102;
    ActionDefinition last = OnKey(0x8877665544332211ull, ACTION_LOCK_DOOR, 15, 0xFFFF);
    actions->SetAction(first, 0, false);
    actions->SetAction(last, 1499, false);
    RegisterActions(controller.get(), actions.get());
    // Saves through the controller by component type, the same 30 that opens the file, so the
    // registration above has to come first.
    ASSERT_TRUE(controller->SaveComponentTypeById(30, 0));

    std::vector<uint8_t> bytes = FileBytes();
    // An 8-byte header, 1500 records of 19 bytes and a 4-byte trailer. This must be a fatal check,
    // because the lines below index up to these offsets.
    ASSERT_EQ(bytes.size(), 8u + 28500u + 4u);
    // Two little-endian numbers: the component type 30 and the size of the records, 0x6F54 =
    // 28500, without header and trailer.
    const uint8_t header[8] = {30, 0, 0, 0, 0x54, 0x6F, 0, 0};
    EXPECT_EQ(memcmp(bytes.data(), header, 8), 0);
    EXPECT_EQ(memcmp(bytes.data() + 8, &first, 19), 0);
    EXPECT_EQ(memcmp(bytes.data() + 8 + 19 * 1499, &last, 19), 0);
    // Spelled out by hand so that a changed record layout fails here even if saving and loading
    // still agree with each other. The key is stored lowest byte first, followed by type, target,
    // parameter and trigger.
    const uint8_t lastRaw[19] = {0, 0, 0, 0, 0, 0, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 6, 15, 0xFF, 0xFF, 2};
    EXPECT_EQ(memcmp(bytes.data() + 8 + 19 * 1499, lastRaw, 19), 0);
    // Unused slots are written too, as zeros, so a record's position in the file follows from its
    // index alone.
    for (size_t i = 8 + 19; i < 8 + 19 * 1499; ++i)
        ASSERT_EQ(bytes[i], 0) << i;
    // Trailer: the sum of every byte before it taken as signed, little-endian.
    uint32_t sum = 0;
    // Sign extension matters: a byte of 0xFF adds 0xFFFFFFFF, which lowers the sum by one modulo
    // 2^32. Adding it as 255 would give another trailer.
    for (size_t i = 0; i < bytes.size() - 4; ++i)
        sum += static_cast<uint32_t>(static_cast<int32_t>(static_cast<int8_t>(bytes[i])));
    uint32_t trailer = bytes[bytes.size() - 4] | (bytes[bytes.size() - 3] << 8) | (bytes[bytes.size() - 2] << 16) |
                       (static_cast<uint32_t>(bytes[bytes.size() - 1]) << 24);
    EXPECT_EQ(trailer, sum);

    // Loads into a second, fresh table, so the compared records can come from the file alone.
    CActions loaded(controller.get());
    ASSERT_TRUE(loaded.LoadActionDefs());
    ActionDefinition a, b;
    loaded.GetAction(&a, 0);
    loaded.GetAction(&b, 1499);
    EXPECT_EQ(memcmp(&a, &first, 19), 0);
    EXPECT_EQ(memcmp(&b, &last, 19), 0);
}

TEST_F(Actions, DamagedActionDefsAreRefusedAndTheTableKept)
{
    actions->SetAction(OnKey(1, ACTION_RELAY_ON, 1), 3, false);
    ASSERT_TRUE(actions->SaveActionDefs());
    const std::vector<uint8_t> good = FileBytes();
    // Recomputes the trailer after an edit, so that the size and type checks are reached and not
    // hidden by a wrong sum. The bound is written i + 4 < size because size - 4 would wrap for a
    // very short vector. It captures nothing, which lets it convert to the function pointer the
    // cases take.
    auto fixSum = [](std::vector<uint8_t>& b) {
        uint32_t sum = 0;
        for (size_t i = 0; i + 4 < b.size(); ++i)
            sum += static_cast<uint32_t>(static_cast<int32_t>(static_cast<int8_t>(b[i])));
        for (int i = 0; i < 4; ++i)
            b[b.size() - 4 + i] = static_cast<uint8_t>(sum >> (8 * i));
    };
    // Each damage function gets its own copy of the good image and returns it changed. Cutting
    // bytes 27 to 45 removes record 1, and inserting 19 zeros at byte 8 adds one in front; in both
    // the header still says 28500, so the real length has to be checked against it.
    struct Case {
        const char* what;
        std::vector<uint8_t> (*damage)(std::vector<uint8_t>, void (*)(std::vector<uint8_t>&));
    } cases[] = {
        {"a changed byte", [](std::vector<uint8_t> b, void (*)(std::vector<uint8_t>&)) { b[100] ^= 0x40; return b; }},
        {"another component type", [](std::vector<uint8_t> b, void (*fix)(std::vector<uint8_t>&)) { b[0] = 31; fix(b); return b; }},
        {"another size", [](std::vector<uint8_t> b, void (*fix)(std::vector<uint8_t>&)) { b[4] = 0x53; fix(b); return b; }},
        {"cut short", [](std::vector<uint8_t> b, void (*fix)(std::vector<uint8_t>&)) { b.erase(b.begin() + 27, b.begin() + 46); fix(b); return b; }},
        {"one entry too many", [](std::vector<uint8_t> b, void (*fix)(std::vector<uint8_t>&)) { b.insert(b.begin() + 8, 19, 0); fix(b); return b; }},
        {"empty", [](std::vector<uint8_t>, void (*)(std::vector<uint8_t>&)) { return std::vector<uint8_t>(); }},
    };
    CActions other(controller.get());
    for (const Case& c : cases) {
        // Slot 7 exists only in memory and slot 3 only in the file. After a refused load 7 must
        // remain and 3 must be absent, so a load may not touch the table until the whole file has
        // been accepted.
        other.ClearAll();
        other.SetAction(OnKey(9, ACTION_RELAY_OFF, 2), 7, false);
        WriteFile(c.damage(good, fixSum));
        EXPECT_FALSE(other.LoadActionDefs()) << c.what;
        EXPECT_TRUE(other.IsSlotUsed(7)) << c.what;
        EXPECT_FALSE(other.IsSlotUsed(3)) << c.what;
    }
    // A file that does not exist is refused like a damaged one.
    unlink(Path("/RamDisk/ActionDefs.DAT").c_str());
    EXPECT_FALSE(other.LoadActionDefs());
    // The undamaged image loads after all those refusals and replaces the whole table rather than
    // merging: slot 3 appears and slot 7 is gone.
    WriteFile(good);
    EXPECT_TRUE(other.LoadActionDefs());
    EXPECT_TRUE(other.IsSlotUsed(3));
    EXPECT_FALSE(other.IsSlotUsed(7));
}
