/*
 * Checks the text that the status pages answer for relays, inputs, doors, reader modules and the
 * controller itself. Component states are asked for as a logged-in browser would, by a POST that
 * carries the session key. The module and controller pages are called directly on a
 * CWebStatusPages built over the same data sources. Those sources are lambdas and a raw board
 * block which the fixture fills with known bytes, so a test changes moduleStatus, module or
 * sources and then asks again. Two plain text formatters are checked at the end without a board.
 */
#include <gtest/gtest.h>
#include <cstring>
#include <string>
#include <vector>
#include "access/CDoor.h"
#include "access/CInput.h"
#include "access/CRelay.h"
#include "web/StatusPages.h"
#include "web/StatusTexts.h"
#include "web/tests/WebFixture.h"
#include "web/tests/WebTestSupport.h"

namespace {

// Holds a controller with 4 relays, 4 doors and 16 inputs, plus one simulated module at address 3.
// The component arrays start as null, so TearDown can delete them even when an assertion ends
// SetUp early.
class StatusPages : public WebFixture {
protected:
    void SetUp() override
    {
        WebFixture::SetUp();
        g_Controller = controller.get();
        root->Write("/RamDisk/HTML/MessagesLanguage.txt", webtest::SiteFile("MessagesLanguage.txt"));
        ASSERT_TRUE(web->LoadLanguage(WebLanguageEnglish, "/RamDisk/HTML/"));
        for (unsigned n = 0; n < 4; ++n) {
            relays[n] = new CRelay(static_cast<uint16_t>(n));
            doors[n] = CDoor::Create(n);
            controller->SetDoor(n, doors[n]);
        }
        CRelay::SetRelayTable(relays);
        for (unsigned n = 0; n < 16; ++n) {
            inputs[n] = new CInput(static_cast<uint16_t>(n));
            controller->SetInput(n, inputs[n]);
        }
        // These board fields are fixed-width text without a terminating zero, so exactly 4 or 16
        // characters are copied. ControllerSummary expects them back as "01.02", "2021/09/30,
        // 14:25:30" and "0454 MHz"; the last two digits of the date are not shown.
        memcpy(pcb + offsetof(PCB_DATA, BootVersion), "0102", 4);
        memcpy(pcb + offsetof(PCB_DATA, FinalMadeDate), "2021093014253000", 16);
        memcpy(pcb + offsetof(PCB_DATA, CPUSpeed), "0454", 4);
        sources.boardData = pcb;
        // Each address gets the status bits, but only address 3 gets an identity block; for others
        // the caller's buffer stays as it was. Both lambdas read the fixture through this, so
        // later changes to moduleStatus or module show in the next call.
        sources.moduleData = [this](uint8_t address, uint64_t* status, uint8_t* identity) {
            *status = moduleStatus;
            if (address == 3)
                memcpy(identity, module, sizeof module);
        };
        // Packs address and request bits into one number, so a single vector comparison checks
        // both and their order: address 2 with bits 4 is recorded as 0x204.
        sources.postModuleRequest = [this](uint8_t address, uint32_t bits) { requests.push_back(address << 8 | bits); };
        RegisterStatusPages(*web, sources);
        session = KeyOf(Login(ZR5_WEB_OPERATOR_LOGIN, ZR5_WEB_OPERATOR_LOGIN));
        ASSERT_FALSE(session.empty());

        // The array has no initial value, so it is cleared before single fields are set. Filling
        // it after the registration is early enough, because the source copies it only when
        // called.
        memset(module, 0, sizeof module);
        module[0] = 1;
        // The upper part counts days in years of 366 and the low 12 bits hold the unit number. 5 *
        // 366 + 99 is year 5 after 2014 and zero-based day 99, so the text is "19", "100", "0AB".
        const uint32_t serial = (5u * 366 + 99) << 12 | 0xAB;   // day 100 of 2019
        memcpy(module + 4, &serial, 4);
        module[12] = 48;
        memcpy(module + 16, "R2.1", 4);
        memcpy(module + 20, "105A", 4);
        memcpy(module + 24, "0064", 4);
        memcpy(module + 28, "0256", 4);
        memcpy(module + 36, "21093014", 8);
        const uint32_t sum = 0xBEEF;
        memcpy(module + 56, &sum, 4);
        memcpy(module + 60, "22010208", 8);
        // The first byte is the major number, the next two are the digits of the minor number and
        // the fourth is the last part: 3, 0, 1, 16 reads "3.01.16".
        const uint8_t version[4] = {3, 0, 1, 16};
        memcpy(module + 76, version, 4);
        module[80] = 9;
    }
    void TearDown() override
    {
        // The web object goes first, while the components its pages report on still exist. The
        // relay table and the controller's slots are then cleared before each delete, so that
        // neither keeps a pointer to a freed object.
        web.reset();
        CRelay::SetRelayTable(nullptr);
        for (unsigned n = 0; n < 4; ++n) {
            controller->SetDoor(n, nullptr);
            delete doors[n];
            delete relays[n];
        }
        for (unsigned n = 0; n < 16; ++n) {
            controller->SetInput(n, nullptr);
            delete inputs[n];
        }
        g_Controller = nullptr;
        WebFixture::TearDown();
    }
    std::string CoStatus(const std::string& kind, unsigned n)
    {
        return Post("{\"FunctionCall\":\"WebGetCoStatus\",\"OperationType\":\"" + kind + "\",\"ComponentNumber\":\"" +
                    std::to_string(n) + "\",\"SessionID\":\"" + session + "\"}");
    }
    // Builds the pages object anew for each call, so it works with whatever sources holds at that
    // moment. A name other than the two status pages is passed on to ModuleReset, which also lets
    // a test try an unknown reset name.
    std::string pagesCall(const char* name, unsigned component)
    {
        CWebStatusPages pages(*web, sources);
        if (std::string(name) == "ModuleStatus")
            return pages.ModuleStatus(static_cast<uint8_t>(component)).c_str();
        if (std::string(name) == "ControllerStatus")
            return pages.ControllerStatus().c_str();
        return pages.ModuleReset(name, static_cast<uint8_t>(component)).c_str();
    }

