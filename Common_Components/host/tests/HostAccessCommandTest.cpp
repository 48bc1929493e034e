/*
 * Runs host messages for doors, cards, access decisions and controller queries through the
 * protocol object, then looks at what reached the doors, the recorded outputs, the card table, the
 * event queue and the answer buffer. The fixture adds a card manager and an access object to the
 * controller and hands them to the protocol, so a test can take either away and expect a refusal.
 * Execute returns 1 for an accepted message and 0 for a refused one. Taking events empties the
 * queue, so a later check sees only what came after it.
 */
#include "access/CAccess.h"
#include "access/CCardManager.h"
#include "core/NetworkIdentityRecord.h"
#include "host/HostMessage.h"
#include "host/tests/HostCommandFixture.h"

namespace {

class HostAccessCommand : public HostCommandTest {
protected:
    // The base SetUp comes first because it creates the controller that the card manager and the
    // access object are built on.
    void SetUp() override
    {
        HostCommandTest::SetUp();
        cards.reset(new CCardManager(controller.get()));
        ASSERT_TRUE(cards->IsReady());
        RegisterCardManagerOwner(controller.get(), cards.get());
        controller->SetCardManager(cards.get());
        // Only doors 0 to 3 have a reader here, which is why the card presented further down goes
        // to door 2.
        cards->doorHasReader = [](uint8_t door) { return door < 4; };
        access.reset(new CAccess(controller.get(), cards.get(), nullptr));
        protocol.SetAccess(access.get());
        // Static storage keeps the buffer valid after SetUp returns. It is shared between tests,
        // so it is cleared before it is filled again.
        static uint8_t pcb[1024];
        memset(pcb, 0, sizeof(pcb));
        // Low byte first, bytes 92 to 95 give 0x12345678, the serial number that query 60/41 has
        // to carry to match this board.
        pcb[92] = 0x78;
        pcb[93] = 0x56;
        pcb[94] = 0x34;
        pcb[95] = 0x12;
        protocol.SetBoardData(pcb);
    }
    // Takes things down in reverse: the protocol and the controller drop their pointers before the
    // objects go, and the base comes last because it destroys the controller.
    void TearDown() override
    {
        protocol.SetAccess(nullptr);
        access.reset();
        controller->SetCardManager(nullptr);
        cards.reset();
        HostCommandTest::TearDown();
    }

    // Message 48 or 50: add flag, then the host card record from byte 3.
    static Bytes CardMessage(uint8_t code, bool add, uint64_t number, uint8_t sector, uint8_t hostFlags)
    {
        // The length byte does not count itself, so 42 gives 43 bytes: three before the record and
        // a 40-byte basic record. Code 50 has 79 bytes and a 76-byte record.
        Bytes m = Message(code, code == 48 ? 42 : 78);
        m[2] = add ? 1 : 0;
        m[3] = hostFlags;
        m[4] = 7;        // access level
        m[5] = sector;   // area
        m[6] = 0x39;     // PIN 12345 (0x3039)
        m[7] = 0x30;
        // The number goes low byte first into bytes 10 to 17: 0x123456 puts 0x56, 0x34 and 0x12 in
        // bytes 10 to 12.
        for (int i = 0; i < 8; ++i)
            m[10 + i] = static_cast<uint8_t>(number >> (8 * i));
        return m;
    }
    // A result of 0 from FindCard means not found, and the handle is then ignored. The pointer
    // returned belongs to the card manager.
    CardHandle* Find(uint64_t number)
    {
        CardHandle* handle = nullptr;
        return cards->FindCard(number, handle) != 0 ? handle : nullptr;
    }

    std::unique_ptr<CCardManager> cards;
    std::unique_ptr<CAccess> access;
};

}  // namespace

