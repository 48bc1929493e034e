// The "WebOperation" table driven through the dispatcher against the real
// board relays, doors and inputs.
#include <gtest/gtest.h>
#include <string>
#include <vector>
#include "BuildSettings.h"
#include "access/CInput.h"
#include "access/InputRegistration.h"
// The access benches stand on the core tests' board-root fixture, whose name
// the web tests' own board-root helper also has: renamed for this file.
#define TempBoardRoot CoreTempBoardRoot
#include "access/tests/RelayOutputBench.h"
#undef TempBoardRoot
#include "platform/PlatformClock.h"
#include "platform/WinApi.h"
#include "web/CWebProtocol.h"
#include "web/WebOperationPages.h"

namespace {
// Answers are compared as whole strings, so an additional field, such as a waiting popup, makes
// the comparison fail.
const std::string kSuccess = "{\"Result\":\"Success\"}";
const std::string kError = "{\"Result\":\"Error\"}";

// Adds inputs and a CWebProtocol to the relay and door bench. A test calls LogIn, which stores the
// session key, then Op, which sends that key with a request, and finally looks at the board
// objects or at what the hooks recorded. Requests go straight into ProcessPOST, with no server or
// socket between.
class WebOperations : public RelayOutputBench {
protected:
    void SetUp() override
    {
        // The base goes first: it provides the controller and timers that the following lines hand
        // on.
        RelayOutputBench::SetUp();
        ASSERT_TRUE(CreateInputs(controller.get()));
        InputServices s;
        s.controller = controller.get();
        s.timers = timers.get();
        s.record = [](const uint8_t*) {};
        CInput::SetServices(s);
        // Logins are granted in link mode 4; in mode 0 the login is answered with an error.
        controller->definition.hostLinkMode = 4;
        controller->definition.webInputCount = 16;
        // The hook records the call instead of switching power, so a test can check the arguments.
        controller->setReaderPower = [this](bool on, uint8_t reason, bool later) {
            readerPower.push_back({on, reason, later});
        };
        // This hook is static and captures the fixture, so it outlives the test unless TearDown
        // clears it.
        CController::s_reportControllerEvent = [this](uint8_t code) { reported.push_back(code); };
        WebProtocolSettings settings;
        settings.controller = controller.get();
        settings.port = 0;
        web.reset(new CWebProtocol(settings));
        // Without the factory definitions the login pairs are empty and LogIn would be denied.
        web->SetDefaultWebDefinitions();
    }
    void TearDown() override
    {
        // The protocol object goes first, as its settings hold a raw pointer to the controller.
        // The inputs are deleted while the controller still exists, before the base tears it down.
        web.reset();
        CController::s_reportControllerEvent = nullptr;
        DeleteInputs(controller.get());
        CInput::SetServices(InputServices());
        RelayOutputBench::TearDown();
    }
    void Deliver(const TimerMessage& m) override
    {
        // Inputs get the first look at an expired timer. A message they do not claim goes on to
        // the base, which serves its own objects.
        if (!CInput::OnTimer(m.owner, m))
            RelayOutputBench::Deliver(m);
    }
    // Logs in at that level; true when granted.
    bool LogIn(bool installer)
    {
        // The factory logins use the same text as user name and password, so one string fills both
        // fields.
        const std::string user = installer ? ZR5_WEB_INSTALLER_LOGIN : ZR5_WEB_OPERATOR_LOGIN;
        const std::string answer = web->ProcessPOST("{\"FunctionCall\":\"Login\",\"Username\":\"" + user +
                                                        "\",\"Password\":\"" + user + "\",\"Operation\":\"Login\"}",
                                                    1, false)
                                       .c_str();
        // The searched text is 13 characters long and the key after it 16. A refused login has no
        // such field; the session then becomes empty and later requests carry no key.
        const size_t at = answer.find("\"SessionID\":\"");
        session = at == std::string::npos ? "" : answer.substr(at + 13, 16);
        return !session.empty();
    }
    // The arguments are pasted into the request unescaped and unchecked, so "-1" or "65540"
    // reaches the dispatcher as written. Some operations use the fields differently: a restore
    // takes its file name from the component, the clock its date and time from the delay.
    std::string Op(const std::string& type, const std::string& component = "0", const std::string& delay = "")
    {
        return web->ProcessPOST("{\"FunctionCall\":\"WebOperation\",\"OperationType\":\"" + type +
                                    "\",\"ComponentNumber\":\"" + component + "\",\"DelayOnAction\":\"" + delay +
                                    "\",\"SessionID\":\"" + session + "\"}",
                                1, false)
            .c_str();
    }
    // The restart events (type 25) queued so far, by sub-type.
    std::vector<uint16_t> Restarts()
    {
        // Reading empties the queue, and events of other types are dropped on the way. A second
        // call therefore returns just the restarts queued since the first.
        std::vector<uint16_t> out;
        ControllerEvent e;
        while (controller->TakeControllerEvent(&e))
            if (e.type == CONTROLLER_EVENT_RESTART)
                out.push_back(e.sub);
        return out;
    }

