/*
 * Checks what a door definition may hold and how the sixteen of them survive a trip through the
 * doors file. The file tests start from the factory definitions, change a field or a file byte,
 * then save or load and compare the result. The layout they rely on is an 8-byte header, sixteen
 * 808-byte records and a 4-byte checksum, so record n starts at 8 + 808 * n. The last tests leave
 * the file aside and cover range checks, access-level tables, lock status and which credentials a
 * door takes.
 */
#include <fstream>
#include <iterator>
#include "DoorBench.h"
#include "core/tests/FileBytes.h"
#include "platform/TFileStreamParity.h"

namespace {

// 8 + 12928 + 4 = 12940 bytes.
const size_t kFileSize = 8 + 16 * 808 + 4;

class DoorDefinitionTest : public DoorBench {};

}  // namespace

TEST_F(DoorDefinitionTest, FactoryDefaultsDefineTheFirstFourDoorsOnly)
{
    CDoor::SetDefaultDefinitions();
    for (unsigned n = 0; n < 4; ++n) {
        const DoorDefinition& d = doors[n]->Definition();
        EXPECT_EQ(d.defined, 1);
        EXPECT_EQ(d.contactIsInput, 1);
        // Inputs are spaced four per door: door 3 gets contact 12 and request to exit 13.
        EXPECT_EQ(d.contactNumber, 4 * n);
        EXPECT_EQ(d.rex[0].enabled, 1);
        EXPECT_EQ(d.rex[0].input, 4 * n + 1);
        EXPECT_EQ(d.rex[0].schedule, 1);
        EXPECT_EQ(d.rex[0].unlocksDoor, 1);
        EXPECT_EQ(d.DoorOpeningTime, 30);
        EXPECT_EQ(d.DoorOpeningTimeExtended, 120);
        EXPECT_EQ(d.DoorUnlockTime, 10);
        EXPECT_EQ(d.DoorUnlockTimeExtended, 40);
        EXPECT_EQ(d.shuntTime, 30);
        EXPECT_EQ(d.requestsWhileOpen, 1);
        EXPECT_EQ(d.cardsWhileUnlocked, 1);
    }
    const DoorDefinition zero = {};
    for (unsigned n = 4; n < 16; ++n)
        EXPECT_EQ(memcmp(&doors[n]->Definition(), &zero, sizeof(zero)), 0) << "door " << n;
}

TEST_F(DoorDefinitionTest, DoorsFileIsHeaderSixteenRecordsAndChecksum)
{
    CDoor::SetDefaultDefinitions();
    DoorDefinition d = doors[5]->Definition();
    d.defined = 1;
    d.spare3 = 0xA5;   // kept as stored
    d.accessLevelSchedules[7] = 42;
    ASSERT_TRUE(doors[5]->SetDefinition(d, false));
    ASSERT_TRUE(CDoor::SaveDoors());

    std::vector<uint8_t> bytes = ReadAll(Path("/RamDisk/Doors.DAT"));
    ASSERT_EQ(bytes.size(), kFileSize);
    // Low byte first: type 7, then the record size 0x0328, which is 808.
    const uint8_t header[8] = {7, 0, 0, 0, 0x28, 0x03, 0, 0};
    EXPECT_EQ(memcmp(bytes.data(), header, 8), 0);
    for (unsigned n = 0; n < 16; ++n) {
        DoorDefinition expected = doors[n]->Definition();
        // Factory defaults leave the marker at 0 in undefined doors, so finding 20205 here means
        // saving stamped it in memory as well as in the file.
        EXPECT_EQ(expected.validityMarker, 20205u);
        EXPECT_EQ(memcmp(bytes.data() + 8 + 808 * n, &expected, 808), 0) << "door " << n;
    }
    uint32_t sum = TFileStreamParity::Checksum(bytes.data(), bytes.size() - 4);
    EXPECT_EQ(bytes[bytes.size() - 4] | (bytes[bytes.size() - 3] << 8) | (bytes[bytes.size() - 2] << 16) |
                  (static_cast<uint32_t>(bytes[bytes.size() - 1]) << 24),
              sum);

    // Wipes the edits to door 5, so 0xA5 and 42 can come back from the file alone.
    for (CDoor* door : doors)
        door->SetDefaultDefinition();
    ASSERT_TRUE(CDoor::LoadDoors());
    EXPECT_EQ(doors[5]->Definition().spare3, 0xA5);
    EXPECT_EQ(doors[5]->Definition().accessLevelSchedules[7], 42);
    CDoor::SaveDoors();
    EXPECT_EQ(ReadAll(Path("/RamDisk/Doors.DAT")), bytes);
}

