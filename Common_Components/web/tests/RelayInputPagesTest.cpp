// The relay and input pages and the component names.
#include <cstring>
#include "access/ComponentTableFile.h"
#include "web/tests/ComponentPagesFixture.h"

using RelayInputPages = ComponentPagesFixture;

TEST_F(RelayInputPages, RelayGetShowsTheRecordAndReplaysAsTheSameRecord)
{
    // A factory relay: defined 0, temporary time 10 s.
    EXPECT_EQ(Page("\"FunctionCall\":\"WebGetRelay\",\"ComponentNumber\":\"1\""),
              "{\"FunctionCall\":\"WebGetRelay\",\"ComponentNumber\":\"1\",\"Defined\":\"0\",\"RelayInvert\":\"0\","
              "\"ActivationSchedule\":\"0\",\"DeactivationSchedule\":\"0\",\"TemporaryActivationTime\":\"00:00:10\"}");
    // The temporary time is held in seconds but travels as hh:mm:ss: 3725 = 1 x 3600 + 2 x 60 + 5,
    // which is the "01:02:05" expected below.
    ASSERT_TRUE(relays[2]->SetDefinition({1, 1, 7, 9, 3725}, false));
    // Drops the events raised by setting the relay directly, so the modified event checked later
    // can only come from the replay.
    TakeEvents();
    // With the last argument true the answer names WebSaveRelay instead of WebGetRelay and is
    // otherwise the same record, so the text can be sent back as a request.
    const std::string asSave = WebGetRelay(*web, 2, true).c_str();
    EXPECT_EQ(asSave, "{\"FunctionCall\":\"WebSaveRelay\",\"ComponentNumber\":\"2\",\"Defined\":\"1\","
                      "\"RelayInvert\":\"1\",\"ActivationSchedule\":\"7\",\"DeactivationSchedule\":\"9\","
                      "\"TemporaryActivationTime\":\"01:02:05\"}");
    // The record goes back to its defaults first; otherwise the comparison after the replay would
    // pass even if the replay changed nothing.
    relays[2]->SetDefaultDefinition();
    EXPECT_EQ(Replay(asSave), kSuccess);
    const RelayDefinition& d = relays[2]->Definition();
    EXPECT_EQ(std::vector<int>({d.defined, d.RelayInvert, d.ActivationSchedule, d.DeactivationSchedule,
                                d.TemporaryActivationTime}),
              std::vector<int>({1, 1, 7, 9, 3725}));
    // The relay reports its file modified; the table written then holds the record.
    EXPECT_TRUE(Has(TakeEvents(), CONTROLLER_EVENT_COMPONENT_MODIFIED, CRelay::kFileType));
    // Goes through the file as well: the whole table is written, read back with the same type,
    // record size and count, and record 2 is compared byte for byte with the one in memory.
    ASSERT_TRUE(CRelay::SaveRelays());
    std::vector<RelayDefinition> file(CRelay::kRelayCount);
    ASSERT_TRUE(ComponentTableFile::Read(CRelay::kFileType, sizeof(RelayDefinition), CRelay::kRelayCount, file.data()));
    EXPECT_EQ(memcmp(&file[2], &d, sizeof d), 0);
}

TEST_F(RelayInputPages, RelaySaveClearsMissingKeysAndRefusesBadNumbers)
{
    // Every field starts at a value the save has to change: defined goes from 0 to 1 and the other
    // four from nonzero to 0.
    ASSERT_TRUE(relays[0]->SetDefinition({0, 1, 5, 6, 30}, false));
    // A placeholder list is planted so that its absence after the save proves the save removed it.
    root->Write("/RamDisk/HTML/ComponentList.JSON", "{}");
    // Only "Defined" missing: it reads as 1 and the component list is rebuilt.
    EXPECT_EQ(Page("\"FunctionCall\":\"WebSaveRelay\",\"ComponentNumber\":\"0\""), kSuccess);
    // A save replaces the whole record instead of merging: a key that is not sent counts as 0, so
    // a caller has to send all the values it wants to keep.
    const RelayDefinition& d = relays[0]->Definition();
    EXPECT_EQ(std::vector<int>({d.defined, d.RelayInvert, d.ActivationSchedule, d.DeactivationSchedule,
                                d.TemporaryActivationTime}),
              std::vector<int>({1, 0, 0, 0, 0}));
    EXPECT_FALSE(root->Exists("/RamDisk/HTML/ComponentList.JSON"));
    // Empties the queue after the accepted save, so the check at the end covers the refused
    // requests alone.
    TakeEvents();
    // One number just past relay 3, the largest 16-bit value and a negative one; get and save must
    // both refuse each of them.
    for (const char* number : {"4", "65535", "-1"}) {
        EXPECT_EQ(Page(std::string("\"FunctionCall\":\"WebGetRelay\",\"ComponentNumber\":\"") + number + "\""), kError);
        EXPECT_EQ(Page(std::string("\"FunctionCall\":\"WebSaveRelay\",\"ComponentNumber\":\"") + number + "\""),
                  kError);
    }
    EXPECT_TRUE(TakeEvents().empty());
}

