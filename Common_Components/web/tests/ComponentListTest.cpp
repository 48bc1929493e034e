/*
 * Checks the component list that the web pages read: a JSON text of names and defined flags built
 * from a model, and its cached file with a checksum behind the text. BuildComponentList returns
 * the text and writes the file in one step; GetComponentList serves the file while it is sound and
 * otherwise asks a callback for the model and builds again. The tests compare text and file byte
 * for byte, damage the cache in several ways, and count the callback's calls to tell a cached
 * answer from a new one.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <cstdint>
#include <string>
#include "core/CController.h"
#include "core/tests/FirmwareImageBuilders.h"
#include "core/tests/ScopedBoardRoot.h"
#include "platform/BoardPath.h"
#include "web/ComponentList.h"

using firmware_test::Bytes;

namespace {

// A complete model with a different pattern of flags for each kind of component, so that mixed-up
// tables would show in the text. The input count is left at its default, and the expected text
// relies on that being 16.
ComponentListModel EnglishModel()
{
    ComponentListModel m;
    m.controllerName = "Controller";
    for (unsigned i = 0; i < 4; ++i) {
        m.relayNames[i] = AnsiString("Relay ") + AnsiString(int(i + 1));
        m.doorNames[i] = AnsiString("Door ") + AnsiString(int(i + 1));
        m.relayDefined[i] = true;
        // Only the first two doors are defined, which gives 1,1,0,0 in the text.
        m.doorDefined[i] = i < 2;
    }
    m.relayDefined[1] = false;   // not defined: still listed by name
    for (unsigned i = 0; i < 16; ++i) {
        m.inputNames[i] = AnsiString("I") + AnsiString(int(i + 1));
        // Sets inputs 0, 4, 8 and 12, that is I1, I5, I9 and I13.
        m.inputDefined[i] = i % 4 == 0;
    }
    for (unsigned i = 0; i < 20; ++i)
        m.scheduleNames[i] = AnsiString("S") + AnsiString(int(i + 1));
    const char* options[10] = {"None", "2 swipes", "3 swipes", "4 swipes", "5 swipes",
                               "6 swipes", "7 swipes", "8 swipes", "9 swipes", "10 swipes"};
    for (unsigned i = 0; i < 10; ++i)
        m.multiswipeOptions[i] = options[i];
    m.alwaysValidText = "Always valid";
    // Already JSON text, placed in the list as it stands. It brings its own "None", which is why
    // ReaderDriverCount is 2 with a single real driver.
    m.driverList = "[\"None\",\"Wiegand 26 bits\"]";
    return m;
}

// FixedItems is the number of leading entries that are no components. Schedule has 2, so S1 stands
// at position 2 of its list. The Defined arrays have no place for fixed entries: the first flag
// belongs to the second name of the list.
const char kEnglishList[] =
    "{\"Controller\":{\"FixedItems\":0,\"List\":[\"Controller\"]},"
    "\"FirmwareIDs\":{\"Controller\":\"L901\",\"ModuleZR6\":\"VEPA\",\"ModuleSCR\":\"VEPN\"},"
    "\"Relay\":{\"FixedItems\":1,\"List\":[\"None\",\"Relay 1\",\"Relay 2\",\"Relay 3\",\"Relay 4\"],"
    "\"Defined\":[\"1\",\"0\",\"1\",\"1\"]},"
    "\"Input\":{\"FixedItems\":1,\"List\":[\"None\",\"I1\",\"I2\",\"I3\",\"I4\",\"I5\",\"I6\",\"I7\",\"I8\",\"I9\","
    "\"I10\",\"I11\",\"I12\",\"I13\",\"I14\",\"I15\",\"I16\"],"
    "\"Defined\":[\"1\",\"0\",\"0\",\"0\",\"1\",\"0\",\"0\",\"0\",\"1\",\"0\",\"0\",\"0\",\"1\",\"0\",\"0\",\"0\"]},"
    "\"Door\":{\"FixedItems\":1,\"List\":[\"None\",\"Door 1\",\"Door 2\",\"Door 3\",\"Door 4\"],"
    "\"Defined\":[\"1\",\"1\",\"0\",\"0\"]},"
    "\"Schedule\":{\"FixedItems\":2,\"List\":[\"None\",\"Always valid\",\"S1\",\"S2\",\"S3\",\"S4\",\"S5\",\"S6\",\"S7\","
    "\"S8\",\"S9\",\"S10\",\"S11\",\"S12\",\"S13\",\"S14\",\"S15\",\"S16\",\"S17\",\"S18\",\"S19\",\"S20\"]},"
    "\"ReaderDriverCount\":\"2\","
    "\"CloudPath\":\"https://cloud-gateway.brevane.com/v1/brevane/dataCenters/prod\","
    "\"WebsitePath\":\"/RamDisk/HTML/\","
    "\"WebsiteUsersPath\":\"/NandDisk/HTML/Users/\","
    "\"MultiswipeOptions\":{\"FixedItems\":1,\"List\":[\"None\",\"2 swipes\",\"3 swipes\",\"4 swipes\",\"5 swipes\","
    "\"6 swipes\",\"7 swipes\",\"8 swipes\",\"9 swipes\",\"10 swipes\"]},"
    "\"ReaderDrivers\":{\"FixedItems\":1,\"List\":[\"None\",\"Wiegand 26 bits\"]}}";

// The checksummed file form: the text, then the little-endian sum of its
// bytes taken as signed values.
Bytes WithTrailer(const std::string& text)
{
    // A byte of 0x80 or more lowers the sum: 0xE9 counts as -23, not 233. The sum is made unsigned
    // before the shifts, so a negative one is written as its two's complement bytes; a sum of
    // 0x1234 ends the file with 34 12 00 00.
    Bytes b(text.begin(), text.end());
    int32_t sum = 0;
    for (char c : text)
        sum += static_cast<int8_t>(c);
    for (int i = 0; i < 4; ++i)
        b.push_back(static_cast<uint8_t>(static_cast<uint32_t>(sum) >> (8 * i)));
    return b;
}

// The text of the member's array: "Input","List" -> the items between [ and ].
std::string MemberArray(const std::string& text, const std::string& member, const std::string& array)
{
    // Finds the member, then the next array of that name after it. Ask only for arrays the member
    // has: Controller has no Defined, so the search would run on into Relay. Item texts must not
    // contain a closing bracket.
    size_t at = text.find("\"" + member + "\":{");
    if (at == std::string::npos)
        return "?";
    at = text.find("\"" + array + "\":[", at);
    const size_t end = text.find(']', at);
    // Tested after both searches: a search that starts from npos gives npos again, so a missing
    // array ends here as "?", which no real array equals.
    if (at == std::string::npos || end == std::string::npos)
        return "?";
    const size_t open = text.find('[', at);
    return text.substr(open + 1, end - open - 1);
}

size_t Items(const std::string& array)
{
    // Counting commas alone cannot tell no item from one, so the empty array is handled first.
    // Item texts must not contain commas.
    if (array.empty())
        return 0;
    return static_cast<size_t>(std::count(array.begin(), array.end(), ',')) + 1;
}

// Gives each test its own board root with an empty cache directory, and a model the test can
// change without the cached file knowing.
class ComponentList : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdir makes one level at a time, so the parent comes first.
        ASSERT_EQ(mkdir((root.Root() + "/RamDisk").c_str(), 0755), 0);
        ASSERT_EQ(mkdir((root.Root() + "/RamDisk/HTML").c_str(), 0755), 0);
    }
    std::string File() const { return BoardPath("/RamDisk/HTML/ComponentList.JSON"); }
    AnsiString Get()
    {
        JSON request;
        request.ParseValuePairs("{\"FunctionCall\":\"GetComponentList\"}");
        // The callback runs only when the cache cannot be served, so builds counts the rebuilds
        // and not the requests.
        return GetComponentList(request, [this] {
            ++builds;
            return model;
        });
    }

    ScopedBoardRoot root;
    ComponentListModel model = EnglishModel();
    int builds = 0;
};

}  // namespace

TEST_F(ComponentList, ModelTextAndFileAreExactlyAsThePagesReadThem)
{
    // The call also writes the file that the next line reads.
    EXPECT_EQ(std::string(BuildComponentList(model).c_str()), kEnglishList);
    EXPECT_EQ(firmware_test::ReadFileBytes(File()), WithTrailer(kEnglishList));
}

TEST_F(ComponentList, HandlerServesTheCacheAndRebuildsAMissingOrDamagedFile)
{
    // Missing: built from the model, and the file is there again.
    EXPECT_EQ(std::string(Get().c_str()), kEnglishList);
    EXPECT_EQ(builds, 1);
    EXPECT_EQ(firmware_test::ReadFileBytes(File()), WithTrailer(kEnglishList));

    // Present and sound: served as it stands, the model is not asked.
    model.controllerName = "Renamed";
    EXPECT_EQ(std::string(Get().c_str()), kEnglishList);
    EXPECT_EQ(builds, 1);

    // A trailer that does not match: rebuilt, never returned.
    Bytes damaged = WithTrailer(kEnglishList);
    // Flips one bit in the top byte of the sum and leaves the text whole, so only the checksum can
    // give the damage away.
    damaged.back() ^= 0x01;
    ASSERT_TRUE(firmware_test::WriteFileBytes(File(), damaged));
    const std::string rebuilt = Get().c_str();
    EXPECT_EQ(builds, 2);
    EXPECT_NE(rebuilt.find("\"List\":[\"Renamed\"]"), std::string::npos);
    EXPECT_EQ(firmware_test::ReadFileBytes(File()), WithTrailer(rebuilt));
}

// A file whose trailer matches but whose text is no JSON object (cut short,
// or put in the cache's place) is damaged as well: rebuilt, never returned.
TEST_F(ComponentList, ACachedTextThatIsNoObjectIsRebuilt)
{
    const std::string list = kEnglishList;
    // Half a list, a list without its opening brace, an array, a bare letter, and a list with a
    // zero byte inside. Each gets a correct trailer, so the checksum passes and the text itself
    // has to be checked.
    const std::string texts[] = {list.substr(0, list.size() / 2), list.substr(1), "[\"Controller\"]", "x",
                                 list.substr(0, 40) + std::string(1, '\0') + list.substr(40)};
    model.controllerName = "Renamed";
    for (const std::string& text : texts) {
        SCOPED_TRACE(text.substr(0, 30));
        ASSERT_TRUE(firmware_test::WriteFileBytes(File(), WithTrailer(text)));
        // Compared with the count before the call, since every round must rebuild exactly once;
        // the sound file left by one round is overwritten by the next.
        const int before = builds;
        const std::string answer = Get().c_str();
        EXPECT_EQ(builds, before + 1);
        EXPECT_NE(answer.find("\"List\":[\"Renamed\"]"), std::string::npos) << answer;
        EXPECT_EQ(firmware_test::ReadFileBytes(File()), WithTrailer(answer));
    }
}

TEST_F(ComponentList, InputListFollowsTheWebInputCount)
{
    struct Case {
        unsigned count;
        size_t listItems;
        size_t definedItems;
    };
    // The list has one entry more than the flags, for "None": 4 inputs give 5 and 4, no inputs
    // still give 1 and 0. A count of 40 is held to the 16 inputs of the model.
    const Case cases[] = {{16, 17, 16}, {4, 5, 4}, {0, 1, 0}, {40, 17, 16}};
    for (const Case& c : cases) {
        model.inputCount = c.count;
        const std::string text = BuildComponentList(model).c_str();
        EXPECT_EQ(Items(MemberArray(text, "Input", "List")), c.listItems) << c.count;
        EXPECT_EQ(Items(MemberArray(text, "Input", "Defined")), c.definedItems) << c.count;
        // 2 fixed entries and 20 schedules, whatever the input count.
        EXPECT_EQ(Items(MemberArray(text, "Schedule", "List")), 22u);
    }
}

TEST_F(ComponentList, LanguageTextsAndMissingDriversShowInTheFixedItems)
{
    // The first multiswipe option also supplies the word for "None" in the other lists, so this
    // one change has to show in all of them.
    model.multiswipeOptions[0] = "Aucun";
    model.alwaysValidText = "Toujours valide";
    model.driverList = "";
    const std::string text = BuildComponentList(model).c_str();
    EXPECT_EQ(MemberArray(text, "Relay", "List"), "\"Aucun\",\"Relay 1\",\"Relay 2\",\"Relay 3\",\"Relay 4\"");
    EXPECT_EQ(MemberArray(text, "Schedule", "List").substr(0, 25), "\"Aucun\",\"Toujours valide\"");
    EXPECT_EQ(MemberArray(text, "MultiswipeOptions", "List").substr(0, 8), "\"Aucun\",");
    // Without a driver file the pages still get an array: the fixed choice.
    EXPECT_EQ(MemberArray(text, "ReaderDrivers", "List"), "\"Aucun\"");
    // The driver list comes last, so this shows that the text is still closed properly after the
    // fixed choice took the place of the missing array.
    EXPECT_EQ(text.substr(text.size() - 2), "}}");
}

TEST_F(ComponentList, FlagsComeFromTheControllerTables)
{
    CController controller(false);
    controller.definition.webInputCount = 8;
    // Starts from a model with flags already set, so the false values below prove that
    // ReadComponentFlags overwrites them and does not just leave them alone.
    ComponentListModel flags = EnglishModel();
    ReadComponentFlags(controller, &flags);
    EXPECT_EQ(flags.inputCount, 8u);
    // No component objects: nothing is defined.
    for (bool d : flags.relayDefined)
        EXPECT_FALSE(d);
    for (bool d : flags.inputDefined)
        EXPECT_FALSE(d);
    for (bool d : flags.doorDefined)
        EXPECT_FALSE(d);
}
