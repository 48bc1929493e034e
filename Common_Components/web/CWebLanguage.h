// The texts with which the web pages describe events and component states,
// in the language the site administrator chose, and the site's own language
// setting file. The web protocol object is a CWebLanguage and reads the
// tables as its own members.
//
// The texts come from MessagesLanguage.txt: one block per language between
// the markers "ENGLISH***START" / "ENGLISH***END" (likewise FRENCH, SPANISH,
// ITALIAN), inside it the nine section headers "[aControllerEvents]" ...
// "[aCoStatus]", below each header the texts of that table, one per line
// between double quotes. Until a file is loaded every entry holds its index
// as decimal text; the colour codes of the event tables are built in.
#pragma once
#include <atomic>
#include <cstdint>
#include "platform/AnsiString.h"
#include "platform/PThreadMutex.h"

// One text of an event table and the colour class the pages draw it in
// (sent as "Cc"): 0 black, 1 brown, 2 red, 4 yellow, 5 green, 6 blue,
// 7 purple, 8 cyan, 16 light blue.
struct EventText {
    AnsiString Text;
    uint8_t ColorCode;
};

// The site languages; any other number is taken as English.
enum WebLanguage : uint32_t {
    WebLanguageEnglish = 0,
    WebLanguageFrench = 1,
    WebLanguageSpanish = 2,
    WebLanguageItalian = 3,
};

// The keys of the schedule page: days of the week "0" to "6", holidays "7".
extern const AnsiString ScheduleDayKeys[7];
extern const AnsiString ScheduleHolidayKey;

class CWebLanguage {
public:
    // Table numbers of ParseLanguageSection, in member order.
    enum Table : uint32_t {
        TableControllerEvents = 0,
        TableDoorMessage,
        TableModuleEvents,
        TableAccessStatus,
        TableUnlockSource,
        TableMultiswipeOptions,
        TableEventsPieces,
        TableDefaultCoList,
        TableCoStatus,
        TableCount
    };
    static const unsigned kControllerEvents = 97;
    static const unsigned kDoorMessages = 56;
    static const unsigned kModuleEvents = 44;
    static const unsigned kAccessStatus = 52;
    static const unsigned kUnlockSources = 18;
    static const unsigned kMultiswipeOptions = 10;
    static const unsigned kEventsPieces = 33;
    static const unsigned kDefaultCoList = 6;
    static const unsigned kCoStatus = 13;

    // The built-in defaults; LanguageLoaded 0.
    CWebLanguage();
    virtual ~CWebLanguage();
    CWebLanguage(const CWebLanguage&) = delete;
    CWebLanguage& operator=(const CWebLanguage&) = delete;

    // Fills the tables from the block of that language in
    // folder + "MessagesLanguage.txt". LanguageLoaded is 0 while the load
    // runs and 1 afterwards, also when it failed. A missing file changes
    // nothing. Without its start marker the block begins at the start of the
    // file; a block without its end marker, or whose end marker stands before
    // its start marker, is refused as a whole. A section whose header is
    // missing is refused and its table keeps its texts. True when the block
    // and all nine sections were read.
    bool LoadLanguage(uint32_t language, const AnsiString& folder);
    // Fills one table (0..8, see Table) from the text of its section, which
    // is consumed: entry n gets the n-th quoted text; entries beyond the
    // section's texts keep theirs, surplus texts are ignored, an opening
    // quote without its closing one ends the section. Returns the number of
    // entries stored (0 for an unknown table number).
    unsigned ParseLanguageSection(AnsiString& text, uint32_t table);
    // Rewrites the value of "CurrentWebInterfaceLanguage" (the last key) in
    // folder + "WebPagesLanguage.json" with the language's name. A missing
    // file is left missing. False when nothing could be written.
    bool SetWebPagesLanguage(uint32_t language, const AnsiString& folder);

    // "English", "French", "Spanish" or "Italian".
    static const char* LanguageName(uint32_t language);

    // The text of an entry, read under the text lock; "" past the table.
    AnsiString ControllerEventText(unsigned n) const;
    AnsiString EventsPieceText(unsigned n) const;

    // Held by LoadLanguage while it replaces texts; a reader that must not
    // see a table change under it (the event formatter, an archive pass)
    // holds it around its reads. Recursive.
    PThreadMutex& TextLock() const { return m_textLock; }

    EventText aControllerEvents[kControllerEvents];
    EventText aDoorMessage[kDoorMessages];
    EventText aModuleEvents[kModuleEvents];
    EventText aAccessStatus[kAccessStatus];
    AnsiString aUnlockSource[kUnlockSources];
    AnsiString aMultiswipeOptions[kMultiswipeOptions];
    AnsiString aEventsPieces[kEventsPieces];
    AnsiString aDefaultCoList[kDefaultCoList];
    AnsiString aCoStatus[kCoStatus];
    // 0 while no language has been loaded or a load runs, 1 after a load.
    std::atomic<uint8_t> LanguageLoaded;

private:
    mutable PThreadMutex m_textLock;
};
