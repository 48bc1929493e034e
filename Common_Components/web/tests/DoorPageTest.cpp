// The door settings page.
#include <cstring>
#include "web/ComponentList.h"
#include "web/tests/BoardPagesFixture.h"

namespace {

// Gives the door tests two routes to the page: Get calls the page function and parses its answer,
// Save sends a complete WebSaveDoor request through Replay. The checks then read the controller's
// own door and reader records, so a wrong conversion on the way in cannot be hidden by the reverse
// conversion on the way out.
class DoorPageTest : public BoardPagesFixture {
protected:
    // A parse failure is recorded with EXPECT, so the test runs on and still receives whatever
    // pairs were read.
    JSON Get(uint16_t door, bool asSave = false)
    {
        JSON pairs;
        EXPECT_TRUE(pairs.ParseValuePairs(WebGetDoor(*web, door, asSave)));
        return pairs;
    }
    // The members come as ready JSON text without a leading comma. The comma is added only when
    // there are members, so an empty string still gives a well-formed request that names nothing
    // but the door.
    std::string Save(uint16_t door, const std::string& members)
    {
        return Replay("{\"FunctionCall\":\"WebSaveDoor\",\"ComponentNumber\":\"" + std::to_string(door) + "\"" +
                      (members.empty() ? "" : ",") + members + "}");
    }
    // The reference is to the controller's live record and shows later saves as well. A test that
    // needs the state from before a save must take a copy.
    const DoorDefinition& Door(unsigned d) { return controller->Door(d)->Definition(); }
    const ReaderConfiguration& Reader(unsigned d) { return CCardReader::GetReader(d)->Configuration(); }
    static std::string Text(const JSON& pairs, const char* key) { return pairs.AnsiStringFromFieldName(key).c_str(); }
};

TEST_F(DoorPageTest, FactoryDoorAnswer)
{
    const std::string answer = WebGetDoor(*web, 0, false).c_str();
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(answer.rfind("{\"FunctionCall\":\"WebGetDoor\",\"ComponentNumber\":\"0\",\"Defined\":\"1\",\"Door", 0), 0u);
    const std::string last = ",\"DisarmingRequestRelayOrGroupNumber\":\"0\"}";
    EXPECT_EQ(answer.substr(answer.size() - last.size()), last);
    JSON pairs;
    ASSERT_TRUE(pairs.ParseValuePairs(answer));
    // Counts pairs up to the first empty name. The kPairs bound must be tested first, so that a
    // full table does not read past its end.
    int members = 0;
    while (members < JSON::kPairs && pairs.FieldNames[members].Length() != 0)
        ++members;
    EXPECT_EQ(members, 46);
    const std::pair<const char*, const char*> expected[] = {
        {"DoorContactZoneOrGroupNumber", "1"}, {"FirstREXZoneNumber", "1"},       {"FirstREXUnlocksDoor", "1"},
        {"DoorOpeningTime", "00:00:30"},       {"DoorOpeningTimeExtended", "00:02:00"},
        {"DoorUnlockTime", "00:00:10"},        {"DoorUnlockTimeExtended", "00:00:40"},
        {"ReaderAndOrKeypad", "1"},            {"REXRelocksDoorAfterOpening", "0"}, {"DOOR_RELAY_ACCESS_GRANTED", "0"},
    };
    for (const auto& e : expected)
        EXPECT_EQ(Text(pairs, e.first), e.second) << e.first;
    // The save-request form differs in its function name, which is what lets it be sent back as a
    // request.
    EXPECT_EQ(Text(Get(3, true), "FunctionCall"), "WebSaveDoor");
}

TEST_F(DoorPageTest, SaveConvertsEachForm)
{
    DoorDefinition d = Door(1);
    d.relayLinks[2].groupFlag = 1;      // left open: a group link only
    d.shuntTime = 77;                   // not on the page
    // Whatever this direct change reports is drained by the next call, so the event counts further
    // down belong to the page's save alone.
    ASSERT_TRUE(controller->Door(1)->SetDefinition(d, false));
    TakeEvents();
    // Times are read as colon-separated parts: "00:01:05" and "01:05" both give 65 seconds, while
    // "65" without a colon gives 0.
    ASSERT_EQ(Save(1, "\"DoorOpeningTime\":\"00:01:05\",\"DoorOpeningTimeExtended\":\"01:05\","
                      "\"DoorUnlockTime\":\"65\",\"DoorUnlockTimeExtended\":\"20:00:00\","
                      "\"DOOR_RELAY_ACCESS_GRANTED\":\"4\",\"DOOR_RELAY_DOOR_FORCED_OPEN\":\"0\","
                      "\"DOOR_RELAY_TRIPLE_SWIPE_ACTION\":\"300\",\"AlarmSystemStatusZoneOrGroupNumber\":\"9\","
                      "\"UnlockScheduleNumber\":\"258\",\"ReaderAndOrKeypad\":\"3\","
                      "\"WaitKeypadAssociatedScheduleNumber\":\"5\",\"RelockDoorClosedAfterAccess\":\"true\","
                      "\"UseAsCardCountUsage\":\"1\""),
              kJsonResultSuccess);
    const DoorDefinition& s = Door(1);
    EXPECT_EQ(s.DoorOpeningTime, 65);
    EXPECT_EQ(s.DoorOpeningTimeExtended, 65);
    EXPECT_EQ(s.DoorUnlockTime, 0);
    // 20 hours are 72000 seconds; cut to 16 bits that leaves 72000 - 65536 = 6464.
    EXPECT_EQ(s.DoorUnlockTimeExtended, 6464);
    EXPECT_EQ(s.relayLinks[7].relayFlag, 1);
    // Relay numbers are one-based on the page and zero-based in the record, so "4" is stored as 3.
    // A "0" clears the relay flag instead of storing a number.
    EXPECT_EQ(s.relayLinks[7].number, 3);
    EXPECT_EQ(s.relayLinks[0].relayFlag, 0);
    EXPECT_EQ(s.relayLinks[2].relayFlag, 0);
    // The save rewrites the relay flag but must keep a group link, which the page cannot show.
    EXPECT_EQ(s.relayLinks[2].groupFlag, 1);
    EXPECT_EQ(s.relayLinks[19].number, 43);       // 300 cut to 8 bits, minus one
    EXPECT_EQ(s.AlarmSystemStatusZoneOrGroupNumber.inputFlag, 1);
    EXPECT_EQ(s.AlarmSystemStatusZoneOrGroupNumber.number, 8);
    // 258 cut to 8 bits is 2. Schedule numbers are stored as sent, without the minus one that
    // relays and inputs get.
    EXPECT_EQ(s.UnlockScheduleNumber, 2);
    EXPECT_EQ(s.RelockDoorClosedAfterAccess, 0);
    EXPECT_EQ(s.UseAsCardCountUsage, 1);
    EXPECT_EQ(s.shuntTime, 77);
    // Absent keys clear their fields; the two default-1 flags become 1.
    EXPECT_EQ(s.defined, 1);
    EXPECT_EQ(s.REXRelocksDoorAfterOpening, 1);
    EXPECT_EQ(s.contactIsInput, 0);
    EXPECT_EQ(s.rex[0].enabled, 0);
    EXPECT_EQ(s.rex[0].input, 5);                // the input number is not on the page
    EXPECT_EQ(Reader(1).cardReader, 1);
    EXPECT_EQ(Reader(1).keypadPresent, 0);
    // The keypad schedule is stored with the reader, not with the door, so one page save changes
    // two records.
    EXPECT_EQ(Reader(1).cardPlusPinSchedule, 5);
    const std::vector<ControllerEvent> events = TakeEvents();
    EXPECT_EQ(Modified(events, 6), 1u);
    EXPECT_EQ(Modified(events, 7), 1u);

    const JSON pairs = Get(1);
    EXPECT_EQ(Text(pairs, "DOOR_RELAY_DOOR_LEFT_OPEN"), "0");
    // 6464 seconds read back as 1 hour, 47 minutes and 44 seconds: 3600 + 2820 + 44.
    EXPECT_EQ(Text(pairs, "DoorUnlockTimeExtended"), "01:47:44");
    EXPECT_EQ(Text(pairs, "AlarmSystemStatusZoneOrGroupNumber"), "9");
}

TEST_F(DoorPageTest, ReaderAndKeypadChoices)
{
    const struct {
        const char* value;
        uint8_t cardReader, keypad;
        // Choice "3" stores the same two flags as "0", so the page shows "0" afterwards; the other
        // choices come back as they were sent.
        const char* shown;
    } cases[] = {{"0", 1, 0, "0"}, {"1", 0, 1, "1"}, {"2", 1, 1, "2"}, {"3", 1, 0, "0"}};
    for (const auto& c : cases) {
        Save(2, std::string("\"ReaderAndOrKeypad\":\"") + c.value + "\"");
        EXPECT_EQ(Reader(2).cardReader, c.cardReader) << c.value;
        EXPECT_EQ(Reader(2).keypadPresent, c.keypad) << c.value;
        EXPECT_EQ(Text(Get(2), "ReaderAndOrKeypad"), c.shown) << c.value;
    }
}

TEST_F(DoorPageTest, SaveRequestFormReplaysTheSameRecords)
{
    // The values differ from what an empty save leaves behind, so the replay has real work to do.
    Save(0, "\"DoorContactZoneOrGroupNumber\":\"1\",\"UnlockScheduleNumber\":\"7\",\"DoorOpeningTime\":\"00:00:45\","
            "\"ReaderAndOrKeypad\":\"2\",\"FirstREXRetriggerable\":\"1\",\"REXRelocksDoorAfterOpening\":\"0\","
            "\"DOOR_RELAY_DURESS_ALARM\":\"2\",\"MultiSwipeSchedule\":\"3\",\"DoubleSwipeAction\":\"4\","
            "\"DoubleSwipeAssociatedDelay\":\"00:10:00\",\"EntryDelay\":\"00:00:20\",\"ExitDelay\":\"00:01:00\","
            "\"ArmingRequestRelayOrGroupNumber\":\"3\",\"DisarmingRequestRelayOrGroupNumber\":\"4\"");
    DoorDefinition before;
    controller->Door(0)->GetDefinition(&before);
    // A copy is needed, because Reader returns the live configuration and the next save changes
    // it.
    const ReaderConfiguration reader = Reader(0);
    const std::string request = WebGetDoor(*web, 0, true).c_str();
    EXPECT_EQ(request.rfind("{\"FunctionCall\":\"WebSaveDoor\",", 0), 0u);

    // Another page state, then the replay.
    Save(0, "");
    EXPECT_EQ(Replay(request), kJsonResultSuccess);
    // The comparison covers the whole record, so fields that the page does not carry must also
    // survive both saves unchanged.
    EXPECT_EQ(memcmp(&before, &Door(0), sizeof before), 0);
    EXPECT_EQ(memcmp(&reader, &Reader(0), sizeof reader), 0);
    EXPECT_EQ(std::string(WebGetDoor(*web, 0, true).c_str()), request);
}

TEST_F(DoorPageTest, DefinedFlagAndComponentList)
{
    const std::string list = std::string(kWebsitePath) + kComponentListFile;
    // The content does not matter. The file stands for a cached component list, and its presence
    // shows whether a save dropped the cache.
    root->Write(list, "cached");
    Save(3, "\"Defined\":\"1\"");
    EXPECT_TRUE(root->Exists(list));
    Save(3, "\"Defined\":\"true\"");        // no character 1: false
    EXPECT_EQ(Door(3).defined, 0);
    // Turning the flag off makes the cached list stale, so the save removes it. The next save
    // turns the flag on again and must remove the rewritten file too.
    EXPECT_FALSE(root->Exists(list));
    root->Write(list, "cached");
    Save(3, "");                            // absent: true
    EXPECT_EQ(Door(3).defined, 1);
    EXPECT_FALSE(root->Exists(list));
}

TEST_F(DoorPageTest, RefusedDoorsChangeNothing)
{
    const DoorDefinition before = Door(0);
    // Door 4 is the first number after door 3, which the other tests still save to.
    for (uint16_t door : {4, 15, 300}) {
        EXPECT_EQ(std::string(WebGetDoor(*web, door, false).c_str()), kJsonResultError);
        EXPECT_EQ(Save(door, "\"DoorOpeningTime\":\"00:00:01\""), kJsonResultError);
    }
    EXPECT_TRUE(TakeEvents().empty());
    EXPECT_EQ(memcmp(&before, &Door(0), sizeof before), 0);

    // Without the door's reader object there is no page.
    CCardReader::DeleteReaders();
    // The door still exists here and only its reader is gone. Readers are reached through static
    // calls, so they are created again before the test ends.
    EXPECT_EQ(Save(0, ""), kJsonResultError);
    EXPECT_EQ(std::string(WebGetDoor(*web, 0, false).c_str()), kJsonResultError);
    CCardReader::CreateReaders();
}

TEST_F(DoorPageTest, DispatcherServesTheInstallerOnly)
{
    const std::string operatorLogin = ZR5_WEB_OPERATOR_LOGIN;
    const std::string key = KeyOf(Login(operatorLogin, operatorLogin));
    // An empty answer: the server sends it as the error object.
    EXPECT_EQ(Post("{\"FunctionCall\":\"WebSaveDoor\",\"ComponentNumber\":\"1\",\"SessionID\":\"" + key + "\"}"), "");
    // An accepted save without members would have cleared contactIsInput, so the 1 in the next
    // check proves that the operator's request was not carried out.
    EXPECT_EQ(Door(1).defined, 1);
    EXPECT_EQ(Door(1).contactIsInput, 1);
    web->EndSession(false);
    const std::string installer = InstallerSession();
    EXPECT_EQ(Post("{\"FunctionCall\":\"WebSaveDoor\",\"ComponentNumber\":\"1\",\"SessionID\":\"" + installer + "\"}"),
              kJsonResultSuccess);
    // The same request in an installer session does clear the flag, which shows that the
    // operator's attempt was stopped by the session's rights and not by its content.
    EXPECT_EQ(Door(1).contactIsInput, 0);
}

}  // namespace
