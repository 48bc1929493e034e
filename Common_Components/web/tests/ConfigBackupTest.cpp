// The configuration file, the backup file and the restore that replays the
// saved requests through the dispatcher.
#include <sys/stat.h>
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>
#include "platform/TFileStreamParity.h"
#include "web/CWebConfigBackup.h"
#include "web/EventsBackupPages.h"
#include "web/tests/WebFixture.h"

namespace {

std::vector<uint32_t> g_reported;
const char kCfg[] = "/RamDisk/HTML/ZR901Config.CFG";
const char kTmp[] = "/RamDisk/HTML/ZR5Config.TMP";

// Each char goes through uint8_t first, because a plain char of 0x80 or more may be negative and
// would spread its sign over the higher bytes. The top byte is widened so that the shift by 24
// does not overflow an int. The caller must make sure that at + 3 lies inside the string.
uint32_t Le32(const std::string& s, size_t at)
{
    return static_cast<uint8_t>(s[at]) | static_cast<uint8_t>(s[at + 1]) << 8 | static_cast<uint8_t>(s[at + 2]) << 16 |
           static_cast<uint32_t>(static_cast<uint8_t>(s[at + 3])) << 24;
}

std::string Word(uint32_t v)
{
    return std::string(reinterpret_cast<const char*>(&v), 4);
}

// One backup entry as a panel writes it.
std::string Entry(const std::string& path, uint8_t kind, const std::string& data)
{
    BackupEntryHeader h;
    memset(&h, 0, sizeof h);
    memcpy(h.marker, "sTARt", 5);
    h.headerSize = 100;
    h.dataSize = static_cast<uint32_t>(data.size());
    h.dataSum = CWebConfigBackup::ByteSum(reinterpret_cast<const uint8_t*>(data.data()), h.dataSize);
    h.attribute = 0x80;
    h.kind = kind;
    memcpy(h.path, path.data(), path.size());
    // Taken last, since the sum covers the first 96 bytes and with them the fields set above.
    h.headerSum = CWebConfigBackup::ByteSum(reinterpret_cast<const uint8_t*>(&h), 96);
    return std::string(reinterpret_cast<const char*>(&h), sizeof h) + data;
}

// Tests put this trailer on payloads they have damaged, so that the file passes the outer checksum
// and the refusal comes from the damage inside.
std::string WithTrailer(const std::string& payload)
{
    return payload + Word(TFileStreamParity::Checksum(payload.data(), payload.size()));
}

class ConfigBackupTest : public WebFixture {
protected:
    void SetUp() override
    {
        WebFixture::SetUp();
        root->Write("/RamDisk/HTML/.keep", "");
        root->Write("/NandDisk/HTML/Users/.keep", "");
        g_reported.clear();
        CController::s_reportControllerEvent = [](uint8_t code) { g_reported.push_back(code); };
        services.controller = controller.get();
        services.boardData = pcb;
        // Stand-in getters: each answers its save request with the number it was called for.
        for (const char* page : {"Admin", "Main", "Controller", "Door", "Input", "Relay", "Schedule", "Holiday", "User"}) {
            const std::string name = page;
            services.getters["WebGet" + name] = [this, name](CWebProtocol&, const WebPageCall& call) {
                EXPECT_TRUE(call.asSave);
                // Main alone carries the hardware model that the restore checks. It is read from
                // the member at call time, so a test can change the model without registering
                // again.
                std::string extra = name == "Main" ? ",\"HWType\":\"" + model + "\"" : "";
                return AnsiString("{\"FunctionCall\":\"WebSave" + name + "\",\"ComponentNumber\":\"" +
                                  std::to_string(call.component) + "\"" + extra + "}");
            };
            // Logs name and component, for example "WebSaveDoor 1". A call without the restore
            // flag gets a suffix, so the exact comparisons also fail when a replay is not marked
            // as one.
            web->SetPageHandler(("WebSave" + name).c_str(), [this](CWebProtocol& w, const WebPageCall& call) {
                replayed.push_back(std::string(w.Request().AnsiStringFromFieldName("FunctionCall").c_str()) + " " +
                                   std::to_string(call.component) + (call.restore ? "" : " (not restore)"));
                return AnsiString(kJsonResultSuccess);
            });
        }
        web->SetPageHandler("SaveComponentName", [this](CWebProtocol& w, const WebPageCall&) {
            replayed.push_back("Name " + std::string(w.Request().AnsiStringFromFieldName("Key").c_str()) + " " +
                               w.Request().AnsiStringFromFieldName("ComponentName").c_str());
            return AnsiString(kJsonResultSuccess);
        });
        services.resetWebConfiguration = [this](bool photos) { resets.push_back(photos); };
        services.requestUserListRebuild = [this] { ++rebuilds; };
        // One counter serves both lists: a user list request adds 1, an action list request of
        // kind 2 adds 10 and another kind adds 1000. One proper request of each gives 11.
        services.requestActionListRebuild = [this](uint8_t kind) { rebuilds += kind == 2 ? 10 : 1000; };
        // Two web inputs mean save requests for components 0 and 1 but none for 2; holiday 1 is
        // saved because its types are set, while holiday 0 is not.
        controller->definition.webInputCount = 2;
        controller->holidays[1].types = 1;
        CWebProtocol::SetFieldText(web->Definitions().DoorNames[2], "Back door");
        web->Definitions().Users[7].InUse = 1;
        Make();
    }
    void TearDown() override
    {
        CController::s_reportControllerEvent = nullptr;
        parts = WebEventsBackup();
        WebFixture::TearDown();
    }
    void Make() { parts = RegisterEventsBackupPages(*web, services); }
    CWebConfigBackup& Backup() { return *parts.backup; }
    // A backup file around the configuration file of this panel.
    std::string TakeBackup()
    {
        web->Hooks().saveConfigurationFile(1);
        return root->Read(kCfg);
    }
    WebPopup LastPopup()
    {
        WebPopup p, last;
        while (web->PopPopup(p))
            last = p;
        return last;
    }

