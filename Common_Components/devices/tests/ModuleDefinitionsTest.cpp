// Module definitions of the expansion-module bus and ModulesPoll.DAT.
#include <gtest/gtest.h>
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>
#include "core/tests/FileBytes.h"
#include "core/tests/TempBoardRoot.h"
#include "devices/CModuleDefinitions.h"
#include "devices/ModuleBusFrame.h"

using Bytes = std::vector<uint8_t>;

namespace {
// A 224-byte module definition built by hand: flags in byte 0, class in byte 1, serial in bytes 4
// to 7, the rest zero. The tests write raw offsets, so a moved field in the record layout shows up
// as a failure.
struct Record {
    uint8_t bytes[224] = {};
    Record(uint8_t flags, uint8_t cls, uint32_t serial)
    {
        bytes[0] = flags;
        bytes[1] = cls;
        ModuleBus::Put32(bytes + 4, serial);
    }
    // Stores one point word, type in the lower byte and number in the next, and returns the record
    // so that calls can be chained. The offset is not checked; it must stay below 223 for both
    // bytes to fit.
    Record& Word(unsigned offset, uint8_t type, uint8_t number)
    {
        bytes[offset] = type;
        bytes[offset + 1] = number;
        return *this;
    }
};
}  // namespace

class ModuleDefinitionsTest : public TempBoardRoot {
protected:
    // The base set-up runs first. The hooks capture the fixture and read its members when they are
    // called, so a test can change busEnabled or pairedInput halfway through and the next call
    // sees it.
    void SetUp() override
    {
        TempBoardRoot::SetUp();
        defs.hooks.busEnabled = [this] { return busEnabled; };
        defs.hooks.modified = [this] { ++modified; };
        defs.hooks.moduleDeleted = [this](uint8_t address, uint32_t serial) { deleted.push_back({address, serial}); };
        defs.hooks.moduleDefined = [this](uint8_t address) { defined.push_back(address); };
        defs.hooks.summaryRequested = [this](uint8_t address) { summaries.push_back(address); };
        defs.hooks.inputConfiguration = [this](unsigned input) { return input == pairedInput ? uint8_t(3) : uint8_t(0); };
    }
    // Copies the command column of a module's list without taking entries from it, unlike Next.
    // The address must be below 64, because InitList gives null from there on and the result is
    // dereferenced unchecked.
    std::vector<uint8_t> Commands(uint8_t address)
    {
        std::vector<uint8_t> out(ModuleInitList::kEntries);
        memcpy(out.data(), defs.InitList(address)->command, out.size());
        return out;
    }

    CModuleDefinitions defs;
    bool busEnabled = true;
    int modified = 0;
    // Point numbers in the records are single bytes, so 999 matches none of them and no input
    // counts as paired until a test sets this.
    unsigned pairedInput = 999;
    std::vector<std::pair<uint8_t, uint32_t>> deleted;
    std::vector<uint8_t> defined;
    std::vector<uint8_t> summaries;
};