// Message 27 has the door in byte 2 and the flags in byte 3. With 0x38 bits 5, 4 and 3 are set and
// the source is 270; with 0x28 bit 4 is clear and it is 269; with neither swipe bit it is 257.
TEST_F(HostAccessCommand, PermanentDoorActionTakesModeAndSource)
{
    struct Case {
        uint8_t flags;
        uint16_t source;
    };
    // Bits 4 and 3 name triple and double swipe; bit 4 wins.
    const Case cases[] = {{0x38, 270}, {0x28, 269}, {0x30, 270}, {0x20, 257}};
    // Door 2 stays unlocked between the cases. Neighbouring cases expect different sources, so a
    // source left over from the case before would show.
    for (const Case& c : cases) {
        Bytes m = Message(27, 3);
        m[2] = 2;
        m[3] = c.flags;   // bit 5 unlock, mode 0 (manual)
        EXPECT_EQ(Execute(m), 1);
        EXPECT_EQ(doors[2]->GetUnlockSource(), c.source) << int(c.flags);
        EXPECT_EQ(doors[2]->GetLockStatus(), ACTIVATION_MODE_MANUAL);
    }
    Bytes lock = Message(27, 3);
    lock[2] = 2;
    EXPECT_EQ(Execute(lock), 1);
    EXPECT_EQ(doors[2]->GetLockStatus(), kLockStatusLocked);

    // Door numbers past the table, or a door without its object, are refused.
    Bytes bad = Message(27, 3);
    bad[2] = 16;
    bad[3] = 0x20;
    EXPECT_EQ(Execute(bad), 0);
    // The doors array still owns the door, so detaching it from the controller does not free it.
    // Its lock status can be read afterwards to show that the unlock did not reach it.
    controller->SetDoor(5, nullptr);
    bad[2] = 5;
    EXPECT_EQ(Execute(bad), 0);
    controller->SetDoor(5, doors[5]);
    EXPECT_EQ(doors[5]->GetLockStatus(), kLockStatusLocked);
}

TEST_F(HostAccessCommand, TemporaryDoorActionAndEnableDisable)
{
    // The time is sent low byte first: 0x2C + 256 * 0x01 = 300.
    Bytes temporary = {28, 5, 1, 0x2C, 0x01, 1};   // door 1, 300, manual
    EXPECT_EQ(Execute(temporary), 1);
    EXPECT_EQ(doors[1]->GetLockStatus(), ACTIVATION_MODE_MANUAL);
    EXPECT_TRUE(doors[1]->IsTimerRunning(DOOR_TIMER_TEMPORARY_MANUAL));
    EXPECT_EQ(doors[1]->GetUnlockSource(), UNLOCK_SOURCE_OPERATOR);
    EXPECT_EQ(Execute({28, 5, 16, 10, 0, 1}), 0);

    // Disable the door: outputs follow event 22, the disabled status is reported.
    records.clear();
    // In message 29 bit 5 asks for disabling, and without bit 1 it applies to the whole door. The
    // records were cleared just before, so exactly one new record is expected.
    EXPECT_EQ(Execute({29, 3, 3, 0x20}), 1);
    EXPECT_TRUE(doors[3]->IsDisabled());
    ASSERT_FALSE(outputs.calls.empty());
    EXPECT_EQ(outputs.calls.back(), (OutputEventCall{3, DOOR_OUTPUT_DISABLED, true}));
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].code, DOOR_RECORD_DISABLED_STATUS);
    EXPECT_EQ(records[0].word1, 0x50);
    // Disable the contact only (bit 1): door and contact parts are reported.
    records.clear();
    EXPECT_EQ(Execute({29, 3, 0, 0x22}), 1);
    EXPECT_NE(doors[0]->GetContactDisableState(), 0);
    EXPECT_FALSE(doors[0]->IsDisabled());
    ASSERT_FALSE(records.empty());
    // More than one record may have been written here, so only the last is compared.
    EXPECT_EQ(records.back().code, DOOR_RECORD_DISABLED_STATUS);
    EXPECT_EQ(records.back().word1, 0x13);
    EXPECT_EQ(Execute({29, 3, 200, 0x20}), 0);
}

