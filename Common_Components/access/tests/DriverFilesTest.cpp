/*
 * Checks how card drivers are read, stored, applied to a reader and saved. A new driver for a
 * reader takes its default record from a 242-byte driver file, and its slots can then be stored,
 * applied or cleared. Saving writes the slots of all readers into one file with a trailer
 * checksum, and loading puts them back into the drivers found through a hook. The helpers
 * recompute checksums, so that a test can damage one property while the others stay valid and so
 * reach a particular check.
 */
#include <fstream>
#include <iterator>
#include "access/tests/CardDriverFixture.h"

namespace {

std::vector<uint8_t> ReadBytes(const std::string& path)
{
    // If the file cannot be opened, the result is an empty vector, so callers check the size
    // before they index into it.
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteBytes(const std::string& path, const std::vector<uint8_t>& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Trailer of a checksummed file: the payload bytes summed as signed values.
void RewriteTrailer(std::vector<uint8_t>& file)
{
    uint32_t sum = 0;
    // Written as i + 4 so that a short file does not make an unsigned subtraction wrap. Each byte
    // counts as signed: 0xFF adds -1, not 255. The caller must pass at least the 4 trailer bytes.
    for (size_t i = 0; i + 4 < file.size(); ++i)
        sum += static_cast<uint32_t>(static_cast<int8_t>(file[i]));
    // The trailer is stored with its low byte first.
    for (unsigned i = 0; i < 4; ++i)
        file[file.size() - 4 + i] = static_cast<uint8_t>(sum >> (8 * i));
}

// Checksum bytes 1-2 of a driver file: bytes 3..202 summed.
void RewriteDriverChecksum(std::vector<uint8_t>& bytes)
{
    // Unlike the trailer, these bytes are summed unsigned. 200 bytes of at most 255 give at most
    // 51000, so two checksum bytes hold the whole sum.
    uint32_t sum = 0;
    for (unsigned i = 3; i <= 202; ++i)
        sum += bytes[i];
    bytes[1] = static_cast<uint8_t>(sum);
    bytes[2] = static_cast<uint8_t>(sum >> 8);
}

// Sealing comes last because it has to cover the type set before it. The type byte doubles as the
// bit count here: 30 gives a 30-bit format.
DriverRecord NamedRecord(const char* name, unsigned bits)
{
    DriverRecord r;
    BuildDefaultDriverRecord(r);
    r.type = static_cast<uint8_t>(bits);
    SetDriverName(r, name);
    SealDriverRecord(r);
    return r;
}

}  // namespace

TEST_F(CardDriverTest, DefaultDriverFileHoldsTheWiegand26Record)
{
    std::vector<uint8_t> file = ReadBytes(root + "/windows/CRD047.DRV");
    ASSERT_EQ(file.size(), 242u);
    EXPECT_EQ(file[0], 26);
    uint32_t sum = 0;
    for (unsigned i = 3; i <= 202; ++i)
        sum += file[i];
    EXPECT_EQ(file[1] | file[2] << 8, static_cast<int>(sum & 0xFFFF));
    EXPECT_EQ(file[202] & 0x80, 0x80);   // no second format
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&file[207])), "Wiegand 26 bits");

    CCardDriver driver(0);
    EXPECT_EQ(driver.GetDriverType(), 1);
    EXPECT_STREQ(driver.GetDriverName(0), "Wiegand 26 bits");
    EXPECT_STREQ(driver.GetAppliedName(), "Wiegand 26 bits");
    EXPECT_STREQ(driver.GetDriverName(1), "");
    // An empty slot has an empty name, while a slot number beyond 7 gives a null pointer. Callers
    // have to tell the two apart.
    EXPECT_EQ(driver.GetDriverName(8), nullptr);
    EXPECT_EQ(driver.GetMaxBitCount(), 26u);
    EXPECT_TRUE(TakeEvents().empty());   // loading the default posts nothing

    // Readers are numbered 0 to 15, so reader 16 gets no default driver and stays empty.
    CCardDriver outside(16);
    EXPECT_EQ(outside.GetDriverType(), 0);
}

