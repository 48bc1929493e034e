// The web event log: capture of the shown kinds, the archive files in
// rotation, the "GetEvents" answers and the clearing of the log.
#include <sys/stat.h>
#include <string>
#include <vector>
#include "core/CEventBuffer.h"
#include "web/CWebEventArchive.h"
#include "web/EventsBackupPages.h"
#include "web/tests/WebFixture.h"

namespace {

// Outlives a single test, so SetUp has to clear it.
std::vector<uint32_t> g_reported;

// Puts a real event buffer behind the archive. Records go into the buffer through Add, each
// ArchiveEvents pass moves up to 100 of them into the open archive text, and the tests look at
// that text, at the closed files or at the answers of GetEvents.
class EventArchiveTest : public WebFixture {
protected:
    void SetUp() override
    {
        WebFixture::SetUp();
        controller->AdoptEventBuffer(new CEventBuffer("/RamDisk/EventBuffer/"));
        ASSERT_TRUE(controller->EventBuffer()->IsEnabled());
        g_reported.clear();
        // Reports land in the event buffer as supervision would put them there.
        CController* c = controller.get();
        // The hook is static and captures a plain controller pointer, so it must not stay set
        // after this controller is gone. It both notes the code and adds a record of kind 2, the
        // way a real report would reach the log.
        CController::s_reportControllerEvent = [c](uint8_t code) {
            g_reported.push_back(code);
            uint8_t data[16] = {};
            WriteLe32(data + 4, code);
            c->AddEventRecord(2, data);
        };
        WebBackupServices services;
        services.controller = controller.get();
        // The returned parts own the archive; the fixture's archive pointer only borrows it.
        parts = RegisterEventsBackupPages(*web, services);
        archive = parts.archive.get();
    }
    // The order matters. The static hook goes first because it holds the controller pointer, then
    // the parts registered with the web object, and only then does the base class take down what
    // both rely on.
    void TearDown() override
    {
        CController::s_reportControllerEvent = nullptr;
        archive = nullptr;
        parts = WebEventsBackup();
        WebFixture::TearDown();
    }
    // Record: code, component, bytes 12 and 13, the value of bytes 14 to 21.
    void Add(uint8_t code, uint16_t component, uint8_t b12 = 0, uint8_t b13 = 0, uint32_t value = 0)
    {
        // The array starts at byte 10 of the record: two component bytes, low byte first, then
        // bytes 12 and 13, then the value. Component 300 gives 0x2C and 0x01.
        uint8_t data[16] = {};
        data[0] = static_cast<uint8_t>(component);
        data[1] = static_cast<uint8_t>(component >> 8);
        data[2] = b12;
        data[3] = b13;
        WriteLe32(data + 4, value);
        // A fatal assertion in a helper leaves only the helper, so the calling test still goes on
        // after a failed add.
        ASSERT_TRUE(controller->AddEventRecord(code, data));
    }
    // Kind 2 with value 5 is one of the shown kinds, so n records become n archived events.
    void AddShown(unsigned n)
    {
        for (unsigned i = 0; i < n; ++i)
            Add(2, 0, 0, 0, 5);
    }
    std::string Text() const { return std::string(archive->ArchiveText(), archive->ArchiveLength()); }
    // Mode 0 starts from the beginning of the open text, mode 1 continues after the last answer,
    // and mode 2 sends the status members without events.
    std::string Get(uint8_t mode)
    {
        AnsiString answer;
        archive->GetEvents(answer, mode);
        return answer.c_str();
    }
    static size_t Count(const std::string& text, const std::string& what)
    {
        size_t n = 0;
        for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
            ++n;
        return n;
    }
    // The decrypted archive file.
    std::string ArchiveFile(unsigned number)
    {
        const std::string raw = root->Read("/NandDisk/HTML/Data/" + std::string(CWebEventArchive::ArchiveFileName(number).c_str()));
        Bytes plain = Aes(false, Bytes(raw.begin(), raw.end()), web->DeviceKey().c_str());
        // The cipher works on 16-byte blocks, so a closed file has to be a whole number of them.
        EXPECT_EQ(raw.size() % 16, 0u);
        // Zero padding from the last block is still attached; callers that look at the end of the
        // text must strip it.
        return std::string(plain.begin(), plain.end());
    }

