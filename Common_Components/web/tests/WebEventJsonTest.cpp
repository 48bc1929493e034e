/*
 * Checks, character for character, the JSON text that CWebEventJson appends for an event record.
 * Record packs an event into raw bytes, Format runs it through a new formatter with one language
 * object and the table lookup, and the result is compared with kHead plus the tail written in the
 * test. SetUp has to load both languages and fill the lookup first, since texts, user names and
 * card formats come from there. The later tests leave the tables: texts before any load, codes
 * that give no object, the single text functions, and a language reload on a second thread.
 */
#include <gtest/gtest.h>
#include <atomic>
#include <map>
#include <thread>
#include <string>
#include "web/CWebEventJson.h"
#include "web/tests/WebTestSupport.h"

using webtest::Cp1252;
using webtest::kHtml;

namespace {

// A user as stored under one card number. The map key is the card that was presented, so it may
// differ from firstCard: 4242 leads to a user whose first card is 0x99.
struct WebUser {
    uint32_t index;
    std::string name;
    CardNumber firstCard;
};

// The web definitions and users as the formatter sees them.
class TableLookup : public IWebEventLookup {
public:
    AnsiString DoorName(unsigned door) const override
    {
        static const char* const names[] = {"Front", "Back", "Garage", "Office"};
        // Door numbers count from 0. From 4 up the name is empty, and as the parameter is
        // unsigned, a number that wrapped below zero ends here too instead of indexing the array.
        return door < 4 ? names[door] : "";
    }
    bool FindCardUser(CardNumber card, uint32_t& userIndex, AnsiString& userName,
                      CardNumber& firstCard) const override
    {
        auto it = users.find(card);
        if (it == users.end())
            return false;
        // The three outputs are written on a hit only; after a miss the caller's variables keep
        // what they held, so the return value has to be tested first.
        userIndex = it->second.index;
        userName = it->second.name.c_str();
        firstCard = it->second.firstCard;
        return true;
    }
    // The two codes differ so that a mix-up shows in the text: a first card 0x1200AB is expected
    // as 12:00AB, a second card 4242 as 0004242. A card without a user is expected in the first
    // form, as 34:00CD.
    CardFormatCode FirstCardFormat() const override { return 0; }
    CardFormatCode SecondCardFormat() const override { return 5; }

    // Keyed by card, not by user; a user with several cards would need one entry for each card
    // that a test presents.
    std::map<CardNumber, WebUser> users;
};

// 2021-02-17 19:01:05, the code, the component, the status bytes and V.
EventRecord Record(uint8_t code, uint16_t component, uint8_t lo, uint8_t hi, uint64_t v)
{
    EventRecord r = {};
    r.second = 5;
    r.minute = 1;
    r.hour = 19;
    r.day = 17;
    r.month = 2;
    r.year = 21;
    r.century = 20;
    r.code = code;
    // The component goes low byte first: 258 is stored as 2, 1. The module case with 258 needs
    // both bytes, as the low one alone would be module 2, whose door is Front, while no door name
    // is expected.
    r.data[0] = static_cast<uint8_t>(component);
    r.data[1] = static_cast<uint8_t>(component >> 8);
    r.data[2] = lo;
    r.data[3] = hi;
    for (int i = 0; i < 8; ++i)
        r.data[4 + i] = static_cast<uint8_t>(v >> (8 * i));
    return r;
}

// The opening brace and the first field of the object; the tails in the tables bring the closing
// brace. It has to agree with the time set in Record.
const std::string kHead = "{\"DT\":\"2021/02/17, 19:01:05\",";

class WebEventJsonTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A failed ASSERT in SetUp keeps the test body from running, so no case is compared
        // against texts that were not loaded.
        ASSERT_TRUE(english.LoadLanguage(WebLanguageEnglish, kHtml));
        ASSERT_TRUE(french.LoadLanguage(WebLanguageFrench, kHtml));
        lookup.users[0x1200AB] = {7, "Alice", 0x1200AB};
        lookup.users[4242] = {9, "Bob", 0x99};   // Bob's second card
        // The quotes and the backslash have to come out escaped in the JSON, while the apostrophe
        // stays as it is.
        lookup.users[0x10001] = {11, "Eve \"E\" \\ O'Neil", 0x10001};
    }
    // Returns just what the formatter appended. Each call makes its own formatter, so the cases
    // can't influence one another through it; the language object and the lookup are shared
    // between calls.
    std::string Format(const CWebLanguage& texts, const EventRecord& r)
    {
        CWebEventJson formatter(texts, lookup);
        // The bracket proves that the formatter appends. If it replaced the text, substr(1) would
        // cut off the object's own first brace and the comparison would fail.
        AnsiString out("[");
        formatter.FormatEventJson(out, r);
        return out.std_str().substr(1);
    }

    // Declared first, so it is constructed before the language objects and destroyed after them.
    webtest::SiteRoot root;
    CWebLanguage english;
    CWebLanguage french;
    TableLookup lookup;
};

}  // namespace