TEST_F(CardDriverTest, BadDriverFilesAreRefused)
{
    std::vector<uint8_t> good = ReadBytes(root + "/windows/CRD047.DRV");
    ASSERT_EQ(good.size(), 242u);
    // readable is what ReadDriverFile returns. A wrong file size fails there; a file of the right
    // size is read, and its contents are then refused by ValidateDriverRecord.
    struct Mutation {
        const char* what;
        std::vector<uint8_t> bytes;
        int readable;
    };
    std::vector<Mutation> cases;
    cases.push_back({"241 bytes", std::vector<uint8_t>(good.begin(), good.end() - 1), 0});
    std::vector<uint8_t> longer = good;
    longer.push_back(0);
    cases.push_back({"243 bytes", longer, 0});
    cases.push_back({"empty", {}, 0});
    std::vector<uint8_t> b = good;
    b[5] ^= 0x01;
    // Recompute the checksum so that the changed signature is the only thing wrong with the
    // record.
    RewriteDriverChecksum(b);
    cases.push_back({"signature byte changed", b, 1});
    b = good;
    b[1] = 0;
    b[2] = 0;
    cases.push_back({"checksum bytes 0", b, 1});
    b = good;
    // The checksum is left as it was, so here the sum is what gives the change away.
    b[100] ^= 0x10;
    cases.push_back({"payload changed", b, 1});
    for (const Mutation& m : cases) {
        SCOPED_TRACE(m.what);
        WriteBytes(root + "/windows/CRD047.DRV", m.bytes);
        DriverRecord r;
        EXPECT_EQ(CCardDriver::ReadDriverFile(&r, "CRD047"), m.readable);
        if (m.readable) {
            uint16_t sum = 0;
            // Even for a refused record the computed sum is handed out, so it can be compared with
            // a sum taken straight from the file bytes.
            EXPECT_EQ(CCardDriver::ValidateDriverRecord(&r, &sum), 0);
            uint32_t expected = 0;
            for (unsigned i = 3; i <= 202; ++i)
                expected += m.bytes[i];
            EXPECT_EQ(sum, expected & 0xFFFF);
        }
        CCardDriver driver(0);
        EXPECT_EQ(driver.GetDriverType(), 0);
        EXPECT_STREQ(driver.GetDriverName(0), "");
        // A refused file leaves the driver without any format, so even a 26-bit frame decodes to
        // 0.
        std::vector<uint8_t> frame = WiegandFrame(26, 0x2020002);
        EXPECT_EQ(driver.DecodeCardData(frame.data()), 0u);
    }
    std::filesystem::remove(root + "/windows/CRD047.DRV");
    // A directory in the file's place exists but cannot be read as a driver, and must be treated
    // like an absent file.
    std::filesystem::create_directory(root + "/windows/CRD047.DRV");
    DriverRecord r;
    EXPECT_EQ(CCardDriver::ReadDriverFile(&r, "CRD047"), 0);
    EXPECT_EQ(CCardDriver(0).GetDriverType(), 0);

    // Names that leave the folder are refused before any file is opened.
    WriteBytes(root + "/CRD047.DRV", good);
    // The cast gives the null entry the same type as the string literals, which the braced list
    // needs to deduce one element type.
    for (const char* name : {"../CRD047", "sub/CRD047", "sub\\CRD047", "", static_cast<const char*>(nullptr)})
        EXPECT_EQ(CCardDriver::ReadDriverFile(&r, name), 0) << (name ? name : "null");
    EXPECT_EQ(CCardDriver::ValidateDriverRecord(nullptr, nullptr), 0);
}

