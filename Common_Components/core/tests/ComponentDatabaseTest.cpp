/*
 * Checks how a controller's component definitions go to data files under a temporary board root
 * and come back from them. The controllers here have no Execute thread, so a test hands over an
 * event itself or drains what a tick has posted. The usual path is to set values, save them by
 * type id or through a modified event, and call ReloadAllDefinitions, often on a second controller
 * that can know the values only from the files. An index record with a count and one flag byte per
 * type ties the files together, and several tests write it by hand to see what a reload accepts.
 */
#include <gtest/gtest.h>
#include <fstream>
#include <iterator>
#include <memory>
#include <vector>
#include "core/CController.h"
#include "core/ComponentFile.h"
#include "core/tests/FileBytes.h"
#include "TempBoardRoot.h"

namespace {

class ComponentDatabase : public TempBoardRoot {
protected:
    void SetUp() override
    {
        // The board root comes first, so that the controller is built when board paths already
        // lead to the temporary directory.
        TempBoardRoot::SetUp();
        controller.reset(new CController(false));
    }
    // Runs the events the controller posted to itself.
    void Drain()
    {
        // The loop runs until the ring is empty, so an event posted while another is being
        // processed is run in the same call.
        ControllerEvent e;
        while (controller->TakeControllerEvent(&e))
            controller->ProcessControllerEvent(e);
    }
    // Built anew for each test; without an Execute thread, events are processed on the test's own
    // thread and the results can be checked at once.
    std::unique_ptr<CController> controller;
};

}  // namespace

TEST_F(ComponentDatabase, FileLayoutIsHeaderDataAndSignedByteSum)
{
    // 0xFF and 0x80 are there to tell a signed sum from an unsigned one: unsigned, the bytes and
    // the two header words would give 511 + 13 = 524, stored as 12, 2, 0, 0.
    uint8_t data[4] = {0x01, 0xFF, 0x80, 0x7F};
    ASSERT_TRUE(ComponentFile::Write("/RamDisk/Test.DAT", 9, 4, data));
    std::vector<uint8_t> bytes = ReadAll(Path("/RamDisk/Test.DAT"));
    // 9 + 4 as words, then 1 - 1 - 128 + 127 = -1 + 13 = 12.
    std::vector<uint8_t> expected = {9, 0, 0, 0, 4, 0, 0, 0, 0x01, 0xFF, 0x80, 0x7F, 12, 0, 0, 0};
    EXPECT_EQ(bytes, expected);
    uint8_t back[4] = {};
    // The reader has to name the type id and size it expects; both must agree with the header.
    EXPECT_TRUE(ComponentFile::Read("/RamDisk/Test.DAT", 9, 4, back));
    EXPECT_EQ(memcmp(back, data, 4), 0);
}

TEST_F(ComponentDatabase, DamagedOrMismatchedFilesAreRefused)
{
    uint8_t data[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    ASSERT_TRUE(ComponentFile::Write("/RamDisk/Test.DAT", 9, 8, data));
    // 20 bytes: two header words, eight data bytes and the sum.
    const std::vector<uint8_t> good = ReadAll(Path("/RamDisk/Test.DAT"));
    uint8_t out[8];

    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
        uint32_t type;
        uint32_t size;
    };
    std::vector<uint8_t> flipped = good;
    // Offset 10 is the third data byte, after the 8 header bytes: 3 becomes 67, so the stored sum
    // is off by 64 while header and length still fit.
    flipped[10] ^= 0x40;
    // Cuts into the sum only; header and data are still whole in the 17 bytes left.
    std::vector<uint8_t> shortFile(good.begin(), good.end() - 3);
    // The first 20 bytes stay valid, so only a check of the file's length can refuse this one.
    std::vector<uint8_t> longFile = good;
    longFile.push_back(0);
    // The last two cases use the undamaged bytes and change only what the caller asks for.
    const Case cases[] = {
        {"one byte changed", flipped, 9, 8},
        {"short", shortFile, 9, 8},
        {"too long", longFile, 9, 8},
        {"empty", {}, 9, 8},
        {"other type id", good, 10, 8},
        {"other size", good, 9, 4},
    };
    for (const auto& c : cases) {
        WriteAll(Path("/RamDisk/Test.DAT"), c.bytes);
        EXPECT_FALSE(ComponentFile::Read("/RamDisk/Test.DAT", c.type, c.size, out)) << c.what;
    }
    EXPECT_FALSE(ComponentFile::Read("/RamDisk/Missing.DAT", 9, 8, out));
}