// A known number without a text and an unknown number differ: controller event 95 gives an empty
// St and a quoted Cc of "0", while 97 repeats its number as St and has Cc as a bare 0. The same
// bare 0 is expected for unknown door, module and access numbers.
TEST_F(WebEventJsonTest, EventRecordsInEnglish)
{
    // Some rows pin how V is read. Relay source 515 is 0x203, and its low byte 3 shows as input 4,
    // counted from 1; schedule 0x103 shows its low byte 3 unchanged. The invalid keypad code
    // 0x030201 is read with its three bytes reversed, 0x010203, which is 66051. For the lock byte
    // 0x22, V decides the source: 0 means an operator, 269 an event.
    struct {
        const char* what;
        EventRecord record;
        // Compared as plain text, so the order of the fields counts as well: Cc comes second for
        // inputs but last for doors. Optional fields are part of the check too; a door event has
        // Ex only when its hi byte isn't 0.
        std::string json;   // after "DT"
    } const cases[] = {
        {"controller event", Record(2, 0, 0, 0, 12),
         "\"Co\":\"0\",\"Ct\":\"Controller\",\"Sn\":\"12\",\"St\":\"Critical battery\",\"Cc\":\"4\"}"},
        {"controller event without a text", Record(2, 0, 0, 0, 95),
         "\"Co\":\"0\",\"Ct\":\"Controller\",\"Sn\":\"95\",\"St\":\"\",\"Cc\":\"0\"}"},
        {"unknown controller event", Record(2, 0, 0, 0, 97),
         "\"Co\":\"0\",\"Ct\":\"Controller\",\"Sn\":\"97\",\"St\":\"97\",\"Cc\":0}"},
        {"door event", Record(3, 2, 1, 0, 0),
         "\"Co\":\"2\",\"Ct\":\"Door\",\"Sn\":\"1\",\"St\":\"Door forced open\",\"Cc\":\"2\"}"},
        {"door contact disabled by a schedule", Record(3, 2, 1, 2, 0),
         "\"Co\":\"2\",\"Ct\":\"Door\",\"Ex\":\"Door contact disabled by a schedule\",\"Sn\":\"1\","
         "\"St\":\"Door forced open\",\"Cc\":\"2\"}"},
        {"door contact disabled, unknown reason", Record(3, 0, 10, 9, 0),
         "\"Co\":\"0\",\"Ct\":\"Door\",\"Ex\":\"Door contact disabled\",\"Sn\":\"10\","
         "\"St\":\"Door closed/normal condition\",\"Cc\":\"16\"}"},
        {"unknown door event", Record(3, 1, 60, 0, 0),
         "\"Co\":\"1\",\"Ct\":\"Door\",\"Sn\":\"60\",\"St\":\"60\",\"Cc\":0}"},
        {"input supervision", Record(4, 5, 0x20, 1, 0),
         "\"Co\":\"5\",\"Cc\":\"6\",\"Ct\":\"Input\",\"Ex\":\"\",\"Sn\":\"1\",\"St\":\"Input continuous supervision\"}"},
        {"input back from supervision", Record(4, 5, 0, 1, 0),
         "\"Co\":\"5\",\"Cc\":\"6\",\"Ct\":\"Input\",\"Ex\":\"\",\"Sn\":\"0\",\"St\":\"Input return to normal\"}"},
        {"input alarm, tamper, trouble", Record(4, 3, 0x8C, 2, 0),
         "\"Co\":\"3\",\"Cc\":\"2\",\"Ct\":\"Input\",\"Ex\":\"\",\"Sn\":\"4\","
         "\"St\":\"Input in alarm, tamper, trouble\"}"},
        {"input alarm", Record(4, 3, 0x02, 2, 0),
         "\"Co\":\"3\",\"Cc\":\"2\",\"Ct\":\"Input\",\"Ex\":\"\",\"Sn\":\"2\",\"St\":\"Input in alarm\"}"},
        {"input normal", Record(4, 3, 0, 2, 0),
         "\"Co\":\"3\",\"Cc\":\"5\",\"Ct\":\"Input\",\"Ex\":\"\",\"Sn\":\"0\","
         "\"St\":\"Input restored or in normal condition\"}"},
        {"input shunted temporarily by disarming", Record(4, 8, 0x41, 3, 258),
         "\"Co\":\"8\",\"Cc\":\"6\",\"Ct\":\"Input\",\"Ex\":\"Door disarmed - Alarm interface\",\"Sn\":\"5\","
         "\"St\":\"Input shunted temporarily\"}"},
        {"input shunted by input 17", Record(4, 8, 0x40, 4, 17),
         "\"Co\":\"8\",\"Cc\":\"6\",\"Ct\":\"Input\",\"Ex\":\"17\",\"Sn\":\"5\",\"St\":\"Input shunted\"}"},
        {"input shunted by an existing report", Record(4, 8, 0x40, 4, 65535),
         "\"Co\":\"8\",\"Cc\":\"6\",\"Ct\":\"Input\",\"Ex\":\"by existing report\",\"Sn\":\"5\","
         "\"St\":\"Input shunted\"}"},
        {"input unshunted", Record(4, 8, 0, 3, 17),
         "\"Co\":\"8\",\"Cc\":\"16\",\"Ct\":\"Input\",\"Ex\":\"\",\"Sn\":\"0\",\"St\":\"Input unshunted\"}"},
        {"module event of the second door's module", Record(5, 3, 8, 0, 0),
         "\"Co\":\"3\",\"Ct\":\"Module\",\"Sn\":\"8\",\"St\":\"Controller module AC power failure\",\"Cc\":\"4\","
         "\"Ex\":\"Back\"}"},
        {"unknown module event", Record(5, 3, 50, 0, 0),
         "\"Co\":\"3\",\"Ct\":\"Module\",\"Sn\":\"50\",\"St\":\"50\",\"Cc\":0,\"Ex\":\"Back\"}"},
        {"module that serves no door", Record(5, 258, 0, 0, 0),
         "\"Co\":\"258\",\"Ct\":\"Module\",\"Sn\":\"0\",\"St\":\"Controller module hard reset\",\"Cc\":\"7\","
         "\"Ex\":\"\"}"},
        {"access granted, door opened, first card", Record(9, 0, 0x04, 0, 0x1200AB),
         "\"Co\":\"0\",\"Ct\":\"Access\",\"St\":\"Access granted, Access - door opened\",\"Cc\":\"5\",\"Sn\":\"7\","
         "\"Ex\":\"12:00AB (Alice)\"}"},
        {"access granted on a second card", Record(9, 1, 0, 48, 4242),
         "\"Co\":\"1\",\"Ct\":\"Access\",\"St\":\"Access granted\",\"Cc\":\"5\",\"Sn\":\"9\","
         "\"Ex\":\"0004242 (Bob)\"}"},
        {"access denied by an interlock", Record(9, 1, 0x02, 0, 0x1200AB),
         "\"Co\":\"1\",\"Ct\":\"Access\",\"St\":\"Access denied - Interlock active\",\"Cc\":\"2\",\"Sn\":\"7\","
         "\"Ex\":\"12:00AB (Alice)\"}"},
        {"traced card of bad level", Record(9, 1, 0x08, 5, 0x3400CD),
         "\"Co\":\"1\",\"Ct\":\"Access\",\"St\":\"Access denied - Bad access level, Card traced\",\"Cc\":\"2\","
         "\"Sn\":\"\",\"Ex\":\"34:00CD\"}"},
        {"unknown card", Record(9, 0, 0, 2, 0x3400CD),
         "\"Co\":\"0\",\"Ct\":\"Access\",\"St\":\"Access denied - Card unknown\",\"Cc\":\"2\",\"Sn\":\"\","
         "\"Ex\":\"34:00CD\"}"},
        {"invalid keypad code", Record(9, 0, 0, 3, 0x030201),
         "\"Co\":\"0\",\"Ct\":\"Access\",\"St\":\"Access denied - Invalid keypad code\",\"Cc\":\"2\",\"Sn\":\"\","
         "\"Ex\":\"66051\"}"},
        {"unknown access status", Record(9, 0, 0x0F, 60, 0x3400CD),
         "\"Co\":\"0\",\"Ct\":\"Access\",\"St\":\"60\",\"Cc\":0,\"Sn\":\"\",\"Ex\":\"34:00CD\"}"},
        {"user name with quotes and a backslash", Record(9, 0, 0, 0, 0x10001),
         "\"Co\":\"0\",\"Ct\":\"Access\",\"St\":\"Access granted\",\"Cc\":\"5\",\"Sn\":\"11\","
         "\"Ex\":\"01:0001 (Eve \\\"E\\\" \\\\ O'Neil)\"}"},
        {"access granted not used", Record(10, 2, 0, 0, 0),
         "\"Co\":\"2\",\"Ct\":\"AccessResult\",\"Sn\":\"1\",\"St\":\"Timeout on access granted\",\"Cc\":\"6\"}"},
        {"first person in disabled", Record(10, 2, 3, 0, 0),
         "\"Co\":\"2\",\"Ct\":\"AccessResult\",\"Sn\":\"2\",\"St\":\"First person in function disabled\","
         "\"Cc\":\"6\"}"},
        {"door unlocked, no source", Record(15, 1, 0x20, 0, 0),
         "\"Co\":\"1\",\"Ct\":\"Lock\",\"Cc\":\"6\",\"St\":\"Door unlocked\",\"Ex\":\"\",\"Sn\":\"0\"}"},
        {"door unlocked by a schedule", Record(15, 1, 0x24, 0, 3),
         "\"Co\":\"1\",\"Ct\":\"Lock\",\"Cc\":\"6\",\"St\":\"Door unlocked by a schedule\",\"Ex\":\"3\","
         "\"Sn\":\"1\"}"},
        {"door unlocked temporarily by an exit request", Record(15, 1, 0x68, 0, 260),
         "\"Co\":\"1\",\"Ct\":\"Lock\",\"Cc\":\"6\",\"St\":\"Door temporarily unlocked by event\","
         "\"Ex\":\"by first request to exit\",\"Sn\":\"2\"}"},
        {"operator unlock by double swipe counts as an event", Record(15, 1, 0x22, 0, 269),
         "\"Co\":\"1\",\"Ct\":\"Lock\",\"Cc\":\"6\",\"St\":\"Door unlocked by event\","
         "\"Ex\":\"by double swipe\",\"Sn\":\"2\"}"},
        {"door unlocked by an operator", Record(15, 1, 0x22, 0, 0),
         "\"Co\":\"1\",\"Ct\":\"Lock\",\"Cc\":\"6\",\"St\":\"Door unlocked by an operator\",\"Ex\":\"\","
         "\"Sn\":\"0\"}"},
        {"event source above 271", Record(15, 1, 0x28, 0, 300),
         "\"Co\":\"1\",\"Ct\":\"Lock\",\"Cc\":\"6\",\"St\":\"Door unlocked by event\",\"Ex\":\"\",\"Sn\":\"2\"}"},
        {"door locked, unlock overridden", Record(15, 1, 0x18, 0, 0),
         "\"Co\":\"1\",\"Ct\":\"Lock\",\"Cc\":\"16\","
         "\"St\":\"Door locked Unlock overridden by door armed by event\",\"Sn\":\"\"}"},
        {"relay activated by a forced door", Record(17, 4, 0xA0, 0, 262),
         "\"Co\":\"4\",\"Ct\":\"Relay\",\"Cc\":\"6\",\"St\":\"Relay activated by event\","
         "\"Ex\":\" Door forced open\",\"Sn\":\"2\"}"},
        {"relay activated by an input's tamper", Record(17, 4, 0xA0, 0, 515),
         "\"Co\":\"4\",\"Ct\":\"Relay\",\"Cc\":\"6\",\"St\":\"Relay activated by event\",\"Ex\":\"4\",\"Sn\":\"2\"}"},
        {"relay activated by an input's trouble", Record(17, 4, 0xA0, 0, 770),
         "\"Co\":\"4\",\"Ct\":\"Relay\",\"Cc\":\"6\",\"St\":\"Relay activated by event\",\"Ex\":\"3\",\"Sn\":\"2\"}"},
        {"relay by triple swipe", Record(17, 4, 0x20, 0, 312),
         "\"Co\":\"4\",\"Ct\":\"Relay\",\"Cc\":\"6\",\"St\":\"Relay activated by event\","
         "\"Ex\":\" by triple swipe\",\"Sn\":\"2\"}"},
        {"relay by operator, temporarily", Record(17, 4, 0x20, 1, 0),
         "\"Co\":\"4\",\"Ct\":\"Relay\",\"Cc\":\"6\",\"St\":\"Relay activated by an operator temporarily\","
         "\"Ex\":\"\",\"Sn\":\"0\"}"},
        {"relay by schedule", Record(17, 4, 0x60, 0, 0x103),
         "\"Co\":\"4\",\"Ct\":\"Relay\",\"Cc\":\"6\",\"St\":\"Relay activated by a schedule\",\"Ex\":\"3\","
         "\"Sn\":\"1\"}"},
        {"relay deactivated", Record(17, 4, 0x00, 0, 0),
         "\"Co\":\"4\",\"Ct\":\"Relay\",\"Cc\":\"16\",\"St\":\"Relay deactivated by an operator\",\"Sn\":\"\"}"},
        {"relay deactivated, source kind 3", Record(17, 4, 0xC0, 0, 0),
         "\"Co\":\"4\",\"Ct\":\"Relay\",\"Cc\":\"16\",\"St\":\"Relay deactivated\",\"Sn\":\"\"}"},
    };
    // EXPECT rather than ASSERT lets the remaining rows run after a mismatch, and the printed name
    // tells which row failed.
    for (const auto& c : cases)
        EXPECT_EQ(Format(english, c.record), kHead + c.json) << c.what;
}

