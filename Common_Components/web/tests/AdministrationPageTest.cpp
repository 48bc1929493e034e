// The administration page: its getter, the save with its login rules, the
// saved block and the getter's save request replayed.
#include <cstring>
#include <string>
#include "core/CoreVersion.h"
#include "web/AdministrationPage.h"
#include "web/WebOperationPages.h"
#include "web/WebPassword.h"
#include "web/WebValueConversions.h"
#include "web/tests/WebFixture.h"
#include "web/tests/WebTestSupport.h"

namespace {
const std::string kSuccess = "{\"Result\":\"Success\"}";
// Each factory login uses the same text as name and password.
const std::string kInstaller = ZR5_WEB_INSTALLER_LOGIN;
const std::string kOperator = ZR5_WEB_OPERATOR_LOGIN;

// Every field of the page but the logins, as the page sends them.
const std::string kSettings =
    "\"CF1\":\"1\",\"CF2\":\"1\",\"AllowPinDuplication\":\"1\",\"SessionTimeout\":\"20\",\"DateFormat\":\"2\","
    "\"UseDST\":\"1\",\"DaylightSavingTimeZone\":\"Europe/Paris\",\"SystemPINlength\":\"5\",\"SiteLanguage\":\"0\"";

// Joins the web object to a controller whose events save the web definitions, and counts the
// callbacks that a page save sets off.
class AdministrationPage : public WebFixture {
protected:
    void SetUp() override
    {
        WebFixture::SetUp();
        g_Controller = controller.get();
        // The PIN length lives in the controller definition, not in the web block, so the page
        // tests check it there.
        controller->definition.pinLength = 5;
        CController::ComponentOwner owner;
        // A page save only queues a controller event. This callback is what writes the definitions
        // to the file, once RunEvents() processes that event.
        owner.save = [this](uint8_t) { return web->SaveWebDefinitions(); };
        controller->SetComponentOwner(kWebDefinitionsComponentType, owner);
        services.administration.boardData = pcb;
        // Counts the calls instead of rewriting the user list header, so a test can tell one
        // change from none.
        services.administration.userListHeaderChanged = [this] { ++headerChanges; };
        RegisterWebOperationPages(*web, services);
    }
    void TearDown() override
    {
        g_Controller = nullptr;
        WebFixture::TearDown();
    }
    // Ends a running session before logging in. It uses the factory passwords, so it fits only
    // while the logins are unchanged; a test that changes them needs MakeWeb() before the next
    // Open().
    std::string Open(bool installer)
    {
        web->EndSession(false);
        const std::string user = installer ? kInstaller : kOperator;
        return KeyOf(Login(user, password[installer ? 1 : 0]));
    }
    std::string Save(const std::string& session, const std::string& pairs)
    {
        // The pairs follow a comma, so they must not be empty: a test without any real key sends a
        // dummy one.
        return Post("{\"FunctionCall\":\"WebSaveAdmin\",\"SessionID\":\"" + session + "\"," + pairs + "}");
    }
    // Runs the queued controller events (the core's saves).
    void RunEvents()
    {
        // Loops until the queue is empty, so events queued while another is processed are run as
        // well.
        ControllerEvent e;
        while (controller->TakeControllerEvent(&e))
            controller->ProcessControllerEvent(e);
    }
    std::string Field(const char* field) { return CWebProtocol::FieldText(field).c_str(); }

    WebOperationPageServices services;
    int headerChanges = 0;
    // Indexed by level: 0 is the operator, 1 the installer.
    std::string password[2] = {kOperator, kInstaller};
};
}  // namespace