TEST_F(HostAccessCommand, OutputActionOnEventHoldsAlarmStatesWhileTheHostDecides)
{
    // Bit 5 of byte 3 switches the event in byte 4 on. The door remembers the event as held
    // because the fixture leaves the decision to the host (mode 2).
    EXPECT_EQ(Execute({37, 4, 4, 0x20, DOOR_OUTPUT_ARMED, 0}), 1);
    EXPECT_EQ(doors[4]->GetHostHeldOutputEvent(), DOOR_OUTPUT_ARMED);
    EXPECT_EQ(outputs.calls.back(), (OutputEventCall{4, DOOR_OUTPUT_ARMED, true}));
    // The same event with bit 5 clear ends the hold and also passes the event on as switched off.
    EXPECT_EQ(Execute({37, 4, 4, 0x00, DOOR_OUTPUT_ARMED, 0}), 1);
    EXPECT_EQ(doors[4]->GetHostHeldOutputEvent(), DOOR_OUTPUT_NONE_HELD);
    EXPECT_EQ(outputs.calls.back(), (OutputEventCall{4, DOOR_OUTPUT_ARMED, false}));
    // Another event is switched without being held.
    EXPECT_EQ(Execute({37, 4, 4, 0x20, 5, 0}), 1);
    EXPECT_EQ(doors[4]->GetHostHeldOutputEvent(), DOOR_OUTPUT_NONE_HELD);
    // While the controller decides itself nothing is held.
    controller->definition.localDecisionMode = 1;
    EXPECT_EQ(Execute({37, 4, 4, 0x20, DOOR_OUTPUT_EXIT_DELAY, 0}), 1);
    EXPECT_EQ(doors[4]->GetHostHeldOutputEvent(), DOOR_OUTPUT_NONE_HELD);

    // The count is taken before the two bad messages, event 40 and door 16, to show that a refused
    // message switches no output.
    const size_t before = outputs.calls.size();
    EXPECT_EQ(Execute({37, 4, 4, 0x20, 40, 0}), 0);
    EXPECT_EQ(Execute({37, 4, 16, 0x20, 23, 0}), 0);
    EXPECT_EQ(outputs.calls.size(), before);
}

// Byte 3 of message 24 carries the decision: bit 7 denies, and bit 3 grants without unlocking. A
// grant reports the access event and a denial reports event 1.
TEST_F(HostAccessCommand, HostGrantUnlocksAndDenyDoesNot)
{
    EXPECT_EQ(Execute({24, 3, 1, 0x00}), 1);   // grant
    EXPECT_TRUE(doors[1]->IsUnlocked());
    EXPECT_EQ(doors[1]->GetUnlockSource(), UNLOCK_SOURCE_ONE_TIME_ACCESS);
    EXPECT_EQ(outputs.calls.back(), (OutputEventCall{1, DOOR_OUTPUT_ACCESS, true}));
    // 0x98 is 24 (0x18) with bit 7 set, and it is still handled as message 24.
    EXPECT_EQ(Execute({0x98, 3, 2, 0x80}), 1);   // deny (with the flag bit)
    EXPECT_FALSE(doors[2]->IsUnlocked());
    EXPECT_EQ(outputs.calls.back(), (OutputEventCall{2, 1, true}));
    EXPECT_EQ(Execute({24, 3, 3, 0x08}), 1);   // grant without unlock
    EXPECT_FALSE(doors[3]->IsUnlocked());

    EXPECT_EQ(Execute({24, 3, 16, 0x00}), 0);
    protocol.SetAccess(nullptr);
    // This is the grant that was accepted at the top; without the access object it is refused.
    EXPECT_EQ(Execute({24, 3, 1, 0x00}), 0);
}

