/*
 * Sends definition messages from the host and compares the stored definitions, schedules, groups,
 * drivers and reader lists with expected bytes built by hand from the message layout. An accepted
 * message changes the component in memory and queues events; RunSaveRule then dispatches them and
 * ticks the clock until the delayed save has written the file, which is read back. Tests that look
 * for one event first empty the queue, since earlier messages leave theirs there. Refused messages
 * are followed in many places by a check that the old content is still in place.
 */
#include "access/CCardDriver.h"
#include "access/CCardReader.h"
#include "access/CardDriverHooks.h"
#include "access/DriverRecordBuilder.h"
#include "host/CCorvane485.h"
#include "host/tests/HostCommandFixture.h"
#include "osdp/OsdpController.h"

namespace {

class HostDefinitionCommand : public HostCommandTest {
protected:
    // Builds the default controller definition, the factory driver file and the sixteen readers on
    // top of the base fixture. The driver file is in place before the readers are created and
    // before a message can fall back on it.
    void SetUp() override
    {
        HostCommandTest::SetUp();
        controller->SetDefaultControllerDefinition();
        // Drops the events queued so far, so that setting the defaults is not mistaken for the
        // effect of a message.
        TakeEvents();
        ASSERT_TRUE(WriteDefaultDriverFile());
        // The hooks are global and outlive a test, so they are reset here and again in TearDown.
        GetCardDriverHooks() = CardDriverHooks();
        GetCardDriverHooks().driverOfReader = [](unsigned reader) -> CCardDriver* {
            CCardReader* r = CCardReader::GetReader(reader);
            return r != nullptr ? &r->Driver() : nullptr;
        };
        CCardReader::CreateReaders();
        CCardReader::ApplyAllConfigurations();
        CCardReader::InstallHandlers(controller.get());
        // Gives the controller a save function for the card drivers; the driver test relies on it
        // to get its file from the delayed save.
        CController::ComponentOwner drivers;
        drivers.save = [](uint8_t) { return CCardDriver::SaveCardDrivers() != 0; };
        controller->SetComponentOwner(CCardDriver::kComponentType, drivers);
    }
    // The handlers are removed while the readers still exist, and the base goes last because it
    // destroys the controller they were installed on.
    void TearDown() override
    {
        CCardReader::RemoveHandlers(controller.get());
        CCardReader::DeleteReaders();
        GetCardDriverHooks() = CardDriverHooks();
        HostCommandTest::TearDown();
    }
    // Copies n bytes of an object so that whole records can be compared byte for byte, padding
    // included. The object must be at least n bytes long.
    static Bytes Raw(const void* p, size_t n)
    {
        return Bytes(static_cast<const uint8_t*>(p), static_cast<const uint8_t*>(p) + n);
    }
};

}  // namespace

// Message 41 holds 40 patterns of five bytes from byte 2. Each is stored in the order c, d, e, b,
// a: pattern 3 arrives as 03 13 23 33 43 and is kept as 23 33 43 13 03.
TEST_F(HostDefinitionCommand, EventPatternsAreStoredReorderedAndSaved)
{
    const ControllerDefinition before = controller->definition;
    Bytes m = Message(41, 201);
    for (unsigned k = 0; k < 40; ++k)
        for (unsigned i = 0; i < 5; ++i)
            m[2 + 5 * k + i] = static_cast<uint8_t>(0x10 * i + k);   // (a, b, c, d, e)
    EXPECT_EQ(Execute(m), 1);
    // Starting from the definition as it was shows that nothing outside the patterns changes.
    ControllerDefinition expected = before;
    for (unsigned k = 0; k < 40; ++k) {
        const uint8_t a = k, b = 0x10 + k, c = 0x20 + k, d = 0x30 + k, e = 0x40 + k;
        const uint8_t stored[5] = {c, d, e, b, a};
        memcpy(expected.outputEvents[k].bytes, stored, 5);
    }
    EXPECT_EQ(Raw(&controller->definition, 524), Raw(&expected, 524));
    RunSaveRule();
    ExpectSaved(1, &controller->definition, sizeof(ControllerDefinition));
}

