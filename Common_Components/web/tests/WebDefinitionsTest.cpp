// The web definitions block and the card counters: factory values, the
// files byte for byte, refused files, and the card checks.
#include <algorithm>
#include "web/tests/WebFixture.h"
#include "web/WebPassword.h"

namespace {
Bytes FileBytes(const TempBoardRoot& root, const std::string& boardPath)
{
    const std::string s = root.Read(boardPath);
    return Bytes(s.begin(), s.end());
}

void PutU32(Bytes& b, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// Header, data and the trailing sum of every byte as a signed 8-bit value.
Bytes VersionedFile(uint32_t version, const void* data, size_t size)
{
    Bytes b;
    PutU32(b, version);
    PutU32(b, static_cast<uint32_t>(size));
    const uint8_t* p = static_cast<const uint8_t*>(data);
    b.insert(b.end(), p, p + size);
    uint32_t sum = 0;
    for (uint8_t byte : b)
        sum += static_cast<uint32_t>(static_cast<int32_t>(static_cast<int8_t>(byte)));
    PutU32(b, sum);
    return b;
}

std::string Text(const uint8_t* block, size_t offset)
{
    return std::string(reinterpret_cast<const char*>(block + offset));
}
}  // namespace

TEST_F(WebFixture, FactoryBlockAndItsFileByteForByte)
{
    const uint8_t* block = reinterpret_cast<const uint8_t*>(&web->Definitions());
    EXPECT_EQ(Text(block, 0), ZR5_WEB_INSTALLER_LOGIN);
    EXPECT_EQ(Text(block, 33), ZR5_WEB_OPERATOR_LOGIN);
    // The passwords are kept in their stored form, never in clear.
    EXPECT_TRUE(WebPassword::IsStoredForm(Text(block, 66)));
    EXPECT_TRUE(WebPassword::IsStoredForm(Text(block, 99)));
    EXPECT_TRUE(WebPassword::Matches(reinterpret_cast<const char*>(block + 66), ZR5_WEB_INSTALLER_LOGIN));
    EXPECT_FALSE(WebPassword::Matches(reinterpret_cast<const char*>(block + 66), ZR5_WEB_OPERATOR_LOGIN));
    EXPECT_EQ(block[132], 15);
    EXPECT_EQ(block[133], 1);
    EXPECT_EQ(block[134], 1);
    EXPECT_EQ(block[135] | block[136] | block[426] | block[6040], 0);
    EXPECT_EQ(Text(block, 137), "America/Toronto");
    EXPECT_EQ(Text(block, 430), "Controller");
    EXPECT_EQ(Text(block, 463 + 3 * 33), "Relay #4");
    EXPECT_EQ(Text(block, 595), "Input #1");
    EXPECT_EQ(Text(block, 595 + 15 * 33), "Input #16");
    EXPECT_EQ(Text(block, 1123 + 33), "Door #2");
    EXPECT_EQ(Text(block, 1255 + 19 * 33), "Schedule #20");
    EXPECT_EQ(Text(block, 1915), "");
    for (size_t at = 6041; at < sizeof(WebDefinitions); ++at)
        ASSERT_EQ(block[at], 0) << at;

    ASSERT_TRUE(web->SaveWebDefinitions());
    EXPECT_EQ(FileBytes(*root, "/RamDisk/WebDefinitions.DAT"), VersionedFile(32, block, 132185));
    // The counters file is made with the first save of the block.
    EXPECT_EQ(FileBytes(*root, "/NandDisk/HTML/Data/CardCounters.DAT"),
              VersionedFile(1002, web->CardCounterTable(), 8000));
    EXPECT_FALSE(web->SaveCardCounters(true));
}

TEST_F(WebFixture, DefinitionsLoadBackAndBadFilesChangeNothing)
{
    web->Definitions().Users[5].InUse = 1;
    CWebProtocol::SetFieldText(web->Definitions().Users[5].UserName, "Ann");
    web->Definitions().Users[5].CardNumber2 = 0x1234567890ull;
    web->Definitions().Users[5].ArmingDoors = 0x0004;
    web->Definitions().Users[5].DisarmingDoors = 0x8004;
    // A user without a name is not looked up by card.
    web->Definitions().Users[6].CardNumber1 = 77;
    web->Definitions().Users[6].ArmingDoors = 0xFFFF;
    web->CardCounterTable()[5] = 9;
    ASSERT_TRUE(web->SaveWebDefinitions());
    const Bytes good = FileBytes(*root, "/RamDisk/WebDefinitions.DAT");

    MakeWeb();
    ASSERT_TRUE(web->LoadWebDefinitions());
    EXPECT_EQ(web->CardCounterTable()[5], 9u);
    EXPECT_EQ(web->GetUserDoorRights(0x1234567890ull, 2), 3);
    EXPECT_EQ(web->GetUserDoorRights(0x1234567890ull, 15), 2);
    EXPECT_EQ(web->GetUserDoorRights(0x1234567890ull, 16), 0);
    EXPECT_EQ(web->GetUserDoorRights(0x1234567890ull, 3), 0);
    EXPECT_EQ(web->GetUserDoorRights(77, 0), 0);
    EXPECT_EQ(web->CheckCardUseCount(0, 77, true), 0);

    struct Case {
        const char* what;
        Bytes bytes;
    };
    Bytes flipped = good;
    flipped[1000] ^= 1;
    Bytes wrongType = good;
    wrongType[0] = 31;
    Case cases[] = {
        {"checksum", flipped},
        {"component type", wrongType},
        {"short", Bytes(good.begin(), good.begin() + 5000)},
        {"empty", Bytes()},
    };
    for (const Case& c : cases) {
        MakeWeb();
        root->Write("/RamDisk/WebDefinitions.DAT", std::string(c.bytes.begin(), c.bytes.end()));
        const Bytes before(reinterpret_cast<const uint8_t*>(&web->Definitions()),
                           reinterpret_cast<const uint8_t*>(&web->Definitions()) + sizeof(WebDefinitions));
        EXPECT_FALSE(web->LoadWebDefinitions()) << c.what;
        EXPECT_EQ(memcmp(before.data(), &web->Definitions(), sizeof(WebDefinitions)), 0) << c.what;
    }
}

// A good block whose counters file is missing or damaged loads: the counts
// start again from zero (a damaged file is kept aside) and a new counters
// file is written; the block and the users' rights are there.
TEST_F(WebFixture, MissingOrDamagedCardCountersCostOnlyTheCounts)
{
    web->Definitions().Users[5].InUse = 1;
    CWebProtocol::SetFieldText(web->Definitions().Users[5].UserName, "Ann");
    web->Definitions().Users[5].CardNumber2 = 0x1234567890ull;
    web->Definitions().Users[5].ArmingDoors = 0x0004;
    web->Definitions().Users[5].DisarmingDoors = 0x0004;
    web->CardCounterTable()[5] = 9;
    ASSERT_TRUE(web->SaveWebDefinitions());
    const char kCounters[] = "/NandDisk/HTML/Data/CardCounters.DAT";
    const Bytes counters = FileBytes(*root, kCounters);
    Bytes flipped = counters;
    flipped[100] ^= 1;
    const struct {
        const char* what;
        bool present;
        Bytes bytes;
    } cases[] = {{"missing", false, Bytes()}, {"damaged", true, flipped}, {"short", true, Bytes(counters.begin(), counters.begin() + 50)}};
    for (const auto& c : cases) {
        unlink(root->Path(kCounters).c_str());
        unlink(root->Path(std::string(kCounters) + ".damaged").c_str());
        if (c.present)
            root->Write(kCounters, std::string(c.bytes.begin(), c.bytes.end()));
        MakeWeb();
        EXPECT_TRUE(web->LoadWebDefinitions()) << c.what;
        EXPECT_EQ(web->GetUserDoorRights(0x1234567890ull, 2), 3) << c.what;
        EXPECT_EQ(web->CardCounterTable()[5], 0u) << c.what;
        EXPECT_EQ(FileBytes(*root, kCounters), VersionedFile(1002, web->CardCounterTable(), 8000)) << c.what;
        EXPECT_EQ(root->Exists(std::string(kCounters) + ".damaged"), c.present) << c.what;
    }
}

TEST_F(WebFixture, DaylightSavingDatesAndTextHelpers)
{
    auto packed = [](int year, int month, int day) {
        return static_cast<uint16_t>((year - 2000) | month << 7 | day << 11);
    };
    controller->definition.dstForwardDay = 9;
    controller->definition.dstForwardMonth = 9;
    web->ApplyDaylightSavingDates(false);
    EXPECT_EQ(controller->definition.dstForwardDay | controller->definition.dstBackMonth, 0);

    WebDefinitions& d = web->Definitions();
    d.UseDST = 1;
    d.DaylightSavingTimeDates[0] = packed(2000, 3, 1);       // past
    d.DaylightSavingTimeDates[1] = 0x7FFF;                   // month 15: skipped
    d.DaylightSavingTimeDates[2] = packed(2035, 11, 4);      // ahead: the end
    d.DaylightSavingTimeDates[3] = packed(2036, 3, 10);      // the start
    d.DaylightSavingTimeDates[4] = packed(2036, 4, 1);       // a third date: not taken
    web->ApplyDaylightSavingDates(false);
    EXPECT_EQ(controller->definition.dstForwardDay, 10);
    EXPECT_EQ(controller->definition.dstForwardMonth, 3);
    EXPECT_EQ(controller->definition.dstBackDay, 4);
    EXPECT_EQ(controller->definition.dstBackMonth, 11);

    const uint8_t bytes[4] = {'A', 'B', 0, 'C'};
    EXPECT_EQ(CWebProtocol::BytesToAnsiString(bytes, 4).std_str(), "AB C");
    EXPECT_EQ(CWebProtocol::BytesToAnsiString(bytes, 0).std_str(), "");
    char field[kWebTextSize];
    CWebProtocol::SetFieldText(field, std::string(40, 'n'));
    EXPECT_EQ(CWebProtocol::FieldText(field).Length(), 32);
    // A name is one line: control characters are left out; quotes and
    // backslashes stay (the codec escapes them wherever the name goes out).
    CWebProtocol::SetFieldText(field, "Door \"A\\B\"\tEast");
    EXPECT_EQ(std::string(CWebProtocol::FieldText(field).c_str()), "Door \"A\\B\"East");
}

TEST_F(WebFixture, StoredPasswordForms)
{
    const AnsiString stored = WebPassword::Secure("secret");
    ASSERT_TRUE(WebPassword::IsStoredForm(stored));
    EXPECT_NE(stored.std_str(), WebPassword::Secure("secret").std_str());   // salted
    EXPECT_EQ(WebPassword::Secure(stored).std_str(), stored.std_str());     // kept as it is
    char field[kWebTextSize];
    CWebProtocol::SetFieldText(field, stored);
    EXPECT_TRUE(WebPassword::Matches(field, "secret"));
    EXPECT_FALSE(WebPassword::Matches(field, "Secret"));
    EXPECT_FALSE(WebPassword::Matches(field, stored));
    // A field in clear (an older block) is compared as it is; an empty one never matches.
    CWebProtocol::SetFieldText(field, "plain");
    EXPECT_TRUE(WebPassword::Matches(field, "plain"));
    CWebProtocol::SetFieldText(field, "");
    EXPECT_FALSE(WebPassword::Matches(field, ""));
}

TEST_F(WebFixture, ServerThreadMakesTheWebFolders)
{
    StartServer();
    for (const char* folder : {"/RamDisk/HTML/", "/RamDisk/HTML/Images/", "/RamDisk/HTML/Drivers/",
                               "/NandDisk/HTML/Users/", "/NandDisk/HTML/PermanentData/"})
        EXPECT_TRUE(root->Exists(folder)) << folder;
    // The drivers the site archive brings (upper-case names), then two more.
    const std::vector<std::string> site = web->ListFolderFiles("/RamDisk/HTML/Drivers/", ".DRV");
    EXPECT_NE(std::find(site.begin(), site.end(), "CRD047.DRV"), site.end());
    root->Write("/RamDisk/HTML/Drivers/b.DRV", "");
    root->Write("/RamDisk/HTML/Drivers/A.DRV", "");
    root->Write("/RamDisk/HTML/Drivers/c.drv", "");
    const std::vector<std::string> names = web->ListFolderFiles("/RamDisk/HTML/Drivers/", ".DRV");
    // Sorted by bytes: "A" first, lower-case "b" after every upper-case
    // name; a lower-case extension is not a driver.
    ASSERT_EQ(names.size(), site.size() + 2);
    EXPECT_EQ(names.front(), "A.DRV");
    EXPECT_EQ(names.back(), "b.DRV");
    EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
    EXPECT_EQ(std::find(names.begin(), names.end(), "c.drv"), names.end());
    EXPECT_TRUE(web->ListFolderFiles("/RamDisk/None/", ".DRV").empty());
}
