/*
 * Drives the web requests for planned actions end to end: a logged-in operator posts JSON, the
 * page handlers store it in a CActions table, and the tests read both the table entry and the
 * answer. The same pages object builds an encrypted list file from the table when BuildActionsFile
 * is called, and remembers why the last build was needed. Requests are posted through the session
 * opened in SetUp, while a replayed save goes straight to ProcessPOST without one.
 */
#include <gtest/gtest.h>
#include <string>
#include "access/CActions.h"
#include "web/ActionPages.h"
#include "web/CWebActionPages.h"
#include "web/tests/WebFixture.h"

namespace {

// The pages hold on to objects made here, so the order of building and release matters: the
// controller first, then the action table made from it, then the pages registered on the web
// object.
class ActionsPage : public WebFixture {
protected:
    void SetUp() override
    {
        WebFixture::SetUp();
        g_Controller = controller.get();
        root->Write("/RamDisk/HTML/.keep", "");
        actions.reset(new CActions(controller.get()));
        RegisterActionPages(*web, actions.get());
        pages = ActionPagesOf(*web);
        // A fatal failure in SetUp makes gtest skip the test body, so the tests can use pages and
        // session without checking them again.
        ASSERT_NE(pages, nullptr);
        session = KeyOf(Login(ZR5_WEB_OPERATOR_LOGIN, ZR5_WEB_OPERATOR_LOGIN));
        ASSERT_FALSE(session.empty());
    }
    // Releases in reverse order of use: the web object goes first because its pages were given the
    // raw actions pointer, then the table that was built on the controller.
    void TearDown() override
    {
        web.reset();
        actions.reset();
        g_Controller = nullptr;
        WebFixture::TearDown();
    }
    // The body must be a JSON object left open, without its closing brace; the session key and the
    // brace are added here.
    std::string Page(const std::string& body) { return Post(body + ",\"SessionID\":\"" + session + "\"}"); }
    std::string Get(unsigned n)
    {
        return Page("{\"FunctionCall\":\"WebGetAction\",\"ComponentNumber\":\"" + std::to_string(n) + "\"");
    }
    std::string ListFile()
    {
        const std::string file = root->Read("/RamDisk/HTML/Actions.json");
        const Bytes plain = Aes(false, Bytes(file.begin(), file.end()), web->DeviceKey().c_str());
        // The file is encrypted in whole blocks without a padding scheme, so going through c_str()
        // cuts the decrypted text at its first zero byte and drops any zero fill.
        return std::string(plain.begin(), plain.end()).c_str();
    }

