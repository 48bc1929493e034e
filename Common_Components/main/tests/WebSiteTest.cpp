// The web link of the real program on a fresh simulated board: the site and
// language archives it carries are unpacked at start, the component and
// driver lists are served, the board is put into web mode as an installer
// does, a person logs in, and what is saved from the web survives restarts.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <unistd.h>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>
#include "BuildSettings.h"
#include "main/tests/ProgramOnBoard.h"
#include "main/tests/WebRequests.h"

namespace {

using programtest::ProgramOnBoard;
using programtest::WaitFor;
using Bytes = std::vector<uint8_t>;
using namespace programtest::web;

// What a descriptor of a process refers to ("socket:[...]", a path), or "".
std::string DescriptorTarget(const std::string& process, const std::string& fd)
{
    char target[4096];
    const ssize_t n = readlink(("/proc/" + process + "/fd/" + fd).c_str(), target, sizeof(target) - 1);
    return n > 0 ? std::string(target, static_cast<size_t>(n)) : std::string();
}

// The sockets and board files the program holds that a command it runs
// would get too (no close-on-exec), as "descriptor target". What the test
// process handed down itself (the descriptors the program was started
// with) is not the program's.
std::vector<std::string> InheritableDescriptors(pid_t pid, const std::string& root)
{
    std::set<std::string> own;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", error))
        own.insert(DescriptorTarget("self", entry.path().filename().string()));
    std::vector<std::string> found;
    const std::string process = std::to_string(pid);
    for (const auto& entry : std::filesystem::directory_iterator("/proc/" + process + "/fd", error)) {
        const std::string fd = entry.path().filename().string();
        const std::string target = DescriptorTarget(process, fd);
        if (fd == "0" || fd == "1" || fd == "2" || target.empty() || own.count(target) != 0)
            continue;
        if (target.compare(0, 7, "socket:") != 0 && target.compare(0, root.size(), root) != 0)
            continue;
        std::ifstream info("/proc/" + process + "/fdinfo/" + fd);
        std::string key, flags;
        while (info >> key)
            if (key == "flags:" && (info >> flags))
                break;
        if (!flags.empty() && (std::stoul(flags, nullptr, 8) & O_CLOEXEC) == 0)
            found.push_back(fd + " " + target);
    }
    return found;
}

class WebSite : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(programtest::EnterPrivateNetwork()); }

    // Starts the program and waits until its web server has set up the site.
    void StartAndWaitForSite()
    {
        ASSERT_TRUE(board.Start()) << board.Log();
        ASSERT_TRUE(WaitFor([&] { return !ProgramOnBoard::WebExchange({0}).empty(); }))
            << "the web request server never answered\n"
            << board.Log();
    }

    // Puts the board into web mode the way an installer does (the network
    // settings' link mode) and restarts the program.
    void IntoWebMode()
    {
        StartAndWaitForSite();
        ASSERT_EQ(board.Board("linkmode 4"), "ok");
        ASSERT_TRUE(board.Stop()) << board.Log();
        StartAndWaitForSite();
    }

    std::string InstallerSession()
    {
        const std::string session = SessionOf(Login(ZR5_WEB_INSTALLER_LOGIN, ZR5_WEB_INSTALLER_LOGIN));
        EXPECT_EQ(session.size(), 16u);
        return session;
    }

    ProgramOnBoard board;
};