    struct PowerCall {
        bool on;
        uint8_t reason;
        bool later;
    };
    std::unique_ptr<CWebProtocol> web;
    std::string session;
    std::vector<PowerCall> readerPower;
    std::vector<uint8_t> reported;
};
}  // namespace

TEST_F(WebOperations, RelayCommandsDriveTheBoardRelays)
{
    ASSERT_TRUE(LogIn(false));
    CRelay& relay = DefinedRelay(2);
    EXPECT_EQ(Op("Activate", "2"), kSuccess);
    EXPECT_EQ(relay.IsActive(), 1);
    EXPECT_EQ(Op("Deactivate", "2"), kSuccess);
    EXPECT_EQ(relay.IsActive(), 0);
    EXPECT_EQ(Op("ActivateTemporarily", "2", "00:00:05"), kSuccess);
    EXPECT_TRUE(relay.IsTemporaryRunning());
    // The activation code tells an operator's timed command from other reasons for switching the
    // relay.
    EXPECT_EQ(relay.GetLastActivationCode(), RELAY_CODE_TEMPORARY_OPERATOR);
    EXPECT_EQ(Op("RelayReturnToDefinition", "2"), kSuccess);
    EXPECT_EQ(relay.IsActive(), 0);
    // The delay is a time text: "00:00:03" holds the relay for 3 seconds.
    EXPECT_EQ(Op("ActivateTemporarily", "2", "00:00:03"), kSuccess);
    // After 2 of the 3 seconds the relay still holds; the next 2 bring the total to 4, past the
    // end.
    Run(2);
    EXPECT_EQ(relay.IsActive(), 1);
    Run(2);
    EXPECT_EQ(relay.IsActive(), 0);

    // Past the board's relays, a negative number, a delay that reads
    // negative in 16 bits: refused, nothing switched.
    CRelay& fourth = DefinedRelay(4);
    // 65540 is 65536 + 4, so cutting it to 16 bits must not turn it into a valid number.
    for (const char* n : {"4", "-1", "65540"})
        EXPECT_EQ(Op("Activate", n), kError) << n;
    EXPECT_EQ(fourth.IsActive(), 0);
    // 11:06:40 is 40000 seconds, which reads as -25536 in a signed 16-bit value.
    EXPECT_EQ(Op("ActivateTemporarily", "2", "11:06:40"), kError);
    EXPECT_FALSE(relay.IsTemporaryRunning());
}

TEST_F(WebOperations, DoorCommandsDriveTheBoardDoors)
{
    ASSERT_TRUE(LogIn(false));
    CDoor& door = FactoryDoor(1);
    EXPECT_EQ(Op("Unlock", "1"), kSuccess);
    EXPECT_TRUE(door.IsUnlocked());
    EXPECT_EQ(door.GetUnlockSource(), UNLOCK_SOURCE_OPERATOR);
    EXPECT_EQ(Op("Lock", "1"), kSuccess);
    EXPECT_FALSE(door.IsUnlocked());
    EXPECT_EQ(Op("UnlockTemporarily", "1", "00:00:07"), kSuccess);
    EXPECT_TRUE(door.IsUnlocked());
    EXPECT_EQ(Op("DoorReturnToDefinition", "1"), kSuccess);
    EXPECT_FALSE(door.IsUnlocked());
    EXPECT_EQ(Op("OneTimeAccess", "1"), kSuccess);
    EXPECT_TRUE(door.IsUnlocked());
    // The source separates a one-time access from a plain unlock, since the door is unlocked after
    // both.
    EXPECT_EQ(door.GetUnlockSource(), UNLOCK_SOURCE_ONE_TIME_ACCESS);

    // Numbers count from 0, so 4 is the fifth door. The object exists, but the page may not reach
    // it.
    CDoor& fifth = FactoryDoor(4);
    EXPECT_EQ(Op("Unlock", "4"), kError);
    EXPECT_FALSE(fifth.IsUnlocked());
}