TEST_F(ComponentDatabase, SaveAndReloadWithOnlyTheControllerOwnTypes)
{
    // The factory definition goes in first because it would set the facility code back to 0; the
    // values after it differ from it, so that a reload must have read them.
    controller->SetDefaultControllerDefinition();
    controller->definition.facilityCode = 77;
    controller->holidays[5].types = 9;
    controller->SetStatusBits(1ull << 15, true);
    controller->doorStates[3] = 4;
    // The component types that every database holds, saved by their owners.
    for (uint32_t type = 5; type <= 10; ++type)
        controller->SetComponentOwner(type, {[](uint8_t) { return true; }, nullptr, nullptr});
    // The event's sub field carries the component type. Type 20 has to come last: it also saves
    // what is pending at that moment, and a type flagged after it would be left waiting.
    for (uint16_t type : {1, 5, 6, 7, 8, 9, 10, 11, 20})
        controller->ProcessControllerEvent(ControllerEvent{CONTROLLER_EVENT_COMPONENT_MODIFIED, type, {}, 0, {}});
    // 1 and 11 wait for the delayed save; 20 saves every flagged type at once.
    EXPECT_EQ(controller->DelayedSaveCountdown(), 0u);
    EXPECT_FALSE(controller->IsModified(1));

    // A second controller shares no memory with the first, so what it holds after the reload comes
    // from the files.
    CController fresh(false);
    uint8_t failed = 0;
    ASSERT_TRUE(fresh.ReloadAllDefinitions(&failed)) << int(failed);
    EXPECT_EQ(fresh.definition.facilityCode, 77);
    EXPECT_EQ(fresh.holidays[5].types, 9);
    EXPECT_NE(fresh.GetStatus() & (1ull << 15), 0u);
    EXPECT_EQ(fresh.doorStates[3], 4);
    // Index, controller, runtime variables and the 9 of the holidays step.
    uint32_t count;
    // The record starts with the count as a 32-bit word; the flag byte of type t follows at offset
    // 4 + t.
    memcpy(&count, fresh.ComponentIndexRecord(), 4);
    EXPECT_EQ(count, 12u);
}

TEST_F(ComponentDatabase, ReloadCountsAndPresentTypesWithoutOwners)
{
    // Only index, controller and runtime variables: the index count must be 11.
    controller->SetDefaultControllerDefinition();
    ASSERT_TRUE(controller->SaveComponentTypeById(1, 0));
    ASSERT_TRUE(controller->SaveComponentTypeById(20, 0));
    // Built by hand to set count and flags independently of what the controller would have
    // recorded.
    uint8_t index[40] = {};
    index[4 + 0] = index[4 + 1] = index[4 + 20] = 1;
    uint32_t count = 11;
    memcpy(index, &count, 4);
    // Written after the two saves by id, so that this index is the one the reload finds.
    ASSERT_TRUE(controller->SaveComponentType(index, 40, 0));
    uint8_t failed = 0;
    EXPECT_TRUE(controller->ReloadAllDefinitions(&failed));

    // 3 is the number of flags set, yet it is refused: the count is not simply the sum of the
    // flags. 255 then reports a wrong count instead of a type id.
    count = 3;
    memcpy(index, &count, 4);
    ASSERT_TRUE(controller->SaveComponentType(index, 40, 0));
    EXPECT_FALSE(controller->ReloadAllDefinitions(&failed));
    EXPECT_EQ(failed, 255);

    // The index lists the RS-485 link, which has no owner here.
    index[4 + 2] = 1;
    // One more than 11 for the added type, so the count is accepted and the reload gets as far as
    // type 2, whose id it reports.
    count = 12;
    memcpy(index, &count, 4);
    ASSERT_TRUE(controller->SaveComponentType(index, 40, 0));
    EXPECT_FALSE(controller->ReloadAllDefinitions(&failed));
    EXPECT_EQ(failed, 2);
}

