/*
 * Checks the nine text tables of CWebLanguage with their built-in values, after a load from
 * MessagesLanguage.txt and after a refused load. Tests that touch files first make a SiteRoot,
 * then load or overwrite a file below kHtml and read the public tables directly. Texts are matched
 * to entries by position, so many checks pick the first or last index of a table, where a shift by
 * one line shows. The last two tests bypass LoadLanguage: one hands single sections to the parser,
 * the other rewrites WebPagesLanguage.json, which names the language of the pages.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <string>
#include <vector>
#include "web/CWebLanguage.h"
#include "web/tests/WebTestSupport.h"

using webtest::Cp1252;
using webtest::kHtml;

namespace {

// The texts of every table, to see what a load changed.
std::vector<std::string> Snapshot(const CWebLanguage& t)
{
    // The tables are appended in a fixed order, so two snapshots can be compared element by
    // element. Event entries carry their colour too: controller event 12 gives "12#4" before a
    // load, and a changed colour breaks equality just as a changed text does.
    std::vector<std::string> all;
    for (const EventText& e : t.aControllerEvents)
        all.push_back(e.Text.std_str() + "#" + std::to_string(e.ColorCode));
    for (const EventText& e : t.aDoorMessage)
        all.push_back(e.Text.std_str() + "#" + std::to_string(e.ColorCode));
    for (const EventText& e : t.aModuleEvents)
        all.push_back(e.Text.std_str() + "#" + std::to_string(e.ColorCode));
    for (const EventText& e : t.aAccessStatus)
        all.push_back(e.Text.std_str() + "#" + std::to_string(e.ColorCode));
    for (const AnsiString& s : t.aUnlockSource)
        all.push_back(s.std_str());
    for (const AnsiString& s : t.aMultiswipeOptions)
        all.push_back(s.std_str());
    for (const AnsiString& s : t.aEventsPieces)
        all.push_back(s.std_str());
    for (const AnsiString& s : t.aDefaultCoList)
        all.push_back(s.std_str());
    for (const AnsiString& s : t.aCoStatus)
        all.push_back(s.std_str());
    return all;
}

// A language file with one block made of the given body.
std::string Block(const std::string& language, const std::string& body)
{
    // The body must end with its own line break, or the end marker would land on the line of the
    // last text.
    return "[" + language + "***START]\r\n" + body + "[" + language + "***END]\r\n";
}

}  // namespace

TEST(WebLanguage, BuiltInDefaultsBeforeAnyLoad)
{
    CWebLanguage t;
    EXPECT_EQ(t.LanguageLoaded, 0);
    // An entry that was never loaded reads as its own index, which is how the later tests
    // recognise an unfilled one.
    EXPECT_EQ(t.aControllerEvents[12].Text, "12");
    EXPECT_EQ(t.aControllerEvents[12].ColorCode, 4);
    EXPECT_EQ(t.aControllerEvents[94].Text, "94");
    // Entries 95 and 96 are exceptions: they start empty instead of reading "95" and "96".
    EXPECT_EQ(t.aControllerEvents[95].Text, "");
    EXPECT_EQ(t.aControllerEvents[96].Text, "");
    EXPECT_EQ(t.aControllerEvents[96].ColorCode, 0);
    EXPECT_EQ(t.aDoorMessage[55].Text, "55");
    EXPECT_EQ(t.aDoorMessage[55].ColorCode, 8);
    EXPECT_EQ(t.aModuleEvents[37].Text, "37");
    EXPECT_EQ(t.aModuleEvents[38].Text, "");
    EXPECT_EQ(t.aAccessStatus[51].Text, "51");
    EXPECT_EQ(t.aAccessStatus[44].ColorCode, 5);
    EXPECT_EQ(t.aUnlockSource[0], "0");
    EXPECT_EQ(t.aUnlockSource[1], "1");
    // From index 2 on, the checked defaults are the index plus 255: 2 gives 257 and 17 gives 272.
    EXPECT_EQ(t.aUnlockSource[2], "257");
    EXPECT_EQ(t.aUnlockSource[17], "272");
    EXPECT_EQ(t.aEventsPieces[32], "32");
    EXPECT_EQ(t.aCoStatus[12], "12");
    // The schedule keys stand outside the object. Days run from 0 to 6 and the holiday key
    // continues with 7.
    EXPECT_EQ(ScheduleDayKeys[0], "0");
    EXPECT_EQ(ScheduleDayKeys[6], "6");
    EXPECT_EQ(ScheduleHolidayKey, "7");
}

// Every block of the shipped file fills every table up to its last text,
// and the entries that have no text keep their built-in default.
TEST(WebLanguage, ShippedFileFillsEveryTableInEveryLanguage)
{
    webtest::SiteRoot root;
    for (uint32_t language = 0; language < 4; ++language) {
        SCOPED_TRACE(CWebLanguage::LanguageName(language));
        // A new object per language starts from the defaults again, so a text left by the previous
        // language cannot pass for a loaded one.
        CWebLanguage t;
        EXPECT_TRUE(t.LoadLanguage(language, kHtml));
        EXPECT_EQ(t.LanguageLoaded, 1);
        // The default of entry i is the number i as text, so a difference proves that the load
        // replaced it.
        for (unsigned i = 0; i < 95; ++i)
            EXPECT_NE(t.aControllerEvents[i].Text, AnsiString(static_cast<int>(i))) << i;
        EXPECT_EQ(t.aControllerEvents[95].Text, "");
        EXPECT_EQ(t.aControllerEvents[96].Text, "");
        // In the other tables the last entry with a text stands for the whole section: one text
        // too few would leave it at its default.
        EXPECT_NE(t.aDoorMessage[55].Text, "55");
        EXPECT_NE(t.aModuleEvents[37].Text, "37");
        EXPECT_EQ(t.aModuleEvents[38].Text, "");
        EXPECT_NE(t.aAccessStatus[51].Text, "51");
        EXPECT_NE(t.aUnlockSource[17], "272");
        EXPECT_NE(t.aMultiswipeOptions[9], "9");
        EXPECT_NE(t.aEventsPieces[32], "32");
        EXPECT_NE(t.aDefaultCoList[5], "5");
        EXPECT_NE(t.aCoStatus[12], "12");
        // The colours are built in, whatever the language.
        EXPECT_EQ(t.aControllerEvents[12].ColorCode, 4);
        EXPECT_EQ(t.aDoorMessage[10].ColorCode, 16);
    }
}

TEST(WebLanguage, EnglishTextsOfTheShippedFile)
{
    webtest::SiteRoot root;
    CWebLanguage t;
    // The load is asserted, since without it each comparison below would fail against a default
    // and hide the cause.
    ASSERT_TRUE(t.LoadLanguage(WebLanguageEnglish, kHtml));
    EXPECT_EQ(t.aControllerEvents[0].Text, "Controller in Factory Default DHCP");
    EXPECT_EQ(t.aControllerEvents[12].Text, "Critical battery");
    EXPECT_EQ(t.aControllerEvents[94].Text, "Database restore failed, controller type mismatch");
    EXPECT_EQ(t.aDoorMessage[1].Text, "Door forced open");
    EXPECT_EQ(t.aModuleEvents[37].Text, "Controller module firmware update canceled");
    EXPECT_EQ(t.aAccessStatus[51].Text, "Access denied - Card count limit reached");
    // This is the entry whose default is "257": the file fills it by position, not by that number.
    EXPECT_EQ(t.aUnlockSource[2], "by an operator");
    EXPECT_EQ(t.aMultiswipeOptions[0], "None");
    EXPECT_EQ(t.aEventsPieces[29], "Login attempt by another user");
    EXPECT_EQ(t.aDefaultCoList[4], "Door - Exit");
    EXPECT_EQ(t.aCoStatus[7], "External DC,");
}

TEST(WebLanguage, UnknownLanguageNumberLoadsEnglish)
{
    webtest::SiteRoot root;
    CWebLanguage t;
    // 7 is outside the language numbers 0 to 3. The load falls back to English and still reports
    // success.
    ASSERT_TRUE(t.LoadLanguage(7, kHtml));
    EXPECT_EQ(t.aControllerEvents[10].Text, "Battery normal");
}

TEST(WebLanguage, SwitchingLanguagesReproducesTheTextsExactly)
{
    webtest::SiteRoot root;
    CWebLanguage t;
    ASSERT_TRUE(t.LoadLanguage(WebLanguageFrench, kHtml));
    // The comparison is by bytes: "é" takes two bytes in UTF-8 but one in code page 1252, so the
    // literal is converted first.
    EXPECT_EQ(t.aDoorMessage[1].Text, Cp1252(u8"Porte forcée"));
    // The same object is used throughout. French is recorded, overwritten by English and loaded
    // again, so an English text left behind would make the two snapshots differ.
    std::vector<std::string> french = Snapshot(t);
    ASSERT_TRUE(t.LoadLanguage(WebLanguageEnglish, kHtml));
    EXPECT_EQ(t.aDoorMessage[1].Text, "Door forced open");
    ASSERT_TRUE(t.LoadLanguage(WebLanguageFrench, kHtml));
    EXPECT_EQ(Snapshot(t), french);
    ASSERT_TRUE(t.LoadLanguage(WebLanguageSpanish, kHtml));
    EXPECT_EQ(t.aControllerEvents[10].Text, Cp1252(u8"Batería normal"));
    ASSERT_TRUE(t.LoadLanguage(WebLanguageItalian, kHtml));
    EXPECT_EQ(t.aDefaultCoList[0], Cp1252(u8"Relè"));
    // After five loads the entry without a text is still empty, so no language has spilled over
    // into it.
    EXPECT_EQ(t.aControllerEvents[95].Text, "");
}

TEST(WebLanguage, OnlyTheQuotedTextOfALineCounts)
{
    webtest::SiteRoot root;
    root.Write(std::string(kHtml) + "MessagesLanguage.txt",
               Block("ENGLISH",
                     "[aControllerEvents]\r\n-\"Zero\"\t\r\n\r\n-\"One\"\r\n  \"Two\" trailing words\r\n"
                     "[aEventsPieces]\r\n+\"Login attempt by another user\"\r\n"));
    CWebLanguage t;
    // The result is not checked here, because the block holds two of the nine sections and a
    // missing section makes the load report false.
    t.LoadLanguage(WebLanguageEnglish, kHtml);
    EXPECT_EQ(t.aControllerEvents[0].Text, "Zero");
    EXPECT_EQ(t.aControllerEvents[1].Text, "One");
    EXPECT_EQ(t.aControllerEvents[2].Text, "Two");
    // The blank line used up no index: three quoted texts fill entries 0 to 2, and entry 3 keeps
    // its default.
    EXPECT_EQ(t.aControllerEvents[3].Text, "3");
    EXPECT_EQ(t.aEventsPieces[0], "Login attempt by another user");
}

// Files whose block or sections are malformed: what was refused keeps the
// texts it held, nothing lands in the wrong table.
TEST(WebLanguage, MalformedBlocksAreRefused)
{
    // One text per section, each with its own letter, so a text that lands in the wrong table is
    // recognised at once. Entry 1 of a table stays at its default "1".
    const std::string all9 =
        "[aControllerEvents]\r\n\"C0\"\r\n[aDoorMessage]\r\n\"D0\"\r\n[aModuleEvents]\r\n\"M0\"\r\n"
        "[aAccessStatus]\r\n\"A0\"\r\n[aUnlockSource]\r\n\"U0\"\r\n[aMultiswipeOptions]\r\n\"O0\"\r\n"
        "[aEventsPieces]\r\n\"P0\"\r\n[aDefaultCoList]\r\n\"L0\"\r\n[aCoStatus]\r\n\"S0\"\r\n";
    struct Case {
        const char* what;
        std::string file;
        // Expected return value. It can be false although some sections were accepted, as in the
        // case with a missing header.
        bool loaded;
        const char* controller0;   // aControllerEvents 0 afterwards
        const char* door0;         // aDoorMessage 0
        const char* door1;         // aDoorMessage 1
        const char* coStatus0;     // aCoStatus 0
    };
    // The out-of-order case moves the last section to the front and still loads whole, so sections
    // are found by header, not by sequence. In the unclosed-quote case "D0" is kept, the open text
    // is dropped and the later sections still load; its block has no aControllerEvents section, so
    // controller entry 0 stays "0".
    const Case cases[] = {
        {"well formed", Block("ENGLISH", all9), true, "C0", "D0", "1", "S0"},
        {"no end marker", "[ENGLISH***START]\r\n" + all9, false, "0", "0", "1", "0"},
        {"end before start", "[ENGLISH***END]\r\n[ENGLISH***START]\r\n" + all9, false, "0", "0", "1", "0"},
        {"other language only", Block("FRENCH", all9), false, "0", "0", "1", "0"},
        {"section header missing",
         Block("ENGLISH", "[aControllerEvents]\r\n\"C0\"\r\n\"C1\"\r\n[aCoStatus]\r\n\"S0\"\r\n"), false, "C0", "0",
         "1", "S0"},
        {"headers out of order",
         Block("ENGLISH", "[aCoStatus]\r\n\"S0\"\r\n" + all9.substr(0, all9.find("[aCoStatus]"))), true, "C0", "D0",
         "1", "S0"},
        {"unclosed quote", Block("ENGLISH", "[aDoorMessage]\r\n\"D0\"\r\n\"D1 never closed\r\n" + all9.substr(
                                                 all9.find("[aModuleEvents]"))),
         false, "0", "D0", "1", "S0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        webtest::SiteRoot root;
        root.Write(std::string(kHtml) + "MessagesLanguage.txt", c.file);
        // A fresh object makes "the texts it held" the built-in defaults, which the expected
        // values rely on.
        CWebLanguage t;
        EXPECT_EQ(t.LoadLanguage(WebLanguageEnglish, kHtml), c.loaded);
        // The flag says that a load has ended, not that it succeeded: it is 1 for the refused
        // files too.
        EXPECT_EQ(t.LanguageLoaded, 1);
        EXPECT_EQ(t.aControllerEvents[0].Text, c.controller0);
        EXPECT_EQ(t.aDoorMessage[0].Text, c.door0);
        EXPECT_EQ(t.aDoorMessage[1].Text, c.door1);
        EXPECT_EQ(t.aCoStatus[0], c.coStatus0);
    }
}

TEST(WebLanguage, MissingFileChangesNothingButEndsTheLoad)
{
    webtest::SiteRoot root;
    CWebLanguage t;
    ASSERT_TRUE(t.LoadLanguage(WebLanguageEnglish, kHtml));
    std::vector<std::string> english = Snapshot(t);
    ::remove(root.Path(std::string(kHtml) + "MessagesLanguage.txt").c_str());
    // French is requested while English is held, so even a partial change would show in the
    // snapshot below.
    EXPECT_FALSE(t.LoadLanguage(WebLanguageFrench, kHtml));
    EXPECT_EQ(t.LanguageLoaded, 1);
    EXPECT_EQ(Snapshot(t), english);
}

TEST(WebLanguage, SectionParseKeepsUnfilledEntriesAndIgnoresSurplus)
{
    CWebLanguage t;
    AnsiString text("\"Relay\"\r\n\"Input\"\r\n\"Controller\"\r\n\"Door\"\r\n\"Door - Exit\"\r\n\"Schedule\"\r\n"
                    "\"Seventh\"\r\n");
    // Seven texts meet a table of six: the return value counts the texts stored, and the seventh
    // is dropped without reaching another table.
    EXPECT_EQ(t.ParseLanguageSection(text, CWebLanguage::TableDefaultCoList), 6u);
    EXPECT_EQ(t.aDefaultCoList[5], "Schedule");
    EXPECT_EQ(t.aCoStatus[0], "0");
    // Quotes separate the texts, not line breaks, so two on one line fill two entries.
    AnsiString two("\"Unknown\" \"Normal\"");
    EXPECT_EQ(t.ParseLanguageSection(two, CWebLanguage::TableCoStatus), 2u);
    EXPECT_EQ(t.aCoStatus[1], "Normal");
    EXPECT_EQ(t.aCoStatus[2], "2");
    AnsiString events("\"Door closed\"");
    EXPECT_EQ(t.ParseLanguageSection(events, CWebLanguage::TableDoorMessage), 1u);
    EXPECT_EQ(t.aDoorMessage[0].Text, "Door closed");
    // A parse replaces the text and leaves the built-in colour of the entry alone.
    EXPECT_EQ(t.aDoorMessage[0].ColorCode, 6);
    AnsiString any("\"x\"");
    // 9 matches no table, so nothing is stored and the count is 0.
    EXPECT_EQ(t.ParseLanguageSection(any, 9), 0u);
}

TEST(WebLanguage, WebPagesLanguageFileNamesTheLanguage)
{
    webtest::SiteRoot root;
    const std::string file = std::string(kHtml) + "WebPagesLanguage.json";
    EXPECT_EQ(root.Read(file), "{\"CurrentWebInterfaceLanguage\":\"English\"}");
    CWebLanguage t;
    // The file is made read-only first: the language change has to succeed on such a file as well.
    chmod(root.Path(file).c_str(), 0444);
    EXPECT_TRUE(t.SetWebPagesLanguage(WebLanguageSpanish, kHtml));
    EXPECT_EQ(root.Read(file), "{\"CurrentWebInterfaceLanguage\":\"Spanish\"}");
    EXPECT_TRUE(t.SetWebPagesLanguage(9, kHtml));
    EXPECT_EQ(root.Read(file), "{\"CurrentWebInterfaceLanguage\":\"English\"}");

    // Keys before the language key stay as they are.
    root.Write(file, "{\"Theme\":\"Dark\",\"CurrentWebInterfaceLanguage\":\"English\",\"Old\":\"x\"}");
    EXPECT_TRUE(t.SetWebPagesLanguage(WebLanguageItalian, kHtml));
    // What follows the language key is not kept: "Old" is gone, because the new value also closes
    // the object.
    EXPECT_EQ(root.Read(file), "{\"Theme\":\"Dark\",\"CurrentWebInterfaceLanguage\":\"Italian\"}");

    // A file without the key is not rewritten; a missing file is not made.
    root.Write(file, "{\"Theme\":\"Dark\"}");
    EXPECT_FALSE(t.SetWebPagesLanguage(WebLanguageFrench, kHtml));
    EXPECT_EQ(root.Read(file), "{\"Theme\":\"Dark\"}");
    ::remove(root.Path(file).c_str());
    EXPECT_FALSE(t.SetWebPagesLanguage(WebLanguageFrench, kHtml));
    EXPECT_FALSE(root.Exists(file));
}