TEST_F(ModuleDefinitionsTest, FileIsByteForByteAndRoundTrips)
{
    Record r(0x80, 8, 0xA1B2C3D4);
    r.Word(10, 1, 7);
    ASSERT_TRUE(defs.SetModuleDefinition(5, r.bytes));
    ASSERT_TRUE(defs.SetPointGroupDefinition(3, 5, 2, 1, 16, 4));
    uint8_t sensor[24] = {1, 1, 9, 8, 7, 6};
    ASSERT_TRUE(defs.SetTemperatureDefinition(7, 2, sensor));
    // Firmware headers are written straight into the tables here, which shows that Save takes
    // whatever Data() holds.
    defs.Data().firmwareHeaders[4].bytes[0] = 0x5E;
    ASSERT_TRUE(defs.Save());

    Bytes file = ReadAll(Path("/RamDisk/ModulesPoll.DAT"));
    // The total is an 8-byte header, 22088 bytes of tables and a 4-byte checksum: 8 + 22088 + 4 =
    // 22100.
    ASSERT_EQ(file.size(), 22100u);
    EXPECT_EQ(ModuleBus::Get32(&file[0]), 24u);
    EXPECT_EQ(ModuleBus::Get32(&file[4]), 22088u);
    // Definitions start right after the header, 224 bytes for each address, so module 5 lies at 8
    // + 1120 = 1128. The 64 of them end at 14344, where the 128-byte firmware headers begin.
    EXPECT_EQ(file[8 + 5 * 224], 0x80);
    EXPECT_EQ(ModuleBus::Get32(&file[8 + 5 * 224 + 4]), 0xA1B2C3D4u);
    EXPECT_EQ(file[8 + 5 * 224 + 11], 7);
    EXPECT_EQ(file[14344 + 4 * 128], 0x5E);
    EXPECT_EQ(ModuleBus::Get32(&file[15752]), 100u);
    EXPECT_EQ(file[15756], 20);
    EXPECT_EQ(file[15757], 100);
    // Groups take 6 bytes each from 15758, so group 3 starts at 15776. The arguments are stored in
    // call order, with a zero byte after the second one.
    EXPECT_EQ(Bytes(&file[15758 + 3 * 6], &file[15758 + 4 * 6]), Bytes({5, 2, 0, 1, 16, 4}));
    // Each module has four sensor records of 24 bytes: module 7, sensor 2 is record 7 * 4 + 2 =
    // 30, at 15952 + 720 = 16672. The 32 groups end at 15950, so two bytes lie between the tables.
    EXPECT_EQ(Bytes(&file[15952 + (7 * 4 + 2) * 24], &file[15952 + (7 * 4 + 2) * 24 + 6]), Bytes({1, 1, 9, 8, 7, 6}));
    uint32_t sum = TFileStreamParity::Checksum(file.data(), file.size() - 4);
    EXPECT_EQ(ModuleBus::Get32(&file[22096]), sum);

    CModuleDefinitions loaded;
    ASSERT_TRUE(loaded.Load());
    // Comparing the whole structure also catches a field that Save and Load both leave out, which
    // the single offsets above would miss.
    EXPECT_EQ(memcmp(&loaded.Data(), &defs.Data(), sizeof(ModulesPollData)), 0);
}

TEST_F(ModuleDefinitionsTest, DamagedFilesAreRefusedAndLeaveTheTables)
{
    Record r(0x80, 3, 77);
    ASSERT_TRUE(defs.SetModuleDefinition(9, r.bytes));
    ASSERT_TRUE(defs.Save());
    const Bytes good = ReadAll(Path("/RamDisk/ModulesPoll.DAT"));

    struct Damage {
        const char* name;
        Bytes bytes;
    };
    // This copy is not resealed, so the old checksum must expose the flipped bit. The copies below
    // are resealed after the change, so that the type, the size field or the length is what gets
    // them refused.
    Bytes badSum = good;
    badSum[100] ^= 1;
    Bytes type = good;
    type[0] = 23;
    Reseal(type);
    Bytes size = good;
    // 22088 is 0x5648 and the field is stored low byte first, so 0x49 in its first byte makes it
    // 22089 while the real length stays the same.
    size[4] = 0x49;   // 22089
    Reseal(size);
    Bytes shortFile(good.begin(), good.end() - 100);
    Reseal(shortFile);
    Bytes longFile = good;
    // The zeros go in before the last four bytes, so the checksum stays at the end of the longer
    // file.
    longFile.insert(longFile.end() - 4, 16, 0);
    Reseal(longFile);
    const Damage cases[] = {{"a changed byte", badSum}, {"type 23", type}, {"size 22089", size},
                            {"100 bytes short", shortFile}, {"16 bytes long", longFile}, {"empty", {}}};
    for (const Damage& d : cases) {
        WriteAll(Path("/RamDisk/ModulesPoll.DAT"), d.bytes);
        CModuleDefinitions other;
        // A mark in the tables before loading. After a refusal it must still be there, and module
        // 9, which the good file defines, must not have appeared: a partly applied load would fail
        // one of the two.
        other.Data().definitions[2].flags = 0x80;
        EXPECT_FALSE(other.Load()) << d.name;
        EXPECT_EQ(other.Data().definitions[2].flags, 0x80) << d.name;
        EXPECT_EQ(other.Data().definitions[9].flags, 0) << d.name;
    }
    // A missing file is refused like a damaged one.
    std::remove(Path("/RamDisk/ModulesPoll.DAT").c_str());
    EXPECT_FALSE(defs.Load());
}