TEST_F(CardDriverTest, StoringClearingAndApplyingSlots)
{
    CCardDriver driver(4);
    DriverRecord r = NamedRecord("thirty-five characters of name ....", 30);
    // The name starts at byte 207, and 207 + 35 = 242, so this length fills the record to its end
    // with no room for a terminator. The name must still come back as a proper string of 35
    // characters.
    ASSERT_EQ(strlen("thirty-five characters of name ...."), 35u);
    EXPECT_EQ(driver.ApplyDriver(r, 8, true), 0);
    EXPECT_TRUE(TakeEvents().empty());
    EXPECT_EQ(driver.ApplyDriver(r, 3, true), 1);
    std::vector<ControllerEvent> events = TakeEvents();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].type, CONTROLLER_EVENT_COMPONENT_MODIFIED);
    // Reader numbers in this event count from 1, so reader 4 is reported as 5.
    EXPECT_EQ(events[0].sub, 5);
    EXPECT_EQ(driver.GetSlotType(3), 1);
    // Each slot has two decoded formats, so the first format of slot 3 is number 6.
    EXPECT_EQ(driver.GetDecodedFormat(6)->bitCount, 30);
    EXPECT_STREQ(driver.GetDriverName(3), "thirty-five characters of name ....");
    EXPECT_STREQ(driver.GetAppliedName(), "thirty-five characters of name ....");
    EXPECT_EQ(driver.GetMaxBitCount(), 30u);

    // With the last argument false the record is not stored in the slot and no event is posted.
    driver.ApplyDriver(r, 2, false);
    EXPECT_TRUE(TakeEvents().empty());
    EXPECT_EQ(driver.GetStoredRecord(2)->type, 0);

    driver.ClearDriverSlot(3);
    EXPECT_EQ(driver.GetSlotType(3), 0);
    EXPECT_EQ(driver.GetDecodedFormat(6)->bitCount, 0);
    EXPECT_STREQ(driver.GetDriverName(3), "");
    EXPECT_EQ(TakeEvents().size(), 1u);
    driver.ClearDriverSlot(8);
    EXPECT_TRUE(TakeEvents().empty());
}