TEST_F(ComponentDatabase, CardSyncsFailureStillCountsTwo)
{
    bool syncsTried = false;
    controller->SetComponentOwner(21, {nullptr, [] { return true; }, nullptr});
    // The flag proves that the load was really called, since a reload that skipped type 22 would
    // also return true.
    controller->SetComponentOwner(22, {nullptr, [&] { syncsTried = true; return false; }, nullptr});
    controller->SetDefaultControllerDefinition();
    ASSERT_TRUE(controller->SaveComponentTypeById(1, 0));
    ASSERT_TRUE(controller->SaveComponentTypeById(20, 0));
    uint8_t index[40] = {};
    index[4 + 0] = index[4 + 1] = index[4 + 20] = index[4 + 21] = index[4 + 22] = 1;
    // 11 for the base set plus one each for types 21 and 22; type 22 counts although its load
    // fails.
    uint32_t count = 13;
    memcpy(index, &count, 4);
    ASSERT_TRUE(controller->SaveComponentType(index, 40, 0));
    uint8_t failed = 0;
    EXPECT_TRUE(controller->ReloadAllDefinitions(&failed));
    EXPECT_TRUE(syncsTried);
}

TEST_F(ComponentDatabase, DelayedSaveWaitsFiveSecondsAfterTheLastChange)
{
    int saves = 0;
    controller->SetComponentOwner(7, {[&](uint8_t) { ++saves; return true; }, nullptr, nullptr});
    auto modify = [&](uint16_t type) {
        controller->ProcessControllerEvent(ControllerEvent{CONTROLLER_EVENT_COMPONENT_MODIFIED, type, {}, 0, {}});
    };
    modify(7);
    // Three of the five seconds pass before the second change. Had that change not restarted the
    // wait, the save would come two ticks later, inside the next loop.
    for (int s = 0; s < 3; ++s) {
        controller->OnSecondTick();
        Drain();
    }
    modify(7);
    for (int s = 0; s < 4; ++s) {
        controller->OnSecondTick();
        Drain();
    }
    // Four ticks after the last change, seven after the first: one second is still missing.
    EXPECT_EQ(saves, 0);
    controller->OnSecondTick();
    Drain();
    EXPECT_EQ(saves, 1);
    EXPECT_EQ(controller->ComponentIndexRecord()[4 + 7], 1);
    // Only type 7 was modified, but its save flags type 13 in the index as well.
    EXPECT_EQ(controller->ComponentIndexRecord()[4 + 13], 1);

    // Runtime variables go at once and take the pending type with them.
    modify(7);
    modify(20);
    // Two and not one: the pending type 7 was saved along with type 20, without any tick in
    // between.
    EXPECT_EQ(saves, 2);
    EXPECT_EQ(controller->DelayedSaveCountdown(), 0u);
    // 3 + 4 + 1 ticks; saving does not touch the uptime.
    EXPECT_EQ(controller->Uptime(), 8u);
}

TEST_F(ComponentDatabase, FactoryDefinitionValues)
{
    // The two fields are set to show the difference: the input count survives the factory reset,
    // the facility code does not.
    controller->definition.webInputCount = 16;
    controller->definition.facilityCode = 5;
    controller->SetDefaultControllerDefinition();
    const ControllerDefinition& d = controller->definition;
    EXPECT_EQ(d.webInputCount, 16);
    EXPECT_EQ(d.facilityCode, 0);
    EXPECT_EQ(d.pinLength, 5);
    EXPECT_EQ(d.busSpeed, 1152);
    const uint8_t e30[5] = {5, 5, 100, 4, 1};
    const uint8_t e0[5] = {80, 15, 5, 1, 5};
    EXPECT_EQ(memcmp(d.outputEvents[30].bytes, e30, 5), 0);
    EXPECT_EQ(memcmp(d.outputEvents[39].bytes, e0, 5), 0);
}

TEST_F(ComponentDatabase, LocalDecisionModes)
{
    // Mode 0 follows status bit 15. Mode 2 answers no although the bit is still set from the step
    // before, and mode 1 answers yes with it set.
    controller->definition.localDecisionMode = 0;
    EXPECT_FALSE(controller->DecidesLocally());
    controller->SetStatusBits(1ull << 15, true);
    EXPECT_TRUE(controller->DecidesLocally());
    controller->definition.localDecisionMode = 2;
    EXPECT_FALSE(controller->DecidesLocally());
    controller->definition.localDecisionMode = 1;
    EXPECT_TRUE(controller->DecidesLocally());
}