TEST_F(HostAccessCommand, CardDefinitionsAddDeleteAndAreSaved)
{
    EXPECT_EQ(Execute(CardMessage(48, true, 0x123456, 3, 0x04)), 1);
    CardHandle* basic = Find(0x123456);
    ASSERT_NE(basic, nullptr);
    const CardRecord stored = basic->record;   // packed: read by copy
    EXPECT_EQ(stored.accessLevel, 7);
    // The PIN arrives as the binary number 12345 and is stored with one decimal digit in each four
    // bits, hence 0x12345.
    EXPECT_EQ(static_cast<uint32_t>(stored.pin), 0x12345u);
    EXPECT_EQ(stored.flags, kCardFlagNeedsPin);
    // The area is kept in the handle's flags, beside other bits, so it is masked out before the
    // comparison.
    EXPECT_EQ(basic->flags & kHandleSectorMask, 3);

    EXPECT_EQ(Execute(CardMessage(50, true, 0x222222, 1, 0x00)), 1);
    CardHandle* extended = Find(0x222222);
    ASSERT_NE(extended, nullptr);
    EXPECT_EQ(extended->record.flags, kCardFlagExtended);

    // A number above 24 bits is kept in 24 bits without long card numbers,
    // and the delete with the same number reaches that card.
    EXPECT_EQ(Execute(CardMessage(48, true, 0x7F333333ull, 1, 0)), 1);
    EXPECT_NE(Find(0x333333), nullptr);
    EXPECT_EQ(Execute(CardMessage(48, false, 0x7F333333ull, 0, 0)), 1);
    EXPECT_EQ(Find(0x333333), nullptr);

    // Number 0 is no card: the add is refused.
    EXPECT_EQ(Execute(CardMessage(48, true, 0, 1, 0)), 0);

    RunSaveRule();
    // The expected records start zeroed, so fields that are not named must be zero in the file
    // too. The card deleted above must not appear, leaving 2 * 75 = 150 bytes.
    CardRecord first = {};
    first.cardNumber = 0x123456;
    first.pin = 0x12345;
    first.accessLevel = 7;
    first.flags = kCardFlagNeedsPin;
    CardRecord second = {};
    second.cardNumber = 0x222222;
    second.pin = 0x12345;
    second.accessLevel = 7;
    second.flags = kCardFlagExtended;
    Bytes data(reinterpret_cast<uint8_t*>(&first), reinterpret_cast<uint8_t*>(&first) + 75);
    data.insert(data.end(), reinterpret_cast<uint8_t*>(&second), reinterpret_cast<uint8_t*>(&second) + 75);
    // Cards.DAT: header with the record size, then one block per card.
    EXPECT_EQ(ReadAll(Path("/RamDisk/Cards.DAT")), ComponentFileBytes(21, data.data(), 150, 75));

    controller->SetCardManager(nullptr);
    EXPECT_EQ(Execute(CardMessage(48, true, 0x444444, 1, 0)), 0);
    EXPECT_EQ(Execute(CardMessage(50, false, 0x123456, 1, 0)), 0);
}

TEST_F(HostAccessCommand, LoadAndProcessCardPresentsTheCardAtTheDoor)
{
    // The record starts at byte 4 here, one later than in messages 48 and 50, so the card number
    // begins at byte 11. Bytes 0x21, 0x43, 0x05 make 0x054321.
    Bytes m = Message(26, 43);   // a basic record of 40 bytes
    m[2] = 2;                    // door
    m[3] = 0x01;                 // add, present (bit 7 clear)
    m[5] = 9;                    // level
    m[6] = 2;                    // sector
    m[11] = 0x21;
    m[12] = 0x43;
    m[13] = 0x05;
    EXPECT_EQ(Execute(m), 1);
    EXPECT_NE(Find(0x054321), nullptr);
    std::vector<ControllerEvent> events = TakeEvents();
    ASSERT_TRUE(Has(events, CONTROLLER_EVENT_CARD_READ, 2));
    for (const ControllerEvent& e : events) {
        if (e.type == CONTROLLER_EVENT_CARD_READ) {
            EXPECT_EQ(e.value, 0x054321u);
        }
    }

    // Only the flag byte changes, so the delete names the card just added.
    m[3] = 0x80;   // delete, do not present
    EXPECT_EQ(Execute(m), 1);
    EXPECT_EQ(Find(0x054321), nullptr);
    EXPECT_FALSE(Has(TakeEvents(), CONTROLLER_EVENT_CARD_READ, 2));

    m[2] = 16;
    m[3] = 0x01;
    EXPECT_EQ(Execute(m), 0);
    // The door number is checked before the card is stored: a refused message leaves no card
    // behind.
    EXPECT_EQ(Find(0x054321), nullptr);
    // A message cut short is read as zero-filled, never past its end.
    EXPECT_EQ(Execute({26, 3, 1, 0x81}), 0);   // number 0: refused
}