    CRelay* relays[CRelay::kRelayCount] = {};
    CDoor* doors[4] = {};
    CInput* inputs[16] = {};
    StatusPageSources sources;
    uint8_t module[100];
    uint64_t moduleStatus = 0;
    std::vector<uint32_t> requests;
    std::string session;
};

TEST_F(StatusPages, ComponentStates)
{
    EXPECT_EQ(CoStatus("Relay", 0), "{\"Status\":\"0\"}");
    // The relay is under a schedule and a manual action at once; the answer names the manual one.
    relays[1]->SetScheduleActivation(true);
    relays[1]->ManualAction(1, RELAY_CODE_OPERATOR);
    EXPECT_EQ(CoStatus("Relay", 1), "{\"Status\":\"MAN\"}");
    // Relays are numbered 0 to 3 here. A number past the end is answered with a plain success and
    // no status, not with an error.
    EXPECT_EQ(CoStatus("Relay", 4), "{\"Result\":\"Success\"}");

    // Trouble outranks tamper: input 2 has both and reports TRB, input 3 has tamper alone and
    // reports TAMP.
    inputs[2]->SetTrouble(true);
    inputs[2]->SetTamper(true);
    EXPECT_EQ(CoStatus("Input", 2), "{\"Status\":\"TRB\",\"ShuntedStatus\":\"0\",\"SupervisedStatus\":\"0\"}");
    inputs[3]->SetTamper(true);
    EXPECT_EQ(CoStatus("Input", 3).substr(0, 18), "{\"Status\":\"TAMP\",\"");
    EXPECT_EQ(CoStatus("Input", 16), "{\"Result\":\"Success\"}");
    // The board definition limits the inputs shown on the web. With a count of 2 only inputs 0 and
    // 1 are answered, although the object for input 2 exists.
    controller->definition.webInputCount = 2;
    EXPECT_EQ(CoStatus("Input", 2), "{\"Result\":\"Success\"}");
    controller->definition.webInputCount = 16;

    // The lock state of a fresh door is taken from the door itself, so the test checks the
    // translation of the code into text and not the door's default.
    const uint8_t lock = doors[0]->GetLockStatus();
    const std::string lockText = lock == 0 ? "MAN" : lock == 1 ? "SCH" : lock == 2 ? "EVT" : "LCK";
    EXPECT_EQ(CoStatus("Door", 0), "{\"Status\":\"CLS\",\"DoorArmedStatus\":\"0\",\"DoorArmedInputDefined\":\"0\","
                                   "\"DoorLockFailedStatus\":\"0\",\"DoorLockStatus\":\"" + lockText + "\"}");
    doors[1]->SetLockDeviceFailed(true);
    EXPECT_NE(CoStatus("Door", 1).find("\"DoorLockFailedStatus\":\"1\""), std::string::npos);
    EXPECT_EQ(CoStatus("Door", 4), "{\"Result\":\"Success\"}");
    EXPECT_EQ(CoStatus("Lamp", 0), "{\"Result\":\"Success\"}");
}

TEST_F(StatusPages, ListHoldsEveryBoardComponent)
{
    const std::string list = CoStatus("List", 0);
    // Counts by substring. With the opening brace in the search text, "{\"Status\"" matches once
    // per component and not on keys such as "ShuntedStatus", giving 4 relays + 16 inputs + 4 doors
    // = 24.
    auto count = [&](const std::string& what) {
        size_t n = 0;
        for (size_t at = list.find(what); at != std::string::npos; at = list.find(what, at + 1))
            ++n;
        return n;
    };
    EXPECT_EQ(list.substr(0, 27), "{\"Relay\":[{\"Status\":\"0\"},{\"");
    EXPECT_EQ(count("\"ShuntedStatus\""), 16u);
    EXPECT_EQ(count("\"DoorLockStatus\""), 4u);
    EXPECT_EQ(count("{\"Status\""), 24u);
    EXPECT_NE(list.find("}],\"Input\":[{"), std::string::npos);
    EXPECT_NE(list.find("}],\"Door\":[{"), std::string::npos);
    EXPECT_EQ(list.substr(list.size() - 4), "\"}]}");
}

TEST_F(StatusPages, ModuleStatusAndReset)
{
    // Tamper is bit 1, the restart kind is a two-bit field from bit 2 and the power state a
    // two-bit field from bit 16, so the value is 0x10006.
    moduleStatus = 2 | 1u << 2 | 1u << 16;   // tamper, warm restart, low power
    EXPECT_EQ(pagesCall("ModuleStatus", 3),
              "{\"FunctionCall\":\"ModuleStatus\",\"MTamperswitchStatus\":\"Alarm\",\"MKeypadStatus\":\"Normal\","
              "\"MCommunicationStatus\":\"Normal\",\"MResetStatus\":\"Warm restart\",\"MSerialNumber\":\"191000AB\","
              "\"MPosition\":\"3\",\"MClass\":\"9\",\"MDoor\":\"Door #2\",\"MDcPower\":\"Low\","
              "\"MApplicationFirmwareVersion\":\"3.01.16\",\"MApplicationCompilationDateTime\":\"22/01/02, 08:00\","
              "\"MApplicationCheckSUM\":\"0xBEEF\",\"MKeypadVersion\":\"\",\"MBootVersion\":\"1.05\","
              "\"MPCBRevision\":\"R2.1\",\"MFinalMadeDate\":\"21/09/30, 14:00\",\"MCPUSpeed\":\"48 MHz\","
              "\"MRAMCapacity\":\"0064\",\"MROMCapacity\":\"0256\"}");
    // Reset bits 3 and power bits 3 leave their keys out; another class has no door.
    moduleStatus = 3u << 2 | 3u << 16 | 1u << 15 | 1;
    module[80] = 2;
    const std::string other = pagesCall("ModuleStatus", 3);
    EXPECT_EQ(other.find("MResetStatus"), std::string::npos);
    EXPECT_EQ(other.find("MDcPower"), std::string::npos);
    EXPECT_EQ(other.find("MDoor"), std::string::npos);
    // The communication key is followed at once by the serial number, which shows that the reset
    // key was dropped without leaving a stray comma.
    EXPECT_NE(other.find("\"MKeypadStatus\":\"Failure\",\"MCommunicationStatus\":\"Failure\",\"MSerialNumber\""),
              std::string::npos);
    for (unsigned address : {0u, 4u, 64u})
        EXPECT_EQ(pagesCall("ModuleStatus", address), "{\"Result\":\"Error\"}") << address;

    // Modules can be reset from address 2 up to 63, both ends included; address 1 is refused.
    // "ModuleWarmReset" is refused for its name, as address 5 lies inside the range.
    EXPECT_EQ(pagesCall("ModuleHardReset", 1), "{\"Result\":\"Error\"}");
    EXPECT_EQ(pagesCall("ModuleHardReset", 2), "{\"Result\":\"Success\"}");
    EXPECT_EQ(pagesCall("ModuleSoftReset", 63), "{\"Result\":\"Success\"}");
    EXPECT_EQ(pagesCall("ModuleWarmReset", 5), "{\"Result\":\"Error\"}");
    // Only the two accepted calls have posted a request: hard reset sends bits 4, soft reset sends
    // bits 2.
    EXPECT_EQ(requests, (std::vector<uint32_t>{2u << 8 | 4, 63u << 8 | 2}));
    // Now both functions are empty. The pages must answer an error, since calling an empty
    // std::function would throw.
    sources = StatusPageSources();
    EXPECT_EQ(pagesCall("ModuleStatus", 3), "{\"Result\":\"Error\"}");
    EXPECT_EQ(pagesCall("ModuleSoftReset", 3), "{\"Result\":\"Error\"}");
}

TEST_F(StatusPages, ControllerSummary)
{
    const std::string a = pagesCall("ControllerStatus", 0);
    const char* const keys[] = {
        "FunctionCall", "TamperswitchStatus", "TotalCardsInDatabase", "RunningSinceTimer", "SerialNumber", "MAC1",
        "IP1", "MASK1", "TotalPhysicalRAM", "FreePhysicalRAM", "TotalRAMdisk", "FreeRAMdisk", "TotalFlashDisk",
        "FreeFlashDisk", "ApplicationFirmwareVersion", "ApplicationCompilationDateTime", "ApplicationCheckSUM",
        "BootCompilationDateTime", "BootLoaderChksm", "BootVersion", "1BootVersion", "1BootCompilationDateTime",
        "1BootLoaderChksm", "ImageVersion", "ImageCompilationDateTime", "ImageCheckSum", "PCBRevision",
        "FinalMadeDate", "CPUSpeed", "RAMCapacity", "ROMCapacity"};
    // Each search starts behind the previous hit, so the keys must appear in this order. The
    // leading quote in the search text keeps "BootVersion" from matching inside "1BootVersion".
    size_t at = 0;
    for (const char* key : keys) {
        const size_t found = a.find(std::string("\"") + key + "\":\"", at);
        // Must stop the test here: npos + 1 wraps to 0 and the next search would start again from
        // the front.
        ASSERT_NE(found, std::string::npos) << key;
        at = found + 1;
    }
    EXPECT_EQ(a.back(), '}');
    EXPECT_NE(a.find("\"TamperswitchStatus\":\"Normal\",\"TotalCardsInDatabase\":\"0\",\"RunningSinceTimer\":"
                     "\"00:00:00\",\"SerialNumber\":\"" +
                     std::string(CWebProtocol::SerialNumberText(kSerial).c_str()) + "\",\"MAC1\":\"" +
                     web->MacAddressText().c_str() + "\""),
              std::string::npos);
    EXPECT_NE(a.find("\"TotalRAMdisk\":\"      20.00 MB\""), std::string::npos);
    EXPECT_NE(a.find("\"BootCompilationDateTime\":\"\""), std::string::npos);
    EXPECT_NE(a.find("\"BootVersion\":\"01.02\",\"1BootVersion\":\"01.02\""), std::string::npos);
    EXPECT_NE(a.find("\"FinalMadeDate\":\"2021/09/30, 14:25:30\",\"CPUSpeed\":\"0454 MHz\""), std::string::npos);

    // The controller's tamper flag is bit 2 of its status, unlike the modules, where it is bit 1.
    controller->SetStatusBits(1ull << 2, true);
    EXPECT_NE(pagesCall("ControllerStatus", 0).find("\"TamperswitchStatus\":\"Alarm\""), std::string::npos);
    // The boot date stays empty until this file exists. Its content holds no date, so only the
    // leading "20" of the year is compared.
    root->Write("/windows/EBOOT.QCE", "boot");
    EXPECT_NE(pagesCall("ControllerStatus", 0).find("\"BootCompilationDateTime\":\"20"), std::string::npos);
}

TEST(StatusTexts, Formats)
{
    // The argument is in kilobytes and the result is right-aligned to 11 characters: 1536 / 1024
    // gives 1.50 behind seven spaces.
    EXPECT_EQ(FormatMegabytes(20480), "      20.00");
    EXPECT_EQ(FormatMegabytes(1536), "       1.50");
    EXPECT_EQ(FormatMegabytes(0), "       0.00");
    EXPECT_EQ(ModuleSerialNumberText((5u * 366 + 99) << 12 | 0xAB), "191000AB");
    const uint8_t noKeypad[4] = {0, 0, 0, 0}, version[4] = {1, 0, 5, 3};
    // With the flag set, an all-zero version gives an empty text instead of "0.00.00"; a real
    // version is formatted as usual.
    EXPECT_EQ(CWebStatusPages::ModuleVersionText(noKeypad, true), "");
    EXPECT_EQ(CWebStatusPages::ModuleVersionText(version, true), "1.05.03");
}

}  // namespace
