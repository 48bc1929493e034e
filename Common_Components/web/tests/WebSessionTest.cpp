// Login, the single session with its time-outs and lock-out, and the gates
// of the dispatcher.
#include "web/WebPassword.h"
#include "web/tests/WebFixture.h"

namespace {
const std::string kError = "{\"Result\":\"Error\"}";
const std::string kInstaller = ZR5_WEB_INSTALLER_LOGIN;
const std::string kOperator = ZR5_WEB_OPERATOR_LOGIN;

std::string Upper(std::string s)
{
    for (char& c : s)
        c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    return s;
}
}  // namespace

TEST_F(WebFixture, FactoryLoginsAndLevels)
{
    // The user name in other case is the same user; the password is not.
    EXPECT_EQ(Login(kInstaller, Upper(kInstaller)), "{\"Access\":\"Denied\"}");
    const std::string granted = Login(Upper(kInstaller), kInstaller);
    const std::string session = KeyOf(granted);
    EXPECT_EQ(granted, "{\"SessionLevel\":\"Installer\",\"SessionID\":\"" + session + "\",\"Access\":\"Granted\"}");
    EXPECT_EQ(web->SessionLevel(), kWebSessionInstaller);
    EXPECT_EQ(web->CommunicationWatchdog(), 30);
    EXPECT_EQ(web->SessionCountdown(), 0u);

    // A second login while the session is open: busy, with the time left,
    // and the session's page is told.
    Call("WebGetAdmin", session);   // refreshes: 15 minutes
    EXPECT_EQ(web->SessionCountdown(), 900u);
    EXPECT_EQ(Login(kOperator, kOperator), "{\"Access\":\"Buzy\",\"RemainingTime\":\"15:00\"}");
    EXPECT_EQ(Post("{\"FunctionCall\":\"WebOperation\",\"OperationType\":\"GetPopupEvent\"}"),
              "{\"Result\":\"Success\",\"Popup\":\"29\",\"Ex\":\"\"}");
    EXPECT_EQ(Post("{\"FunctionCall\":\"WebOperation\",\"OperationType\":\"GetPopupEvent\"}"),
              "{\"Result\":\"Success\"}");

    // CompareSessionID and Logout.
    const std::string compare = "{\"FunctionCall\":\"Login\",\"Operation\":\"CompareSessionID\",\"SessionID\":\"";
    EXPECT_EQ(Post(compare + session + "\"}"),
              "{\"Access\":\"Granted\",\"SessionLevel\":\"Installer\",\"SessionID\":\"" + session + "\"}");
    EXPECT_EQ(Post(compare + "wrong\"}").substr(0, 17), "{\"Access\":\"Buzy\",");
    EXPECT_EQ(Post("{\"FunctionCall\":\"Login\",\"Operation\":\"Logout\"}"), "{\"Access\":\"Login\"}");
    EXPECT_EQ(web->SessionID().Length(), 0);
    EXPECT_EQ(web->WebState(), 9u);
    EXPECT_EQ(Post(compare + session + "\"}"), "{\"Access\":\"Login\"}");

    // The operator pair gives level 1.
    EXPECT_EQ(Login(kOperator, kOperator).substr(0, 29), "{\"SessionLevel\":\"Operator\",\"S");
    EXPECT_EQ(web->SessionLevel(), kWebSessionOperator);
}

// A password with a quote or a backslash, sent escaped as the pages send
// it, logs in: one set now (read back whole) and one stored by earlier
// firmware, whose codec kept the backslashes and dropped the quotes.
TEST_F(WebFixture, PasswordsWithQuotesAndBackslashesLogIn)
{
    WebDefinitions& d = web->Definitions();
    CWebProtocol::SetFieldText(d.OpPassword, WebPassword::Secure("pa\"ss\\1"));
    EXPECT_EQ(Login(kOperator, "pa\\\"ss\\\\1").substr(0, 29), "{\"SessionLevel\":\"Operator\",\"S");
    EXPECT_EQ(Post("{\"FunctionCall\":\"Login\",\"Operation\":\"Logout\"}"), "{\"Access\":\"Login\"}");
    EXPECT_EQ(Login(kOperator, "pa\"ss\\1"), "{\"Access\":\"Denied\"}");
    // Set before: typed pa"ss\1, sent as pa\"ss\\1, stored as pa\ss\\1.
    CWebProtocol::SetFieldText(d.OpPassword, WebPassword::Secure("pa\\ss\\\\1"));
    EXPECT_EQ(Login(kOperator, "pa\\\"ss\\\\1").substr(0, 29), "{\"SessionLevel\":\"Operator\",\"S");
}

TEST_F(WebFixture, LoginOnlyInTheWebLinkMode)
{
    controller->definition.hostLinkMode = 0;
    EXPECT_EQ(Login(kInstaller, kInstaller), kError);
    controller->definition.hostLinkMode = 4;
    // An empty block (never set to its factory values) lets nobody in.
    memset(&web->Definitions(), 0, sizeof(WebDefinitions));
    EXPECT_EQ(Login("", ""), "{\"Access\":\"Denied\"}");
}

TEST_F(WebFixture, FiveWrongLoginsLockLoginsFor300Seconds)
{
    ASSERT_TRUE(web->StartWebServices());
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(Login(kInstaller, "wrong"), "{\"Access\":\"Denied\"}");
    EXPECT_EQ(web->LoginLockout(), 300u);
    EXPECT_EQ(Login(kInstaller, kInstaller), "{\"Access\":\"Denied\"}");
    AdvanceSeconds(299);
    EXPECT_EQ(Login(kInstaller, kInstaller), "{\"Access\":\"Denied\"}");
    AdvanceSeconds(1);
    EXPECT_EQ(KeyOf(Login(kInstaller, kInstaller)).size(), 16u);
}