TEST_F(DoorDefinitionTest, DamagedDoorsFilesAreRefused)
{
    CDoor::SetDefaultDefinitions();
    ASSERT_TRUE(CDoor::SaveDoors());
    const std::vector<uint8_t> good = ReadAll(Path("/RamDisk/Doors.DAT"));

    std::vector<uint8_t> flipped = good;
    // Left unsealed, so the stored checksum no longer matches. The later edits are resealed so
    // that the length, type, size or contact is what gets refused.
    flipped[8 + 808 * 2 + 24] ^= 0x10;
    std::vector<uint8_t> shortFile(good.begin(), good.begin() + 8 + 808 * 3);
    Reseal(shortFile);
    std::vector<uint8_t> otherType = good;
    otherType[0] = 8;
    Reseal(otherType);
    std::vector<uint8_t> otherSize = good;
    otherSize[4] = 0x27;
    Reseal(otherSize);
    std::vector<uint8_t> badContact = good;
    // The high byte of the contact number: factory contact 4 becomes 4 + 256 = 260, past the limit
    // of 255.
    badContact[8 + 808 * 1 + 5] = 1;   // door 1 contact input 260
    Reseal(badContact);
    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
    } cases[] = {
        {"checksum", flipped}, {"short", shortFile}, {"type", otherType}, {"size", otherSize},
        {"input out of range", badContact}, {"empty", {}},
    };
    for (const Case& c : cases) {
        WriteAll(Path("/RamDisk/Doors.DAT"), c.bytes);
        EXPECT_FALSE(CDoor::LoadDoors()) << c.what;
    }
    unlink(Path("/RamDisk/Doors.DAT").c_str());
    EXPECT_FALSE(CDoor::LoadDoors()) << "missing";
}

TEST_F(DoorDefinitionTest, BadMarkerInFifthRecordFailsAfterTheFirstFourAreRead)
{
    CDoor::SetDefaultDefinitions();
    DoorDefinition d = doors[2]->Definition();
    d.DoorUnlockTime = 77;
    doors[2]->SetDefinition(d, false);
    ASSERT_TRUE(CDoor::SaveDoors());
    std::vector<uint8_t> bytes = ReadAll(Path("/RamDisk/Doors.DAT"));
    // 8 + 3232 + 800 puts this at byte 4040, in the marker of record 4. Resealing leaves the
    // marker as the reason to refuse.
    bytes[8 + 808 * 4 + 800] = 0x11;
    Reseal(bytes);
    WriteAll(Path("/RamDisk/Doors.DAT"), bytes);
    for (CDoor* door : doors)
        door->SetDefaultDefinition();
    EXPECT_FALSE(CDoor::LoadDoors());
    // Loading is not all or nothing: door 2 holds 77 from the file instead of the default 10, so a
    // caller can't count on the old definitions after a false return.
    EXPECT_EQ(doors[2]->Definition().DoorUnlockTime, 77);
    EXPECT_EQ(doors[2]->Definition().validityMarker, 20205u);
}

TEST_F(DoorDefinitionTest, ComponentDatabaseSavesAndLoadsThroughTheDoorOwner)
{
    CDoor::SetDefaultDefinitions();
    // The same 7 that opens the file header.
    EXPECT_TRUE(controller->SaveComponentTypeById(7, 0));
    EXPECT_EQ(ReadAll(Path("/RamDisk/Doors.DAT")).size(), kFileSize);
    // Access-level tables live in the door records and are saved with them.
    EXPECT_TRUE(controller->SaveComponentTypeById(13, 0));
}

TEST_F(DoorDefinitionTest, OutOfRangeDoorsAndInputsAreRefused)
{
    EXPECT_EQ(CDoor::Create(16), nullptr);
    EXPECT_EQ(CDoor::Create(255), nullptr);
    EXPECT_EQ(CDoor::GetDoor(16), nullptr);

    doors[0]->SetDefaultDefinition();
    const DoorDefinition before = doors[0]->Definition();
    DoorDefinition d = before;
    // The first contact number past the range 0 to 255.
    d.contactNumber = 256;
    EXPECT_FALSE(doors[0]->SetDefinition(d, true));
    d = before;
    d.rex[1].enabled = 1;
    d.rex[1].input = 999;
    EXPECT_FALSE(doors[0]->SetDefinition(d, true));
    // A refusal has to leave the stored definition as it was, byte for byte.
    EXPECT_EQ(memcmp(&doors[0]->Definition(), &before, sizeof(before)), 0);
    // A disabled request to exit may keep any number; it is never read.
    d.rex[1].enabled = 0;
    EXPECT_TRUE(doors[0]->SetDefinition(d, true));
}

