/*
 * Checks which floors an elevator door unlocks, for how long and in whose name, and what it
 * reports about them. A floor can be unlocked manually, temporarily, by schedule or by an event,
 * and each of these modes has its own mask with logical floor n in bit n. Tests pick floors by
 * group or by selection, let Run deliver the floor timers through the Deliver override, and
 * compare masks, records, door outputs and controller events. The elevator belongs to its door and
 * goes when the door is defined without one.
 */
#include <array>
#include <vector>
#include "DoorBench.h"
#include "access/CAccess.h"
#include "access/CElevator.h"
#include "access/ElevatorRegistration.h"
#include "platform/TimerMessage.h"

namespace {

// Keeps all 16 data bytes, because the bench's own records keep just two words. Word() reads the
// low byte first, so at may be 14 at most.
struct FullRecord {
    uint8_t code;
    std::array<uint8_t, 16> data;
    uint16_t Word(unsigned at) const { return static_cast<uint16_t>(data[at] | (data[at + 1] << 8)); }
};

struct Decision {
    uint8_t door;
    bool deny;
    uint8_t floor;
    uint16_t source;
    bool operator==(const Decision& o) const
    {
        return door == o.door && deny == o.deny && floor == o.floor && source == o.source;
    }
};

// Packs one byte per floor into one bit per floor. Any value other than 0 counts as set, so
// entries that were left unfilled show up too.
uint64_t Mask(const uint8_t* set)
{
    uint64_t mask = 0;
    for (unsigned i = 0; i < CElevator::kFloorCount; ++i)
        if (set[i])
            mask |= 1ull << i;
    return mask;
}

// Door 0 drives an elevator with logical floors 0..7 on physical floors
// 1..8. Floor group 3: physical 1-3; group 4: physical 4-6; group 6:
// physical 3-4; group 5 uses floor schedules (physical 1 on schedule 10,
// physical 2 on schedule 11) and holds physical 1-2 as plain members.
class Elevator : public DoorBench {
protected:
    void SetUp() override
    {
        DoorBench::SetUp();
        // This replaces the bench's recorder, so it must go on filling records as well, or the
        // checks that read records would find nothing. Bytes 2 and 3 become word1, bytes 4 and 5
        // become word2.
        CDoor::Services().record = [this](uint8_t code, uint8_t door, const uint8_t* data) {
            records.push_back({code, door, static_cast<uint16_t>(data[2] | (data[3] << 8)),
                               static_cast<uint16_t>(data[4] | (data[5] << 8))});
            FullRecord r{code, {}};
            memcpy(r.data.data(), data, 16);
            full.push_back(r);
        };
        uint8_t* groups = controller->floorGroups;
        // A group has a row of 256 bytes, with physical floor p at position p - 1. Group 3, floor
        // 1 is byte 768.
        for (unsigned p = 1; p <= 3; ++p)
            groups[3 * 256 + p - 1] = 1;
        for (unsigned p = 4; p <= 6; ++p)
            groups[4 * 256 + p - 1] = 1;
        groups[6 * 256 + 2] = groups[6 * 256 + 3] = 1;
        groups[5 * 256 + 0] = groups[5 * 256 + 1] = 1;
        // The first bytes hold one flag per group that turns its floor schedules on. The schedule
        // rows start at 250, so group 5, floor 1 is at 250 + 1280 = 1530.
        controller->floorSchedules[5] = 1;
        controller->floorSchedules[250 + 5 * 256 + 0] = 10;
        controller->floorSchedules[250 + 5 * 256 + 1] = 11;
        // Schedule 10 is valid and 11 is not, so physical floor 1 of group 5 is available by
        // schedule and floor 2 is not.
        schedules[10] = true;
        ElevatorServices services;
        services.inputDefinition = [this](uint16_t input) -> const uint8_t* {
            return input < 16 ? inputDefinitions[input] : nullptr;
        };
        services.remoteDecision = [this](uint8_t door, bool deny, uint8_t floor, uint16_t source) {
            decisions.push_back({door, deny, floor, source});
        };
        // Every byte of the number is different, so a record that contains it also shows the byte
        // order.
        services.pendingCardNumber = [](uint8_t door) { return door == 0 ? 0x0102030405060708ull : 0; };
        CElevator::SetServices(services);
        ElevatorDoor(true);
    }
    void TearDown() override
    {
        // The services are static and refer to this fixture, so they must be replaced before it is
        // destroyed.
        CElevator::SetServices(ElevatorServices());
        DoorBench::TearDown();
    }
    CDoor& ElevatorDoor(bool enabled)
    {
        doors[0]->SetDefaultDefinition();
        DoorDefinition d = doors[0]->Definition();
        d.elevatorEnabled = enabled ? 1 : 0;
        // Logical floor i is wired to physical floor i + 1 for the first 8. Selectors and masks
        // work with logical floors, group rows with physical ones.
        for (unsigned i = 0; i < 8; ++i)
            d.physicalFloors[i] = static_cast<uint8_t>(i + 1);
        CDoor& door = Install(0, d);
        full.clear();
        outputs.calls.clear();
        return door;
    }
    // Fetches the elevator on each call, because defining the door again can replace or remove it.
    // Call it only while the door has one, and do not keep the reference across ElevatorDoor().
    CElevator& Floors() { return *doors[0]->GetElevator(); }
    void Deliver(const TimerMessage& m) override
    {
        // Floor timers go to the elevator code, which finds the door from the message. All other
        // timers take the bench's normal path.
        if (m.kind == kTimerElevatorFloor || m.kind == kTimerElevatorFloorAlt)
            CElevator::OnFloorTimer(CElevator::GetTimerDoor(m), m);
        else
            DoorBench::Deliver(m);
    }
    uint64_t Unlocked()
    {
        uint64_t mask = 0;
        for (unsigned i = 0; i < CElevator::kFloorCount; ++i)
            if (Floors().IsFloorUnlocked(i))
                mask |= 1ull << i;
        return mask;
    }
    // Empties the queue, so a second call returns only what was posted in between. Tests also call
    // it just to discard earlier events.
    std::vector<ControllerEvent> Events()
    {
        std::vector<ControllerEvent> out;
        ControllerEvent e;
        while (controller->TakeControllerEvent(&e))
            out.push_back(e);
        return out;
    }
    // Takes every event off the queue and counts only the floor output events of door 0. The
    // others are lost to later checks.
    unsigned FloorOutputEvents()
    {
        unsigned n = 0;
        for (const ControllerEvent& e : Events())
            if (e.type == CONTROLLER_EVENT_FLOOR_OUTPUTS && e.sub == 0)
                ++n;
        return n;
    }