TEST_F(WebOperations, InputCommandsStopAtTheInputCount)
{
    ASSERT_TRUE(LogIn(false));
    // With a count of 16 the numbers run from 0 to 15, so this is the highest one accepted.
    CInput& last = *controller->Input(15);
    InputDefinition d;
    last.SetDefaultDefinition();
    // The default definition is read back and changed in two fields, so the rest keeps its default
    // values.
    last.GetDefinition(&d);
    d.defined = 1;
    d.ZoneMonitoringSchedule = 1;
    ASSERT_TRUE(last.SetDefinition(d, true));
    EXPECT_EQ(Op("InputShunted", "15"), kSuccess);
    EXPECT_TRUE(last.IsShunted());
    EXPECT_FALSE(last.IsShuntedTemporarily());
    EXPECT_EQ(Op("InputReturnToDefinition", "15"), kSuccess);
    EXPECT_FALSE(last.IsShunted());
    EXPECT_EQ(Op("InputShuntedTemporarily", "15", "00:00:30"), kSuccess);
    EXPECT_TRUE(last.IsShuntedTemporarily());
    // Supervision ends the 30-second shunt at once; no time has passed in between.
    EXPECT_EQ(Op("InputSupervised", "15"), kSuccess);
    EXPECT_FALSE(last.IsShunted());
    EXPECT_TRUE(last.IsSupervised());

    // Number 16 equals the input count: no such input for the page.
    EXPECT_EQ(Op("InputShunted", "16"), kError);
    EXPECT_FALSE(controller->Input(16)->IsShunted());
    controller->definition.webInputCount = 300;   // a count beyond the table
    // 256 is below the count of 300, so the count alone would admit it. The size of the input
    // table is a second limit.
    EXPECT_EQ(Op("InputShunted", "256"), kError);
}

TEST_F(WebOperations, ResetsAndTheClockNeedMoreThanAnOperator)
{
    ASSERT_TRUE(LogIn(false));
    for (const char* op : {"SoftReset", "HardReset", "SetControllerTime", "ReloadFirmware", "ReloadModuleFirmware"})
        EXPECT_EQ(Op(op, "0", "2031/05/06|07:08:09"), kError) << op;
    // A refusal must leave no trace: neither the reset request nor a restart event may be set.
    EXPECT_EQ(web->ResetRequested.load(), 0);
    EXPECT_TRUE(Restarts().empty());

    // There is a single session, so the operator's has to end before the installer can log in.
    web->EndSession(false);
    ASSERT_TRUE(LogIn(true));
    EXPECT_EQ(Op("SoftReset"), kSuccess);
    EXPECT_EQ(web->ResetRequested.load(), 1);
    // A soft reset queues sub-type 6 and a hard reset 2. The first check drained the queue, so the
    // second sees its own event alone.
    EXPECT_EQ(Restarts(), std::vector<uint16_t>{6});
    EXPECT_EQ(Op("HardReset"), kSuccess);
    EXPECT_EQ(Restarts(), std::vector<uint16_t>{2});

    // The clock is switched to manual before it is set, and Reset at the end undoes this for the
    // tests that follow.
    PlatformClock::StartManual();
    EXPECT_EQ(Op("SetControllerTime", "0", "2031/05/06|07:08:09"), kSuccess);
    SYSTEMTIME now;
    GetLocalTime(&now);
    EXPECT_EQ(now.wYear, 2031);
    EXPECT_EQ(now.wMonth, 5);
    EXPECT_EQ(now.wDay, 6);
    EXPECT_EQ(now.wHour, 7);
    EXPECT_EQ(now.wMinute, 8);
    // Without "|" the date is empty: the clock refuses it and says so.
    EXPECT_EQ(Op("SetControllerTime", "0", "07:08:09"), kError);
    PlatformClock::Reset();
}

