// The board inputs as the doors read them: reported states reach every door
// once per change, input groups come from the controller's table.
#include <gtest/gtest.h>
#include "access/CBoardInputs.h"
#include "access/tests/DoorBench.h"

namespace {

class BoardInputs : public DoorBench {
protected:
    void SetUp() override
    {
        DoorBench::SetUp();
        board.reset(new CBoardInputs(controller.get()));
        CDoor::Services().inputs = board.get();
    }
    void TearDown() override
    {
        DoorBench::TearDown();
        board.reset();
    }
    std::unique_ptr<CBoardInputs> board;
};

}  // namespace

TEST_F(BoardInputs, StateChangesReachTheDoorsOnce)
{
    FactoryDoor(0);   // contact input 0
    board->ProcessInputEvent(0, 2);
    EXPECT_EQ(board->GetState(0), CBoardInputs::kStateAlarm);
    EXPECT_EQ(DoorEvents(), std::vector<uint16_t>{DOOR_EVENT_FORCED_OPEN});

    // The same state again, and tamper or trouble reports, change nothing.
    records.clear();
    board->ProcessInputEvent(0, 2);
    for (uint64_t kind : {1u, 3u, 4u, 5u, 6u, 7u})
        board->ProcessInputEvent(0, kind);
    EXPECT_EQ(board->GetState(0), CBoardInputs::kStateAlarm);
    EXPECT_TRUE(records.empty());

    board->ProcessInputEvent(0, 0);
    EXPECT_EQ(board->GetState(0), CBoardInputs::kStateNormal);
    EXPECT_EQ(DoorEvents(), std::vector<uint16_t>{DOOR_EVENT_FORCED_OPEN_RESTORED});
}

TEST_F(BoardInputs, InputsOutOfRangeAreRefused)
{
    FactoryDoor(0);
    for (unsigned input : {256u, 4096u, 65535u})
        board->ProcessInputEvent(input, 2);
    EXPECT_TRUE(records.empty());
    EXPECT_EQ(board->GetState(256), CBoardInputs::kStateNormal);
    board->SetDoorShuntMask(256, 0xFFFF);
    EXPECT_EQ(board->GetDoorShuntMask(256), 0);
    EXPECT_EQ(board->GetAuxiliaryFlag(0), 0);
}

TEST_F(BoardInputs, GroupsFollowTheControllerTable)
{
    controller->inputGroups[5 * 256 + 9] = 1;
    EXPECT_TRUE(board->IsInInputGroup(9, 5));
    EXPECT_FALSE(board->IsInInputGroup(8, 5));
    EXPECT_TRUE(board->IsInInputGroup(200, 1));   // group 1: every input
    EXPECT_FALSE(board->IsInInputGroup(9, 0));
    EXPECT_FALSE(board->IsInInputGroup(9, 200));
    EXPECT_FALSE(board->IsInInputGroup(256, 1));

    // A door whose contact is group 5 opens with its member input.
    doors[1]->SetDefaultDefinition();
    DoorDefinition d = doors[1]->Definition();
    d.contactIsInput = 0;
    d.contactIsGroup = 1;
    d.contactNumber = 5;
    Install(1, d);
    board->ProcessInputEvent(8, 2);
    EXPECT_TRUE(DoorEvents(1).empty());
    board->ProcessInputEvent(9, 2);
    EXPECT_EQ(DoorEvents(1), std::vector<uint16_t>{DOOR_EVENT_FORCED_OPEN});
}