// Only St and the texts in Ex are translated; the field names and the Ct values stay English,
// since a reader of the JSON tells the objects apart by them.
TEST_F(WebEventJsonTest, EventRecordsInFrench)
{
    struct {
        EventRecord record;
        // The u8 literals are UTF-8 whatever the compiler's own character set is. Storing them in
        // a std::string works up to C++17; C++20 gives them another character type.
        std::string json;
    } const cases[] = {
        {Record(2, 0, 0, 0, 12),
         "\"Co\":\"0\",\"Ct\":\"Controller\",\"Sn\":\"12\",\"St\":\"Batterie critique\",\"Cc\":\"4\"}"},
        {Record(3, 2, 1, 2, 0),
         u8"\"Co\":\"2\",\"Ct\":\"Door\",\"Ex\":\"Contact de porte désactivé par un horaire\",\"Sn\":\"1\","
         u8"\"St\":\"Porte forcée\",\"Cc\":\"2\"}"},
        {Record(4, 3, 0x8C, 2, 0),
         u8"\"Co\":\"3\",\"Cc\":\"2\",\"Ct\":\"Input\",\"Ex\":\"\",\"Sn\":\"4\","
         u8"\"St\":\"Entrée en alarme, sabotage, problème\"}"},
        {Record(17, 4, 0xA0, 0, 262),
         u8"\"Co\":\"4\",\"Ct\":\"Relay\",\"Cc\":\"6\",\"St\":\"Relais activé par événement\","
         u8"\"Ex\":\" Porte forcée\",\"Sn\":\"2\"}"},
        {Record(15, 1, 0x22, 0, 0),
         u8"\"Co\":\"1\",\"Ct\":\"Lock\",\"Cc\":\"6\",\"St\":\"Porte déverrouillée par un opérateur\","
         u8"\"Ex\":\"\",\"Sn\":\"0\"}"},
    };
    // The expected tail is converted to code page 1252, where é is one byte instead of two in
    // UTF-8. kHead is plain ASCII and needs no conversion.
    for (const auto& c : cases)
        EXPECT_EQ(Format(french, c.record), kHead + Cp1252(c.json));
}

