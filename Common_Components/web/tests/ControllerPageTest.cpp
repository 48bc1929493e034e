// The controller settings page and the reader driver list.
#include <cstring>
#include <map>
#include "access/DriverRecordBuilder.h"
#include "web/tests/BoardPagesFixture.h"

namespace {

// Checks what a controller page save leaves behind and what the page then answers. Requests are
// replayed through the dispatcher, and the tests read the raw bytes of the controller definition,
// the posted events, the calls to the module hooks and the driver names in the readers. Driver
// files go into the simulated root, and BuildDriverList must run before a driver is chosen,
// because a save looks drivers up in the list file it writes. Taking the events empties their
// queue, so each check counts what came since the last one.
const std::string kFactoryAnswer =
    "{\"FunctionCall\":\"WebGetController\",\"ModulesLoopSpeed\":\"1152\","
    "\"CONTROLLER_RELAY_TAMPER_SWITCH_IN_ALARM\":\"0\",\"CONTROLLER_RELAY_AC_FAILURE\":\"0\","
    "\"CONTROLLER_RELAY_LOCK_POWER_FAILURE\":\"0\",\"SmartcardReaderSerial1\":\"\",\"SmartcardReaderSerial2\":\"\","
    "\"SmartcardReaderSerial3\":\"\",\"SmartcardReaderSerial4\":\"\",\"DriverType1\":\"0\",\"DriverType2\":\"0\","
    "\"VitalLedMode\":\"1\",\"StatusLedsMode\":\"1\"}";

std::string DriverBytes(const char* name)
{
    DriverRecord record;
    BuildDefaultDriverRecord(record);
    SetDriverName(record, name);
    // Sealing comes last because it covers the bytes set above; a byte changed afterwards, as in
    // Damaged.DRV, gets the file refused.
    SealDriverRecord(record);
    return std::string(reinterpret_cast<const char*>(&record), sizeof record);
}

class ControllerPageTest : public BoardPagesFixture {
protected:
    const uint8_t* Bytes() const { return reinterpret_cast<const uint8_t*>(&controller->definition); }
    void WriteDriver(const std::string& file, const std::string& bytes)
    {
        root->Write(std::string(kDriversFolder) + file, bytes);
    }
    // Alpha.DRV, Beta.DRV (name with trailing blanks), Short.DRV (too short to list).
    void WriteDrivers()
    {
        // Entry 0 of the list is this option and not a file, so driver numbers start at 1: Alpha
        // is 1 and Beta is 2. A failed assertion leaves this helper only, and the calling test
        // goes on.
        web->aMultiswipeOptions[0] = "None";
        WriteDriver("Alpha.DRV", DriverBytes("Alpha"));
        WriteDriver("Beta.DRV", DriverBytes("Beta \t\n"));
        WriteDriver("Short.DRV", DriverBytes("Short").substr(0, 207));
        ASSERT_EQ(std::string(BuildDriverList(*web).c_str()), "[\"None\",\"Alpha\",\"Beta\"]");
    }
    std::string SlotName(unsigned reader, unsigned slot)
    {
        return CCardReader::GetReader(reader)->Driver().GetDriverName(slot);
    }
};

TEST_F(ControllerPageTest, FactoryDefinitionAndSaveRequestForm)
{
    EXPECT_EQ(std::string(WebGetController(*web, false).c_str()), kFactoryAnswer);
    std::string save = kFactoryAnswer;
    save.replace(save.find("WebGet"), 6, "WebSave");
    // The save request has no driver member for an empty slot.
    save.erase(save.find(",\"DriverType1\""), std::string(",\"DriverType1\":\"0\",\"DriverType2\":\"0\"").size());
    EXPECT_EQ(std::string(WebGetController(*web, true).c_str()), save);
}

TEST_F(ControllerPageTest, SaveStoresRelayLinksSpeedAndFixedFields)
{
    ControllerDefinition& d = controller->definition;
    d.relayLinks[0][2] = 1;          // AC failure link: group flag only
    d.localDecisionMode = 0;
    d.hostTimeout = 30;
    d.facilityCode = 7;
    // Filled with a different value first, so the zeros expected in bytes 228 to 231 show that the
    // save wrote them.
    memset(reinterpret_cast<uint8_t*>(&d) + 228, 0xAA, 4);
    EXPECT_EQ(Replay("{\"FunctionCall\":\"WebSaveController\",\"ModulesLoopSpeed\":\"384\","
                     "\"CONTROLLER_RELAY_TAMPER_SWITCH_IN_ALARM\":\"3\",\"CONTROLLER_RELAY_AC_FAILURE\":\"0\","
                     "\"VitalLedMode\":\"0\",\"StatusLedsMode\":\"0\"}"),
              kJsonResultSuccess);
    // Links are read as raw bytes from offset 344, 8 for each function: function 8 starts at 344 +
    // 64, with its relay flag at 3 and its relay number at 6 and 7, low byte first. Relay "3" in
    // the request is stored as 2, because the page counts from 1 and uses 0 for no relay.
    const uint8_t* b = Bytes();
    EXPECT_EQ(d.busSpeed, 384);
    // Link of function 8: relay flag 1, number 2; function 0 keeps its group flag.
    EXPECT_EQ(b[344 + 64 + 3], 1);
    EXPECT_EQ(b[344 + 64 + 6] | b[344 + 64 + 7] << 8, 2);
    EXPECT_EQ(b[344 + 3], 0);
    EXPECT_EQ(b[344 + 4], 1);
    EXPECT_EQ(b[344 + 32 + 3], 0);
    const std::map<unsigned, uint8_t> fixed = {{211, 1}, {213, 1}, {215, 0}, {220, 0}, {221, 1}, {222, 0},
                                               {223, 0}, {224, 0}, {228, 0}, {229, 0}, {230, 0}, {231, 0},
                                               {232, 0}, {345, 1}, {503, 1}, {504, 1}, {505, 0}, {506, 0}};
    for (const auto& f : fixed)
        EXPECT_EQ(b[f.first], f.second) << "byte " << f.first;
    EXPECT_EQ(Modified(TakeEvents(), 1), 1u);
    const std::string answer = WebGetController(*web, false).c_str();
    EXPECT_NE(answer.find("\"ModulesLoopSpeed\":\"384\",\"CONTROLLER_RELAY_TAMPER_SWITCH_IN_ALARM\":\"3\","
                          "\"CONTROLLER_RELAY_AC_FAILURE\":\"0\",\"CONTROLLER_RELAY_LOCK_POWER_FAILURE\":\"0\""),
              std::string::npos)
        << answer;
}

TEST_F(ControllerPageTest, SmartcardReaderSerialsReachTheModuleBus)
{
    std::map<uint8_t, std::vector<uint8_t>> defined;
    std::vector<uint8_t> deleted;
    // The hooks stand for the module bus and write to locals of this test; the pages are
    // registered again below to use them. A reader's bus address is its number plus 1, so reader 1
    // is at 2 and reader 4 at 5.
    hooks.setModuleDefinition = [&](uint8_t address, const uint8_t* record) {
        defined[address].assign(record, record + kSmartcardModuleRecordSize);
        return true;
    };
    hooks.deleteModule = [&](uint8_t address) {
        deleted.push_back(address);
        return true;
    };
    RegisterControllerPages(*web, hooks);
    const WebDefinitions& w = web->Definitions();

    Replay("{\"FunctionCall\":\"WebSaveController\",\"SmartcardReaderSerial1\":\"14124045\"}");
    EXPECT_STREQ(w.SmartcardReaderSerial[0], "14124045");
    ASSERT_EQ(defined.count(2), 1u);
    const std::vector<uint8_t>& r = defined[2];
    EXPECT_EQ(r[0], 0xE0);
    EXPECT_EQ(r[1], 9);
    // "14124045" is year 14, day 124, unit 045. Packed, the generation 9 is the top digit, then
    // comes the day count from 0, which is 124 - 1 = 123 = 0x7B, and the last three digits hold
    // the unit, 045.
    EXPECT_EQ(r[4] | r[5] << 8 | r[6] << 16 | static_cast<uint32_t>(r[7]) << 24, 0x9007B045u);
    EXPECT_EQ(r[10], 0);
    EXPECT_EQ(r[44] | r[45] << 8, 1152);
    EXPECT_EQ(r[54], 2);
    EXPECT_EQ(r[56], 3);
    EXPECT_EQ(r[67], 0x31);
    EXPECT_EQ(r[113], 24);
    EXPECT_EQ(Modified(TakeEvents(), 32), 1u);

    // Reader 2 given reader 1's serial is deleted; an unchanged serial posts nothing.
    Replay("{\"FunctionCall\":\"WebSaveController\",\"SmartcardReaderSerial1\":\"14124045\","
           "\"SmartcardReaderSerial2\":\"14124045\"}");
    EXPECT_EQ(deleted, std::vector<uint8_t>({3}));
    EXPECT_STREQ(w.SmartcardReaderSerial[1], "");
    // The single event belongs to reader 2; reader 1 kept its serial.
    EXPECT_EQ(Modified(TakeEvents(), 32), 1u);
    Replay("{\"FunctionCall\":\"WebSaveController\",\"SmartcardReaderSerial1\":\"14124045\"}");
    EXPECT_EQ(Modified(TakeEvents(), 32), 0u);

    // "00000000" deletes the module and clears the text.
    Replay("{\"FunctionCall\":\"WebSaveController\",\"SmartcardReaderSerial1\":\"00000000\"}");
    EXPECT_EQ(deleted, std::vector<uint8_t>({3, 2}));
    EXPECT_STREQ(w.SmartcardReaderSerial[0], "");

    // A serial longer than the field is stored cut to 8 characters.
    Replay("{\"FunctionCall\":\"WebSaveController\",\"SmartcardReaderSerial4\":\"141240459999\"}");
    EXPECT_STREQ(w.SmartcardReaderSerial[3], "14124045");
    // Byte 10 is the reader counted from 0. Byte 54 is 2 for the first reader and 14 for the
    // fourth, which fits 2 + 3 x 4.
    EXPECT_EQ(defined[5][10], 3);
    EXPECT_EQ(defined[5][54], 14);
}

// With no hook to take the module definition the serial text is not stored and reads as empty, yet
// the change event is still posted.
TEST_F(ControllerPageTest, WithoutModulePollerSerialsStayButAreReported)
{
    Replay("{\"FunctionCall\":\"WebSaveController\",\"SmartcardReaderSerial1\":\"14124045\"}");
    EXPECT_STREQ(web->Definitions().SmartcardReaderSerial[0], "");
    EXPECT_EQ(Modified(TakeEvents(), 32), 1u);
}

TEST_F(ControllerPageTest, DriverListNumbersReadableFilesOnly)
{
    // With no drivers and no first option the list is empty and no list file is written; with the
    // option alone the file exists but holds an empty object.
    EXPECT_EQ(std::string(BuildDriverList(*web).c_str()), "");
    EXPECT_FALSE(root->Exists(std::string(kDriverListFolder) + kDriverListFile));

    WriteDriver("Short.DRV", DriverBytes("Short").substr(0, 207));
    WriteDriver("Other.TXT", DriverBytes("Text"));
    web->aMultiswipeOptions[0] = "None";
    EXPECT_EQ(std::string(BuildDriverList(*web).c_str()), "[\"None\"]");
    EXPECT_EQ(std::string(JSON::LoadFile(kDriverListFile, kDriverListFolder, false).c_str()), "{}");

    WriteDrivers();
    EXPECT_EQ(std::string(JSON::LoadFile(kDriverListFile, kDriverListFolder, false).c_str()),
              "{\"File1\":\"Alpha.DRV\",\"Desc1\":\"Alpha\",\"File2\":\"Beta.DRV\",\"Desc2\":\"Beta\"}");

    // A file whose name would break the list's JSON is left out.
    WriteDriver("Quote\".DRV", DriverBytes("Q"));
    // Here the file name is plain and the description inside the record carries the quote. Files
    // left out use up no number, so the list stays as it was.
    WriteDriver("Zed.DRV", DriverBytes("Bad\"name"));
    EXPECT_EQ(std::string(BuildDriverList(*web).c_str()), "[\"None\",\"Alpha\",\"Beta\"]");
}

TEST_F(ControllerPageTest, DriversLoadByNumberOrFileNameAndReplay)
{
    WriteDrivers();
    // A slot takes either a number from the list or a file name, and one request loads all four
    // readers, which makes at least 4 x 2 = 8 events.
    EXPECT_EQ(Replay("{\"FunctionCall\":\"WebSaveController\",\"DriverType1\":\"2\",\"DriverType2\":\"Alpha.DRV\"}"),
              kJsonResultSuccess);
    for (unsigned r = 0; r < 4; ++r) {
        // The slot keeps the name as stored in the file, blanks included, while the list holds it
        // trimmed. The two must still count as the same driver, or the page could not answer "2"
        // for this slot below.
        EXPECT_EQ(SlotName(r, 0), "Beta \t\n");
        EXPECT_EQ(SlotName(r, 1), "Alpha");
    }
    EXPECT_GE(Modified(TakeEvents(), 5), 8u);
    std::string answer = WebGetController(*web, false).c_str();
    EXPECT_NE(answer.find("\"DriverType1\":\"2\",\"DriverType2\":\"1\","), std::string::npos) << answer;
    const std::string save = WebGetController(*web, true).c_str();
    // The save form names files, because a number is just a position in the list and can mean
    // another driver once files are added or removed.
    EXPECT_NE(save.find("\"DriverType1\":\"Beta.DRV\",\"DriverType2\":\"Alpha.DRV\","), std::string::npos) << save;

    // The same description is not loaded again; "0" clears the slot.
    EXPECT_EQ(Replay("{\"FunctionCall\":\"WebSaveController\",\"DriverType1\":\"2\",\"DriverType2\":\"0\"}"),
              kJsonResultSuccess);
    EXPECT_EQ(Modified(TakeEvents(), 5), 4u);   // slot 1 cleared on four readers
    EXPECT_EQ(SlotName(0, 0), "Beta \t\n");
    EXPECT_EQ(SlotName(0, 1), "");

    // Replaying the save request form restores both slots as they were.
    Replay(save);
    EXPECT_EQ(SlotName(2, 0), "Beta \t\n");
    EXPECT_EQ(SlotName(2, 1), "Alpha");
    EXPECT_EQ(std::string(WebGetController(*web, true).c_str()), save);
}

TEST_F(ControllerPageTest, BadDriverRequestsChangeNothing)
{
    WriteDrivers();
    std::string damaged = DriverBytes("Damaged");
    damaged[20] ^= 0x55;
    WriteDriver("Damaged.DRV", damaged);
    // Valid in itself but outside the driver folder, so its refusal is due to the path in the
    // request.
    root->Write("/RamDisk/Outside.DRV", DriverBytes("Outside"));
    Replay("{\"FunctionCall\":\"WebSaveController\",\"DriverType1\":\"1\"}");
    TakeEvents();
    // The four backslashes become two in the request, which JSON reads as one. The second slot is
    // already empty, so its "0" posts nothing and the event count below can be 0.
    for (const char* name : {"../Outside.DRV", "..\\\\Outside.DRV", "Damaged.DRV", "Missing.DRV", "Short.DRV"}) {
        Replay(std::string("{\"FunctionCall\":\"WebSaveController\",\"DriverType1\":\"") + name +
               "\",\"DriverType2\":\"0\"}");
        EXPECT_EQ(SlotName(0, 0), "Alpha") << name;
        EXPECT_EQ(Modified(TakeEvents(), 5), 0u) << name;
    }
    // Slots are 0 and 1, so 2 is out of range.
    EXPECT_FALSE(SetReaderDriver(2, ""));
    EXPECT_FALSE(SetReaderDriver(0, "sub/Alpha.DRV"));

    // Without a readable list even a file name changes nothing.
    remove(root->Path(std::string(kDriverListFolder) + kDriverListFile).c_str());
    Replay("{\"FunctionCall\":\"WebSaveController\",\"DriverType1\":\"Beta.DRV\"}");
    EXPECT_EQ(SlotName(0, 0), "Alpha");
}

TEST_F(ControllerPageTest, DispatcherServesTheInstallerOnly)
{
    const std::string operatorLogin = ZR5_WEB_OPERATOR_LOGIN;
    const std::string key = KeyOf(Login(operatorLogin, operatorLogin));
    ASSERT_FALSE(key.empty());
    EXPECT_EQ(Call("WebGetController", key), "");   // sent as the error object
    web->EndSession(false);
    const std::string installer = InstallerSession();
    ASSERT_FALSE(installer.empty());
    // The dispatcher passes on the same text as the direct call in the first test.
    EXPECT_EQ(Call("WebGetController", installer), kFactoryAnswer);
}

TEST(SerialNumberTextTest, ParsesDayCountSince2014)
{
    // Day 1 of 2014 counts as 0. The first year takes 366 places although 2014 had 365 days, so
    // day 1 of 2015 is 366 = 0x16E.
    EXPECT_EQ(ParseSerialNumberText("14124045", 9), 0x9007B045u);
    EXPECT_EQ(ParseSerialNumberText("15001001", 9), 0x9016E001u);
}

}  // namespace