TEST_F(WebSite, AFreshBoardUnpacksTheSiteAndTheLanguageAndListsItsComponentsAndDrivers)
{
    StartAndWaitForSite();
    EXPECT_TRUE(board.Exists("/RamDisk/HTML/WebPagesLanguage.json"));
    EXPECT_TRUE(board.Exists("/RamDisk/HTML/MessagesLanguage.txt"));
    EXPECT_EQ(board.Read("/RamDisk/HTML/Drivers/CRD047.DRV").size(), 242u);
    EXPECT_FALSE(board.Exists("/RamDisk/WebArchive.7z")) << "the site archive stays after unpacking";
    EXPECT_FALSE(board.Exists("/RamDisk/HTML/MessagesLanguage.7z")) << "the language archive stays after unpacking";
    // The component list is built at start and names the driver.
    ASSERT_TRUE(WaitFor([&] { return board.Exists("/RamDisk/HTML/ComponentList.JSON"); }));
    const std::string list = board.Read("/RamDisk/HTML/ComponentList.JSON");
    EXPECT_NE(list.find("\"ReaderDrivers\":{\"FixedItems\":1,\"List\":[\"None\","), std::string::npos) << list;
    EXPECT_NE(list.find("\"Schedule\":{\"FixedItems\":2,\"List\":[\"None\",\"Always valid\""), std::string::npos)
        << "the language texts are not loaded: " << list;
    EXPECT_TRUE(board.Exists("/NandDisk/HTML/Data/DriverList.JSON"));

    // In automatic link mode the list is served before any login; deleted,
    // it is built again.
    std::remove(board.File("/RamDisk/HTML/ComponentList.JSON").c_str());
    const std::string answer = DeviceRequest("{\"FunctionCall\":\"GetComponentList\"}");
    EXPECT_EQ(answer.compare(0, 14, "{\"Controller\":"), 0) << answer;
    EXPECT_TRUE(board.Exists("/RamDisk/HTML/ComponentList.JSON"));
}

// A command the program runs (the archive tool, the downloader) gets none
// of its sockets or board files. A command that outlives a killed program
// would otherwise hold its web request port, and the next start would end
// at once on the port in use; a web client's connection would stay open
// until the command ended.
TEST_F(WebSite, TheCommandsTheProgramRunsGetNoneOfItsSocketsOrFiles)
{
    StartAndWaitForSite();
    ASSERT_TRUE(WaitFor([&] { return board.Exists("/RamDisk/HTML/ComponentList.JSON"); }));
    std::vector<std::string> held = InheritableDescriptors(board.Pid(), board.Root());
    EXPECT_TRUE(held.empty()) << "descriptors without close-on-exec: " << ::testing::PrintToString(held);
    ASSERT_TRUE(board.Stop());
}

TEST_F(WebSite, InWebModeAnInstallerLogsInAndTheWebDefaultsAreSaved)
{
    IntoWebMode();
    // A wrong password is refused and logged without the password.
    EXPECT_EQ(SessionOf(Login(ZR5_WEB_INSTALLER_LOGIN, "not-the-password")), "");
    const std::string session = InstallerSession();
    ASSERT_FALSE(session.empty());
    const std::string main = SessionRequest(session, "\"FunctionCall\":\"WebGetMain\"");
    EXPECT_EQ(ValueOf(main, "WebMode"), "1") << main;
    const std::string admin = SessionRequest(session, "\"FunctionCall\":\"WebGetAdmin\"");
    EXPECT_EQ(ValueOf(admin, "SystemPINlength"), "4") << "the web default PIN length: " << admin;
    // The factory block as the status page shows it.
    const std::string status = SessionRequest(session, "\"FunctionCall\":\"WebOperation\","
                                                       "\"OperationType\":\"ControllerStatus\",\"ComponentNumber\":\"0\"");
    EXPECT_EQ(ValueOf(status, "FinalMadeDate"), "2024/01/15, 09:30:00") << status;
    EXPECT_EQ(ValueOf(status, "SerialNumber"), "25255001") << status;
    const std::string relay = SessionRequest(session, "\"FunctionCall\":\"WebGetRelay\",\"ComponentNumber\":\"0\"");
    EXPECT_NE(relay.find("\"FunctionCall\":\"WebGetRelay\""), std::string::npos) << relay;
    ASSERT_TRUE(board.Stop());
    EXPECT_NE(board.Log().find("a web login was refused"), std::string::npos) << "the refusal is not logged";
    EXPECT_EQ(board.Log().find("not-the-password"), std::string::npos) << "a password reached the log";
}

}  // namespace