// Builds the expected definition next to the message: m[...] is a byte sent and x[...] the offset
// where its value must end up. The whole record is compared, so a byte stored in the wrong place
// fails as well.
TEST_F(HostDefinitionCommand, ControllerDefinitionFieldsRelayFunctionsSectorsAndSerialLink)
{
    CCorvane485 link(0, &protocol, nullptr);   // no port: only its definition
    protocol.SetSerialLinks(&link, nullptr);
    // Known values are set before the expected copy is taken, so these two fields must come
    // through the message unchanged.
    controller->definition.hostLinkMode = 1;
    controller->definition.controllerAddress = 0x83;
    const SerialLinkDefinition linkBefore = link.Definition();
    ControllerDefinition expected = controller->definition;
    uint8_t* x = reinterpret_cast<uint8_t*>(&expected);

    Bytes m = Message(42, 131);
    // 0xB5 splits into 1, 01, 10, 1, 0 and 1 from the top bit down, which gives the six values
    // expected below.
    m[2] = 0xB5;   // bit 7, mode 1 (unchanged), bits 3-4 = 2, bits 2 and 0
    x[211] = 1; x[213] = 1; x[233] = 2; x[221] = 1; x[222] = 0; x[223] = 1;
    m[3] = 0x44; m[4] = 0x33; m[5] = 0x22; m[6] = 0x11;
    x[228] = 0x44; x[229] = 0x33; x[230] = 0x22; x[231] = 0x11;
    m[7] = 0x2A; x[232] = 0x2A;
    m[8] = 9; x[224] = 9;
    m[9] = 3; x[0] = 3;
    // A single message byte fills a two-byte field, so the high byte must become 0. Byte 11 is
    // widened in the same way.
    m[10] = 0x7F; x[2] = 0x7F; x[3] = 0;
    m[11] = 0x90; x[4] = 0x90; x[5] = 0;
    m[12] = 0x23; x[9] = 0x23;
    m[13] = 0x24; x[10] = 0x24;
    m[14] = 0x0E; x[7] = 0x0E;
    m[15] = 0x0F; x[8] = 0x0F;
    m[16] = 6; x[6] = 6;   // a new PIN length
    m[17] = 3; x[499] = 3;
    m[18] = 4; x[498] = 4;
    m[19] = 10; x[501] = 10;
    m[20] = 11; x[500] = 11;
    // These three are not part of the controller definition. They go to the serial link and are
    // checked there after the save.
    m[21] = 7; m[22] = 8; m[23] = 9;   // serial link time-outs
    m[24] = 30; x[215] = 30;
    m[25] = 5; x[345] = 5;
    m[26] = 6; x[344] = 6;
    // Relay function entry 0 goes to record 5 (offset 384).
    m[27] = 0xD8; m[28] = 0x21;
    // 0xD8 has bits 6-7 = 3 and bits 4 and 3 set, which become three separate bytes. The number
    // 0x21 follows as a two-byte value.
    x[386] = 3; x[387] = 1; x[388] = 1; x[390] = 0x21; x[391] = 0;
    // Every other entry is zero: its record takes zeros.
    for (unsigned k = 1; k < 10; ++k) {
        // Maps the entry in the message to the record it fills. Entry 6 goes to record 0 at offset
        // 344, whose first two bytes were already set from bytes 26 and 25, so the loop leaves
        // bytes 0, 1 and 5 of a record alone.
        static const uint8_t order[10] = {5, 6, 7, 2, 1, 8, 0, 9, 4, 3};
        uint8_t* r = x + 344 + 8 * order[k];
        r[2] = r[3] = r[4] = r[6] = r[7] = 0;
    }
    // Bit 5 of this byte lands in byte 0 of record 6 (344 + 8 * 6 = 392), although the rest of the
    // byte belongs to record 8.
    m[37] = 0x20; x[392] = 1;   // also entry 5's flags (record 8): bits 6-7, 4, 3 clear
    // A sector entry is split over two tables, one with steps of 12 from offset 248 and one with
    // steps of 8 from 434. They are zeroed first because the other seven entries are sent as
    // zeros.
    for (unsigned k = 0; k < 8; ++k) {
        x[248 + 12 * k] = 0;
        memset(x + 252 + 12 * k, 0, 4);
        x[256 + 12 * k] = 0;
        memset(x + 434 + 8 * k, 0, 3);
        memset(x + 438 + 8 * k, 0, 2);
    }
    // Sector entry 1 (bytes 54 to 60).
    m[54] = 12; x[260] = 12;
    // Entry 1 starts at 248 + 12 = 260 and 434 + 8 = 442. Bits 6-7 of 0xC4 give the 3 at 442.
    m[55] = 0xC4; x[268] = 1; x[442] = 3;
    m[56] = 0x33; x[446] = 0x33;
    // 0xE8 and 0x03 are the low and high byte of 1000.
    m[57] = 0xE8; m[58] = 0x03; x[264] = 0xE8; x[265] = 0x03;
    m[111] = 0x60; x[218] = 0x60; x[219] = 0;
    m[113] = 0x83; x[220] = 1; x[505] = 1; x[507] = 0; x[516] = 0;
    // One byte holds two values: the low half 0x0A goes to 503 and the high half 0x05 to 504.
    m[114] = 0x5A; x[503] = 0x0A; x[504] = 0x05;
    m[115] = 1; x[506] = 1;
    m[116] = 4; x[517] = 4;
    m[117] = 1; x[518] = 1;
    m[118] = 1; x[519] = 1;
    m[119] = 0xFE; x[502] = 0xFE;
    // A 2 in this byte is stored as 0.
    m[120] = 2; x[520] = 0;

    EXPECT_EQ(Execute(m), 1);
    EXPECT_EQ(Raw(&controller->definition, 524), Raw(&expected, 524));
    // The PIN length changed: a hard reset (reason 2) is asked for.
    std::vector<ControllerEvent> events = RunSaveRule();
    EXPECT_TRUE(Has(events, CONTROLLER_EVENT_RESTART, 2));
    ExpectSaved(1, &controller->definition, sizeof(ControllerDefinition));
    SerialLinkDefinition linkAfter = link.Definition();
    const uint8_t* l = reinterpret_cast<const uint8_t*>(&linkAfter);
    const uint8_t* lb = reinterpret_cast<const uint8_t*>(&linkBefore);
    // Byte 0 of the link definition must survive; only the time-outs at offsets 2, 4 and 6 are
    // replaced.
    EXPECT_EQ(l[0], lb[0]);
    EXPECT_EQ(l[2], 7);
    EXPECT_EQ(l[4], 8);
    EXPECT_EQ(l[6], 9);

    // Right after a hard reset the PIN length changes without a second one;
    // a change of the decision mode asks for one otherwise.
    controller->SetStatusBits(1ull << 22, true);
    m[16] = 4;
    EXPECT_EQ(Execute(m), 1);
    EXPECT_EQ(controller->definition.pinLength, 4);
    EXPECT_FALSE(Has(TakeEvents(), CONTROLLER_EVENT_RESTART, 2));
    controller->SetStatusBits(1ull << 22, false);
    // 0x55 has 2 in bits 5-6. Byte 16 is still 4, so the PIN length no longer changes and the
    // restart can only come from the mode.
    m[2] = 0x40 | 0x15;   // mode 2
    EXPECT_EQ(Execute(m), 1);
    EXPECT_EQ(controller->definition.localDecisionMode, 2);
    EXPECT_TRUE(Has(TakeEvents(), CONTROLLER_EVENT_RESTART, 2));
    // The link is a local object while the protocol belongs to the fixture, so the protocol must
    // let go of it before the test returns.
    protocol.SetSerialLinks(nullptr, nullptr);
}