TEST_F(ModuleDefinitionsTest, SetAndDeleteFollowTheRules)
{
    Record r(0x80, 1, 0x1111);
    // Address 1 (the backplane), 0 and past 63 are refused; so is everything
    // while the bus is disabled.
    EXPECT_FALSE(defs.SetModuleDefinition(1, r.bytes));
    EXPECT_FALSE(defs.SetModuleDefinition(0, r.bytes));
    EXPECT_FALSE(defs.SetModuleDefinition(64, r.bytes));
    // Address 4 is accepted a few lines further down with the same record, so the disabled bus is
    // the only reason for this refusal.
    busEnabled = false;
    EXPECT_FALSE(defs.SetModuleDefinition(4, r.bytes));
    busEnabled = true;
    // A refused call must not report a modification.
    EXPECT_EQ(modified, 0);

    ASSERT_TRUE(defs.SetModuleDefinition(4, r.bytes));
    EXPECT_EQ(defined, std::vector<uint8_t>({4}));
    EXPECT_EQ(modified, 1);
    EXPECT_EQ(defs.HighestDefined(), 4);
    // The same record again changes nothing and posts nothing.
    EXPECT_FALSE(defs.SetModuleDefinition(4, r.bytes));
    EXPECT_EQ(modified, 1);

    // A record without the defined bit deletes the module first and keeps the serial.
    Record cleared(0x00, 2, 0x2222);
    ASSERT_TRUE(defs.SetModuleDefinition(4, cleared.bytes));
    ASSERT_EQ(deleted.size(), 1u);
    // The hook gets the serial of the module that was removed, 0x1111, not the 0x2222 of the
    // record that caused the deletion.
    EXPECT_EQ(deleted[0], std::make_pair(uint8_t(4), uint32_t(0x1111)));
    EXPECT_FALSE(defs.IsDefined(4));
    EXPECT_EQ(defs.Definition(4)->serial, 0x1111u);
    // The class is cleared and the new record's class 2 is not taken over; of the old definition
    // the serial survives.
    EXPECT_EQ(defs.Definition(4)->moduleClass, 0);
    EXPECT_FALSE(defs.DeleteModule(4));   // no longer defined

    uint8_t out[224];
    // Filling the buffer with 0xEE first proves that a refused read clears all 224 bytes and does
    // not just leave the caller's memory alone.
    memset(out, 0xEE, sizeof(out));
    EXPECT_FALSE(defs.GetModuleDefinition(1, out));
    EXPECT_EQ(Bytes(out, out + 224), Bytes(224, 0));
    EXPECT_FALSE(defs.GetModuleDefinition(200, out));
    // Reading is possible for a deleted module: its address still holds the kept serial although
    // IsDefined is false.
    EXPECT_TRUE(defs.GetModuleDefinition(4, out));
    EXPECT_EQ(ModuleBus::Get32(out + 4), 0x1111u);
}

TEST_F(ModuleDefinitionsTest, ConfigurationListsByClass)
{
    // A multi-I/O module: output point 0, input point 3 a sensor input.
    Record multi(0x80, 8, 1);
    // Output words start at offset 10 and input words at 42, two bytes per point, so input point 3
    // lies at 42 + 6 = 48.
    multi.Word(10, 1, 5).Word(42 + 2 * 3, 4, 0);
    ASSERT_TRUE(defs.SetModuleDefinition(6, multi.bytes));
    std::vector<uint8_t> c = Commands(6);
    EXPECT_EQ(c[0], 32);
    EXPECT_EQ(c[1], 35);
    // Entry 1 + p belongs to output point p. Point 0 has a type and gets 35; points 1 to 15 have
    // none and get 33.
    for (unsigned p = 1; p < 16; ++p)
        EXPECT_EQ(c[1 + p], 33) << p;
    // Entries 49 to 52 belong to sensors 0 to 3, and the argument carries the sensor number, hence
    // 3 in entry 52.
    EXPECT_EQ(Bytes(c.begin() + 49, c.begin() + 53), Bytes({34, 34, 34, 34}));
    EXPECT_EQ(defs.InitList(6)->argument[52], 3);

    Record outputs16(0x80, 2, 2);
    ASSERT_TRUE(defs.SetModuleDefinition(7, outputs16.bytes));
    c = Commands(7);
    EXPECT_EQ(c[0], 32);
    EXPECT_EQ(c[1], 35);
    // Sixteen outputs are configured in two groups of eight, named by their first point: entry 1
    // with argument 0 and entry 9 with argument 8. With entry 0 that makes three used entries,
    // leaving 56 - 3 = 53 empty.
    EXPECT_EQ(c[9], 35);
    EXPECT_EQ(defs.InitList(7)->argument[9], 8);
    EXPECT_EQ(std::count(c.begin(), c.end(), 0), 53);

    Record keypad(0x80, 5, 3);
    ASSERT_TRUE(defs.SetModuleDefinition(8, keypad.bytes));
    // This class needs no configuration commands, so all 56 entries stay empty.
    EXPECT_EQ(Commands(8), std::vector<uint8_t>(56, 0));

    // Draining takes the entries in order and ends.
    uint8_t command = 0;
    uint16_t argument = 0;
    std::vector<std::pair<uint8_t, uint16_t>> sent;
    // Next skips the empty entries, so the three commands come out back to back although they sit
    // at 0, 1 and 9.
    while (defs.InitList(7)->Next(&command, &argument))
        sent.push_back({command, argument});
    EXPECT_EQ(sent, (std::vector<std::pair<uint8_t, uint16_t>>{{32, 0}, {35, 0}, {35, 8}}));
    EXPECT_EQ(defs.InitList(64), nullptr);
}