TEST_F(CardDriverTest, ReaderInputIsProgrammedForTheSignalKind)
{
    struct Call {
        unsigned channel;
        uint8_t a, b, c, length;
    };
    std::vector<Call> calls;
    bool enabled = true, accept = true, raw = false;
    CardDriverHooks& hooks = GetCardDriverHooks();
    // The hooks refer to local variables, so each case can change what they answer. They are valid
    // only while this test runs.
    hooks.coProcessorEnabled = [&] { return enabled; };
    hooks.rawCaptureMode = [&] { return raw; };
    hooks.configureReaderChannel = [&](unsigned ch, uint8_t a, uint8_t b, uint8_t c, uint8_t len) {
        calls.push_back({ch, a, b, c, len});
        return accept;
    };
    DriverRecord clock3;
    memset(&clock3, 0, sizeof(clock3));
    clock3.type = 0x60;
    // 37 digits are programmed as a length of 40, while the 26-bit Wiegand driver gives 24. Raw
    // capture replaces them with 43 and 253.
    clock3.u.clockData.format1.maxDigits = 37;
    DriverRecord clock5 = clock3;
    clock5.type = 0x40;

    struct Case {
        const char* what;
        unsigned reader;
        const DriverRecord* record;   // null = the default driver
        bool enabled, accept, raw;
        bool called;
        Call expected;
        bool ready;
    };
    // The channel is the reader number plus 1, so readers 0 to 3 use channels 1 to 4 and reader 4
    // has none. A reader is ready only if its channel was configured and accepted the settings.
    const Case cases[] = {
        {"Wiegand 26 on reader 1", 0, nullptr, true, true, false, true, {1, 0, 0, 0, 24}, true},
        {"raw capture", 0, nullptr, true, true, true, true, {1, 0, 0, 0, 253}, true},
        {"channel refuses", 3, nullptr, true, false, false, true, {4, 0, 0, 0, 24}, false},
        {"co-processor off", 0, nullptr, false, true, false, false, {}, false},
        {"reader 5 has no channel", 4, nullptr, true, true, false, false, {}, false},
        {"clock-and-data type 3", 1, &clock3, true, true, false, true, {2, 1, 1, 1, 40}, true},
        {"clock-and-data type 5", 2, &clock5, true, true, false, true, {3, 1, 0, 1, 40}, true},
        {"clock-and-data raw", 2, &clock5, true, true, true, true, {3, 1, 0, 1, 43}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        enabled = c.enabled;
        accept = c.accept;
        raw = c.raw;
        CCardDriver driver(c.reader);
        if (c.record != nullptr)
            driver.ApplyDriver(*c.record, 0, false);
        // Creating or applying a driver may already have programmed the channel, so count from
        // here on.
        calls.clear();
        driver.ConfigureReaderInput(0);
        EXPECT_EQ(driver.IsReady(), c.ready);
        ASSERT_EQ(calls.size(), c.called ? 1u : 0u);
        if (c.called) {
            EXPECT_EQ(calls[0].channel, c.expected.channel);
            EXPECT_EQ(calls[0].a, c.expected.a);
            EXPECT_EQ(calls[0].b, c.expected.b);
            EXPECT_EQ(calls[0].c, c.expected.c);
            EXPECT_EQ(calls[0].length, c.expected.length);
        }
    }
    // Relies on the last case, which left the co-processor enabled and the channel accepting. The
    // driver is ready from construction; choosing a slot out of range or an empty one takes that
    // away.
    CCardDriver driver(0);
    EXPECT_TRUE(driver.IsReady());
    driver.ConfigureReaderInput(8);
    EXPECT_FALSE(driver.IsReady());
    driver.ConfigureReaderInput(1);   // empty slot
    EXPECT_FALSE(driver.IsReady());
}

// Gives each of the 16 readers a driver and lets the static save and load functions find them
// through a hook.
class CardDriversFileTest : public CardDriverTest {
protected:
    void SetUp() override
    {
        CardDriverTest::SetUp();
        for (unsigned r = 0; r < 16; ++r)
            drivers.emplace_back(new CCardDriver(r));
        // Looks the driver up by index on every call, so it also finds the new objects after
        // Renew().
        GetCardDriverHooks().driverOfReader = [this](unsigned r) {
            return r < drivers.size() ? drivers[r].get() : nullptr;
        };
        path = root + "/RamDisk/CardDrivers.DAT";
    }
    // New drivers hold just the default record, so whatever else appears after loading must have
    // come from the file.
    void Renew()
    {
        for (unsigned r = 0; r < 16; ++r)
            drivers[r].reset(new CCardDriver(r));
    }
    // An 8-byte header comes first, then 8 records of 242 bytes for each reader. Reader 2, slot 1
    // is record 17, at 8 + 17 * 242 = 4122.
    static size_t Offset(unsigned reader, unsigned slot) { return 8 + (reader * 8 + slot) * 242; }

    std::vector<std::unique_ptr<CCardDriver>> drivers;
    std::string path;
};

TEST_F(CardDriversFileTest, SavedDriversLoadBackIntoTheirSlots)
{
    EXPECT_FALSE(CCardDriver::LoadCardDrivers());   // no file yet
    drivers[2]->ApplyDriver(NamedRecord("reader 3 slot 1", 34), 1, true);
    // An emptied slot has to be saved as empty. When it is loaded, it must replace the default
    // record that a new driver starts with.
    drivers[15]->ClearDriverSlot(0);
    TakeEvents();
    ASSERT_EQ(CCardDriver::SaveCardDrivers(), 1);
    std::vector<uint8_t> file = ReadBytes(path);
    // 8 header bytes, 128 records and the 4-byte trailer make 30988 bytes.
    ASSERT_EQ(file.size(), 8u + 16 * 8 * 242 + 4);
    // The header holds the component type 5 and the record size 242, each as four bytes with the
    // low byte first.
    EXPECT_EQ(std::vector<uint8_t>(file.begin(), file.begin() + 8), (std::vector<uint8_t>{5, 0, 0, 0, 242, 0, 0, 0}));
    EXPECT_EQ(file[Offset(2, 1)], 34);
    EXPECT_EQ(file[Offset(15, 0)], 0);
    EXPECT_EQ(file[Offset(14, 0)], 26);

    Renew();
    ASSERT_TRUE(CCardDriver::LoadCardDrivers());
    EXPECT_TRUE(TakeEvents().empty());   // loading posts nothing
    EXPECT_STREQ(drivers[2]->GetDriverName(1), "reader 3 slot 1");
    EXPECT_EQ(drivers[2]->GetSlotType(1), 1);
    EXPECT_EQ(drivers[2]->GetMaxBitCount(), 34u);
    EXPECT_EQ(drivers[15]->GetStoredRecord(0)->type, 0);
    EXPECT_STREQ(drivers[0]->GetDriverName(0), "Wiegand 26 bits");
    EXPECT_EQ(memcmp(drivers[2]->GetStoredRecord(1), &file[Offset(2, 1)], 242), 0);
}

TEST_F(CardDriversFileTest, CorruptRecordEndsTheLoading)
{
    for (unsigned r = 0; r < 16; ++r)
        for (unsigned s = 1; s < 4; ++s) {
            std::string name = "r" + std::to_string(r) + "s" + std::to_string(s);
            drivers[r]->StoreDriverSlot(NamedRecord(name.c_str(), 30), s);
        }
    ASSERT_EQ(CCardDriver::SaveCardDrivers(), 1);
    std::vector<uint8_t> file = ReadBytes(path);
    // Byte 50 lies inside the range covered by the record's own checksum. The file trailer is
    // rewritten next, so the file as a whole passes and loading stops at this one record.
    file[Offset(3, 2) + 50] ^= 0x01;   // reader 4 slot 2 no longer validates
    RewriteTrailer(file);
    WriteBytes(path, file);

    Renew();
    EXPECT_FALSE(CCardDriver::LoadCardDrivers());
    // Records are loaded in file order and are not rolled back. Readers 0 to 2 are complete, and
    // reader 3 has got as far as slot 1.
    for (unsigned r = 0; r < 3; ++r) {
        EXPECT_STREQ(drivers[r]->GetDriverName(3), ("r" + std::to_string(r) + "s3").c_str());
        EXPECT_EQ(drivers[r]->GetSlotType(3), 1);
    }
    EXPECT_STREQ(drivers[3]->GetDriverName(1), "r3s1");
    EXPECT_STREQ(drivers[3]->GetDriverName(2), "");
    EXPECT_STREQ(drivers[3]->GetDriverName(3), "");
    EXPECT_STREQ(drivers[4]->GetDriverName(1), "");
    // This name comes from the default that the new driver started with, not from the file.
    EXPECT_STREQ(drivers[4]->GetDriverName(0), "Wiegand 26 bits");
}

TEST_F(CardDriversFileTest, DamagedFilesAreRefusedWhole)
{
    ASSERT_EQ(CCardDriver::SaveCardDrivers(), 1);
    std::vector<uint8_t> good = ReadBytes(path);
    struct Damage {
        const char* what;
        std::vector<uint8_t> bytes;
    };
    // Except for the first case and the three-byte file, the trailer is rewritten after the
    // damage, so each file reaches the check it is meant for.
    std::vector<Damage> cases;
    std::vector<uint8_t> b = good;
    b[Offset(0, 0) + 20] ^= 0x04;
    cases.push_back({"trailer does not match", b});
    b = good;
    b[0] = 6;
    RewriteTrailer(b);
    cases.push_back({"other component type", b});
    b = good;
    b[4] = 241;
    RewriteTrailer(b);
    cases.push_back({"other record size", b});
    // Keep the header, the 8 records of reader 0 and 4 bytes for a new trailer: 1944 + 4 = 1948
    // bytes.
    b = std::vector<uint8_t>(good.begin(), good.begin() + Offset(1, 0) + 4);
    RewriteTrailer(b);
    cases.push_back({"ends after reader 1", b});
    b = good;
    b.insert(b.end() - 4, 242, 0);
    RewriteTrailer(b);
    cases.push_back({"one record too many", b});
    cases.push_back({"three bytes", {1, 2, 3}});
    for (const Damage& d : cases) {
        SCOPED_TRACE(d.what);
        WriteBytes(path, d.bytes);
        // Empty the slot before each load. The file holds a default record for it, so if any of
        // the file were applied, the type would no longer be 0.
        drivers[1]->ClearDriverSlot(0);
        EXPECT_FALSE(CCardDriver::LoadCardDrivers());
        EXPECT_EQ(drivers[1]->GetDriverType(), 0);
    }
}