TEST_F(HostDefinitionCommand, DoorDefinitionWithItsReaderIsInstalledAndSaved)
{
    Bytes m = Message(44, 127);
    // The upper half of the byte is ignored: 0x12 still means door 2.
    m[2] = 0x12;          // door 2 (low four bits)
    m[3] = 0xFF;
    m[4] = 9;
    m[8] = 0x34;
    m[9] = 0x12;
    m[16] = 0x60;         // bits 6-7 = 1: reader bytes 0 and 2 = 0 and 1; bits 4-5 = 2
    m[20] = 0x81;
    m[35] = 0x77;
    m[38] = 0x2B;         // bits 2-5 = 10, bit 1, bit 0
    // 0xD8 gives option 3 from bits 6-7 and the relay and group flags from bits 4 and 3; the next
    // byte is the number.
    m[42] = 0xD8;         // host relay link 0 -> link 0
    m[43] = 5;
    // Host links take two bytes each from byte 42, so link 3 starts at 42 + 2 * 3 = 48. It is
    // stored as link 10, not under its own number.
    m[48] = 0x40;         // host relay link 3 -> link 10
    m[49] = 9;
    // Two-byte times are sent low byte first: 0x02 and 0x01 make 0x0102.
    m[96] = 0x02;
    m[97] = 0x01;
    m[102] = 1;           // panel and partitions both given: neither is kept
    m[106] = 2;
    m[127] = 0x55;
    EXPECT_EQ(Execute(m), 1);

    const DoorDefinition d = doors[2]->Definition();
    const uint8_t* b = reinterpret_cast<const uint8_t*>(&d);
    // The flags are spread over the record, so they are read by offset; the offset is printed when
    // one is wrong.
    for (unsigned offset : {0u, 1u, 28u, 52u, 652u, 2u, 32u, 796u})
        EXPECT_EQ(b[offset], 1) << offset;
    EXPECT_EQ(d.contactNumber, 9);
    EXPECT_EQ(d.DoorOpeningTime, 0x1234);
    EXPECT_EQ(d.lockIntegration, 10);
    EXPECT_EQ(d.shuntIsInput, 1);
    EXPECT_EQ(d.shuntIsGroup, 1);
    EXPECT_EQ(d.DoorUnlockTime, 0x0102);
    EXPECT_EQ(d.FirstManInGracePeriodBeforeSchedule, 0x55);
    EXPECT_EQ(d.relayLinks[0].option, 3);
    EXPECT_EQ(d.relayLinks[0].relayFlag, 1);
    EXPECT_EQ(d.relayLinks[0].groupFlag, 1);
    EXPECT_EQ(d.relayLinks[0].number, 5);
    EXPECT_EQ(d.relayLinks[10].option, 1);
    EXPECT_EQ(d.relayLinks[10].number, 9);
    EXPECT_EQ(d.panel, 0u);
    EXPECT_EQ(d.partitionMask, 0u);
    ReaderConfiguration config;
    CCardReader::GetReader(2)->GetConfiguration(&config);
    const uint8_t* r = reinterpret_cast<const uint8_t*>(&config);
    EXPECT_EQ(r[0], 0);
    EXPECT_EQ(r[1], 0x77);
    EXPECT_EQ(r[2], 1);
    EXPECT_EQ(r[4], 2);
    EXPECT_EQ(r[19], 1);
    EXPECT_EQ(r[8], 1);

    RunSaveRule();
    // The files hold all sixteen doors and readers, not just the changed one, so the expected data
    // is collected from every object in number order.
    Bytes allDoors, allReaders;
    for (unsigned n = 0; n < kDoorCount; ++n) {
        const DoorDefinition def = doors[n]->Definition();
        const Bytes one = Raw(&def, sizeof(def));
        allDoors.insert(allDoors.end(), one.begin(), one.end());
        ReaderConfiguration c;
        CCardReader::GetReader(n)->GetConfiguration(&c);
        const Bytes rc = Raw(&c, sizeof(c));
        allReaders.insert(allReaders.end(), rc.begin(), rc.end());
    }
    EXPECT_EQ(ReadAll(Path("/RamDisk/Doors.DAT")), ComponentFileBytes(7, allDoors.data(), 16 * 808, 808));
    EXPECT_EQ(ReadAll(Path("/RamDisk/CardReaders.DAT")), ComponentFileBytes(6, allReaders.data(), 16 * 22, 22));

    // One of the two is kept.
    m[106] = 0;
    EXPECT_EQ(Execute(m), 1);
    EXPECT_EQ(doors[2]->Definition().panel, 1u);
    // Without the door's reader nothing is installed.
    CCardReader::DeleteReaders();
    m[4] = 10;
    EXPECT_EQ(Execute(m), 0);
    EXPECT_EQ(doors[2]->Definition().contactNumber, 9);
}