// A host that loaded only doors: the types with factory values whose files
// were never written start from those values and are saved, the doors stay;
// a damaged file still fails.
TEST_F(ComponentDatabase, MissingFilesOfTypesWithDefaultsLoadTheirDefaults)
{
    // Indexed by type id, hence 11 entries for ids up to 10; counts how often a type was set to
    // its defaults.
    unsigned defaults[11] = {};
    for (uint32_t type = 5; type <= 10; ++type) {
        CController::ComponentOwner owner;
        owner.save = [type](uint8_t) {
            // The file's one data byte is the type id itself, so the load can tell that it got the
            // file of its own type.
            const uint8_t b = static_cast<uint8_t>(type);
            return ComponentFile::Write(ComponentFile::PathOf(type), type, 1, &b);
        };
        owner.load = [type] {
            uint8_t b = 0;
            return ComponentFile::Read(ComponentFile::PathOf(type), type, 1, &b) && b == type;
        };
        owner.setDefault = [&defaults, type] { ++defaults[type]; };
        controller->SetComponentOwner(type, owner);
    }
    // The doors' file and an index that counts it (with types 13 and 14).
    ASSERT_TRUE(controller->SaveComponentTypeById(7, 0));
    controller->SaveModifiedComponents(0);
    uint32_t count;
    memcpy(&count, controller->ComponentIndexRecord(), 4);
    // The index itself, type 7 and the types 13 and 14 that come with it.
    ASSERT_EQ(count, 4u);

    // A value that is in no file; the reload must replace it with the factory value instead of
    // leaving it.
    controller->definition.facilityCode = 99;
    uint8_t failed = 0;
    ASSERT_TRUE(controller->ReloadAllDefinitions(&failed)) << int(failed);
    for (uint32_t type : {5u, 6u, 8u, 9u, 10u})
        EXPECT_EQ(defaults[type], 1u) << type;
    EXPECT_EQ(defaults[7], 0u);
    EXPECT_EQ(controller->definition.facilityCode, 0);   // the factory definition
    EXPECT_EQ(controller->definition.pinLength, 5);
    // The defaults exist only in memory so far. The flags and the restarted countdown get them
    // written even if nobody changes anything more.
    for (uint32_t type : {1u, 5u, 6u, 8u, 9u, 10u, 20u})
        EXPECT_TRUE(controller->IsModified(type)) << type;
    EXPECT_EQ(controller->DelayedSaveCountdown(), 5u);

    // Saved, the next reload finds a whole database and sets nothing back.
    controller->SaveModifiedComponents(0);
    memcpy(&count, controller->ComponentIndexRecord(), 4);
    // The 4 from before plus the seven types that were just given defaults and saved.
    EXPECT_EQ(count, 11u);
    CController fresh(false);
    for (uint32_t type = 5; type <= 10; ++type) {
        CController::ComponentOwner owner;
        owner.load = [type] {
            uint8_t b = 0;
            return ComponentFile::Read(ComponentFile::PathOf(type), type, 1, &b) && b == type;
        };
        // Counts into the same array as the first controller, so a second fallback to defaults
        // would show as 2.
        owner.setDefault = [&defaults, type] { ++defaults[type]; };
        fresh.SetComponentOwner(type, owner);
    }
    ASSERT_TRUE(fresh.ReloadAllDefinitions(&failed)) << int(failed);
    for (uint32_t type = 5; type <= 10; ++type)
        EXPECT_EQ(defaults[type], type == 7 ? 0u : 1u) << type;
    EXPECT_FALSE(fresh.IsModified(1));

    // A file that is there but damaged is no missing file.
    WriteAll(Path("/RamDisk/Controller.DAT"), {1, 0, 0, 0, 12, 2, 0, 0, 9});
    EXPECT_FALSE(fresh.ReloadAllDefinitions(&failed));
    // The id of the damaged type; falling back to defaults here would silently replace a stored
    // definition.
    EXPECT_EQ(failed, 1);
}