TEST_F(RelayInputPages, InputGetFormsAndReplay)
{
    // Works on a copy of the current definition, so the fields not set here, such as
    // hardwareTime1, keep values that can be compared after the replay.
    InputDefinition d = inputs[3]->Definition();
    d.defined = 1;
    d.AlarmContactType = 2;   // shown as 0
    d.Configuration = 3;      // no member
    d.ZoneMonitoringSchedule = 12;
    // Relay numbers count from 0 in the record and from 1 on the page, which leaves 0 free to mean
    // no relay. So 299 is shown as 300, and the trouble link's relay 0 below is shown as 1.
    d.activateLink = {1, 0, 1, 0, 299};
    d.tamperLink = {0, 1, 0, 0, 5};   // a group link: shown as no relay
    d.troubleLink = {1, 0, 0, 0, 0};
    ASSERT_TRUE(inputs[3]->SetDefinition(d, false));
    const std::string get = WebGetInput(*web, 3, false).c_str();
    EXPECT_EQ(get, "{\"FunctionCall\":\"WebGetInput\",\"ComponentNumber\":\"3\",\"Defined\":\"1\","
                   "\"ZoneMonitoringSchedule\":\"12\",\"AlarmContactType\":\"0\","
                   "\"ActivateRelayOrGroupNumber\":\"300\",\"ActivateRelayTemporaryAction\":\"1\","
                   "\"TamperRelayOrGroupNumber\":\"0\",\"TamperRelayTemporaryAction\":\"0\","
                   "\"TroubleRelayOrGroupNumber\":\"1\",\"TroubleRelayTemporaryAction\":\"0\"}");
    // The replayed answer keeps the unshown fields and the configuration byte.
    TakeEvents();
    // The save undoes the shift (300 becomes 299 again) and works on the existing record, so what
    // the page does not show stays as it was.
    EXPECT_EQ(Replay(WebGetInput(*web, 3, true).c_str()), kSuccess);
    const InputDefinition& after = inputs[3]->Definition();
    EXPECT_EQ(after.Configuration, 0) << "no Configuration key: set to 0";
    EXPECT_EQ(after.activateLink.relayOrGroupNumber, 299);
    EXPECT_EQ(after.activateLink.relayFlag, 1);
    EXPECT_EQ(after.tamperLink.groupFlag, 1) << "the group flag is not changed";
    EXPECT_EQ(after.hardwareTime1, d.hardwareTime1);
    // A get followed by a save is not neutral for this field: 2 was shown as 0, and 0 is what the
    // replay stores.
    EXPECT_EQ(after.AlarmContactType, 0);
    EXPECT_TRUE(Has(TakeEvents(), CONTROLLER_EVENT_COMPONENT_MODIFIED, kInputsFileType));
}

TEST_F(RelayInputPages, InputSaveValues)
{
    // Each case lists the pairs to send and what input 5 must then hold: the two plain values,
    // then the relay flag and relay number of the activate link.
    struct Case {
        const char* pairs;
        uint8_t configuration, alarm;
        uint8_t flag;
        uint16_t number;
    } cases[] = {
        {"\"Configuration\":\"2\",\"AlarmContactType\":\"1\",\"ActivateRelayOrGroupNumber\":\"300\"", 2, 1, 1, 299},
        {"\"Configuration\":\"5\",\"ActivateRelayOrGroupNumber\":\"0\"", 2, 0, 0, 0},   // 5 keeps the byte
        {"\"ActivateRelayOrGroupNumber\":\"65537\"", 0, 0, 1, 0},                     // cut to 16 bits
    };
    // The cases run in order on the same input and build on each other. The second expects
    // configuration 2 only because the first stored it, while the third sends no Configuration key
    // and gets 0. In the third, 65537 cut to 16 bits is 1, and page number 1 is relay 0 with its
    // flag set.
    for (const Case& c : cases) {
        EXPECT_EQ(Page(std::string("\"FunctionCall\":\"WebSaveInput\",\"ComponentNumber\":\"5\",") + c.pairs), kSuccess);
        const InputDefinition& d = inputs[5]->Definition();
        EXPECT_EQ(d.Configuration, c.configuration) << c.pairs;
        EXPECT_EQ(d.AlarmContactType, c.alarm) << c.pairs;
        EXPECT_EQ(d.activateLink.relayFlag, c.flag) << c.pairs;
        EXPECT_EQ(d.activateLink.relayOrGroupNumber, c.number) << c.pairs;
        EXPECT_EQ(d.defined, 1) << c.pairs;
    }
    // Beyond the web input count (16), or without the input object: refused.
    EXPECT_EQ(Page("\"FunctionCall\":\"WebGetInput\",\"ComponentNumber\":\"16\""), kError);
    EXPECT_EQ(Page("\"FunctionCall\":\"WebSaveInput\",\"ComponentNumber\":\"16\""), kError);
    // Number 7 is within the range, so this refusal comes from the absent object and not from the
    // limit.
    controller->SetInput(7, nullptr);
    EXPECT_EQ(Page("\"FunctionCall\":\"WebSaveInput\",\"ComponentNumber\":\"7\""), kError);
    // The pages are for the installer only (an empty answer is sent as the error).
    web->EndSession(false);
    // The installer session has been ended; the key of the operator login replaces it, so the next
    // request is made as the operator.
    const std::string op = KeyOf(Login(ZR5_WEB_OPERATOR_LOGIN, ZR5_WEB_OPERATOR_LOGIN));
    ASSERT_FALSE(op.empty());
    session = op;
    EXPECT_EQ(Page("\"FunctionCall\":\"WebSaveInput\",\"ComponentNumber\":\"5\",\"Configuration\":\"1\""), "");
    // Configuration is still the 0 left by the last case above, not the 1 just requested, so the
    // request was refused before it touched the record.
    EXPECT_EQ(inputs[5]->Definition().Configuration, 0);
}