TEST_F(HostDefinitionCommand, FloorCorrespondenceGoesToTheDoor)
{
    // 67 bytes: code, length, door and 64 floors. The floors run from 64 down to 1, so a reversed
    // or unchanged table would be noticed.
    Bytes m = Message(43, 66);
    m[2] = 1;
    for (unsigned i = 0; i < 64; ++i)
        m[3 + i] = static_cast<uint8_t>(64 - i);
    EXPECT_EQ(Execute(m), 1);
    EXPECT_EQ(Raw(doors[1]->Definition().physicalFloors, 64), Bytes(m.begin() + 3, m.end()));
    // The change is reported as component 18, not as the type 7 used for the door file.
    EXPECT_TRUE(Has(TakeEvents(), CONTROLLER_EVENT_COMPONENT_MODIFIED, 18));
    m[2] = 16;
    EXPECT_EQ(Execute(m), 0);
}

// An interval is five bytes: start hour, start minute, end hour, end minute, days. Bits 7 and 6 of
// the two hour bytes are taken out into four flag bits, so 0x88 leaves hour 8 and 0x51 leaves hour
// 17. Bit 7 of the end minute 0xAD is dropped, which leaves 45.
TEST_F(HostDefinitionCommand, ScheduleIntervalsAndHolidayBits)
{
    Bytes m = Message(49, 104);
    m[2] = 5;
    const uint8_t first[5] = {0x88, 30, 0x51, 0xAD, 0x3E};   // 8:30 (bit 7), 17:45 (bit 6), Monday-Friday
    memcpy(&m[3], first, 5);
    // The first four intervals fill bytes 3 to 22. This count tells how many more follow, and they
    // are stored from interval 4 on.
    m[24] = 2;   // two further intervals from byte 25
    const uint8_t fifth[5] = {0xC0, 0, 0xD7, 59, 0x80};
    memcpy(&m[25], fifth, 5);
    const uint8_t sixth[5] = {6, 5, 7, 6, 1};
    memcpy(&m[30], sixth, 5);
    m[35] = 9;   // a seventh is not asked for
    EXPECT_EQ(Execute(m), 1);
    const ScheduleRecord& s = controller->schedules[5];
    const ScheduleInterval want0 = {8, 30, 17, 45, 0x3E, 1 | 8};
    const ScheduleInterval want4 = {0, 0, 23, 59, 0x80, 1 | 2 | 4 | 8};
    const ScheduleInterval want5 = {6, 5, 7, 6, 1, 0};
    EXPECT_EQ(Raw(&s.intervals[0], 6), Raw(&want0, 6));
    EXPECT_EQ(Raw(&s.intervals[4], 6), Raw(&want4, 6));
    EXPECT_EQ(Raw(&s.intervals[5], 6), Raw(&want5, 6));
    EXPECT_EQ(s.intervals[6].startHour, 0);
    RunSaveRule();
    ExpectSaved(12, controller->schedules, sizeof(controller->schedules));

    // A count out of range does not refuse the message. The fifth interval is still in it, yet its
    // end hour 23 must not be stored.
    m[24] = 17;   // not 1..16: only the first four
    m[2] = 6;
    EXPECT_EQ(Execute(m), 1);
    EXPECT_EQ(controller->schedules[6].intervals[4].endHour, 0);
    // The accepted message for schedule 6 left its own event, which would hide whether the refused
    // one adds another.
    TakeEvents();
    m[2] = 128;
    EXPECT_EQ(Execute(m), 0);
    EXPECT_FALSE(Has(TakeEvents(), CONTROLLER_EVENT_COMPONENT_MODIFIED, 12));
}