// With no language loaded St falls back to the event number, but Cc is still "4" as in English, so
// it doesn't depend on the loaded texts.
TEST_F(WebEventJsonTest, BeforeAnyLoadTheNumbersStandIn)
{
    CWebLanguage builtIn;
    EXPECT_EQ(Format(builtIn, Record(2, 0, 0, 0, 12)),
              kHead + "\"Co\":\"0\",\"Ct\":\"Controller\",\"Sn\":\"12\",\"St\":\"12\",\"Cc\":\"4\"}");
}

TEST_F(WebEventJsonTest, CodesWithoutAnObjectAppendNothing)
{
    // An empty result means that not even the DT field was written. The cast to int makes a
    // failure print the code as a number and not as a character.
    for (uint8_t code : {0, 1, 6, 7, 14, 16, 21, 90, 96, 255})
        EXPECT_EQ(Format(english, Record(code, 1, 1, 1, 1)), "") << int(code);
}

// Calls the text functions directly to reach values at the edges. Modules 2 to 5 belong to doors 0
// to 3, so 1 and 6 have no name; relay source 286 and shunt source 261 have no text and give
// Unknown.
TEST_F(WebEventJsonTest, SourceTexts)
{
    CWebEventJson f(english, lookup);
    EXPECT_EQ(f.RelaySourceText(258), "by an operator temporarily");
    EXPECT_EQ(f.RelaySourceText(260), "Controller AC power failed");
    EXPECT_EQ(f.RelaySourceText(282), "by extended one-time access by operator");
    EXPECT_EQ(f.RelaySourceText(511), "by existing report");
    EXPECT_EQ(f.RelaySourceText(286), "Unknown");
    EXPECT_EQ(f.RelaySourceText(0), "Unknown");
    EXPECT_EQ(f.ShuntSourceText(257), "by an operator");
    EXPECT_EQ(f.ShuntSourceText(260), "Starting entry delay - Alarm interface");
    EXPECT_EQ(f.ShuntSourceText(261), "Unknown");
    EXPECT_EQ(f.ModuleDoorName(2), "Front");
    EXPECT_EQ(f.ModuleDoorName(5), "Office");
    EXPECT_EQ(f.ModuleDoorName(1), "");
    EXPECT_EQ(f.ModuleDoorName(6), "");
    // Starts at a value that none of the calls should return, so an output left unwritten is
    // noticed. The number follows the bits: 0x80 gives 2, and 0x88, with tamper added, gives 3.
    uint8_t number = 9;
    EXPECT_EQ(f.InputStateText(0x80, number), "Input in alarm");
    EXPECT_EQ(number, 2);
    EXPECT_EQ(f.InputStateText(0x88, number), "Input in alarm, tamper");
    EXPECT_EQ(number, 3);
}