    std::vector<FullRecord> full;
    std::vector<Decision> decisions;
    uint8_t inputDefinitions[16][64] = {};
};

}  // namespace

TEST_F(Elevator, TheDoorHasAnElevatorWhileItsDefinitionEnablesOne)
{
    EXPECT_TRUE(doors[0]->HasElevator());
    ASSERT_NE(doors[0]->GetElevator(), nullptr);
    EXPECT_FALSE(doors[1]->HasElevator());
    EXPECT_EQ(doors[1]->GetElevator(), nullptr);
    // A logical floor without physical floor never counts as unlocked.
    Floors().SetFloorSelection(~0ull);
    EXPECT_TRUE(Floors().ManualSelectedFloors(true));
    // The mode is set on all 64 logical floors, but just the 8 with a physical floor count as
    // unlocked.
    EXPECT_EQ(Floors().GetFloorMask(FLOOR_MANUAL), ~0ull);
    EXPECT_EQ(Unlocked(), 0xFFull);
    EXPECT_TRUE(Floors().IsFloorUnlocked(7));
    EXPECT_FALSE(Floors().IsFloorUnlocked(8));
    EXPECT_FALSE(Floors().IsFloorUnlocked(64));
    EXPECT_GE(FloorOutputEvents(), 1u);
    ElevatorDoor(false);
    EXPECT_FALSE(doors[0]->HasElevator());
    EXPECT_EQ(doors[0]->GetElevator(), nullptr);
    ElevatorDoor(true);
    EXPECT_EQ(Unlocked(), 0u) << "a new elevator starts locked";
}