TEST_F(HostDefinitionCommand, HolidaysAreSetDeletedAndRangeChecked)
{
    // 0x6D and 0x01 make 365. The last byte is split: the low half 1 holds the types and the high
    // half 3 the recurring mask.
    EXPECT_EQ(Execute({55, 7, 0x6D, 0x01, 24, 12, 25, 0x31}), 1);   // holiday 365
    const HolidayRecord h = controller->holidays[365];
    EXPECT_EQ(h.year, 24);
    EXPECT_EQ(h.month, 12);
    EXPECT_EQ(h.day, 25);
    EXPECT_EQ(h.types, 1);
    EXPECT_EQ(h.recurringMask, 3);
    std::vector<ControllerEvent> events = RunSaveRule();
    EXPECT_TRUE(Has(events, CONTROLLER_EVENT_DAY_CHANGE, 0));
    ExpectSaved(11, controller->holidays, sizeof(controller->holidays));

    EXPECT_EQ(Execute({55, 7, 0x6E, 0x01, 24, 12, 26, 0x01}), 0);   // 366
    EXPECT_TRUE(TakeEvents().empty());
    // The low half of 0xF0 is 0, so the holiday is cleared completely, whatever its date and high
    // half say.
    EXPECT_EQ(Execute({55, 7, 0x6D, 0x01, 24, 12, 25, 0xF0}), 1);   // no type: deleted
    const HolidayRecord zero = {};
    EXPECT_EQ(Raw(&controller->holidays[365], 6), Raw(&zero, 6));
}