TEST_F(WebFixture, SessionTimesOutOnThePlatformClock)
{
    web->Definitions().SessionTimeout = 1;
    ASSERT_TRUE(web->StartWebServices());
    // Right after login only the 30-s watchdog runs.
    std::string session = KeyOf(Login(kInstaller, kInstaller));
    AdvanceSeconds(29);
    EXPECT_EQ(web->SessionID().std_str(), session);
    AdvanceSeconds(1);
    EXPECT_TRUE(web->SessionID().IsEmpty());
    EXPECT_EQ(web->WebState(), 9u);

    // One refreshing request, then only status polling: the session ends one
    // minute after that request.
    session = KeyOf(Login(kInstaller, kInstaller));
    EXPECT_EQ(Call("WebGetAdmin", session), "");   // no page yet, but the session was refreshed
    EXPECT_EQ(web->WebState(), 6u);
    EXPECT_EQ(controller->GetStatus() & (1ull << 15), 0u);
    for (int i = 0; i < 2; ++i) {
        AdvanceSeconds(20);
        Call("WebGetCoStatus", session);
    }
    AdvanceSeconds(19);
    EXPECT_EQ(web->SessionID().std_str(), session);
    EXPECT_EQ(web->SessionCountdown(), 1u);
    AdvanceSeconds(1);
    EXPECT_TRUE(web->SessionID().IsEmpty());
    EXPECT_EQ(web->SessionLevel(), kWebSessionNone);
}

TEST_F(WebFixture, PagesNeedTheirSessionAndLevel)
{
    web->SetPageHandler("WebGetDoor", [](CWebProtocol&, const WebPageCall& call) {
        return AnsiString("{\"Door\":\"") + AnsiString(call.component) + "\"}";
    });
    web->SetPageHandler("WebGetUser", [](CWebProtocol&, const WebPageCall&) { return AnsiString("{\"User\":\"\"}"); });
    web->SetPageHandler("WebSaveMain", [](CWebProtocol&, const WebPageCall&) { return AnsiString("{\"Saved\":\"1\"}"); });
    const std::string door = "{\"FunctionCall\":\"WebGetDoor\",\"ComponentNumber\":\"2\",\"SessionID\":\"";
    const std::string saveMain = "{\"FunctionCall\":\"WebSaveMain\",\"SessionID\":\"";

    // No session: refused; replayed from a configuration file: served.
    EXPECT_EQ(Post(door + "\"}"), kError);
    EXPECT_EQ(std::string(web->ProcessPOST((door + "\"}").c_str(), 1, true).c_str()), "{\"Door\":\"2\"}");
    EXPECT_EQ(Post(saveMain + "\"}"), kError);

    // The operator has the session pages, not the installer's.
    std::string session = KeyOf(Login(kOperator, kOperator));
    EXPECT_EQ(Call("WebGetUser", session), "{\"User\":\"\"}");
    EXPECT_EQ(Post(door + session + "\"}"), "");
    EXPECT_EQ(Post(saveMain + session + "\"}"), "");
    // A wrong key, or the right key in a plain frame, is refused.
    EXPECT_EQ(Call("WebGetUser", "0123456789abcdef"), kError);
    EXPECT_EQ(Call("WebGetUser", session, 0), kError);
    Post("{\"FunctionCall\":\"Login\",\"Operation\":\"Logout\"}");

    session = KeyOf(Login(kInstaller, kInstaller));
    EXPECT_EQ(Post(door + session + "\"}"), "{\"Door\":\"2\"}");
    EXPECT_EQ(Post(saveMain + session + "\"}"), "{\"Saved\":\"1\"}");

    // Unknown names, and a session page without its handler, are errors.
    EXPECT_EQ(Call("NoSuchCall", session), "");
    EXPECT_EQ(Call("WebGetAction", session), "");
    EXPECT_EQ(Post("not json"), kError);
    // Before web mode the main page saves without a login, as at installation.
    controller->definition.hostLinkMode = 0;
    EXPECT_EQ(Post(saveMain + "\"}"), "{\"Saved\":\"1\"}");
}

TEST_F(WebFixture, UnknownFunctionCallAnswersErrorOnTheWire)
{
    StartServer();
    const std::string key = ExpectedDeviceKey();
    const std::string session = KeyOf(Login(kInstaller, kInstaller));
    const Bytes answer =
        Exchange(RequestFrame("{\"FunctionCall\":\"Nothing\",\"SessionID\":\"" + session + "\"}", 1, key));
    EXPECT_EQ(AnswerText(answer, key), kError);
}

TEST_F(WebFixture, JobRingKeepsTheNewestFifteen)
{
    for (uint32_t n = 1; n <= 16; ++n) {
        WebJob job;
        job.kind = 1;
        job.subkind = 1;
        job.argument = n;
        EXPECT_EQ(web->PushJob(job), n < 16) << n;
    }
    std::vector<uint32_t> ran;
    web->Hooks().saveConfigurationFile = [&](uint8_t flag) { ran.push_back(flag); };
    WebJob restore;
    restore.kind = 2;
    restore.subkind = 0x105;   // only the low byte counts
    restore.check = 1;
    restore.flag = 1;
    restore.text = "ZR901Config.CFG";
    AnsiString restored;
    web->Hooks().restoreConfigurationFile = [&](const AnsiString& name, uint8_t) { restored = name; };
    for (int i = 0; i < 20; ++i)
        web->RunOneJob();
    ASSERT_EQ(ran.size(), 15u);
    EXPECT_EQ(ran.front(), 2u);
    EXPECT_EQ(ran.back(), 16u);
    web->PushJob(restore);
    web->RunOneJob();
    EXPECT_EQ(restored.std_str(), "ZR901Config.CFG");
}