TEST_F(AdministrationPage, GetterWritesThePageKeysWithoutPasswords)
{
    const std::string session = Open(false);
    ASSERT_FALSE(session.empty());
    // The text is compared whole, so the order of the keys counts too. The PIN length 5 comes from
    // SetUp.
    const std::string expected =
        "{\"FunctionCall\":\"WebGetAdmin\",\"InUser\":\"" + kInstaller + "\",\"OpUser\":\"" + kOperator +
        "\",\"CF1\":\"1\",\"CF2\":\"1\",\"AllowPinDuplication\":\"0\",\"SessionTimeout\":\"15\",\"DateFormat\":\"0\","
        "\"ControllerDateTime\":\"" + std::string(CurrentDateTimeText().c_str()) +
        "\",\"UseDST\":\"0\",\"DaylightSavingTimeZone\":\"America/Toronto\",\"SystemPINlength\":\"5\","
        "\"ApplicationFirmwareVersion\":\"" ZR5_APP_VERSION_TEXT "\",\"ImageVersion\":\"0.00.00\","
        "\"SerialNumber\":\"14124045\",\"SiteLanguage\":\"0\"}";
    EXPECT_EQ(Call("WebGetAdmin", session), expected);

    // An unknown serial generation gives an empty serial number.
    const uint32_t serial = 0x30123045;
    // Changed after the pages were registered, so the getter has to read the board data at each
    // request. The copy goes by offset because pcb is addressed as plain bytes.
    memcpy(pcb + offsetof(PCB_DATA, ProductSerialNumber), &serial, sizeof serial);
    EXPECT_NE(Call("WebGetAdmin", session).find("\"SerialNumber\":\"\","), std::string::npos);
    // Without a session the page is refused.
    EXPECT_EQ(Call("WebGetAdmin", "nosession"), "{\"Result\":\"Error\"}");
}

// An operator may change only the operator login, an installer both. Each case states the answer
// and the two names expected afterwards.
TEST_F(AdministrationPage, LoginsFollowTheSessionLevel)
{
    struct Case {
        const char* what;
        bool installer;
        std::string pairs;
        std::string answer;
        std::string inUser, opUser;   // afterwards
    };
    const std::string ok = kSuccess;
    // A refused login still answers Success, with the reason in a separate Error key, because the
    // rest of the page is saved all the same.
    const std::string mismatch = "{\"Result\":\"Success\",\"Error\":\"Passwords missmatch\"}";
    const std::string tooLong = "{\"Result\":\"Success\",\"Error\":\"Error\"}";
    const std::string name33(33, 'n');
    // Three rules show in these cases: an operator's installer fields are ignored without an
    // error, a mismatch in the installer's passwords stops the operator part too although that
    // part is valid, and a new name without a password is not taken.
    const Case cases[] = {
        {"operator sets both", false,
         "\"InUser\":\"boss\",\"InPassword\":\"b1\",\"InConfirmPassword\":\"b1\",\"OpUser\":\"desk\","
         "\"OpPassword\":\"d1\",\"OpConfirmPassword\":\"d1\"",
         ok, kInstaller, "desk"},
        {"installer sets both", true,
         "\"InUser\":\"boss\",\"InPassword\":\"b1\",\"InConfirmPassword\":\"b1\",\"OpUser\":\"desk\","
         "\"OpPassword\":\"d1\",\"OpConfirmPassword\":\"d1\"",
         ok, "boss", "desk"},
        {"installer mismatch skips the operator", true,
         "\"InUser\":\"boss\",\"InPassword\":\"b1\",\"InConfirmPassword\":\"b2\",\"OpUser\":\"desk\","
         "\"OpPassword\":\"d1\",\"OpConfirmPassword\":\"d1\"",
         mismatch, kInstaller, kOperator},
        {"operator mismatch", false, "\"OpUser\":\"desk\",\"OpPassword\":\"d1\",\"OpConfirmPassword\":\"x\"",
         mismatch, kInstaller, kOperator},
        {"name beyond the field", true,
         "\"InUser\":\"" + name33 + "\",\"InPassword\":\"b1\",\"InConfirmPassword\":\"b1\"", tooLong, kInstaller,
         kOperator},
        {"empty passwords change nothing", true, "\"InUser\":\"boss\",\"OpUser\":\"desk\"", ok, kInstaller,
         kOperator},
    };
    for (const Case& c : cases) {
        // A new web object brings back the factory logins, which Open() relies on, and it needs
        // its pages registered again.
        MakeWeb();
        RegisterWebOperationPages(*web, services);
        const std::string session = Open(c.installer);
        ASSERT_FALSE(session.empty()) << c.what;
        EXPECT_EQ(Save(session, c.pairs + "," + kSettings), c.answer) << c.what;
        EXPECT_EQ(Field(web->Definitions().InUser), c.inUser) << c.what;
        EXPECT_EQ(Field(web->Definitions().OpUser), c.opUser) << c.what;
        // The other settings are saved whatever the logins did.
        EXPECT_EQ(web->Definitions().SessionTimeout, 20) << c.what;
        EXPECT_EQ(Field(web->Definitions().DaylightSavingTimeZone), "Europe/Paris") << c.what;
        // Only the stored form of a password is kept.
        EXPECT_TRUE(WebPassword::IsStoredForm(Field(web->Definitions().OpPassword))) << c.what;
    }
    // The last login set works; the old one does not.
    MakeWeb();
    RegisterWebOperationPages(*web, services);
    const std::string session = Open(true);
    ASSERT_EQ(Save(session, "\"OpUser\":\"desk\",\"OpPassword\":\"d1\",\"OpConfirmPassword\":\"d1\"," + kSettings), ok);
    web->EndSession(false);
    EXPECT_EQ(Login(kOperator, kOperator), "{\"Access\":\"Denied\"}");
    // The name was saved as "desk": capitals make no difference in a login name.
    EXPECT_NE(Login("DESK", "d1").find("\"SessionLevel\":\"Operator\""), std::string::npos);
}