// The message carries 256 bits from byte 3, and the table keeps one byte for each element. Access
// level rows have only 250 bytes, so the bits for elements 250 to 255 have no place there and must
// not be written.
TEST_F(HostDefinitionCommand, GroupRowsFromBitsAndTheirFiles)
{
    struct Case {
        uint8_t code;
        uint8_t lastGroup;
        uint8_t* table;
        unsigned row;
        uint32_t type;
        size_t tableSize;
    };
    const Case cases[] = {
        {53, 99, controller->accessLevels, 250, 17, sizeof(controller->accessLevels)},
        {54, 249, controller->floorGroups, 256, 19, sizeof(controller->floorGroups)},
        {56, 199, controller->relayGroups, 256, 15, sizeof(controller->relayGroups)},
        {57, 199, controller->inputGroups, 256, 16, sizeof(controller->inputGroups)},
    };
    for (const Case& c : cases) {
        const unsigned group = c.lastGroup;
        // Fills the row before and the row itself with 0xEE: zeros must overwrite the old content,
        // and the neighbour must keep it. The last group is used, so there is no row after it to
        // fill.
        memset(c.table + (group - 1) * c.row, 0xEE, 2 * c.row);
        Bytes m = Message(c.code, c.code == 53 || c.code == 54 ? 34 : 35);
        m[2] = static_cast<uint8_t>(group);
        m[3] = 0x81;    // elements 0 and 7
        // Bit n of the 32 bytes is element n, so byte 34 covers the eight elements from 8 * 31 =
        // 248.
        m[34] = 0xFF;   // elements 248..255
        EXPECT_EQ(Execute(m), 1) << int(c.code);
        const uint8_t* r = c.table + group * c.row;
        EXPECT_EQ(r[0], 1);
        EXPECT_EQ(r[1], 0);
        EXPECT_EQ(r[7], 1);
        EXPECT_EQ(r[247], 0);
        EXPECT_EQ(r[249], 1);
        // The last byte of a row is element 249 or 255, and both are set by byte 34.
        EXPECT_EQ(r[c.row - 1], 1);
        EXPECT_EQ(r[-1], 0xEE) << "the row before is untouched, code " << int(c.code);
        m[2] = static_cast<uint8_t>(c.lastGroup + 1u);
        EXPECT_EQ(Execute(m), 0) << int(c.code);
    }
    // One run of the save rule writes the changes of all four messages.
    RunSaveRule();
    for (const Case& c : cases)
        ExpectSaved(c.type, c.table, static_cast<uint32_t>(c.tableSize));
}