TEST_F(Elevator, FloorSetsTable)
{
    // Floors 0 and 1 become manual. Changing the selection afterwards leaves that mode as it is,
    // so the table can tell manual floors from selected ones.
    Floors().SetFloorSelection(0x3);
    Floors().ManualSelectedFloors(true);   // floors 0 and 1 manual
    Floors().SetFloorSelection(0x60);
    // Further groups are added to the one in the selector: group 3 gives 0x07 and group 4 gives
    // 0x38, together 0x3F. The entries 0 and 255 add nothing.
    const uint8_t extras[12] = {4, 3, 0, 255, 0, 0, 0, 0, 0, 0, 0, 0};
    // Group 6 covers physical floors 3 and 4, which is 0x0C. With group 4 that makes 0x38 | 0x0C =
    // 0x3C.
    const uint8_t groups6[12] = {6, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    struct Case {
        const char* what;
        uint32_t mode;
        // Selector 0 takes the floors that are in the given mode now, 1 takes every floor that
        // exists, 250 and 252 take the selection, and 251 takes none. Ordinary group numbers read
        // the group's row.
        uint8_t selector;
        const uint8_t* extra;
        uint64_t mask;
    } cases[] = {
        {"floors now manual", FLOOR_MANUAL, 0, nullptr, 0x03},
        {"floors now locked", FLOOR_LOCKED, 0, nullptr, ~0x3ull},
        {"every existing floor", FLOOR_EVENT, 1, nullptr, 0xFF},
        {"the selection", FLOOR_EVENT, 250, nullptr, 0x60},
        {"the selection for the command", FLOOR_MANUAL, 252, nullptr, 0x60},
        {"no floor", FLOOR_EVENT, 251, nullptr, 0},
        {"group 3", FLOOR_EVENT, 3, nullptr, 0x07},
        {"group 4", FLOOR_MANUAL, 4, nullptr, 0x38},
        {"group 3 with the card's other groups", FLOOR_EVENT, 3, extras, 0x3F},
        {"group 4 with another list", FLOOR_EVENT, 4, groups6, 0x3C},
        {"an empty group", FLOOR_EVENT, 249, nullptr, 0},
        {"group 253", FLOOR_EVENT, 253, nullptr, 0},
        {"group 255", FLOOR_EVENT, 255, nullptr, 0},
    };
    for (const Case& c : cases) {
        uint8_t set[64];
        // Fill the buffer with a value other than 0, so that any entry BuildFloorSet does not
        // write shows up as a floor too many.
        memset(set, 0xEE, sizeof(set));
        Floors().BuildFloorSet(set, c.mode, c.selector, c.extra);
        EXPECT_EQ(Mask(set), c.mask) << c.what;
    }
    EXPECT_FALSE(Floors().IsFloorInGroup(0, 3, FLOOR_EVENT)) << "no physical floor";
    EXPECT_FALSE(Floors().IsFloorInGroup(1, 0, FLOOR_EVENT)) << "group 0";
    EXPECT_TRUE(Floors().IsFloorInGroup(200, 1, FLOOR_EVENT)) << "group 1";
    EXPECT_FALSE(Floors().IsFloorInGroup(255, 3, FLOOR_EVENT));
}

TEST_F(Elevator, GroupsWithFloorSchedules)
{
    CElevator& f = Floors();
    schedules[20] = true;
    // Schedule-based modes follow each floor's schedule; manual ones the plain row.
    EXPECT_TRUE(f.IsFloorInGroup(1, 5, FLOOR_SCHEDULE));
    EXPECT_FALSE(f.IsFloorInGroup(2, 5, FLOOR_SCHEDULE));
    EXPECT_FALSE(f.IsFloorInGroup(2, 5, FLOOR_EVENT));
    EXPECT_TRUE(f.IsFloorInGroup(2, 5, FLOOR_MANUAL));
    EXPECT_TRUE(f.IsFloorInGroup(2, 5, FLOOR_MANUAL_TEMPORARY));
    EXPECT_FALSE(f.IsFloorInGroup(3, 5, FLOOR_MANUAL));
    // An operator's event unlock takes the plain membership.
    doors[0]->SetEventUnlock(true, 10, UNLOCK_SOURCE_OPERATOR, 1, 0);
    EXPECT_TRUE(f.IsFloorInGroup(2, 5, FLOOR_EVENT));
    EXPECT_FALSE(f.IsFloorInGroup(2, 5, FLOOR_SCHEDULE));

    // Two conditions apply: schedule 20 itself must be valid, and within group 5 each floor's own
    // schedule must be valid. Only physical floor 1 meets both, which is logical floor 0.
    EXPECT_EQ(f.GetScheduledFloors(20, 5), 0x1ull);
    EXPECT_EQ(f.GetScheduledFloors(20, 1), 0xFFull);
    EXPECT_EQ(f.GetScheduledFloors(20, 0), 0ull);
    EXPECT_EQ(f.GetScheduledFloors(21, 3), 0ull) << "schedule 21 is not valid";
    schedules[21] = true;
    EXPECT_EQ(f.GetScheduledFloors(21, 3), 0x7ull);
    EXPECT_TRUE(f.IsScheduleUsed(10));
    EXPECT_TRUE(f.IsScheduleUsed(11));
    EXPECT_FALSE(f.IsScheduleUsed(12));
    EXPECT_FALSE(f.IsScheduleUsed(0));
    // Turn the group's flag off and leave its schedule row in place. The row is then ignored, both
    // in the search for used schedules and in the membership test.
    controller->floorSchedules[5] = 0;
    EXPECT_FALSE(f.IsScheduleUsed(10));
    EXPECT_TRUE(f.IsFloorInGroup(2, 5, FLOOR_SCHEDULE)) << "plain membership once schedules are off";
}

TEST_F(Elevator, ScheduleFloorsFollowTheDoorsFloorSchedules)
{
    CElevator& f = Floors();
    schedules[20] = true;
    f.ClearFloorSelection();
    // Selections add up until ClearFloorSelection(), so a door with several floor schedules can
    // combine their groups.
    EXPECT_TRUE(f.SelectScheduleFloors(20, 3));
    EXPECT_TRUE(f.SelectScheduleFloors(30, 4)) << "schedule 30 not valid: nothing added, nothing lost";
    EXPECT_EQ(f.GetFloorMask(FLOOR_SCHEDULE), 0x7ull);
    f.ClearFloorSelection();
    f.SelectScheduleFloors(20, 4);
    f.SelectScheduleFloors(20, 0);
    EXPECT_EQ(f.GetFloorMask(FLOOR_SCHEDULE), 0x38ull) << "floors no longer selected return to locked";
    // The door's schedule modes: 1 every floor, 251 none, suppressed none.
    EXPECT_TRUE(f.ScheduleFloors(true, 1, false));
    EXPECT_EQ(f.GetFloorMask(FLOOR_SCHEDULE), 0xFFull);
    // The result tells whether floors are still unlocked afterwards. Selector 251 relocks none, so
    // the answer stays true until the last call relocks all of them.
    EXPECT_TRUE(f.ScheduleFloors(false, 251, false));
    EXPECT_TRUE(f.ScheduleFloors(false, 1, true)) << "suppressed: nothing relocked";
    EXPECT_FALSE(f.ScheduleFloors(false, 1, false));
    // By mask: each selected floor whose bit is set unlocks, others lock.
    f.SetFloorSelection(0x0F);
    EXPECT_TRUE(f.ScheduleFloorsByMask(true, 0x05));
    EXPECT_EQ(f.GetFloorMask(FLOOR_SCHEDULE), 0x05ull);
    EXPECT_FALSE(f.ScheduleFloorsByMask(false, 0x05));
}

TEST_F(Elevator, LaterGroupUnlockEndsTheEarlierOneAtOnce)
{
    CElevator& f = Floors();
    EXPECT_TRUE(f.TemporaryManualFloors(3, 30));
    EXPECT_EQ(Unlocked(), 0x07ull);
    Run(10);
    // Group unlocks replace each other: the new one locks the floors of the old one and has a time
    // of its own, which ends at 10 + 30 = 40.
    EXPECT_TRUE(f.TemporaryManualFloors(4, 30));
    EXPECT_EQ(Unlocked(), 0x38ull) << "group 3 relocks at once";
    EXPECT_EQ(f.GetFloorMask(FLOOR_MANUAL_TEMPORARY), 0x38ull);
    records.clear();
    // At 30 the first timer expires, although its floors have already been replaced. It must not
    // relock the floors of the second unlock.
    Run(20);   // the first unlock's timer runs out: the second one stays
    EXPECT_EQ(Unlocked(), 0x38ull);
    ASSERT_FALSE(records.empty());
    EXPECT_EQ(records.back().code, DOOR_RECORD_UNLOCK_STATUS);
    // 34 is 0x20 + 0x02, so the door is still reported as unlocked, by a manual action.
    EXPECT_EQ(records.back().word1, 34);
    Run(9);
    EXPECT_EQ(Unlocked(), 0x38ull);
    Run(1);
    EXPECT_EQ(Unlocked(), 0ull);
    // A timer id of 0 shows that the floor has no timer left.
    EXPECT_EQ(f.Floor(3).timerId, 0u);
}

TEST_F(Elevator, SelectedTemporaryUnlocksEndByTheirOwnTimer)
{
    CElevator& f = Floors();
    f.SetFloorSelection(0x1);
    f.TemporaryManualSelectedFloors(10);
    Run(5);
    f.SetFloorSelection(0x2);
    // Unlocks by selection do not replace each other as group unlocks do. Floor 0 ends at 10 and
    // floor 1, started at 5, ends at 15.
    f.TemporaryManualSelectedFloors(10);
    EXPECT_EQ(Unlocked(), 0x3ull);
    Run(5);
    EXPECT_EQ(Unlocked(), 0x2ull);
    Run(5);
    EXPECT_EQ(Unlocked(), 0ull);
    // A time of 0 still ends.
    f.TemporaryManualSelectedFloors(0);
    EXPECT_EQ(Unlocked(), 0x2ull);
    Run(1);
    EXPECT_EQ(Unlocked(), 0ull);
    // Manual floors clear schedule and event floors.
    f.ScheduleFloors(true, 1, false);
    // The manual unlock of group 3 takes floors 0 to 2, and the schedule mode is cleared on all
    // floors, not just on those three.
    f.ManualFloors(true, 3);
    EXPECT_EQ(f.GetFloorMask(FLOOR_MANUAL), 0x7ull);
    EXPECT_EQ(f.GetFloorMask(FLOOR_SCHEDULE), 0ull);
    EXPECT_FALSE(f.ManualFloors(false, 0));
}

TEST_F(Elevator, FloorTimersFindTheirDoor)
{
    CElevator& f = Floors();
    f.TemporaryManualFloors(3, 5);
    // NextTimerId() gives the id for the next timer, so the one before it belongs to the timer
    // just started.
    uint32_t id = f.NextTimerId() - 1;
    // The timer is addressed by the door's handle plus the id. The door is found when both agree;
    // a message with the right id but another address finds none.
    TimerMessage m = {doors[0]->GetHandle() + id, kTimerElevatorFloorAlt, 0, id, 0, kTimerOneShot};
    EXPECT_EQ(CElevator::GetTimerDoor(m), doors[0]);
    TimerMessage stranger = {12345678, kTimerElevatorFloorAlt, 0, id, 0, kTimerOneShot};
    EXPECT_EQ(CElevator::GetTimerDoor(stranger), nullptr);
    CElevator::OnFloorTimer(nullptr, m);
    CElevator::OnFloorTimer(doors[1], m);
    EXPECT_EQ(Unlocked(), 0x07ull) << "no door or a door without elevator: nothing";
    // The elevator goes while its timer runs: the expiry finds nothing.
    ElevatorDoor(false);
    Run(6);
    EXPECT_FALSE(doors[0]->HasElevator());
}

TEST_F(Elevator, EventFloorsGiveBackScheduleFloorsStillScheduled)
{
    CElevator& f = Floors();
    schedules[20] = true;
    f.ClearFloorSelection();
    f.SelectScheduleFloors(20, 3);   // floors 0-2 by schedule
    f.SetFloorSelection(0x80);
    f.ManualSelectedFloors(true);    // floor 7 manual
    const uint8_t card[12] = {6, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_TRUE(f.EventFloors(true, 4, 0, card));
    // Group 4 gives 0x38 and the card's group 6 gives 0x0C, together 0x3C. Floor 2 was unlocked by
    // schedule and moves to event mode, which leaves 0x03 by schedule.
    EXPECT_EQ(f.GetFloorMask(FLOOR_EVENT), 0x3Cull);
    EXPECT_EQ(f.GetFloorMask(FLOOR_SCHEDULE), 0x03ull);
    // At relock floor 0 has left the scheduled mask.
    EXPECT_TRUE(f.EventFloors(false, 0, 0x06, nullptr));
    EXPECT_EQ(f.GetFloorMask(FLOOR_EVENT), 0ull);
    EXPECT_EQ(f.GetFloorMask(FLOOR_SCHEDULE), 0x06ull);
    EXPECT_EQ(f.GetFloorMask(FLOOR_MANUAL), 0x80ull);
    EXPECT_EQ(Unlocked(), 0x86ull);
    // Schedule floors clear event floors.
    f.EventFloors(true, 4, 0, nullptr);
    f.ScheduleFloors(true, 251, false);
    EXPECT_EQ(f.GetFloorMask(FLOOR_EVENT), 0ull);
}

TEST_F(Elevator, DisablingFloorGroupOneDisablesEveryFloor)
{
    CElevator& f = Floors();
    f.ManualFloors(true, 1);
    f.SetFloorGroupDisabled(true, 1);
    EXPECT_EQ(f.GetDisabledFloorMask(), 0xFFull);
    EXPECT_TRUE(f.HasDisabledFloor());
    // Disabling hides the manual mode and does not erase it. All 8 floors are unlocked again as
    // soon as the group is enabled.
    EXPECT_EQ(Unlocked(), 0ull);
    ASSERT_FALSE(records.empty());
    EXPECT_EQ(records.back().code, DOOR_RECORD_DISABLED_STATUS);
    EXPECT_EQ(records.back().word1, 0x20 | 0x80);
    f.SetFloorGroupDisabled(false, 1);
    EXPECT_FALSE(f.HasDisabledFloor());
    // Bit 0x80 is reported while a floor is disabled and goes when the last one is enabled again.
    EXPECT_EQ(records.back().word1, 0x20);
    EXPECT_EQ(Unlocked(), 0xFFull);
    // Group 0: the floors now locked; 252: the selection.
    f.ManualFloors(false, 3);
    f.SetFloorGroupDisabled(true, 0);
    // Look at the low 8 bits only, because the floors without a physical floor are locked too and
    // may be part of the mask.
    EXPECT_EQ(f.GetDisabledFloorMask() & 0xFF, 0x07ull);
    f.SetFloorSelection(0x80);
    f.SetFloorGroupDisabled(true, 252);
    // Disabling adds to what is already disabled: 0x07 | 0x80 = 0x87. Of the 8 floors that leaves
    // 0x78.
    EXPECT_EQ(f.GetDisabledFloorMask() & 0xFF, 0x87ull);
    EXPECT_EQ(Unlocked(), 0x78ull);
}

TEST_F(Elevator, FloorReachedEndsTheEventUnlockAndSwitchesFloorOutputs)
{
    CElevator& f = Floors();
    CDoor& door = *doors[0];
    door.SetEventUnlock(true, 10, UNLOCK_SOURCE_ACCESS, 1, 0);
    f.EventFloors(true, 3, 0, nullptr);
    // The door must be waiting for a floor, so that the floor reached next counts as the
    // passenger's choice and ends the unlock.
    door.SetWaitingForFloor(true);
    Events();
    f.OnFloorEvent(1);
    // The event gives logical floor 1; the door keeps the physical floor 2 beside it.
    EXPECT_EQ(door.GetSelectedPhysicalFloor(), 2);
    EXPECT_EQ(door.GetSelectedFloor(), 1);
    EXPECT_FALSE(door.IsUnlocked()) << "the event unlock ends";
    bool selected = false;
    for (const ControllerEvent& e : Events())
        selected = selected || (e.type == CONTROLLER_EVENT_FLOOR_SELECTION && e.sub == 0 && e.value == 1);
    EXPECT_TRUE(selected);
    EXPECT_EQ(outputs.calls.back(), (OutputCall{0, CElevator::kOutputFloorUnlocked, true}));
    // Locked door: the floor output only.
    f.OnFloorEvent(5);
    EXPECT_EQ(outputs.calls.back(), (OutputCall{0, CElevator::kOutputFloorLocked, true}));
    EXPECT_EQ(door.GetSelectedPhysicalFloor(), 2);
    f.OnCabinOpened();
    EXPECT_EQ(outputs.calls.back(), (OutputCall{0, CElevator::kOutputFloorUnlocked, true}));
    // The cabin opening while unlocked selects no physical floor.
    f.EventFloors(false, 0, 0, nullptr);
    // This unlock names no floors, so there is no event floor for the opening cabin to end.
    door.SetEventUnlock(true, 10, UNLOCK_SOURCE_ACCESS, CElevator::kSelectNone, nullptr);
    f.OnCabinOpened();
    EXPECT_EQ(door.GetSelectedPhysicalFloor(), 0);
    EXPECT_TRUE(door.IsUnlocked()) << "no event floors: the unlock stays";

    // Floors out of range, from the wire or a call, are refused.
    size_t calls = outputs.calls.size();
    f.OnFloorEvent(64);
    f.OnFloorEvent(255);
    EXPECT_EQ(outputs.calls.size(), calls);
    // Attaching connects floor input events from the controller to the elevators. Here it is done
    // without an access decision.
    ASSERT_TRUE(AttachElevators(controller.get(), nullptr));
    auto floorInput = [this](uint16_t sub, uint64_t value) {
        ControllerEvent e = {};
        e.type = CONTROLLER_EVENT_FLOOR_INPUT;
        e.sub = sub;
        e.value = value;
        controller->ProcessControllerEvent(e);
    };
    floorInput(0, 64);
    floorInput(16, 1);
    floorInput(1, 1);   // door 1 has no elevator
    EXPECT_EQ(outputs.calls.size(), calls);
    // The floor is taken from the low byte alone, so 0x0102 means floor 2 and the upper byte is
    // ignored.
    floorInput(0, 0x0102);   // low byte: floor 2
    ASSERT_EQ(outputs.calls.size(), calls + 1);
    EXPECT_EQ(outputs.calls.back(), (OutputCall{0, CElevator::kOutputFloorLocked, true}));
}

TEST_F(Elevator, FloorInputsAskTheAccessDecisionAndAreRecorded)
{
    uint8_t* input9 = inputDefinitions[9];
    // Byte 44 of an input definition holds the schedule, byte 45 the floor, and the bytes from 46
    // on hold one flag per door. That is why byte 47 further down makes an input belong to door 1.
    input9[44] = 10;   // floor schedule (valid)
    input9[45] = 4;    // floor
    input9[46] = 1;    // a floor input of door 0
    doors[0]->SetWaitingForFloor(true);
    full.clear();
    doors[0]->OnInputChanged(9, 2);
    // The source is the input number plus 1, so input 9 is passed on as 10.
    EXPECT_EQ(decisions, (std::vector<Decision>{{0, false, 4, 10}}));
    ASSERT_EQ(full.size(), 1u);
    EXPECT_EQ(full[0].code, CElevator::kRecordFloorInput);
    EXPECT_EQ(full[0].Word(0), 0);
    EXPECT_EQ(full[0].Word(2), 0);
    EXPECT_EQ(full[0].Word(4), 0);    // door
    EXPECT_EQ(full[0].Word(6), 9);    // input
    EXPECT_EQ(full[0].Word(8), 4);    // floor
    EXPECT_EQ(full[0].Word(10), 0);   // granted

    input9[44] = 11;   // schedule not valid: denied
    doors[0]->OnInputChanged(9, 2);
    // A refused request is still passed to the access decision, marked as denied, and it is still
    // recorded, with 1 in place of 0 in the last word.
    EXPECT_EQ(decisions.back(), (Decision{0, true, 4, 10}));
    EXPECT_EQ(full.back().Word(10), 1);
    // Not an alarm state, another door's input, no definition, out of range: nothing.
    size_t before = decisions.size();
    doors[0]->OnInputChanged(9, 0);
    inputDefinitions[3][47] = 1;
    doors[0]->OnInputChanged(3, 2);
    doors[0]->OnInputChanged(40, 2);
    Floors().OnFloorInput(256, 2);
    Floors().OnFloorInput(0xFFFF, 2);
    EXPECT_EQ(decisions.size(), before);
}

TEST_F(Elevator, FloorSelectionRecordCarriesThePendingCard)
{
    full.clear();
    Floors().ReportFloorSelection(0x0203, 13);
    ASSERT_EQ(full.size(), 1u);
    const FullRecord& r = full[0];
    EXPECT_EQ(r.code, CElevator::kRecordFloorSelection);
    EXPECT_EQ(r.data[0], 0);    // door
    EXPECT_EQ(r.data[1], 13);   // status
    EXPECT_EQ(r.Word(2), 0x0203);
    // The pending card number 0x0102030405060708 is stored with its low byte first, from byte 4 of
    // the record on.
    const uint8_t card[8] = {8, 7, 6, 5, 4, 3, 2, 1};
    EXPECT_EQ(memcmp(r.data.data() + 4, card, 8), 0);
    // Discard what has been posted so far, so that the count below belongs to this one change.
    Events();
    Floors().ManualFloors(true, 4);
    EXPECT_EQ(FloorOutputEvents(), 1u) << "every change publishes the floor outputs";
}

TEST_F(Elevator, AttachedToTheAccessDecision)
{
    CAccess access(controller.get(), nullptr, nullptr);
    ASSERT_TRUE(AttachElevators(controller.get(), &access));
    // A completed floor selection records the door's selected physical floor.
    doors[0]->SetSelectedPhysicalFloor(6);
    full.clear();
    access.Services().activateSelectedFloor(0);
    access.Services().activateSelectedFloor(1);    // no elevator
    access.Services().activateSelectedFloor(200);  // no such door
    ASSERT_EQ(full.size(), 1u);
    EXPECT_EQ(full[0].code, CElevator::kRecordFloorSelection);
    EXPECT_EQ(full[0].data[1], ACCESS_GRANTED);
    EXPECT_EQ(full[0].Word(2), 6);
    // Attaching has replaced the fixture's source of card numbers with the access object, which
    // has no card pending. The fixture's own source would have given 0x0708 in this word.
    EXPECT_EQ(full[0].Word(4), 0) << "no pending card";
    // A floor input's decision reaches the door as a remote grant.
    inputDefinitions[2][44] = 1;
    inputDefinitions[2][45] = 3;
    inputDefinitions[2][46] = 1;
    EXPECT_FALSE(doors[0]->IsUnlocked());
    // The whole path is covered here: the input change goes to the elevator, from there to the
    // access decision, and comes back to the door as an unlock.
    doors[0]->OnInputChanged(2, 2);
    EXPECT_TRUE(doors[0]->IsUnlocked());
    EXPECT_EQ(doors[0]->GetUnlockSource(), 3) << "the input number + 1";
}