TEST_F(AdministrationPage, MissingKeysClearAndDateListsFillTheSlots)
{
    // The key sent here is unknown to the page, so the save sees every setting as missing. A
    // client must therefore send all settings each time, not just the changed ones.
    const std::string session = Open(true);
    // No keys at all: numbers and flags become 0, the PIN length too.
    EXPECT_EQ(Save(session, "\"Nothing\":\"\""), kSuccess);
    EXPECT_EQ(web->Definitions().SessionTimeout, 0);
    EXPECT_EQ(controller->definition.pinLength, 0);
    EXPECT_EQ(Field(web->Definitions().DaylightSavingTimeZone), "");
    EXPECT_EQ(web->Definitions().DaylightSavingTimeDates[0], 0);

    struct Case {
        std::string list;
        unsigned slots;   // slots that hold a day afterwards
    };
    std::string many;
    // Sends 130 dates for 128 slots; the last two are dropped without an error. Only 28 different
    // days occur, so repeated days take a slot each, and days below 10 come without a leading
    // zero.
    for (int i = 0; i < 130; ++i)
        many += std::string(i == 0 ? "" : ",") + "2030/01/" + std::to_string(1 + i % 28);
    // Comma and bar both separate dates.
    const Case cases[] = {{"2030/03/10,2030/11/03", 2}, {"2030/03/10|2030/11/03", 2}, {many, 128}, {"", 0}};
    for (const Case& c : cases) {
        uint16_t* slots = web->Definitions().DaylightSavingTimeDates;
        // Cleared before each save, so the count shows what this list alone has stored.
        memset(slots, 0, kWebDstDateCount * sizeof *slots);
        EXPECT_EQ(Save(session, "\"DaylightSavingTimeDates\":\"" + c.list + "\"," + kSettings), kSuccess);
        unsigned filled = 0;
        for (unsigned s = 0; s < kWebDstDateCount; ++s)
            filled += slots[s] != 0;
        EXPECT_EQ(filled, c.slots) << c.list.substr(0, 30);
        if (c.slots == 2) {
            // Dates fill the slots from the front, in the order of the list.
            EXPECT_EQ(std::string(PackedDateToText(slots[0]).c_str()), "2030/03/10");
            EXPECT_EQ(std::string(PackedDateToText(slots[1]).c_str()), "2030/11/03");
        }
    }
    // The PIN length is stored back through the controller definition.
    EXPECT_EQ(controller->definition.pinLength, 5);
}