// A language reload on the request thread while the service thread formats
// events: every object shows one language's text, never a torn one.
TEST_F(WebEventJsonTest, ReloadWhileFormattingShowsWholeTexts)
{
    CWebLanguage shared;
    ASSERT_TRUE(shared.LoadLanguage(WebLanguageEnglish, kHtml));
    // The references come from the two language objects that no thread reloads. This record
    // carries two translated texts, Ex and St, so an object with one text from each language
    // matches neither reference.
    const std::string inEnglish = Format(english, Record(3, 2, 1, 2, 0));
    const std::string inFrench = Format(french, Record(3, 2, 1, 2, 0));
    std::atomic<bool> stop(false);
    // The thread uses shared and stop by reference, so it has to be joined before they go out of
    // scope.
    std::thread reloader([&] {
        for (int i = 0; i < 40; ++i)
            shared.LoadLanguage(i % 2 == 0 ? WebLanguageFrench : WebLanguageEnglish, kHtml);
        // Set after the last load, so formatting goes on for as long as loads can still happen.
        stop = true;
    });
    int seen = 0;
    // The test on seen ensures at least one formatted event even when the reloads finish before
    // this loop starts.
    while (!stop || seen == 0) {
        std::string json = Format(shared, Record(3, 2, 1, 2, 0));
        if (json != inEnglish && json != inFrench) {
            ADD_FAILURE() << json;
            // Leaves the loop but not the test, because join must still be reached: destroying a
            // thread that is still joinable ends the whole program.
            break;
        }
        ++seen;
    }
    reloader.join();
}