namespace {

TEST_F(WebSite, WhatTheWebSavesSurvivesRestarts)
{
    IntoWebMode();
    std::string session = InstallerSession();
    ASSERT_FALSE(session.empty());
    const std::string door =
        SessionRequest(session, "\"FunctionCall\":\"WebGetDoor\",\"ComponentNumber\":\"0\"");
    ASSERT_NE(ValueOf(door, "DoorUnlockTime"), "") << door;
    const std::string saved = SessionRequest(
        session, AsSave(door, "WebGetDoor", "WebSaveDoor", "DoorUnlockTime", "00:00:07"));
    EXPECT_NE(saved.find("Success"), std::string::npos) << saved;
    const std::string user = SessionRequest(
        session, "\"FunctionCall\":\"WebSaveUser\",\"UI\":\"0\",\"UN\":\"Ada\",\"CN1\":\"10:1\",\"C1D\":\"2020/01/01\","
                 "\"C0D\":\"2040/12/31\",\"DeleteAddCard\":\"1\"");
    EXPECT_NE(user.find("Success"), std::string::npos) << user;
    // A name with a quote and a backslash, escaped as the pages send it,
    // comes back the same way.
    const std::string quoted = "\"UN\":\"O\\\"Brien \\\\ 1\"";
    const std::string second = SessionRequest(
        session, "\"FunctionCall\":\"WebSaveUser\",\"UI\":\"1\"," + quoted +
                     ",\"CN1\":\"10:2\",\"C1D\":\"2020/01/01\",\"C0D\":\"2040/12/31\",\"DeleteAddCard\":\"1\"");
    EXPECT_NE(second.find("Success"), std::string::npos) << second;
    const std::string got = SessionRequest(session, "\"FunctionCall\":\"WebGetUser\",\"ComponentNumber\":\"1\"");
    EXPECT_NE(got.find(quoted), std::string::npos) << got;
    SessionRequest(session, "\"FunctionCall\":\"Logout\"");

    // An orderly stop writes what is still waiting for the delayed save.
    ASSERT_TRUE(board.Stop()) << board.Log();
    StartAndWaitForSite();
    session = InstallerSession();
    ASSERT_FALSE(session.empty());
    const std::string again = SessionRequest(session, "\"FunctionCall\":\"WebGetDoor\",\"ComponentNumber\":\"0\"");
    EXPECT_EQ(ValueOf(again, "DoorUnlockTime"), "00:00:07") << again;
    const std::string ada = SessionRequest(session, "\"FunctionCall\":\"WebGetUser\",\"ComponentNumber\":\"0\"");
    EXPECT_EQ(ValueOf(ada, "UN"), "Ada") << ada;
    const std::string obrien = SessionRequest(session, "\"FunctionCall\":\"WebGetUser\",\"ComponentNumber\":\"1\"");
    EXPECT_NE(obrien.find(quoted), std::string::npos) << obrien;
}

}  // namespace