TEST_F(ModuleDefinitionsTest, PointLookups)
{
    Record outputs16(0x80, 2, 1);
    // One word numbers eight outputs in a row. Point 3 is 20 + 3 = 23, while point 9 is the second
    // point of the second group, 100 + 1 = 101.
    outputs16.Word(10, 1, 20).Word(12, 1, 100);
    ASSERT_TRUE(defs.SetModuleDefinition(2, outputs16.bytes));
    ModulePoint p;
    ASSERT_TRUE(defs.GetOutputPoint(2, 3, &p));
    EXPECT_EQ(p.number, 23);
    ASSERT_TRUE(defs.GetOutputPoint(2, 9, &p));
    EXPECT_EQ(p.number, 101);
    EXPECT_FALSE(defs.GetOutputPoint(2, 16, &p));

    Record card(0x80, 9, 1);
    card.Word(57, 1, 40).Word(59, 1, 50);
    // The paired number has a byte of its own in the record, but it is reported only when the
    // inputConfiguration hook answers 3 for the input: yes for input 40, no for 50.
    card.bytes[62] = 41;
    pairedInput = 40;
    ASSERT_TRUE(defs.SetModuleDefinition(3, card.bytes));
    ASSERT_TRUE(defs.GetInputPoint(3, 0, &p));
    EXPECT_EQ(p.number, 40);
    EXPECT_TRUE(p.hasPaired);
    EXPECT_EQ(p.paired, 41);
    ASSERT_TRUE(defs.GetInputPoint(3, 1, &p));
    EXPECT_FALSE(p.hasPaired);
    EXPECT_FALSE(defs.GetInputPoint(3, 2, &p));

    Record backplane(0x80, 10, kBackplaneSerial48);
    backplane.Word(106 + 2 * 47, 1, 200);
    // SetModuleDefinition refuses address 1, so the backplane record is placed directly in the
    // table. Its 48 inputs are points 0 to 47, the last word being at 106 + 94 = 200.
    defs.Data().definitions[1] = *reinterpret_cast<const Rs485ModuleDefinition*>(backplane.bytes);
    ASSERT_TRUE(defs.GetInputPoint(1, 47, &p));
    EXPECT_EQ(p.number, 200);
    EXPECT_FALSE(defs.GetInputPoint(1, 48, &p));
    EXPECT_FALSE(defs.GetOutputPoint(64, 0, &p));

    uint8_t kind = 0;
    EXPECT_EQ(defs.ModuleType(2), 2);
    EXPECT_TRUE(defs.PointKind(2, 0, &kind));
    EXPECT_EQ(kind, 1);
    EXPECT_FALSE(defs.PointKind(2, 16, &kind));
}