TEST_F(HostAccessCommand, CardQueryAnswersAreaAndFlags)
{
    ASSERT_EQ(Execute(CardMessage(50, true, 0xABCDEF, 5, 0x03)), 1);
    EXPECT_EQ(Execute({60, 7, 0xEF, 0xCD, 0xAB, 0, 0, 0, 0, 0}), 1);
    // The length counts itself but not the byte before it: 13 stands for 12 content bytes, namely
    // two code bytes, eight of the number, the area and the flags.
    EXPECT_EQ(answer[1], 13);
    EXPECT_EQ(Answer(), (Bytes{60, 7, 0xEF, 0xCD, 0xAB, 0, 0, 0, 0, 0, 5, 0x83}));
    // An unknown card is still answered: the number comes back with area 0xFF and flags 0.
    EXPECT_EQ(Execute({60, 7, 1, 2, 3, 0, 0, 0, 0, 0}), 1);
    EXPECT_EQ(Answer(), (Bytes{60, 7, 1, 2, 3, 0, 0, 0, 0, 0, 0xFF, 0}));
}

TEST_F(HostAccessCommand, FirmwareProgressAndControllerAddressQueries)
{
    EXPECT_EQ(Execute({60, 8}), 1);
    EXPECT_EQ(answer[1], 248);
    Bytes expected(247, 0);
    expected[0] = 60;
    expected[1] = 8;
    EXPECT_EQ(Answer(), expected);

    // The new address is the header argument 0x85, not the four payload bytes.
    EXPECT_EQ(Execute({60, 30, 0x12, 0x34, 0x56, 0x78}, 0x85), 1);
    EXPECT_EQ(controller->definition.controllerAddress, 0x85);
    EXPECT_EQ(answer[1], 0);
    EXPECT_TRUE(Has(TakeEvents(), CONTROLLER_EVENT_COMPONENT_MODIFIED, 1));
}

TEST_F(HostAccessCommand, IdentityQueriesActOnlyDuringTheExchange)
{
    EXPECT_EQ(Execute({60, 40}), 1);
    EXPECT_EQ(answer[1], 0);
    controller->identityState = 2;
    EXPECT_EQ(Execute({60, 40}), 1);
    // 131 stands for 130 content bytes: the two codes and 128 bytes of the identity record.
    EXPECT_EQ(answer[1], 131);
    NetworkIdentityRecord own = {};
    controller->BuildNetworkIdentity(&own, nullptr);
    Bytes expected{60, 40};
    expected.insert(expected.end(), reinterpret_cast<uint8_t*>(&own), reinterpret_cast<uint8_t*>(&own) + 128);
    EXPECT_EQ(Answer(), expected);

    // The last byte makes this 0x13345678. The message is accepted, but the exchange stays open
    // because the number is not this board's.
    EXPECT_EQ(Execute({60, 41, 0x78, 0x56, 0x34, 0x13}), 1);   // another serial number
    EXPECT_EQ(controller->identityState, 2);
    EXPECT_EQ(Execute({60, 41, 0x78, 0x56, 0x34, 0x12}), 1);
    EXPECT_EQ(controller->identityState, 0);
    controller->identityState = 2;
    EXPECT_EQ(Execute({60, 42}), 1);
    EXPECT_EQ(controller->identityState, 0);
    // Message 60/42 ends only state 2; state 1 is left as it was.
    controller->identityState = 1;
    EXPECT_EQ(Execute({60, 42}), 1);
    EXPECT_EQ(controller->identityState, 1);
}