namespace {

TEST_F(WebSite, EventsReachThePagesWithTheirTextsInTheChosenLanguage)
{
    IntoWebMode();
    const std::string session = InstallerSession();
    ASSERT_FALSE(session.empty());
    auto eventsUntil = [&](const std::string& text) {
        std::string events, last;
        const bool seen = WaitFor([&] {
            last = SessionRequest(session, "\"FunctionCall\":\"WebOperation\",\"OperationType\":\"GetEvents\","
                                           "\"ComponentNumber\":\"100\"");
            if (last.find("\"Events\"") != std::string::npos)
                events += last;
            return events.find(text) != std::string::npos;
        }, std::chrono::seconds(10));
        return seen ? std::string() : "events: " + events.substr(0, 2000) + " last answer: " + last;
    };
    // Door 1's contact (board input 1) opens without an access: forced open.
    ASSERT_EQ(board.Board("input 1 1"), "ok");
    EXPECT_EQ(eventsUntil("\"St\":\"Door forced open\""), "");
    ASSERT_EQ(board.Board("input 1 0"), "ok");

    // French from the administration page: later events speak French.
    const std::string admin = SessionRequest(session, "\"FunctionCall\":\"WebGetAdmin\"");
    const std::string saved =
        SessionRequest(session, AsSave(admin, "WebGetAdmin", "WebSaveAdmin", "SiteLanguage", "1"));
    EXPECT_NE(saved.find("Success"), std::string::npos) << saved;
    ASSERT_EQ(board.Board("input 1 1"), "ok");
    EXPECT_EQ(eventsUntil("\"St\":\"Porte forc\xe9" "e\""), "");
    EXPECT_NE(board.Read("/RamDisk/HTML/WebPagesLanguage.json").find("French"), std::string::npos);
}

}  // namespace

namespace {

std::string SaveUser(const std::string& session, unsigned index, const std::string& name, const std::string& card)
{
    return SessionRequest(session, "\"FunctionCall\":\"WebSaveUser\",\"UI\":\"" + std::to_string(index) +
                                       "\",\"UN\":\"" + name + "\",\"CN1\":\"" + card +
                                       "\",\"C1D\":\"2020/01/01\",\"C0D\":\"2040/12/31\",\"DeleteAddCard\":\"1\"");
}

std::string Operation(const std::string& session, const std::string& type, const std::string& component = "0")
{
    return SessionRequest(session, "\"FunctionCall\":\"WebOperation\",\"OperationType\":\"" + type +
                                       "\",\"ComponentNumber\":\"" + component + "\"");
}

TEST_F(WebSite, ARestoreBringsBackTheSavedConfigurationAndNothingOfTheOld)
{
    IntoWebMode();
    std::string session = InstallerSession();
    ASSERT_FALSE(session.empty());
    ASSERT_NE(SaveUser(session, 0, "Ada", "10:1").find("Success"), std::string::npos);
    ASSERT_NE(Operation(session, "BackupControllerDB").find("Success"), std::string::npos);
    ASSERT_TRUE(WaitFor([&] { return board.Exists("/RamDisk/HTML/ZR901Config.CFG"); })) << board.Log();
    // The browser downloads the backup; later it is uploaded again.
    const std::string backup = board.Read("/RamDisk/HTML/ZR901Config.CFG");
    ASSERT_NE(SaveUser(session, 1, "Bob", "10:2").find("Success"), std::string::npos);
    auto cardsInDatabase = [&] {
        return ValueOf(Operation(session, "ControllerStatus"), "TotalCardsInDatabase");
    };
    EXPECT_EQ(cardsInDatabase(), "2");

    // An operator may not restore in web mode.
    SessionRequest(session, "\"FunctionCall\":\"Login\",\"Operation\":\"Logout\"");
    const std::string op = SessionOf(Login(ZR5_WEB_OPERATOR_LOGIN, ZR5_WEB_OPERATOR_LOGIN));
    ASSERT_FALSE(op.empty());
    std::ofstream(board.File("/RamDisk/HTML/Upload.CFG"), std::ios::binary) << backup;
    EXPECT_NE(Operation(op, "RestoreControllerDB", "Upload.CFG").find("Error"), std::string::npos);
    SessionRequest(op, "\"FunctionCall\":\"Login\",\"Operation\":\"Logout\"");

    session = InstallerSession();
    ASSERT_FALSE(session.empty());
    ASSERT_NE(Operation(session, "RestoreControllerDB", "Upload.CFG").find("Success"), std::string::npos);
    // The restore replays the saved requests on the service thread while
    // the session goes on; a user slot not in use answers an error.
    std::string ada, bob;
    ASSERT_TRUE(WaitFor([&] {
        ada = SessionRequest(session, "\"FunctionCall\":\"WebGetUser\",\"ComponentNumber\":\"0\"");
        bob = SessionRequest(session, "\"FunctionCall\":\"WebGetUser\",\"ComponentNumber\":\"1\"");
        return ValueOf(ada, "UN") == "Ada" && bob == "{\"Result\":\"Error\"}";
    })) << ada << "\n" << bob;
    // The card database follows the replayed requests a moment later.
    std::string cards;
    EXPECT_TRUE(WaitFor([&] { return (cards = cardsInDatabase()) == "1"; }))
        << cards << ": a card of the old configuration stayed";
    ASSERT_TRUE(board.Stop());
    EXPECT_NE(board.Log().find("restore was refused"), std::string::npos) << "the refusal is not logged";
}

}  // namespace

