/*
 * Checks how users are saved, read back, deleted and listed through the web pages. A save request
 * changes three things that must agree: the user record in the web definitions, one record per
 * card in the card database, and the user list text that is edited on the next list step. The
 * tests post requests in a logged-in session and then look at each of these places directly.
 * Photos, the choice of a free user number and the encrypted list file are covered as well. The
 * list is built in steps, so tests that read it must run those steps first.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <string>
#include "access/CCardManager.h"
#include "web/CWebUserPages.h"
#include "web/UserPages.h"
#include "web/tests/WebFixture.h"

namespace {

// The body is left open on purpose: Page() appends the session key and the closing brace. Several
// tests replace parts of this text, so the exact spelling of its fields matters to them.
const char kSave[] =
    "{\"FunctionCall\":\"WebSaveUser\",\"UI\":\"3\",\"DeleteAddCard\":\"1\",\"UN\":\"Ann Lee\","
    "\"CN1\":\"1A:00042\",\"CN2\":\"1B:00007\",\"PIN\":\"123\",\"C1D\":\"2020/01/05\",\"C0D\":\"2090/12/31\","
    "\"C0H\":\"17\",\"CSu\":\"1\",\"EAT\":\"0\",\"WPN\":\"1\",\"MSw\":\"0\",\"CI\":\"0\",\"UDS1\":\"5\",\"UDS2\":\"0\","
    "\"UDS3\":\"127\",\"UDS4\":\"130\",\"ARM1\":\"1\",\"DRM2\":\"1\",\"EUR\":\"1\",\"MCU\":\"10\",\"Ph\":\"0\"";

// The whole answer is compared, so the order of the keys counts. It differs from the request in
// two values: the PIN is padded to the set length of 4, and door value 130 comes back as 2 because
// only its low seven bits are the number.
const char kGet[] =
    "{\"FunctionCall\":\"WebGetUser\",\"UI\":\"3\",\"C1D\":\"2020/01/05\",\"C0D\":\"2090/12/31\",\"PIN\":\"0123\","
    "\"CSu\":\"1\",\"EAT\":\"0\",\"WPN\":\"1\",\"MSw\":\"0\",\"EUR\":\"1\",\"MCU\":\"10\",\"CCO\":\"0\","
    "\"CN1\":\"1A:00042\",\"CN2\":\"1B:00007\",\"UDS1\":\"5\",\"UDS2\":\"0\",\"UDS3\":\"127\",\"UDS4\":\"2\","
    "\"ARM1\":\"1\",\"DRM1\":\"0\",\"ARM2\":\"0\",\"DRM2\":\"1\",\"ARM3\":\"0\",\"DRM3\":\"0\",\"ARM4\":\"0\","
    "\"DRM4\":\"0\",\"C0H\":\"17\",\"Ph\":\"0\",\"CSt\":\"0\",\"CI\":\"0\",\"UN\":\"Ann Lee\"}";

// The part before the colon is hexadecimal and goes above bit 16, the part behind it is decimal:
// "1A:00042" is 0x1A0000 + 42.
const CardNumber kCard1 = 0x1A0000 | 42;
const CardNumber kCard2 = 0x1B0000 | 7;

// Adds a card database and the user pages to the web fixture. The pages pointer is obtained from
// the web object and must not be used once that object is gone.
class UsersPage : public WebFixture {
protected:
    void SetUp() override
    {
        WebFixture::SetUp();
        g_Controller = controller.get();
        // Reading a user pads the PIN to this length, so the expected texts depend on it.
        controller->definition.pinLength = 4;
        cards.reset(new CCardManager(controller.get()));
        ASSERT_TRUE(cards->IsReady());
        controller->SetCardManager(cards.get());
        RegisterUserPages(*web);
        pages = UserPagesOf(*web);
        ASSERT_NE(pages, nullptr);
        session = KeyOf(Login(ZR5_WEB_OPERATOR_LOGIN, ZR5_WEB_OPERATOR_LOGIN));
        ASSERT_FALSE(session.empty());
    }
    void TearDown() override
    {
        // The controller lets go of the card manager before it is destroyed, and the web object
        // with its user pages goes before the cards those pages work on.
        controller->SetCardManager(nullptr);
        web.reset();
        cards.reset();
        g_Controller = nullptr;
        WebFixture::TearDown();
    }
    // A page request in the session; body is the text up to its closing brace.
    std::string Page(const std::string& body) { return Post(body + ",\"SessionID\":\"" + session + "\"}"); }
    std::string GetUser(unsigned n)
    {
        return Page("{\"FunctionCall\":\"WebGetUser\",\"ComponentNumber\":\"" + std::to_string(n) + "\"");
    }
    // FindCard answers 0 when the number is unknown; out is then left untouched. A found record is
    // copied, so the caller's copy does not follow later saves and has to be fetched again.
    bool HasCard(CardNumber number, CardRecord* out = nullptr)
    {
        CardHandle* handle = nullptr;
        if (cards->FindCard(number, handle) == 0)
            return false;
        if (out != nullptr)
            *out = handle->record;
        return true;
    }
    // Builds the list to its end (one user per pass).
    void BuildList()
    {
        // Asks for a full rebuild. The first step runs even if the list is already complete,
        // otherwise a second call in the same test would return with the old list. The limit of
        // 2100 passes lies above the number of users, since 2000 is already refused as a user
        // number, and keeps a build that never completes from hanging the test.
        web->UserListRestart = 1;
        for (int i = 0; i < 2100 && (i == 0 || !pages->UserListComplete()); ++i)
            pages->BuildUserListStep();
        ASSERT_TRUE(pages->UserListComplete());
    }
    std::string List() { return pages->UserListText().c_str(); }

    std::unique_ptr<CCardManager> cards;
    CWebUserPages* pages = nullptr;
    std::string session;
};

TEST_F(UsersPage, SaveStoresBothCardsAndTheUserAndGetReadsItBack)
{
    EXPECT_EQ(Page(kSave), "{\"Result\":\"Success\"}");
    EXPECT_EQ(GetUser(3), kGet);

    // Refers to the live record, not a copy, so these checks see what the save wrote.
    const WebUserRecord& user = web->Definitions().Users[3];
    EXPECT_EQ(user.InUse, 1);
    EXPECT_STREQ(user.UserName, "Ann Lee");
    EXPECT_EQ(uint64_t(user.CardNumber1), kCard1);
    EXPECT_EQ(uint64_t(user.CardNumber2), kCard2);
    // Door n of the page is bit n - 1 of the mask: ARM1 gives 1, DRM2 gives 2.
    EXPECT_EQ(int(user.ArmingDoors), 1);
    EXPECT_EQ(int(user.DisarmingDoors), 2);
    EXPECT_EQ(uint32_t(user.MaxCardUse), 10u);
    CardRecord record;
    ASSERT_TRUE(HasCard(kCard1, &record));
    // The PIN is kept with one decimal digit per four bits, so "123" is stored as 0x123 and not as
    // the number 123.
    EXPECT_EQ(record.pin, 0x123u);
    EXPECT_EQ(record.flags, kCardFlagTraced | kCardFlagNeedsPin);
    // Doors 1 to 4 of the page are the record's doors 0 to 3.
    EXPECT_EQ(record.doorExceptions[0], 0x85);
    // The stored byte is the seven-bit number with the top bit set: 5 becomes 0x85, and 130 is
    // reduced to 2 and becomes 0x82. Door index 4 is not on the page and stays 0.
    EXPECT_EQ(record.doorExceptions[3], 0x82);
    EXPECT_EQ(record.doorExceptions[4], 0);
    EXPECT_EQ(record.endTime, 17);
    // The second card has a record of its own, which carries the same PIN.
    ASSERT_TRUE(HasCard(kCard2, &record));
    EXPECT_EQ(record.cardNumber, kCard2);
    EXPECT_EQ(record.pin, 0x123u);
    // The access decision finds the user by either card.
    EXPECT_EQ(web->GetUserDoorRights(kCard2, 0), 1);
    EXPECT_EQ(web->GetUserDoorRights(kCard1, 1), 2);

    // The core is asked to save the web definitions.
    bool posted = false;
    ControllerEvent event;
    // Empties the whole queue, because the save may have posted other events before the one looked
    // for.
    while (controller->TakeControllerEvent(&event))
        posted |= event.type == CONTROLLER_EVENT_COMPONENT_MODIFIED && event.sub == kWebDefinitionsComponentType;
    EXPECT_TRUE(posted);
}

TEST_F(UsersPage, GetAsSaveRequestReplaysToTheSameUser)
{
    ASSERT_EQ(Page(kSave), "{\"Result\":\"Success\"}");
    // The second argument turns the answer into a save request that can be stored and sent again.
    // It leaves out "CSt", which a read reports but the save does not take from this text.
    const std::string replay = pages->WebGetUser(3, true).c_str();
    EXPECT_EQ(replay.substr(0, 58), "{\"FunctionCall\":\"WebSaveUser\",\"DeleteAddCard\":\"1\",\"UI\":\"3\"");
    EXPECT_EQ(replay.find("\"CSt\""), std::string::npos);

    ASSERT_EQ(Page("{\"FunctionCall\":\"WebSaveUser\",\"UI\":\"3\",\"DeleteAddCard\":\"0\",\"CN1\":\"1A:00042\",\"CN2\":"
                   "\"1B:00007\""),
              "{\"Result\":\"Success\"}");
    EXPECT_EQ(GetUser(3), "{\"Result\":\"Error\"}");
    // Sent straight to the request handler without adding a session key, unlike Page(). The user
    // was deleted just before, so the full match with kGet below must come from the replay alone.
    EXPECT_EQ(web->ProcessPOST(replay.c_str(), 1, true), "{\"Result\":\"Success\"}");
    EXPECT_EQ(GetUser(3), kGet);
    // A user without cards in the database is skipped by the configuration file.
    web->Definitions().Users[9].InUse = 1;
    // The same user gives an empty text for the configuration file but an error for a page, so the
    // file simply has no entry for it.
    EXPECT_EQ(pages->WebGetUser(9, true), "");
    EXPECT_EQ(pages->WebGetUser(9, false), "{\"Result\":\"Error\"}");
}

TEST_F(UsersPage, RefusedSavesChangeNothing)
{
    ASSERT_EQ(Page(kSave), "{\"Result\":\"Success\"}");
    const std::string before = GetUser(3);
    // Card number "00:00000" counts as no card. User 3 exists with both cards, so a save that was
    // refused only after part of it had been applied would show up in the comparison with before.
    const char* const bad[] = {
        // no card number at all, also for a deletion
        "{\"FunctionCall\":\"WebSaveUser\",\"UI\":\"3\",\"DeleteAddCard\":\"1\",\"CN1\":\"\",\"CN2\":\"00:00000\"",
        "{\"FunctionCall\":\"WebSaveUser\",\"UI\":\"3\",\"DeleteAddCard\":\"0\",\"CN1\":\"\"",
        // user number out of range
        "{\"FunctionCall\":\"WebSaveUser\",\"UI\":\"2000\",\"DeleteAddCard\":\"1\",\"CN1\":\"1A:00042\"",
        "{\"FunctionCall\":\"WebSaveUser\",\"UI\":\"-1\",\"DeleteAddCard\":\"1\",\"CN1\":\"1A:00042\"",
        // a PIN beyond eight digits or with a sign, a negative limit
        "{\"FunctionCall\":\"WebSaveUser\",\"UI\":\"3\",\"DeleteAddCard\":\"1\",\"CN1\":\"1A:00042\",\"PIN\":"
        "\"123456789\"",
        "{\"FunctionCall\":\"WebSaveUser\",\"UI\":\"3\",\"DeleteAddCard\":\"1\",\"CN1\":\"1A:00042\",\"PIN\":\"-5\"",
        "{\"FunctionCall\":\"WebSaveUser\",\"UI\":\"3\",\"DeleteAddCard\":\"1\",\"CN1\":\"1A:00042\",\"EUR\":\"1\","
        "\"MCU\":\"-3\"",
        // a name that would break the user list
        "{\"FunctionCall\":\"WebSaveUser\",\"UI\":\"3\",\"DeleteAddCard\":\"1\",\"CN1\":\"1A:00042\",\"UN\":\"a}b\"",
    };
    for (const char* request : bad) {
        EXPECT_EQ(Page(request), "{\"Result\":\"Error\"}") << request;
        EXPECT_EQ(GetUser(3), before) << request;
    }
    // Reading has the same upper bound as saving: 2000 is the first number refused.
    EXPECT_EQ(GetUser(2000), "{\"Result\":\"Error\"}");
}

TEST_F(UsersPage, DeletionRemovesCardsAndPhotoAndNumbersAreReusedLast)
{
    EXPECT_EQ(pages->GetUserIndex(), "{\"UI\":\"0\"}");
    // Takes numbers 0 to 2, so that user 3 is the next one and 4 the first number never used after
    // it.
    for (unsigned n = 0; n < 3; ++n)
        web->Definitions().Users[n].InUse = 1;
    ASSERT_EQ(Page(kSave), "{\"Result\":\"Success\"}");
    root->Write("/NandDisk/HTML/Users/3.jpg", "jpeg");
    // Without "DeleteAddCard" the save deletes.
    ASSERT_EQ(Page("{\"FunctionCall\":\"WebSaveUser\",\"UI\":\"3\",\"CN1\":\"1A:00042\""), "{\"Result\":\"Success\"}");
    // The name survives the deletion while the rest is cleared. The remaining name marks the
    // number as used before. The request named only the first card, yet both are gone, because the
    // cards are also taken from the stored record.
    const WebUserRecord& user = web->Definitions().Users[3];
    EXPECT_EQ(user.InUse, 0);
    EXPECT_STREQ(user.UserName, "Ann Lee");
    EXPECT_EQ(uint32_t(user.MaxCardUse), 0u);
    EXPECT_FALSE(HasCard(kCard1));
    EXPECT_FALSE(HasCard(kCard2));
    EXPECT_FALSE(root->Exists("/NandDisk/HTML/Users/3.jpg"));
    // Number 3 is free again but still has a name, so the search prefers 4, which has none.
    EXPECT_EQ(pages->GetUserIndex(), "{\"UI\":\"4\"}");
    // Gives every higher number a leftover name as well. With no unused number remaining, the
    // lowest freed one is handed out, which is 3.
    for (unsigned n = 4; n < kWebUserCount; ++n) {
        web->Definitions().Users[n].InUse = 0;
        web->Definitions().Users[n].UserName[0] = 'x';
    }
    EXPECT_EQ(pages->GetUserIndex(), "{\"UI\":\"3\"}");
    // With every number in use there is nothing to offer, and the answer is an error instead of a
    // number.
    for (unsigned n = 0; n < kWebUserCount; ++n)
        web->Definitions().Users[n].InUse = 1;
    EXPECT_EQ(pages->GetUserIndex(), "{\"Result\":\"Error\"}");
}

TEST_F(UsersPage, DeletingAUserWhoseCardsAreTheSameNumberRemovesThatCard)
{
    // The two fields lead to a single database record. Once it is removed for the first field
    // there is nothing left for the second, and the deletion must still succeed.
    const std::string save = "{\"FunctionCall\":\"WebSaveUser\",\"UI\":\"5\",\"CN1\":\"1A:00042\",\"CN2\":\"1A:00042\"";
    ASSERT_EQ(Page(save + ",\"DeleteAddCard\":\"1\""), "{\"Result\":\"Success\"}");
    ASSERT_TRUE(HasCard(kCard1));
    ASSERT_EQ(Page(save + ",\"DeleteAddCard\":\"0\""), "{\"Result\":\"Success\"}");
    EXPECT_FALSE(HasCard(kCard1));
}

TEST_F(UsersPage, ChangedCardReplacesTheOldOneAndAMovedCardFollowsTheSaver)
{
    ASSERT_EQ(Page(kSave), "{\"Result\":\"Success\"}");
    // Only the first card and the PIN change. The old first card has to leave the database, or it
    // would still open doors, and the unchanged second card must receive the new PIN too.
    std::string changed = kSave;
    changed.replace(changed.find("1A:00042"), 8, "1A:00043");
    changed.replace(changed.find("\"PIN\":\"123\""), 11, "\"PIN\":\"77\"");
    ASSERT_EQ(Page(changed), "{\"Result\":\"Success\"}");
    EXPECT_FALSE(HasCard(kCard1));
    CardRecord record;
    ASSERT_TRUE(HasCard(kCard1 + 1, &record));
    EXPECT_EQ(record.pin, 0x77u);
    ASSERT_TRUE(HasCard(kCard2, &record));
    EXPECT_EQ(record.pin, 0x77u);

    // User 8 takes card 2 over: its card record follows user 8, while user 3
    // keeps the number until it is saved again.
    ASSERT_EQ(Page("{\"FunctionCall\":\"WebSaveUser\",\"UI\":\"8\",\"DeleteAddCard\":\"1\",\"CN1\":\"1B:00007\","
                   "\"PIN\":\"9\",\"ARM3\":\"1\""),
              "{\"Result\":\"Success\"}");
    // PIN 9 instead of 77 shows that the record was rewritten by user 8's save.
    ASSERT_TRUE(HasCard(kCard2, &record));
    EXPECT_EQ(record.pin, 0x9u);
    EXPECT_EQ(uint64_t(web->Definitions().Users[3].CardNumber2), kCard2);
}

TEST_F(UsersPage, PinAndUseRestrictionTexts)
{
    std::string save = kSave;
    // An empty PIN reads back as empty and is not padded to "0000".
    save.replace(save.find("\"PIN\":\"123\""), 11, "\"PIN\":\"\"");
    save.replace(save.find("\"EUR\":\"1\""), 9, "\"EUR\":\"0\"");
    // Starts the use counter at 5 so that its reset by the save can be seen. Without a use
    // restriction the answer goes from "EUR" directly to "CN1", leaving out the limit and the
    // count.
    web->CardCounterTable()[3] = 5;
    ASSERT_EQ(Page(save), "{\"Result\":\"Success\"}");
    const std::string answer = GetUser(3);
    EXPECT_NE(answer.find("\"PIN\":\"\",\"CSu\""), std::string::npos);
    EXPECT_NE(answer.find("\"EUR\":\"0\",\"CN1\""), std::string::npos);
    EXPECT_EQ(web->CardCounterTable()[3], 0u);
    // A PIN length other than 4 to 6 shows no PIN.
    ASSERT_EQ(Page(kSave), "{\"Result\":\"Success\"}");
    // The padding is applied when reading, so a new length shows at once without saving the user
    // again: "0123" becomes "000123".
    controller->definition.pinLength = 6;
    EXPECT_NE(GetUser(3).find("\"PIN\":\"000123\""), std::string::npos);
    controller->definition.pinLength = 8;
    EXPECT_NE(GetUser(3).find("\"PIN\":\"\""), std::string::npos);
}

TEST_F(UsersPage, PhotoStampsAndThePhotoLimit)
{
    std::string save = kSave;
    const size_t ph = save.find("\"Ph\":\"0\"");
    // Any text that is not a date serves here to say that a photo exists; the stamp then becomes
    // 1, and the user is counted although no file was written.
    save.replace(ph, 8, "\"Ph\":\"photo\"");
    ASSERT_EQ(Page(save), "{\"Result\":\"Success\"}");
    EXPECT_EQ(uint32_t(web->Definitions().Users[3].Photo), 1u);
    EXPECT_TRUE(pages->HasPhotoFlag(3));
    EXPECT_EQ(pages->UserPhotoCount(), 1);

    // The low 16 bits hold the packed date, the high 16 bits the second of the day, here 20476.
    // The time is taken as written, without applying the -04:00. Seconds are cut to 16 bits, so
    // times after 18:12:15 wrap around.
    EXPECT_EQ(CWebUserPages::PhotoStampFromText("2021-09-08T05:41:16-04:00"),
              static_cast<uint32_t>(MakePackedDate(2021, 9, 8)) | ((5 * 3600 + 41 * 60 + 16) & 0xFFFF) << 16);

    // 1000 photos on the disk: the next new one is removed right after its save.
    for (unsigned n = 100; n < 1100; ++n)
        root->Write("/NandDisk/HTML/Users/" + std::to_string(n) + ".jpg", "j");
    // Neither a name that is not a number nor another extension is counted. The flag of user 0
    // stays clear, so "stray" is not read as number 0.
    root->Write("/NandDisk/HTML/Users/stray.jpg", "j");
    root->Write("/NandDisk/HTML/Users/7.png", "j");
    // The scan replaces the earlier state: user 3 was counted from its save but has no file, and
    // the total is 1000, not 1001.
    pages->ScanUserPhotos();
    EXPECT_EQ(pages->UserPhotoCount(), 1000);
    EXPECT_FALSE(pages->HasPhotoFlag(0));
    // The picture is on the disk before the save that announces it, which is when the limit is
    // checked.
    root->Write("/NandDisk/HTML/Users/4.jpg", "j");
    std::string other = save;
    other.replace(other.find("\"UI\":\"3\""), 8, "\"UI\":\"4\"");
    other.replace(other.find("1A:00042"), 8, "1A:00099");
    // User 4 gets a card of its own and no second one, since keeping 1B:00007 would take that card
    // away from user 3.
    other.replace(other.find("1B:00007"), 8, "");
    ASSERT_EQ(Page(other), "{\"Result\":\"Success\"}");
    EXPECT_EQ(uint32_t(web->Definitions().Users[4].Photo), 0u);
    EXPECT_FALSE(root->Exists("/NandDisk/HTML/Users/4.jpg"));
    EXPECT_FALSE(pages->HasPhotoFlag(4));
    EXPECT_EQ(pages->UserPhotoCount(), 1000);
}

TEST_F(UsersPage, ListIsBuiltEditedAfterSavesAndWrittenEncrypted)
{
    // Makes the folder exist, so that the list file can be written into it later.
    root->Write("/RamDisk/HTML/.keep", "");
    ASSERT_EQ(Page(kSave), "{\"Result\":\"Success\"}");
    // A user in use whose cards the database does not hold.
    web->Definitions().Users[7].InUse = 1;
    CWebProtocol::SetFieldText(web->Definitions().Users[7].UserName, "Bo");
    BuildList();
    const std::string header = "{\"SystemPINlength\":\"4\",\"AllowPinDuplication\":\"0\",\"CF1\":\"1\",\"CF2\":\"1\",";
    const std::string user3 =
        "{\"UI\":\"3\",\"CN1\":\"1A:00042\",\"CN2\":\"1B:00007\",\"UN\":\"Ann Lee\",\"PIN\":\"0123\","
        "\"C1D\":\"2020/01/05\",\"C0D\":\"2090/12/31\",\"C0H\":\"17\",\"Ph\":\"0\"}";
    const std::string user7 =
        "{\"UI\":\"7\",\"CN1\":\"\",\"CN2\":\"\",\"UN\":\"Bo\",\"PIN\":\"0\",\"C1D\":\"0\",\"C0D\":\"0\",\"C0H\":\"0\","
        "\"Ph\":\"0\"}";
    // Users appear in the order of their numbers. User 7 is listed in spite of having no card
    // record, with empty card numbers and zeros for everything that comes from the card.
    EXPECT_EQ(List(), header + "\"List\":[" + user3 + "," + user7 + "]}");
    EXPECT_EQ(web->UserListWriteCountdown.load(), 3);

    pages->WriteUserList();
    const std::string file = root->Read("/RamDisk/HTML/Users.json");
    // AES works on blocks of 16 bytes, so the encrypted file is a whole number of them. After
    // decryption c_str() ends the text at the first zero byte, which keeps fill bytes behind the
    // JSON out of the comparison.
    ASSERT_EQ(file.size() % 16, 0u);
    const Bytes plain = Aes(false, Bytes(file.begin(), file.end()), web->DeviceKey().c_str());
    EXPECT_EQ(std::string(plain.begin(), plain.end()).c_str(), List());

    // Two saves before the next pass both reach the list.
    std::string renamed = kSave;
    renamed.replace(renamed.find("Ann Lee"), 7, "Ann Roe");
    ASSERT_EQ(Page(renamed), "{\"Result\":\"Success\"}");
    ASSERT_EQ(Page("{\"FunctionCall\":\"WebSaveUser\",\"UI\":\"1\",\"DeleteAddCard\":\"1\",\"CN1\":\"01:00001\","
                   "\"UN\":\"Cy\""),
              "{\"Result\":\"Success\"}");
    // Set to 0 so that the 3 checked below can only come from this step. One step must apply both
    // waiting saves, the changed user 3 and the new user 1, and start the countdown to the next
    // write.
    web->UserListWriteCountdown = 0;
    pages->BuildUserListStep();
    EXPECT_EQ(web->UserListWriteCountdown.load(), 3);
    const std::string text = List();
    EXPECT_NE(text.find("\"UN\":\"Ann Roe\""), std::string::npos);
    EXPECT_NE(text.find("{\"UI\":\"1\",\"CN1\":\"01:00001\""), std::string::npos);

    // A format change rewrites only the header.
    web->Definitions().CF1 = 2;
    pages->SetUserListHeaderChanged();
    pages->BuildUserListStep();
    // Compares positions: the new value must stand exactly where the old one stood. If it were
    // absent, find would give npos and the check would fail too.
    EXPECT_EQ(List().substr(0, 100).find("\"CF1\":\"2\""), header.find("\"CF1\":\"1\""));
    // The entries are not rebuilt, so the card texts keep the form they had.
    EXPECT_NE(List().find("\"CN1\":\"1A:00042\""), std::string::npos);

    // Removing every user leaves an empty list.
    web->Definitions().CF1 = 1;
    for (const char* request : {"{\"FunctionCall\":\"WebSaveUser\",\"UI\":\"3\",\"CN1\":\"1A:00042\"",
                                "{\"FunctionCall\":\"WebSaveUser\",\"UI\":\"1\",\"CN1\":\"01:00001\""})
        ASSERT_EQ(Page(request), "{\"Result\":\"Success\"}");
    // Changed directly in the record, so the list is not told about it the way a save from the
    // page does.
    web->Definitions().Users[7].InUse = 0;
    web->Definitions().Users[7].UserName[0] = 0;
    pages->BuildUserListStep();
    // User 7 was not saved from the pages: it stays until the next full build.
    EXPECT_NE(List().find("\"List\":[{\"UI\":\"7\""), std::string::npos);
    BuildList();
    EXPECT_EQ(List().substr(List().size() - 10), "\"List\":[]}");
}

TEST_F(UsersPage, RemovingTheOnlyListedUserLeavesAnEmptyArray)
{
    ASSERT_EQ(Page(kSave), "{\"Result\":\"Success\"}");
    BuildList();
    ASSERT_EQ(Page("{\"FunctionCall\":\"WebSaveUser\",\"UI\":\"3\",\"CN1\":\"1A:00042\""), "{\"Result\":\"Success\"}");
    // A single step takes the entry out of the finished text. With the last entry gone the
    // brackets must close without a comma, and the insertion below must not add one in front of
    // the first user.
    pages->BuildUserListStep();
    EXPECT_EQ(List().substr(List().size() - 10), "\"List\":[]}");
    // And the next save inserts into it again.
    ASSERT_EQ(Page(kSave), "{\"Result\":\"Success\"}");
    pages->BuildUserListStep();
    EXPECT_EQ(List().substr(List().find("\"List\"")).substr(0, 18), "\"List\":[{\"UI\":\"3\",");
    EXPECT_EQ(List().substr(List().size() - 4), "\"}]}");
}

}  // namespace