TEST_F(AdministrationPage, CardFormsAndLanguageReachTheirOwners)
{
    // The language change below reads its texts from these site files, so they must be in place
    // before the save.
    root->Write("/RamDisk/HTML/MessagesLanguage.txt", webtest::SiteFile("MessagesLanguage.txt"));
    root->Write("/RamDisk/HTML/WebPagesLanguage.json", webtest::SiteFile("HTML/WebPagesLanguage.json"));
    int builds = 0;
    // Stands in for the real rebuild of the component list, whose names depend on the language.
    web->Hooks().buildComponentList = [&builds] { ++builds; };
    const std::string session = Open(true);

    EXPECT_EQ(Save(session, kSettings), kSuccess);
    // A save that leaves the card forms short must not touch the user list header.
    EXPECT_EQ(headerChanges, 0);
    EXPECT_EQ(controller->definition.acceptLongCards, 0);
    // A long card form turns on the long-card option and rewrites the list header.
    std::string pairs = kSettings;
    // Form 18 counts as a long card; the 1 in the other field stays short, so one long form is
    // enough.
    pairs.replace(pairs.find("\"CF2\":\"1\""), 9, "\"CF2\":\"18\"");
    EXPECT_EQ(Save(session, pairs), kSuccess);
    EXPECT_EQ(headerChanges, 1);
    EXPECT_EQ(controller->definition.acceptLongCards, 1);

    pairs.replace(pairs.find("\"SiteLanguage\":\"0\""), 18, "\"SiteLanguage\":\"1\"");
    EXPECT_EQ(Save(session, pairs), kSuccess);
    EXPECT_EQ(web->Definitions().SiteLanguage, 1);
    EXPECT_EQ(web->LanguageLoaded.load(), 1);
    // The two saves before kept language 0 and built nothing; only the change of language rebuilds
    // the list.
    EXPECT_EQ(builds, 1);
    EXPECT_NE(root->Read("/RamDisk/HTML/WebPagesLanguage.json").find("French"), std::string::npos);
}

TEST_F(AdministrationPage, SaveLandsInTheFileAndTheSaveRequestReplays)
{
    const std::string session = Open(true);
    ASSERT_EQ(Save(session, "\"InUser\":\"boss\",\"InPassword\":\"b1\",\"InConfirmPassword\":\"b1\","
                            "\"DaylightSavingTimeDates\":\"2030/03/10,2030/11/03\"," + kSettings),
              kSuccess);
    // Without this the file would not yet hold the save, and the load below would bring back older
    // values.
    RunEvents();
    // A copy, because loading overwrites the live block it is compared with.
    const WebDefinitions saved = web->Definitions();
    ASSERT_TRUE(web->LoadWebDefinitions());
    EXPECT_EQ(memcmp(&saved, &web->Definitions(), sizeof saved), 0);

    // With true the getter writes a save request, which adds the stored passwords and the date
    // list to the page's keys.
    const std::string request = WebGetAdmin(*web, true, services.administration).c_str();
    EXPECT_EQ(request.rfind("{\"FunctionCall\":\"WebSaveAdmin\",\"InUser\":\"boss\"", 0), 0u);
    EXPECT_NE(request.find("\"DaylightSavingTimeDates\":\"2030/03/10,2030/11/03\""), std::string::npos);
    EXPECT_EQ(request.find("\"b1\""), std::string::npos);   // never in clear

    // Replayed on factory values, without a session, it gives the same block.
    web->EndSession(false);
    web->SetDefaultWebDefinitions();
    // Set to a different value, so the 5 expected below can only come from the replay.
    controller->definition.pinLength = 4;
    EXPECT_EQ(std::string(web->ProcessPOST(request, 1, true).c_str()), kSuccess);
    // The whole block matches byte for byte, so a password that arrives in stored form must be
    // taken as it is. Converting it a second time would change the block and break the login
    // below.
    EXPECT_EQ(memcmp(&saved, &web->Definitions(), sizeof saved), 0);
    EXPECT_EQ(controller->definition.pinLength, 5);
    EXPECT_NE(Login("boss", "b1").find("\"Access\":\"Granted\""), std::string::npos);

    // No date stored: no date key.
    memset(web->Definitions().DaylightSavingTimeDates, 0, sizeof web->Definitions().DaylightSavingTimeDates);
    // An empty date list is left out of the request rather than written as an empty value.
    EXPECT_EQ(std::string(WebGetAdmin(*web, true, services.administration).c_str()).find("DaylightSavingTimeDates"),
              std::string::npos);
}