TEST_F(HostDefinitionCommand, AccessLevelBanksAndFloorSchedules)
{
    // Message 51 has an index, a kind and a bank, then 125 values. Bank 1 starts at level 125. The
    // index is a door for kinds 0 and 1 and a floor group for kind 2.
    Bytes m = Message(51, 129);
    m[2] = 3;
    m[3] = 0;   // schedules against access levels
    m[4] = 1;   // levels 125..249
    for (unsigned i = 0; i < 125; ++i)
        m[5 + i] = static_cast<uint8_t>(i + 2);
    EXPECT_EQ(Execute(m), 1);
    EXPECT_EQ(Raw(doors[3]->Definition().accessLevelSchedules + 125, 125), Bytes(m.begin() + 5, m.end()));
    // The values sent for levels 0, 1 and 2 are 2, 3 and 4. The first two are ignored, and level 2
    // takes its 4.
    m[3] = 1;
    m[4] = 0;   // floor groups, levels 0..124: levels 0 and 1 stay never and always
    EXPECT_EQ(Execute(m), 1);
    EXPECT_EQ(doors[3]->Definition().accessLevelFloorGroups[0], 0);
    EXPECT_EQ(doors[3]->Definition().accessLevelFloorGroups[1], 1);
    EXPECT_EQ(doors[3]->Definition().accessLevelFloorGroups[2], 4);

    m[2] = 249;
    m[3] = 2;   // floor schedules of floor group 249, bank 1
    m[4] = 1;
    TakeEvents();
    EXPECT_EQ(Execute(m), 1);
    const uint8_t* table = controller->floorSchedules;
    // The table begins with 250 single bytes, followed by rows of 256: 250 + 256 * 249 + 125 =
    // 64119. The leading byte of group 249 is set to 1 as well.
    EXPECT_EQ(Raw(table + 250 + 256 * 249 + 125, 125), Bytes(m.begin() + 5, m.end()));
    EXPECT_EQ(table[249], 1);
    std::vector<ControllerEvent> events = RunSaveRule();
    EXPECT_TRUE(Has(events, CONTROLLER_EVENT_COMPONENT_MODIFIED, 31));
    EXPECT_TRUE(Has(events, CONTROLLER_EVENT_UNLOCK_SCHEDULE, 0));
    ExpectSaved(31, controller->floorSchedules, sizeof(controller->floorSchedules));
    // Equal data is accepted but queues no event, so it asks for no new save.
    EXPECT_EQ(Execute(m), 1);   // the same bank again changes nothing
    EXPECT_TRUE(TakeEvents().empty());

    struct Bad {
        uint8_t index, kind, bank;
    };
    // In turn: floor group 250, door 16, an unknown kind, and bank 2 for a door and for a floor
    // group.
    for (const Bad& bad : {Bad{250, 2, 0}, Bad{16, 0, 0}, Bad{0, 3, 0}, Bad{0, 0, 2}, Bad{0, 2, 2}}) {
        m[2] = bad.index;
        m[3] = bad.kind;
        m[4] = bad.bank;
        EXPECT_EQ(Execute(m), 0) << int(bad.index) << " " << int(bad.kind) << " " << int(bad.bank);
    }

    // Message 52 sets one access level on sixteen doors at once, one byte per door from byte 4.
    // Byte 2 chooses schedules (0) or floor groups (1).
    Bytes all = Message(52, 19);
    all[2] = 0;
    all[3] = 7;   // access level 7 on every door
    for (unsigned d = 0; d < 16; ++d)
        all[4 + d] = static_cast<uint8_t>(10 + d);
    EXPECT_EQ(Execute(all), 1);
    for (unsigned d = 0; d < 16; ++d)
        EXPECT_EQ(doors[d]->Definition().accessLevelSchedules[7], 10 + d) << d;
    all[2] = 1;
    all[3] = 249;
    EXPECT_EQ(Execute(all), 1);
    EXPECT_EQ(doors[15]->Definition().accessLevelFloorGroups[249], 25);
    all[3] = 250;
    EXPECT_EQ(Execute(all), 0);
    all[2] = 2;
    all[3] = 7;
    EXPECT_EQ(Execute(all), 0);

    RunSaveRule();
    Bytes allDoors;
    for (unsigned n = 0; n < kDoorCount; ++n) {
        const DoorDefinition def = doors[n]->Definition();
        const Bytes one = Raw(&def, sizeof(def));
        allDoors.insert(allDoors.end(), one.begin(), one.end());
    }
    EXPECT_EQ(ReadAll(Path("/RamDisk/Doors.DAT")), ComponentFileBytes(7, allDoors.data(), 16 * 808, 808));
}