TEST_F(RelayInputPages, ComponentNames)
{
    // A row with a stored name gives the array that must receive it; field points into the live
    // definitions, so it is read after the save.
    struct Case {
        const char* key;
        unsigned number;
        const char* stored;   // null: refused
        const char* field;
    };
    WebDefinitions& d = web->Definitions();
    // Longer than a name may be: the 40 characters are sent whole, and the first 32 are expected
    // in the field.
    const std::string forty(40, 'x');
    const Case cases[] = {
        {"Doors", 2, "Back door", d.DoorNames[2]},
        {"ControllerDoor", 3, "Main panel", d.ControllerName},
        {"Input", 15, "Zone 16", d.InputNames[15]},
        {"Relay", 3, "Siren", d.RelayNames[3]},
        {"Schedule", 19, "Nights", d.ScheduleNames[19]},
        {"Holiday", 24, forty.c_str(), d.HolidayNames[24]},
        {"Door", 4, nullptr, nullptr},
        {"Input", 16, nullptr, nullptr},
        {"Holiday", 25, nullptr, nullptr},
        {"Reader", 0, nullptr, nullptr},
    };
    for (const Case& c : cases) {
        // Planted again on each pass, because an accepted save deletes the file and a refused one
        // must leave it.
        root->Write("/RamDisk/HTML/ComponentList.JSON", "{}");
        const std::string name = c.stored ? c.stored : "Refused";
        const std::string answer = Page(std::string("\"FunctionCall\":\"SaveComponentName\",\"Key\":\"") + c.key +
                                        "\",\"ComponentNumber\":\"" + std::to_string(c.number) +
                                        "\",\"ComponentName\":\"" + name + "\"");
        // Emptied on each pass, so the event of one accepted name cannot satisfy the check of the
        // next.
        const auto events = TakeEvents();
        if (c.stored == nullptr) {
            EXPECT_EQ(answer, kError) << c.key;
            EXPECT_TRUE(root->Exists("/RamDisk/HTML/ComponentList.JSON")) << c.key;
            EXPECT_TRUE(events.empty()) << c.key;
            continue;
        }
        EXPECT_EQ(answer, kSuccess) << c.key;
        EXPECT_EQ(std::string(c.field), name.substr(0, 32)) << c.key;
        EXPECT_FALSE(root->Exists("/RamDisk/HTML/ComponentList.JSON")) << c.key;
        EXPECT_TRUE(Has(events, CONTROLLER_EVENT_COMPONENT_MODIFIED, kWebDefinitionsComponentType)) << c.key;
    }
    for (unsigned n = 0; n < 4; ++n) {
        // The refused rows send the text "Refused"; finding it in a door name would mean that a
        // request answered with an error had still been stored.
        EXPECT_STRNE(d.DoorNames[n], "Refused");
    }
    // The replayable request, and its replay.
    const std::string request = MakeComponentNameRequest("Relay", 1, "Gate").c_str();
    EXPECT_EQ(request, "{\"FunctionCall\":\"SaveComponentName\",\"Key\":\"Relay\",\"ComponentNumber\":\"1\","
                       "\"ComponentName\":\"Gate\"}");
    EXPECT_EQ(Replay(request), kSuccess);
    EXPECT_STREQ(d.RelayNames[1], "Gate");
}