TEST_F(ModuleDefinitionsTest, ChangedPointDefinitionsQueueTheirPoints)
{
    std::vector<uint8_t> queued;
    // Installed here and not in SetUp, because no other test in this fixture looks at which lists
    // were queued.
    defs.hooks.initListQueued = [&](uint8_t address) { queued.push_back(address); };
    Record relays(0x80, 1, 1);
    relays.Word(10, 1, 16);          // relays 16..23
    Record multi(0x80, 8, 2);
    multi.Word(10 + 2 * 5, 1, 20);   // output point 5: relay 20
    ASSERT_TRUE(defs.SetModuleDefinition(10, relays.bytes));
    ASSERT_TRUE(defs.SetModuleDefinition(11, multi.bytes));
    // Both lists are drained first, so that the entries from defining the modules are out of the
    // way. Next accepts null for results that are not wanted.
    for (uint8_t a : {10, 11})
        while (defs.InitList(a)->Next(nullptr, nullptr)) {
        }
    queued.clear();

    // Relay 20 is named twice: it falls in the group 16 to 23 of module 10 and is output point 5
    // of module 11. Both must be queued, the first for its whole group in entry 1, the second for
    // the single point in entry 1 + 5 = 6.
    defs.MarkPointDefinitionChanged(20, 1, 0);
    EXPECT_EQ(queued, std::vector<uint8_t>({10, 11}));
    EXPECT_EQ(Commands(10)[1], 35);
    EXPECT_EQ(Commands(11)[6], 35);
    EXPECT_EQ(defs.InitList(11)->argument[6], 5);
    queued.clear();
    defs.MarkPointDefinitionChanged(24, 1, 0);   // past the relay group, not on the multi-I/O point
    EXPECT_TRUE(queued.empty());
}

TEST_F(ModuleDefinitionsTest, GroupsSensorsAndOutOfRangeNumbers)
{
    // Each call has exactly one number just past its range: groups run to 31, modules to 63, the
    // third argument to 7 and sensors to 3.
    EXPECT_FALSE(defs.SetPointGroupDefinition(32, 5, 0, 1, 0, 0));
    EXPECT_FALSE(defs.SetPointGroupDefinition(0, 64, 0, 1, 0, 0));
    EXPECT_FALSE(defs.SetPointGroupDefinition(0, 5, 8, 1, 0, 0));
    uint8_t sensor[24] = {1};
    EXPECT_FALSE(defs.SetTemperatureDefinition(64, 0, sensor));
    EXPECT_FALSE(defs.SetTemperatureDefinition(3, 4, sensor));
    EXPECT_EQ(modified, 0);

    // An undefined module gets its summary at once; a point-group module
    // only when a used group names it.
    ASSERT_TRUE(defs.SetPointGroupDefinition(0, 12, 1, 1, 8, 0));
    EXPECT_EQ(summaries, std::vector<uint8_t>({12}));
    Record multi(0x80, 8, 5);
    // Offset 26 is the word of output point 8 (10 + 2 * 8). Its type 6 is what makes this a
    // point-group module.
    multi.Word(26, 6, 0);
    ASSERT_TRUE(defs.SetModuleDefinition(12, multi.bytes));
    EXPECT_TRUE(defs.IsPointGroupModule(12));
    summaries.clear();
    // The number is rounded down to a multiple of eight before the groups are searched: 13 gives
    // 8, which group 0 has, and 17 gives 16, which no group has. One summary therefore comes from
    // the two calls.
    defs.RequestSummary(12, 13);   // group with first number 8
    defs.RequestSummary(12, 17);   // none with 16
    EXPECT_EQ(summaries, std::vector<uint8_t>({12}));
    summaries.clear();
    // Clearing the groups also asks for a summary from the module a group named, since its points
    // have changed.
    defs.ClearPointGroupDefinitions();
    EXPECT_EQ(summaries, std::vector<uint8_t>({12}));
    EXPECT_EQ(defs.Data().groups[0].type, 0);

    // A sensor record that differs queues command 34 for it; the same again does nothing.
    ASSERT_TRUE(defs.SetTemperatureDefinition(12, 2, sensor));
    EXPECT_EQ(Commands(12)[51], 34);
    EXPECT_FALSE(defs.SetTemperatureDefinition(12, 2, sensor));
}

TEST(ModuleClasses, FirmwareNames)
{
    EXPECT_STREQ(ModuleFirmwareName(0), "8RelaysModule--");
    EXPECT_STREQ(ModuleFirmwareName(8), "MultiIoModule--");
    EXPECT_STREQ(ModuleFirmwareName(10), "ZRxBackplane---");
    EXPECT_EQ(ModuleFirmwareName(11), nullptr);
    // Shorter names are padded with dashes to 15 characters. Firmware file names are built on
    // them, as in 8InputsModule--0.MFW, so a name of another length would change the file name
    // too.
    for (unsigned c = 0; c < kModuleClassCount; ++c)
        EXPECT_EQ(strlen(ModuleFirmwareName(c)), 15u);
}