TEST_F(HostDefinitionCommand, ReaderDriversForOneOrAllReaders)
{
    DriverRecord driver;
    BuildDefaultDriverRecord(driver);
    SetDriverName(driver, "HOSTW26");
    // The record is sealed after the name is set, because a later change of its bytes makes the
    // sum wrong, as the bad copy below shows.
    SealDriverRecord(driver);
    // 246 bytes: four in front and the driver record of 242.
    Bytes m = Message(58, 245);
    m[2] = 255;   // every reader
    m[3] = 1;     // slot
    memcpy(&m[4], &driver, sizeof(driver));
    EXPECT_EQ(Execute(m), 1);
    for (unsigned n = 0; n < 16; ++n)
        EXPECT_EQ(Raw(CCardReader::GetReader(n)->Driver().GetStoredRecord(1), 242), Raw(&driver, 242)) << n;
    RunSaveRule();
    const Bytes file = ReadAll(Path("/RamDisk/CardDrivers.DAT"));
    // Sixteen readers with eight slots of 242 bytes, between an 8-byte header and a 4-byte sum.
    // Slot 1 of reader 2 is record 2 * 8 + 1 = 17.
    ASSERT_EQ(file.size(), 8u + 16 * 8 * 242 + 4);
    for (unsigned n = 0; n < 16; ++n)
        EXPECT_EQ(Bytes(file.begin() + 8 + (n * 8 + 1) * 242, file.begin() + 8 + (n * 8 + 2) * 242),
                  Raw(&driver, 242));

    // A bad sum on reception: the factory driver takes the slot.
    const Bytes factory = ReadAll(Path("/windows/CRD047.DRV"));
    ASSERT_EQ(factory.size(), 242u);
    Bytes bad = m;
    bad[2] = 3;
    bad[3] = 2;
    // Flips one bit inside the record, which starts at byte 4, without sealing it again. The
    // message is still accepted.
    bad[60] ^= 0x01;
    EXPECT_EQ(Execute(bad), 1);
    EXPECT_EQ(Raw(CCardReader::GetReader(3)->Driver().GetStoredRecord(2), 242), factory);
    // Reader 4 keeps an empty slot, so the fallback went only to the reader named.
    const DriverRecord empty = {};
    EXPECT_EQ(Raw(CCardReader::GetReader(4)->Driver().GetStoredRecord(2), 242), Raw(&empty, 242));

    struct Case {
        const char* what;
        uint8_t reader, slot, type;
        bool empty;
    };
    const Case cases[] = {
        {"driver type 0", 3, 3, 0, false}, {"reader 16", 16, 3, 0x1A, false}, {"reader 254", 254, 3, 0x1A, false},
        {"slot 8", 3, 8, 0x1A, false},     {"no content", 3, 3, 0x1A, true},
    };
    for (const Case& c : cases) {
        Bytes r = m;
        r[2] = c.reader;
        r[3] = c.slot;
        // The fill starts after the type byte, so this case has a valid type and is refused for
        // its empty content alone.
        if (c.empty)
            std::fill(r.begin() + 5, r.end(), 0);
        r[4] = c.type;
        EXPECT_EQ(Execute(r), 0) << c.what;
    }
    // The refused cases for reader 3 and slot 3 must leave that slot as empty as before.
    EXPECT_EQ(Raw(CCardReader::GetReader(3)->Driver().GetStoredRecord(3), 242), Raw(&empty, 242));
}

// Up to eight entries of 21 bytes fit behind byte 3: serial number, address, reader, baud rate in
// hundreds, then the options. The options of the first entry apply to the whole list.
TEST_F(HostDefinitionCommand, OsdpReaderListTakesTheFirstReadersOptions)
{
    OsdpController::CreateInstance(nullptr);
    Bytes m = Message(95, 170);
    m[2] = 2;
    const uint8_t first[21] = {4, 3, 2, 1, 5, 1, 96, 0, 0x11, 0, 0, 0, 0x22, 0, 0, 0, 0x33, 0, 0, 0, 0x44};
    // Bytes 0x80 and 4 make 1152, so the rate is 115200. The options 0x99 to 0x96 differ from the
    // first entry's so that using them would show.
    const uint8_t second[21] = {9, 0, 0, 0, 2, 3, 0x80, 4, 0x99, 0, 0, 0, 0x98, 0, 0, 0, 0x97, 0, 0, 0, 0x96};
    memcpy(&m[3], first, 21);
    memcpy(&m[24], second, 21);
    EXPECT_EQ(Execute(m), 1);
    std::vector<std::shared_ptr<OsdpDefinition>> list = OsdpController::GetInstance()->GetDefinitions();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0]->address, 2);   // kept in address order
    EXPECT_EQ(list[0]->serialNumber, 9u);
    EXPECT_EQ(list[0]->readerNumber, 3);
    EXPECT_EQ(list[0]->baudRate, 115200u);
    // This is the second entry sent, yet it carries the first one's options: 0x11, 0x22, 0x33 and
    // 0x44.
    EXPECT_EQ(list[0]->ledReadTime, 0x11u);
    EXPECT_EQ(list[0]->conditionOutputs[0], 0x22u);
    EXPECT_EQ(list[0]->conditionOutputs[4], 0x33u);
    EXPECT_EQ(list[0]->conditionOutputs[8], 0x44);
    EXPECT_EQ(list[1]->address, 5);
    EXPECT_EQ(list[1]->serialNumber, 0x01020304u);
    EXPECT_EQ(list[1]->baudRate, 9600u);
    EXPECT_TRUE(Has(TakeEvents(), CONTROLLER_EVENT_COMPONENT_MODIFIED, 35));

    // A count past the received message is refused.
    m[2] = 9;
    EXPECT_EQ(Execute(m), 0);
    EXPECT_EQ(OsdpController::GetInstance()->GetDefinitions().size(), 2u);
}