TEST_F(WebOperations, BackupAndRestoreAreQueuedAndAnnounced)
{
    // In web mode a restore needs the installer.
    ASSERT_TRUE(LogIn(true));
    // A bare success means that no popup is waiting. The backup then raises number 86, which the
    // next query returns.
    EXPECT_EQ(Op("GetPopupEvent"), kSuccess);
    EXPECT_EQ(Op("BackupControllerDB"), kSuccess);
    EXPECT_EQ(Op("GetPopupEvent"), "{\"Result\":\"Success\",\"Popup\":\"86\",\"Ex\":\"\"}");
    EXPECT_EQ(Op("RestoreControllerDB", "First.CFG"), kSuccess);
    EXPECT_EQ(Op("RestoreControllerDB", "Second.CFG"), kSuccess);
    EXPECT_EQ(reported, (std::vector<uint8_t>{86, 89, 89}));

    WebJob job;
    // Requests only queue the work; nothing here runs it. Jobs come out in the order they went in:
    // the backup, then the two restores with their file names.
    ASSERT_TRUE(web->PopJob(job));
    EXPECT_EQ(job.kind, 1u);
    EXPECT_EQ(job.subkind, 1u);
    EXPECT_EQ(job.argument, 1u);
    for (const char* name : {"First.CFG", "Second.CFG"}) {
        ASSERT_TRUE(web->PopJob(job));
        EXPECT_EQ(job.kind, 2u);
        EXPECT_EQ(job.subkind, 5u);
        EXPECT_EQ(job.check, 1u);
        EXPECT_EQ(job.flag, 1u);
        EXPECT_EQ(std::string(job.text.c_str()), name);
    }
    EXPECT_FALSE(web->PopJob(job));
    EXPECT_EQ(Op("GetPopupEvent"), "{\"Result\":\"Success\",\"Popup\":\"89\",\"Ex\":\"\"}");
    // A file name that leaves the upload folder is refused at once.
    for (const char* name : {"../WebDefinitions.DAT", "a/b.CFG", ""})
        EXPECT_EQ(Op("RestoreControllerDB", name), kError) << name;
    // The three refused names, the empty one included, have queued nothing.
    EXPECT_FALSE(web->PopJob(job));

    EXPECT_EQ(Op("ResetReader"), kSuccess);
    ASSERT_EQ(readerPower.size(), 1u);
    // The reset is a single call that turns power off with the "later" flag set; no second call
    // follows here.
    EXPECT_FALSE(readerPower[0].on);
    EXPECT_TRUE(readerPower[0].later);
    EXPECT_EQ(Op("NoSuchOperation"), kError);
}

TEST_F(WebOperations, QueriesOfOtherPagesGoToTheirHandlers)
{
    ASSERT_TRUE(LogIn(true));
    EXPECT_EQ(Op("GetEvents", "3"), kError);   // nobody serves it yet
    std::vector<std::string> seen;
    // One handler serves all four operations and notes the operation, component and record it was
    // given, so the test can check how the request was split up.
    auto handler = [&seen](CWebProtocol& w, const WebPageCall& call) {
        seen.push_back(std::string(w.Request().AnsiStringFromFieldName("OperationType").c_str()) + " " +
                       std::to_string(call.component) + " " + std::to_string(call.record));
        return AnsiString("{\"Result\":\"Success\",\"X\":\"1\"}");
    };
    for (const char* op : {"GetEvents", "ModuleHardReset", "ControllerStatus", "GetBackupSerialNumber"})
        web->SetPageHandler(op, handler);
    // The component is cut to 16 bits while the record keeps the full number: 65537 arrives as
    // component 1 and record 65537.
    EXPECT_EQ(Op("GetEvents", "65537"), "{\"Result\":\"Success\",\"X\":\"1\"}");
    EXPECT_EQ(Op("ModuleHardReset", "7"), "{\"Result\":\"Success\",\"X\":\"1\"}");
    EXPECT_EQ(Op("ControllerStatus"), "{\"Result\":\"Success\",\"X\":\"1\"}");
    EXPECT_EQ(seen, (std::vector<std::string>{"GetEvents 1 65537", "ModuleHardReset 7 7", "ControllerStatus 0 0"}));

    // Registered without a firmware reload object, the reloads still refuse.
    RegisterWebOperationPages(*web, WebOperationPageServices());
    EXPECT_EQ(Op("ReloadFirmware", "Image.bin"), kError);

    // In host-link mode 0 the backup serial number needs no session.
    controller->definition.hostLinkMode = 0;
    web->EndSession(false);
    // EndSession does not touch the fixture's copy of the key, so it is cleared to make Op send an
    // empty one.
    session.clear();
    EXPECT_EQ(Op("GetBackupSerialNumber", "ZR901Config.CFG"), "{\"Result\":\"Success\",\"X\":\"1\"}");
}