namespace {

TEST_F(WebSite, AnUploadedModuleFirmwareGoesToTheModuleBus)
{
    IntoWebMode();
    const std::string session = InstallerSession();
    ASSERT_FALSE(session.empty());
    // A 128-byte image of module class 2 with its 16-bit sum at 126.
    std::string image(128, '\0');
    for (size_t i = 0; i < 126; ++i)
        image[i] = static_cast<char>(i * 7 + 3);
    image[9] = 2;
    uint16_t sum = 0;
    for (size_t i = 0; i < 126; ++i)
        sum = static_cast<uint16_t>(sum + static_cast<uint8_t>(image[i]));
    image[126] = static_cast<char>(sum & 0xFF);
    image[127] = static_cast<char>(sum >> 8);
    std::ofstream(board.File("/RamDisk/HTML/Module.MFW"), std::ios::binary) << image;
    EXPECT_NE(Operation(session, "ReloadModuleFirmware", "Module.MFW").find("Success"), std::string::npos)
        << board.Log();
    EXPECT_FALSE(board.Exists("/RamDisk/HTML/Module.MFW")) << "the upload stays";
    // The module bus keeps the image (with its checksum) on the RAM disk.
    bool stored = false;
    EXPECT_TRUE(WaitFor([&] {
        std::error_code ignored;
        for (const auto& entry : std::filesystem::directory_iterator(board.File("/RamDisk"), ignored))
            if (entry.path().extension() == ".MFW" && std::filesystem::file_size(entry.path(), ignored) == 128 + 4)
                stored = true;
        return stored;
    }));

    // A damaged image is refused.
    image[20] ^= 1;
    std::ofstream(board.File("/RamDisk/HTML/Module.MFW"), std::ios::binary) << image;
    EXPECT_NE(Operation(session, "ReloadModuleFirmware", "Module.MFW").find("Error"), std::string::npos);
}

}  // namespace

namespace {

TEST_F(WebSite, AnUploadedReaderDriverCanBeChosen)
{
    IntoWebMode();
    const std::string session = InstallerSession();
    ASSERT_FALSE(session.empty());
    // The upload program stores the file in the drivers folder: the site's
    // Wiegand 26 driver under another description.
    std::string driver = board.Read("/RamDisk/HTML/Drivers/CRD047.DRV");
    ASSERT_EQ(driver.size(), 242u);
    const std::string name = "Uploaded 26 bits";
    std::fill(driver.begin() + 207, driver.end(), '\0');
    std::copy(name.begin(), name.end(), driver.begin() + 207);
    std::ofstream(board.File("/RamDisk/HTML/Drivers/UP26.DRV"), std::ios::binary) << driver;

    const std::string controller = SessionRequest(session, "\"FunctionCall\":\"WebGetController\"");
    const std::string saved = SessionRequest(
        session, AsSave(controller, "WebGetController", "WebSaveController", "DriverType1", "UP26.DRV"));
    EXPECT_NE(saved.find("Success"), std::string::npos) << saved;
    const std::string listed = SessionRequest(session, "\"FunctionCall\":\"GetComponentList\"");
    EXPECT_NE(listed.find("\"Uploaded 26 bits\""), std::string::npos) << listed;
    const std::string again = SessionRequest(session, "\"FunctionCall\":\"WebGetController\"");
    EXPECT_NE(ValueOf(again, "DriverType1"), "0") << again;
}

}  // namespace