    std::unique_ptr<CActions> actions;
    // Not owned: it belongs with the web object and must not be used after web.reset().
    CWebActionPages* pages = nullptr;
    std::string session;
};

// Left open for Page() to finish. DeleteAddAction 1 stores the entry, 0 frees the slot.
const char kSave[] =
    "{\"FunctionCall\":\"WebSaveAction\",\"AI\":\"5\",\"DeleteAddAction\":\"1\",\"Act\":\"4\",\"Del\":\"01:02:03\","
    "\"Com\":\"2\",\"Dat\":\"2060/03/09\",\"Tim\":\"13:45\",\"RTy\":\"2\",\"RCn\":\"3\",\"Des\":\"Open the gate\"";

TEST_F(ActionsPage, SaveStoresTheEntryAndGetReadsItBack)
{
    EXPECT_EQ(Page(kSave), "{\"Result\":\"Success\"}");
    ActionDefinition e;
    actions->GetAction(&e, 5);
    EXPECT_EQ(e.trigger, ACTION_TRIGGER_TIME);
    // The page counts actions from 0 and the table from 1, so Act 4 is stored as type 5.
    EXPECT_EQ(e.type, 5);
    EXPECT_EQ(e.target, 2);
    // The delay is kept in seconds: 1 * 3600 + 2 * 60 + 3 = 3723.
    EXPECT_EQ(uint16_t(e.parameter), 3723);
    // Years are stored as an offset from 2000.
    EXPECT_EQ(e.Year(), 60u);
    EXPECT_EQ(e.Month(), 3u);
    EXPECT_EQ(e.Day(), 9u);
    EXPECT_EQ(e.Hour(), 13u);
    EXPECT_EQ(e.Minute(), 45u);
    EXPECT_EQ(e.Recurrence(), kActionRecurring | kActionWeekly);
    EXPECT_EQ(uint16_t(e.repeatCount), 3);
    EXPECT_EQ(Get(5),
              "{\"FunctionCall\":\"WebGetAction\",\"AI\":\"5\",\"Act\":\"4\",\"Del\":\"01:02:03\",\"Com\":\"2\","
              "\"Dat\":\"2060/03/09\",\"Tim\":\"13:45\",\"RTy\":\"2\",\"RCn\":\"3\",\"Des\":\"Open the gate\"}");
    EXPECT_EQ(pages->RebuildRequest(), CWebActionPages::kPageSave);

    // The get as save request replays to the same entry.
    const std::string replay = pages->WebGetAction(5, true).c_str();
    EXPECT_EQ(replay.substr(0, 53), "{\"FunctionCall\":\"WebSaveAction\",\"DeleteAddAction\":\"1\"");
    // The slot is freed first, so the entry compared below can only come from the replay.
    ASSERT_EQ(Page("{\"FunctionCall\":\"WebSaveAction\",\"AI\":\"5\",\"DeleteAddAction\":\"0\""), "{\"Result\":\"Success\"}");
    EXPECT_EQ(web->ProcessPOST(replay.c_str(), 1, true), "{\"Result\":\"Success\"}");
    ActionDefinition again;
    actions->GetAction(&again, 5);
    EXPECT_EQ(memcmp(&again, &e, sizeof e), 0);
}

TEST_F(ActionsPage, RecurrenceKindsAndEmptyDelay)
{
    std::string save = kSave;
    // Type 7 is not a known recurrence: the entry keeps the plain recurring bit, and the getter
    // leaves the RTy key out.
    save.replace(save.find("\"RTy\":\"2\""), 9, "\"RTy\":\"7\"");
    save.replace(save.find("\"Del\":\"01:02:03\""), 16, "\"Del\":\"\"");
    ASSERT_EQ(Page(save), "{\"Result\":\"Success\"}");
    ActionDefinition e;
    actions->GetAction(&e, 5);
    EXPECT_EQ(e.Recurrence(), kActionRecurring);
    const std::string answer = Get(5);
    EXPECT_NE(answer.find("\"Del\":\"\""), std::string::npos);
    EXPECT_EQ(answer.find("\"RTy\""), std::string::npos);
}

TEST_F(ActionsPage, BadRequestsAreRefused)
{
    // One value is out of range in each request: index 100 is past the slots 0 to 99, 70000 does
    // not fit 16 bits, and 19:00:00 is 68400 seconds where 16 bits end at 65535, or 18:12:15.
    const char* const bad[] = {
        "{\"FunctionCall\":\"WebSaveAction\",\"AI\":\"100\",\"DeleteAddAction\":\"1\"",
        "{\"FunctionCall\":\"WebSaveAction\",\"AI\":\"5\",\"DeleteAddAction\":\"1\",\"Act\":\"9\"",
        "{\"FunctionCall\":\"WebSaveAction\",\"AI\":\"5\",\"DeleteAddAction\":\"1\",\"Act\":\"-1\"",
        "{\"FunctionCall\":\"WebSaveAction\",\"AI\":\"5\",\"DeleteAddAction\":\"1\",\"Act\":\"0\",\"Com\":\"16\"",
        "{\"FunctionCall\":\"WebSaveAction\",\"AI\":\"5\",\"DeleteAddAction\":\"1\",\"Act\":\"3\",\"Com\":\"256\"",
        "{\"FunctionCall\":\"WebSaveAction\",\"AI\":\"5\",\"DeleteAddAction\":\"1\",\"RTy\":\"1\",\"RCn\":\"70000\"",
        "{\"FunctionCall\":\"WebSaveAction\",\"AI\":\"5\",\"DeleteAddAction\":\"1\",\"Del\":\"19:00:00\"",
    };
    for (const char* request : bad) {
        EXPECT_EQ(Page(request), "{\"Result\":\"Error\"}") << request;
        // A refused save must leave the slot free, not half filled.
        EXPECT_FALSE(actions->IsSlotUsed(5)) << request;
    }
    EXPECT_EQ(Get(100), "{\"Result\":\"Error\"}");
    // A save of the flag alone stores a timed action of type 1.
    ASSERT_EQ(Page("{\"FunctionCall\":\"WebSaveAction\",\"AI\":\"5\",\"DeleteAddAction\":\"1\""),
              "{\"Result\":\"Success\"}");
    ActionDefinition e;
    actions->GetAction(&e, 5);
    EXPECT_EQ(e.type, ACTION_ARM_DOOR);
    EXPECT_EQ(e.trigger, ACTION_TRIGGER_TIME);
}

TEST_F(ActionsPage, FreeIndexIsAWebSlot)
{
    EXPECT_EQ(pages->GetActionIndex(), "{\"AI\":\"0\"}");
    ActionDefinition e;
    memset(&e, 0, sizeof e);
    e.trigger = ACTION_TRIGGER_TIME;
    e.type = ACTION_RELAY_ON;
    // Fills slots 0 to 99. The table goes on beyond them, but those slots are not offered to the
    // page, hence the error.
    for (uint32_t i = 0; i < 100; ++i)
        ASSERT_TRUE(actions->SetAction(e, i, false));
    EXPECT_EQ(pages->GetActionIndex(), "{\"Result\":\"Error\"}");
}

TEST_F(ActionsPage, ListFileFollowsTheWebEntries)
{
    ASSERT_EQ(Page(kSave), "{\"Result\":\"Success\"}");
    std::string other = kSave;
    other.replace(other.find("\"AI\":\"5\""), 8, "\"AI\":\"2\"");
    // With RTy 0 the list shows an empty RCn, although the request still sends a count of 3.
    other.replace(other.find("\"RTy\":\"2\""), 9, "\"RTy\":\"0\"");
    other.replace(other.find("Open the gate"), 13, "Lock");
    other.replace(other.find("2060"), 4, "2070");   // six bits of year: 2006
    ASSERT_EQ(Page(other), "{\"Result\":\"Success\"}");
    // An entry planned by the host beyond the web slots is not listed.
    ActionDefinition host;
    memset(&host, 0, sizeof host);
    host.trigger = ACTION_TRIGGER_TIME;
    host.type = ACTION_RELAY_ON;
    ASSERT_TRUE(actions->SetAction(host, 100, false));

    pages->BuildActionsFile();
    // The order is by slot, not by time of saving: 5 was saved first, yet 2 leads. The year 2070
    // is 70, and 70 & 63 = 6 gives 2006.
    EXPECT_EQ(ListFile(),
              "{\"List\":[{\"AI\":\"2\",\"Des\":\"Lock\",\"Dat\":\"2006/03/09\",\"Tim\":\"13:45\",\"RCn\":\"\"},"
              "{\"AI\":\"5\",\"Des\":\"Open the gate\",\"Dat\":\"2060/03/09\",\"Tim\":\"13:45\",\"RCn\":\"3\"}]}");
    // A build uses up the pending request but keeps its reason for LastRebuildReason().
    EXPECT_EQ(pages->RebuildRequest(), 0);
    EXPECT_EQ(pages->LastRebuildReason(), CWebActionPages::kPageSave);

    // An entry that moves on by itself is seen at the next build (reason 3).
    ActionDefinition e;
    actions->GetAction(&e, 5);
    e.repeatCount = 2;
    // Written straight to the table, so no page save asks for a rebuild; the build has to notice
    // the difference itself.
    ASSERT_TRUE(actions->SetAction(e, 5, false));
    pages->BuildActionsFile();
    EXPECT_NE(ListFile().find("\"RCn\":\"2\""), std::string::npos);
    EXPECT_EQ(pages->LastRebuildReason(), CWebActionPages::kTableChanged);

    // Freeing both entries deletes the file.
    for (const char* index : {"2", "5"})
        ASSERT_EQ(Page(std::string("{\"FunctionCall\":\"WebSaveAction\",\"AI\":\"") + index +
                       "\",\"DeleteAddAction\":\"0\""),
                  "{\"Result\":\"Success\"}");
    EXPECT_STREQ(web->Definitions().ActionDescriptions[5], "");
    pages->BuildActionsFile();
    // The host's entry in slot 100 is still stored, but it does not keep the file alive.
    EXPECT_FALSE(root->Exists("/RamDisk/HTML/Actions.json"));
}

}  // namespace