    WebBackupServices services;
    WebEventsBackup parts;
    std::string model = "ZR-900";
    std::vector<std::string> replayed;
    std::vector<bool> resets;
    int rebuilds = 0;
};

// Walks through the file layout: a 4-byte tag, then entries of a 100-byte header and its data,
// then a 4-byte checksum over all that precedes it.
TEST_F(ConfigBackupTest, ABackupPacksTheEncryptedRequestsAndThePhotos)
{
    root->Write("/NandDisk/HTML/Users/3.jpg", "JPEG3");
    const std::string file = TakeBackup();
    EXPECT_EQ(g_reported, std::vector<uint32_t>{87});
    EXPECT_EQ(LastPopup().kind, 1);
    EXPECT_EQ(web->BackupDeletionCountdown.load(), 60);
    EXPECT_FALSE(root->Exists(kTmp));
    // The tag (4), two headers (2 x 100) and the trailer (4) make 208, so a longer file has room
    // for both entries and some data. The assertion also protects the fixed offsets read below.
    ASSERT_GT(file.size(), 208u);
    EXPECT_EQ(Le32(file, file.size() - 4), TFileStreamParity::Checksum(file.data(), file.size() - 4));
    EXPECT_EQ(Le32(file, 0), 100u);
    // Entry 1: the configuration file.
    EXPECT_EQ(file.substr(4, 8), std::string("sTARt\0\0\0", 8));
    // Header offsets count from byte 4, after the tag: data size at 12, kind at 32, path from 33.
    // Kind 1 is the configuration, kind 2 a photo.
    EXPECT_EQ(file[4 + 32], 1);
    EXPECT_EQ(std::string(file.c_str() + 4 + 33), kTmp);
    const uint32_t size = Le32(file, 4 + 12);
    const std::string configuration = file.substr(104, size);
    // Three words lead the configuration: the number 1001, the panel's serial number and the
    // length of the encrypted part, which starts at byte 12.
    EXPECT_EQ(Le32(configuration, 0), 1001u);
    EXPECT_EQ(Le32(configuration, 4), kSerial);
    const uint32_t length = Le32(configuration, 8);
    ASSERT_EQ(length % 16, 0u);
    Bytes plain = Aes(false, Bytes(configuration.begin() + 12, configuration.begin() + 12 + length), ZR5_CONFIG_FILE_KEY);
    // Building the string from a pointer stops at the first zero byte, so the decrypted data must
    // hold one after the text.
    const std::string text(reinterpret_cast<const char*>(plain.data()));
    EXPECT_EQ(text.rfind("{\"FunctionCall\":\"WebSaveAdmin\",\"ComponentNumber\":\"0\"}{\"FunctionCall\":\"WebSaveMain\"", 0),
              0u);
    EXPECT_NE(text.find("{\"FunctionCall\":\"SaveComponentName\",\"Key\":\"Door\",\"ComponentNumber\":\"2\","
                        "\"ComponentName\":\"Back door\"}"),
              std::string::npos);
    EXPECT_NE(text.find("WebSaveHoliday\",\"ComponentNumber\":\"1\""), std::string::npos);
    EXPECT_EQ(text.find("WebSaveHoliday\",\"ComponentNumber\":\"0\""), std::string::npos);
    EXPECT_EQ(text.find("WebSaveInput\",\"ComponentNumber\":\"2\""), std::string::npos);
    EXPECT_NE(text.find("WebSaveUser\",\"ComponentNumber\":\"7\"}"), std::string::npos);
    // Entry 2: the photo.
    const size_t photo = 104 + size;
    EXPECT_EQ(file[photo + 32], 2);
    EXPECT_EQ(std::string(file.c_str() + photo + 33), "/NandDisk/HTML/Users/3.jpg");
    EXPECT_EQ(file.substr(photo + 100, 5), "JPEG3");
    // The file goes after 60 s.
    web->Hooks().deleteBackupFile();
    EXPECT_FALSE(root->Exists(kCfg));
}

// The photo is deleted and the backup renamed before the restore, so the photo found afterwards
// comes from the backup, and the backup is found by the name passed in.
TEST_F(ConfigBackupTest, ARestoreReplaysTheRequestsAndTheGetsReplayToTheSameText)
{
    root->Write("/NandDisk/HTML/Users/3.jpg", "JPEG3");
    struct stat before;
    stat(root->Path("/NandDisk/HTML/Users/3.jpg").c_str(), &before);
    const std::string text = Backup().ConfigurationText().c_str();
    TakeBackup();
    unlink(root->Path("/NandDisk/HTML/Users/3.jpg").c_str());
    rename(root->Path(kCfg).c_str(), root->Path("/RamDisk/HTML/upload.CFG").c_str());
    g_reported.clear();

    // The operation takes the file name from the ComponentNumber member; the lambda, called at
    // once, just builds that request.
    EXPECT_EQ(parts.Operation("GetBackupSerialNumber", [] {
                  JSON r;
                  r.ParseValuePairs("{\"ComponentNumber\":\"upload.CFG\"}");
                  return r;
              }()),
              AnsiString("{\"BFileName\":\"upload.CFG\",\"BSerialNumber\":\"") + CWebProtocol::SerialNumberText(kSerial) +
                  "\"}");
    EXPECT_EQ(Backup().RestoreConfigurationFile("upload.CFG", true), CWebConfigBackup::kRestored);
    EXPECT_EQ(g_reported, std::vector<uint32_t>{90});
    EXPECT_EQ(resets, std::vector<bool>{true});
    EXPECT_EQ(rebuilds, 11);
    // Ends the test if the list is short, since the indexes below have no range check. Index 6 for
    // door 1 depends on what is replayed before it, so one more request ahead of the doors shifts
    // it.
    ASSERT_GT(replayed.size(), 10u);
    EXPECT_EQ(replayed[0], "WebSaveAdmin 0");
    EXPECT_EQ(replayed[1], "WebSaveMain 0");
    EXPECT_EQ(replayed[6], "WebSaveDoor 1");
    EXPECT_NE(std::find(replayed.begin(), replayed.end(), "Name Door Back door"), replayed.end());
    EXPECT_EQ(replayed.back(), "WebSaveUser 7");
    // The photo is back with its time; the uploaded and extracted files are gone.
    EXPECT_EQ(root->Read("/NandDisk/HTML/Users/3.jpg"), "JPEG3");
    struct stat after;
    stat(root->Path("/NandDisk/HTML/Users/3.jpg").c_str(), &after);
    EXPECT_EQ(after.st_mtime, before.st_mtime);
    EXPECT_FALSE(root->Exists("/RamDisk/HTML/upload.CFG"));
    EXPECT_FALSE(root->Exists(kTmp));
    // The replayed state gives the same configuration text again.
    EXPECT_EQ(std::string(Backup().ConfigurationText().c_str()), text);
}

// The changed model enters the file through the Main getter. A different model and an empty one
// both give the mismatch result and event 94, before any reset or replay, and the extracted file
// is removed.
TEST_F(ConfigBackupTest, AnotherControllerModelChangesNothing)
{
    for (const char* other : {"ZR-5", ""}) {
        model = other;
        TakeBackup();
        g_reported.clear();
        replayed.clear();
        EXPECT_EQ(Backup().RestoreConfigurationFile("ZR901Config.CFG", true), CWebConfigBackup::kRestoreTypeMismatch)
            << other;
        EXPECT_EQ(g_reported, std::vector<uint32_t>{94});
        EXPECT_TRUE(replayed.empty());
        EXPECT_TRUE(resets.empty());
        EXPECT_FALSE(root->Exists(kTmp));
    }
}

TEST_F(ConfigBackupTest, DamagedBackupFilesAreRefused)
{
    const std::string good = TakeBackup();
    // Cuts off the trailer to get a payload that can be damaged. The first three files below
    // receive a new, correct trailer, so each gets as far as the check it is meant for; the fourth
    // loses its last byte, so its final 4 bytes are no longer the checksum.
    const std::string payload = good.substr(0, good.size() - 4);
    std::string badSum = payload;
    // Byte 40 of the first header lies in the path, which starts at 33; one flipped bit makes the
    // stored header sum wrong.
    badSum[4 + 40] ^= 1;
    const std::string files[] = {
        WithTrailer(Word(99) + payload.substr(4)),        // tag
        WithTrailer(badSum),                              // header sum
        WithTrailer(payload.substr(0, payload.size() - 3)),  // ends inside an entry
        good.substr(0, good.size() - 1),                  // trailer
    };
    int i = 0;
    for (const std::string& file : files) {
        root->Write("/RamDisk/HTML/bad.CFG", file);
        // An extracted file left from an earlier round must not supply the serial number.
        unlink(root->Path(kTmp).c_str());
        EXPECT_EQ(Backup().GetBackupSerialNumber("bad.CFG"), kJsonResultError) << i;
        g_reported.clear();
        resets.clear();
        replayed.clear();
        EXPECT_EQ(Backup().RestoreConfigurationFile("bad.CFG", true), CWebConfigBackup::kRestoreFailed) << i;
        EXPECT_EQ(g_reported, std::vector<uint32_t>{91}) << i;
        // Refused before anything was replayed: the configuration stays.
        EXPECT_TRUE(resets.empty()) << i;
        EXPECT_TRUE(replayed.empty()) << i;
        ++i;
    }
    EXPECT_EQ(Backup().GetBackupSerialNumber("../HTML/bad.CFG"), kJsonResultError);
}

TEST_F(ConfigBackupTest, APhotoEntryOutsideTheUsersFolderIsNotWritten)
{
    const std::string good = TakeBackup();
    const std::string payload = good.substr(0, good.size() - 4);
    for (const char* path : {"/NandDisk/HTML/Users/../Data/x.jpg", "/NandDisk/HTML/Data/x.jpg",
                             "\\NandDisk\\HTML\\Users\\sub\\x.jpg"}) {
        // Sums and trailer are correct here, so the path alone is the reason for the refusal.
        root->Write("/RamDisk/HTML/bad.CFG", WithTrailer(payload + Entry(path, 2, "X") + Entry("/NandDisk/HTML/Users/9.jpg", 2, "Y")));
        EXPECT_FALSE(Backup().ExtractBackupEntries("bad.CFG", 2, false)) << path;
        // The extraction stopped there: the entry after it is not written either.
        EXPECT_FALSE(root->Exists("/NandDisk/HTML/Users/9.jpg")) << path;
    }
    EXPECT_FALSE(root->Exists("/NandDisk/HTML/Data/x.jpg"));
    EXPECT_FALSE(root->Exists("/NandDisk/HTML/Users/sub/x.jpg"));
    // Backslashes by themselves are accepted, and the photo appears under the slash path. With
    // true as the last argument the backup file is deleted afterwards.
    root->Write("/RamDisk/HTML/good.CFG", WithTrailer(payload + Entry("\\NandDisk\\HTML\\Users\\9.jpg", 2, "Y")));
    EXPECT_TRUE(Backup().ExtractBackupEntries("good.CFG", 2, true));
    EXPECT_EQ(root->Read("/NandDisk/HTML/Users/9.jpg"), "Y");
    EXPECT_FALSE(root->Exists("/RamDisk/HTML/good.CFG"));
}

TEST_F(ConfigBackupTest, AConfigurationWithOtherRequestsIsNotReplayed)
{
    // Puts a soft reset among the saved requests. The file is well formed, so the refusal rests on
    // the function name, and it comes before the configuration is reset.
    services.getters["WebGetUser"] = [](CWebProtocol&, const WebPageCall&) {
        return AnsiString("{\"FunctionCall\":\"WebOperation\",\"OperationType\":\"SoftReset\"}");
    };
    Make();
    TakeBackup();
    replayed.clear();
    EXPECT_EQ(Backup().RestoreConfigurationFile("ZR901Config.CFG", true), CWebConfigBackup::kRestoreFailed);
    EXPECT_TRUE(replayed.empty());
    EXPECT_TRUE(resets.empty());
}

// A replay that a page refuses half-way ends in the factory configuration
// (cleared before the replay and again after the refusal), not a mixture.
TEST_F(ConfigBackupTest, AReplayRefusedHalfWayLeavesTheFactoryConfiguration)
{
    TakeBackup();
    // Replaced after the backup, so the file is good and the failure comes midway: Admin and Main
    // have been accepted when a door is refused.
    web->SetPageHandler("WebSaveDoor", [](CWebProtocol&, const WebPageCall&) { return AnsiString(kJsonResultError); });
    g_reported.clear();
    EXPECT_EQ(Backup().RestoreConfigurationFile("ZR901Config.CFG", true), CWebConfigBackup::kRestoreFailed);
    EXPECT_EQ(resets, (std::vector<bool>{true, true}));
    EXPECT_EQ(g_reported, std::vector<uint32_t>{91});
}

// One photo without content fails the whole backup: event 88 instead of 87, a popup of kind 0
// instead of 1, no file and no deletion countdown.
TEST_F(ConfigBackupTest, AnEmptyPhotoMakesTheBackupFail)
{
    root->Write("/NandDisk/HTML/Users/4.jpg", "");
    TakeBackup();
    EXPECT_EQ(g_reported, std::vector<uint32_t>{88});
    EXPECT_EQ(LastPopup().kind, 0);
    EXPECT_FALSE(root->Exists(kCfg));
    EXPECT_EQ(web->BackupDeletionCountdown.load(), 0);
}

TEST_F(ConfigBackupTest, TheSaveBeforeAFirmwareUpdateIsRestoredAtStartUp)
{
    int installs = 0;
    // True on the first call, false on a later one; the save must call it once, and a reset is
    // then requested.
    services.installPendingImage = [&installs] { return ++installs == 1; };
    Make();
    web->Hooks().saveConfigurationFile(0);
    EXPECT_EQ(installs, 1);
    EXPECT_EQ(web->ResetRequested.load(), 1);
    ASSERT_TRUE(root->Exists("/NandDisk/HTML/ZR5Config.TMP"));
    EXPECT_FALSE(root->Exists(kTmp));
    web->Hooks().restoreConfigurationFile("ZR5Config.TMP", 0);
    EXPECT_FALSE(root->Exists("/NandDisk/HTML/ZR5Config.TMP"));
    // False leaves the photos out of the reset, where a restore from a backup file passes true.
    // This path also reports no event, neither for the save nor for the restore.
    EXPECT_EQ(resets, std::vector<bool>{false});
    EXPECT_EQ(rebuilds, 11);
    EXPECT_EQ(replayed.front(), "WebSaveAdmin 0");
    EXPECT_TRUE(g_reported.empty());
    // Nothing to restore: nothing is reset.
    resets.clear();
    // The restore above deleted the file, so this one fails on the missing file before it resets
    // anything.
    EXPECT_EQ(Backup().RestoreConfigurationFile("ZR5Config.TMP", false), CWebConfigBackup::kRestoreFailed);
    EXPECT_TRUE(resets.empty());
}

}  // namespace