namespace {

// The Actions.json list as the pages read it (encrypted with the device key).
std::string ActionList(const ProgramOnBoard& board)
{
    const std::string file = board.Read("/RamDisk/HTML/Actions.json");
    if (file.empty() || file.size() % 16 != 0)
        return "";
    const Bytes plain = Aes(false, Bytes(file.begin(), file.end()), DeviceKey());
    const std::string text(plain.begin(), plain.end());
    return text.substr(0, text.find('\0'));
}

// Web requests, the service thread's lists and event archive, and the
// Execute thread's doors, inputs and card reads all work on the same
// components and definitions at once; under the thread sanitizer a read
// without the component lock fails the program's stop.
TEST_F(WebSite, PagesAndTheWebServiceWorkWhileTheExecuteThreadChangesTheComponents)
{
    IntoWebMode();
    const std::string session = InstallerSession();
    ASSERT_FALSE(session.empty());
    const int rounds = 12;
    std::atomic<int> boardFailures{0};
    std::atomic<bool> stop{false};
    std::thread panel([&] {
        // Door 1's contact opens and closes, a card is read at reader 1.
        for (int i = 0; !stop.load() && i < 200; ++i) {
            if (board.Board(i % 2 == 0 ? "input 1 1" : "input 1 0") != "ok" ||
                board.Board("wiegand 1 26 2000003") != "ok")
                ++boardFailures;
        }
    });
    std::string last;
    for (int i = 0; i < rounds; ++i) {
        const std::string n = std::to_string(i);
        last = "Round " + n;
        EXPECT_NE(SessionRequest(session, "\"FunctionCall\":\"WebSaveAction\",\"AI\":\"0\",\"DeleteAddAction\":\"1\","
                                          "\"Act\":\"4\",\"Del\":\"00:00:05\",\"Com\":\"1\",\"Dat\":\"2060/03/09\","
                                          "\"Tim\":\"13:45\",\"Des\":\"" + last + "\"")
                      .find("Success"),
                  std::string::npos);
        EXPECT_NE(SaveUser(session, static_cast<unsigned>(i % 3), "User " + n, "10:" + std::to_string(i + 1))
                      .find("Success"),
                  std::string::npos);
        const std::string status =
            SessionRequest(session, "\"FunctionCall\":\"WebGetCoStatus\",\"OperationType\":\"List\"");
        EXPECT_NE(status.find("\"Door\":["), std::string::npos) << status;
        const std::string events = Operation(session, "GetEvents", "1");
        EXPECT_NE(events.find("\"ControllerDateTime\""), std::string::npos) << events;
        EXPECT_NE(Operation(session, "ControllerStatus").find("\"TotalCardsInDatabase\""), std::string::npos);
        EXPECT_NE(SessionRequest(session, "\"FunctionCall\":\"GetComponentList\"").find("\"Controller\""),
                  std::string::npos);
    }
    stop = true;
    panel.join();
    EXPECT_EQ(boardFailures.load(), 0);
    const std::string action = SessionRequest(session, "\"FunctionCall\":\"WebGetAction\",\"ComponentNumber\":\"0\"");
    EXPECT_EQ(ValueOf(action, "Des"), last) << action;
    // The service thread's list follows the last save.
    EXPECT_TRUE(WaitFor([&] { return ActionList(board).find("\"Des\":\"" + last + "\"") != std::string::npos; }))
        << ActionList(board);
    ASSERT_TRUE(board.Stop()) << board.Log().substr(0, 4000);
}

}  // namespace