TEST_F(DoorDefinitionTest, AccessLevelBankZeroKeepsLevelsZeroAndOne)
{
    uint8_t table[125];
    memset(table, 9, sizeof(table));
    // A bank holds 125 levels: bank 0 covers 0 to 124 and bank 1 covers 125 to 249, which leaves
    // no bank 2.
    ASSERT_TRUE(doors[0]->SetAccessLevelSchedules(table, 0));
    ASSERT_TRUE(doors[0]->SetAccessLevelSchedules(table, 1));
    EXPECT_FALSE(doors[0]->SetAccessLevelSchedules(table, 2));
    const DoorDefinition& d = doors[0]->Definition();
    EXPECT_EQ(d.accessLevelSchedules[0], 0);
    EXPECT_EQ(d.accessLevelSchedules[1], 1);
    EXPECT_EQ(d.accessLevelSchedules[2], 9);
    EXPECT_EQ(d.accessLevelSchedules[249], 9);
    ASSERT_TRUE(doors[0]->SetAccessLevelFloorGroups(table, 0));
    EXPECT_EQ(d.accessLevelFloorGroups[0], 0);
    EXPECT_EQ(d.accessLevelFloorGroups[1], 1);
    EXPECT_FALSE(doors[0]->SetAccessLevelSchedule(3, 250));

    // Level 100 stores schedule 9, so it becomes valid through this entry. Level 1 stores schedule
    // 1, which the bench treats as valid without one.
    schedules[9] = true;
    EXPECT_EQ(doors[0]->IsAccessLevelValidNow(0), 0);
    EXPECT_EQ(doors[0]->IsAccessLevelValidNow(1), 1);
    EXPECT_EQ(doors[0]->IsAccessLevelValidNow(100), 1);
    EXPECT_EQ(doors[0]->IsAccessLevelValidNow(250), 0);
    ControllerEvent e;
    int modified13 = 0;
    // Empties the queue and counts sub 13 alone. Three table writes succeeded above but two such
    // events are expected, so the count is not one per write.
    while (controller->TakeControllerEvent(&e))
        if (e.type == CONTROLLER_EVENT_COMPONENT_MODIFIED && e.sub == 13)
            ++modified13;
    EXPECT_EQ(modified13, 2);
}

TEST_F(DoorDefinitionTest, LockStatusAndCredentialAcceptance)
{
    CDoor& door = FactoryDoor();
    EXPECT_EQ(door.GetLockStatus(), 3);
    EXPECT_TRUE(door.AcceptsCredential(CONTROLLER_EVENT_CARD_READ));
    door.SetEventUnlock(true, 10, UNLOCK_SOURCE_ACCESS, 1, 0);
    // The status moves from 3 while locked to 2 under a timed unlock.
    EXPECT_EQ(door.GetLockStatus(), 2);
    // Unlocked by a timed unlock only: a further card is refused.
    EXPECT_FALSE(door.AcceptsCredential(CONTROLLER_EVENT_CARD_READ));
    EXPECT_FALSE(door.AcceptsCredential(CONTROLLER_EVENT_PIN_ENTERED));
    EXPECT_TRUE(door.AcceptsCredential(CONTROLLER_EVENT_KEYPAD_KEY));
    // The timed unlock has not run out, so both kinds overlap here. Cards are accepted again
    // because a permanent unlock brings in cardsWhileUnlocked, which the factory definition sets
    // to 1.
    door.PermanentAction(true, ACTIVATION_MODE_MANUAL, 0, UNLOCK_SOURCE_OPERATOR);
    // Manual is tested first.
    EXPECT_EQ(door.GetLockStatus(), 0);
    EXPECT_TRUE(door.AcceptsCredential(CONTROLLER_EVENT_CARD_READ));

    DoorDefinition d = door.Definition();
    d.cardsWhileUnlocked = 0;
    door.SetDefinition(d, false);
    EXPECT_FALSE(door.AcceptsCredential(CONTROLLER_EVENT_CARD_READ));

    EXPECT_FALSE(doors[9]->AcceptsCredential(CONTROLLER_EVENT_CARD_READ)) << "undefined door";
    doors[9]->PermanentAction(true, ACTIVATION_MODE_MANUAL, 0, UNLOCK_SOURCE_OPERATOR);
    EXPECT_FALSE(doors[9]->IsUnlocked()) << "an undefined door stays locked";
}