    WebEventsBackup parts;
    CWebEventArchive* archive = nullptr;
};

TEST_F(EventArchiveTest, OnlyTheShownKindsEnterTheArchive)
{
    // The rows sit on both sides of each limit: components 3 and 4 for kinds 3 and 17, components
    // 15 and 16 for kind 5. For kind 4 with byte 13 at 2, 0x20 in byte 12 is shown while 0x60 and
    // 0x00 are not; kind 10 is shown with 0x03 but not with 0x01.
    struct Case {
        uint8_t code;
        uint16_t component;
        uint8_t b12, b13;
        uint32_t value;
        bool shown;
    } cases[] = {
        {2, 0, 0, 0, 5, true},      {2, 0, 0, 0, 23, false},   {2, 0, 0, 0, 24, false},
        {3, 3, 0, 0, 1, true},      {3, 4, 0, 0, 1, false},    {15, 4, 0, 0, 1, false},
        {17, 3, 0, 0, 1, true},     {17, 4, 0, 0, 1, false},   {5, 15, 0, 0, 1, true},
        {5, 16, 0, 0, 1, false},    {4, 2, 0, 1, 0, true},     {4, 2, 0x20, 2, 0, true},
        {4, 2, 0x60, 2, 0, false},  {4, 2, 0x00, 2, 0, false}, {4, 16, 0, 1, 0, false},
        {9, 0, 0, 0, 0, true},      {10, 0, 0x01, 0, 0, false}, {10, 0, 0x03, 0, 0, true},
        {7, 0, 0, 0, 0, false},
    };
    unsigned shown = 0;
    for (const Case& c : cases) {
        Add(c.code, c.component, c.b12, c.b13, c.value);
        shown += c.shown;
    }
    // The table has 19 records, fewer than the 100 that one pass can take, so a single pass is
    // enough.
    archive->ArchiveEvents();
    EXPECT_EQ(archive->ArchiveCount(), shown);
    const std::string text = Text();
    EXPECT_EQ(text.rfind("{\"Events\":[{\"DT\":", 0), 0u) << text;
    EXPECT_EQ(Count(text, "{\"DT\":"), shown);
    // One separator fewer than events means no stray comma at either end; the 8 shown rows need 7.
    EXPECT_EQ(Count(text, "},{\"DT\":"), shown - 1);
    EXPECT_EQ(text.find("\"Sn\":\"23\""), std::string::npos);
}

TEST_F(EventArchiveTest, TheThousandthEventClosesTheArchiveAndNumbersRunOverToZero)
{
    // 59 is the last archive number, so closing this one must wrap to 0 and set the overflow flag.
    web->Definitions().EventArchiveNumber = 59;
    AddShown(1001);
    for (int pass = 0; pass < 9; ++pass)
        archive->ArchiveEvents();
    // Nine passes of 100 leave the archive 100 short of closing, so no file may exist yet.
    EXPECT_EQ(archive->ArchiveCount(), 900);
    EXPECT_FALSE(root->Exists("/NandDisk/HTML/Data/059Events.JSON"));
    archive->ArchiveEvents();
    // Closed in the same pass: the file holds 1,000 events, the buffer none.
    EXPECT_EQ(archive->ArchiveCount(), 0);
    EXPECT_EQ(archive->ArchiveLength(), 0u);
    const std::string file = ArchiveFile(59);
    // The text ends at the first zero byte, or at the end of the file when the text fills its last
    // block exactly.
    const size_t end = file.find('\0') == std::string::npos ? file.size() : file.find('\0');
    EXPECT_EQ(file.substr(end - 2, 2), "]}");
    EXPECT_LT(file.size() - end, 16u);
    EXPECT_EQ(file.find_first_not_of('\0', end), std::string::npos);
    EXPECT_EQ(Count(file, "{\"DT\":"), 1000u);
    EXPECT_EQ(web->Definitions().EventArchiveNumber, 0);
    EXPECT_EQ(web->Definitions().EventArchivesOverflow, 1);
    const std::string answer = Get(2);
    EXPECT_NE(answer.find("\"Archives\":\"0\",\"ArchivesOverflow\":\"1\""), std::string::npos) << answer;
    // The archived records are gone from the event buffer; the 1,001st is next.
    archive->ArchiveEvents();
    // Only the 1,001st record is left. A higher count would mean that archived records were read
    // from the buffer a second time.
    EXPECT_EQ(archive->ArchiveCount(), 1);
}

TEST_F(EventArchiveTest, AFailedArchiveWriteKeepsTheEvents)
{
    // A file where the folder should be: the archive cannot be written.
    unlink(root->Path("/NandDisk/HTML/Data/.keep").c_str());
    // A folder can be removed only when it is empty, hence the unlink before it.
    rmdir(root->Path("/NandDisk/HTML/Data").c_str());
    root->Write("/NandDisk/HTML/Data", "x");
    AddShown(1000);
    for (int pass = 0; pass < 10; ++pass)
        archive->ArchiveEvents();
    EXPECT_EQ(archive->ArchiveCount(), 1000);
    EXPECT_EQ(web->Definitions().EventArchiveNumber, 0);
    const std::string open = Text();
    // The text ends with the last event and not with "]}", so the failed close has left no ending
    // behind that a later one would double.
    EXPECT_EQ(open.substr(open.size() - 1), "}");
    unlink(root->Path("/NandDisk/HTML/Data").c_str());
    mkdir(root->Path("/NandDisk/HTML/Data").c_str(), 0755);
    // No event was added since the failure. The full archive alone makes this pass try the close
    // again.
    archive->ArchiveEvents();
    EXPECT_EQ(archive->ArchiveCount(), 0);
    EXPECT_EQ(web->Definitions().EventArchiveNumber, 1);
    EXPECT_EQ(Count(ArchiveFile(0), "{\"DT\":"), 1000u);
}

TEST_F(EventArchiveTest, GetEventsSendsTheOpenTextInPieces)
{
    // 500 events make more text than one answer carries, which forces the split tested below.
    AddShown(500);
    for (int pass = 0; pass < 5; ++pass)
        archive->ArchiveEvents();
    ASSERT_GT(archive->ArchiveLength(), 40000u);
    const std::string first = Get(0);
    EXPECT_EQ(first.rfind("{\"BC\":\"1\",\"BF\":\"1\",\"Events\":[{\"DT\":", 0), 0u) << first.substr(0, 80);
    const size_t events = first.find("\"Events\":[");
    const size_t close = first.find("}],", events);
    ASSERT_NE(close, std::string::npos);
    // Length of the event text between the brackets: close + 1 is just past the last event's
    // brace, and 10 is the length of "Events":[ with its quotes.
    const size_t sent = close + 1 - events - 10;
    // A piece runs on to the end of the event that passes 31743 characters, so it exceeds the
    // limit by less than one event and never cuts an event in half.
    EXPECT_GT(sent, 31743u);
    EXPECT_LT(sent, 31743u + 300);
    const std::string second = Get(1);
    EXPECT_EQ(second.find("\"BC\""), std::string::npos);
    EXPECT_EQ(second.find("\"BF\""), std::string::npos);
    // The two pieces together hold all 500 events, so none is lost or sent twice where they meet.
    EXPECT_EQ(Count(first, "{\"DT\":") + Count(second, "{\"DT\":"), 500u);
    EXPECT_EQ(second.rfind("{\"Events\":[{\"DT\":", 0), 0u);
    // Nothing new: no events at all.
    const std::string third = Get(1);
    // With nothing new the whole member is left out; an empty list is not sent.
    EXPECT_EQ(third.find("\"Events\""), std::string::npos);
    EXPECT_EQ(third.rfind("{\"ControllerDateTime\":", 0), 0u) << third;
}

TEST_F(EventArchiveTest, GetEventsAfterACloseStartsAgainAndModeTwoSendsNoEvents)
{
    AddShown(10);
    archive->ArchiveEvents();
    EXPECT_EQ(Count(Get(1), "{\"DT\":"), 10u);
    // With the 10 already archived, 990 fill the first archive to 1,000 and the other 5 open the
    // next one.
    AddShown(990 + 5);
    for (int pass = 0; pass < 11; ++pass)
        archive->ArchiveEvents();
    ASSERT_EQ(web->Definitions().EventArchiveNumber, 1);
    const std::string after = Get(1);
    // The text that mode 1 was following has been closed, so the answer starts at the new
    // archive's first event and carries BC again, this time without BF.
    EXPECT_EQ(after.rfind("{\"BC\":\"1\",\"Events\":[", 0), 0u) << after.substr(0, 60);
    EXPECT_EQ(Count(after, "{\"DT\":"), archive->ArchiveCount());

    web->PushPopup("Hello", 1);
    const std::string quiet = Get(2);
    for (const char* key : {"\"BC\"", "\"BF\"", "\"Events\""})
        EXPECT_EQ(quiet.find(key), std::string::npos) << key;
    // With no session the time left is 0:00. Minutes take two places, filled with a space.
    EXPECT_NE(quiet.find("\"DateFormat\":\"0\",\"Popup\":\"Hello\",\"Ex\":\"ZR901Config.CFG\",\"Archives\":\"1\","
                         "\"ArchivesOverflow\":\"0\",\"SessionTO\":\" 0:00\"}"),
              std::string::npos)
        << quiet;
}

TEST_F(EventArchiveTest, SessionTimeLeftIsShownInStepsOfFiveSeconds)
{
    const std::string key = KeyOf(Login(ZR5_WEB_INSTALLER_LOGIN, ZR5_WEB_INSTALLER_LOGIN));
    ASSERT_FALSE(key.empty());
    Call("WebGetAdmin", key);   // refreshes the session: 15 minutes
    // One second leaves 899, which is 14:59, and rounding down to a step of five shows 14:55.
    web->TimerSecond();
    EXPECT_NE(Get(2).find("\"SessionTO\":\"14:55\"}"), std::string::npos);
    // The page's polling keeps the communication watchdog alive meanwhile.
    const std::string poll = "{\"FunctionCall\":\"WebOperation\",\"OperationType\":\"GetEvents\",\"SessionID\":\"" + key + "\"}";
    // 838 more ticks take the 899 seconds down to 61. The polls in between must not renew the
    // session, or the time left would not fall this far.
    for (int i = 0; i < 899 - 61; ++i) {
        if (i % 20 == 0)
            Post(poll);
        web->TimerSecond();
    }
    // 61 seconds are rounded down to 1:00.
    EXPECT_NE(Get(2).find("\"SessionTO\":\" 1:00\"}"), std::string::npos);
}

TEST_F(EventArchiveTest, DeleteEventsClearsTheLogAndTheFilesGoInPassesOf35)
{
    // 40 files are more than the 35 that one pass removes, so the deletion needs a second pass.
    for (unsigned n = 0; n < 40; ++n)
        root->Write("/NandDisk/HTML/Data/" + std::string(CWebEventArchive::ArchiveFileName(n).c_str()), "x");
    root->Write("/NandDisk/HTML/Data/Other.JSON", "x");
    web->Definitions().EventArchiveNumber = 40;
    web->Definitions().EventArchivesOverflow = 1;
    AddShown(5);
    archive->ArchiveEvents();
    EXPECT_EQ(parts.Operation("DeleteEvents", JSON()), "{\"Result\":\"Success\"}");
    // The report also went into the event buffer through the fixture's hook, which is why 93 turns
    // up as the first new event at the end.
    EXPECT_EQ(g_reported, std::vector<uint32_t>{93});
    EXPECT_EQ(archive->ArchiveCount(), 0);
    EXPECT_EQ(web->ArchiveDeletionRequest.load(), 1);
    // The archive count drops at once, but the overflow flag stays until the last file is gone.
    EXPECT_NE(Get(2).find("\"Archives\":\"0\",\"ArchivesOverflow\":\"1\""), std::string::npos);

    // This pass removes 35 files and leaves 5, so the request must stay set for the next one.
    web->Hooks().deleteArchives();
    EXPECT_EQ(web->ArchiveDeletionRequest.load(), 1);
    EXPECT_EQ(web->Definitions().EventArchivesOverflow, 1);
    web->Hooks().deleteArchives();
    EXPECT_EQ(web->ArchiveDeletionRequest.load(), 0);
    EXPECT_EQ(web->Definitions().EventArchivesOverflow, 0);
    for (unsigned n = 0; n < 40; ++n)
        EXPECT_FALSE(root->Exists("/NandDisk/HTML/Data/" + std::string(CWebEventArchive::ArchiveFileName(n).c_str())));
    // Only names of the archive pattern are deleted; other files in the same folder stay.
    EXPECT_TRUE(root->Exists("/NandDisk/HTML/Data/Other.JSON"));

    // The clearing is the first event of the new log.
    archive->ArchiveEvents();
    EXPECT_EQ(archive->ArchiveCount(), 1);
    EXPECT_NE(Text().find("\"Sn\":\"93\""), std::string::npos) << Text();
}

TEST_F(EventArchiveTest, BadModuleFirmwareClassBecomesAPopupDuringASession)
{
    Add(90, 7);
    archive->ArchiveEvents();
    WebPopup popup;
    // Nobody is logged in, so the record is used up without leaving a popup for a later session.
    EXPECT_FALSE(web->PopPopup(popup));
    ASSERT_FALSE(KeyOf(Login(ZR5_WEB_OPERATOR_LOGIN, ZR5_WEB_OPERATOR_LOGIN)).empty());
    Add(90, 7);
    archive->ArchiveEvents();
    // The record becomes a popup instead of a log entry.
    EXPECT_EQ(archive->ArchiveCount(), 0);
    ASSERT_TRUE(web->PopPopup(popup));
    // The text is the translated piece followed by the component number from the record.
    EXPECT_EQ(popup.text, web->EventsPieceText(32) + " 7");
    EXPECT_EQ(popup.kind, 0);
}

}  // namespace
