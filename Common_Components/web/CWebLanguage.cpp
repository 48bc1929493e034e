#include "web/CWebLanguage.h"
#include <string>
#include "json/JSON.h"
#include "platform/BoardPath.h"
#include "platform/DebugLog.h"
#include "platform/FileSystem.h"
#include "platform/MutexLocker.h"
#include "platform/TFileStreamParity.h"

const AnsiString ScheduleDayKeys[7] = {"0", "1", "2", "3", "4", "5", "6"};
const AnsiString ScheduleHolidayKey("7");

namespace {

const char* const kMessagesFile = "MessagesLanguage.txt";
const char* const kWebPagesFile = "WebPagesLanguage.json";
const char* const kLanguageKey = "CurrentWebInterfaceLanguage";

// The colour classes of the event tables; no language file changes them.
const uint8_t kControllerColors[CWebLanguage::kControllerEvents] = {
    7, 7, 7, 7, 7, 7, 7, 4, 2, 5, 5, 4, 4, 6, 4, 0, 4, 5, 5, 4, 4, 2, 5, 6, 16, 4, 6, 4, 5, 4,
    5, 2, 5, 6, 5, 2, 2, 2, 5, 8, 4, 4, 6, 8, 4, 4, 5, 4, 5, 4, 5, 4, 5, 4, 5, 0, 0, 4, 5, 0, 0,
    0, 0, 4, 6, 0, 0, 0, 0, 7, 7, 7, 0, 0, 0, 0, 4, 5, 7, 0, 6, 6, 4, 2, 7, 7, 7, 7, 2, 7, 7, 2,
    7, 7, 7, 0, 0};
const uint8_t kDoorColors[CWebLanguage::kDoorMessages] = {
    6, 2, 4, 4, 4, 6, 5, 5, 5, 5, 16, 5, 2, 2, 1, 1, 4, 5, 5, 2, 5, 2, 6, 16, 6, 16, 6, 16, 4,
    5, 16, 16, 16, 16, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 0, 4, 5, 4, 5, 8};
const uint8_t kModuleColors[CWebLanguage::kModuleEvents] = {
    7, 7, 7, 4, 4, 4, 5, 4, 4, 5, 2, 5, 6, 16, 4, 5, 4, 5, 4, 5, 4, 5, 5, 4, 5, 5, 0, 0, 0, 0,
    4, 5, 7, 4, 5, 4, 2, 7, 0, 0, 0, 0, 0, 0};
const uint8_t kAccessColors[CWebLanguage::kAccessStatus] = {
    5, 4, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 4, 4, 0, 6, 6, 4, 2, 2, 2, 5, 2, 5, 2, 2, 2, 2, 2, 0, 0,
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 5, 2, 5, 2, 5, 2, 2, 2};

// The position in this list is passed to ParseLanguageSection as the table number, so the order
// must follow the Table constants, or texts would land in the wrong table.
const char* const kSectionHeaders[CWebLanguage::TableCount] = {
    "[aControllerEvents]", "[aDoorMessage]", "[aModuleEvents]",      "[aAccessStatus]", "[aUnlockSource]",
    "[aMultiswipeOptions]", "[aEventsPieces]", "[aDefaultCoList]", "[aCoStatus]"};

// The first numbered entries show their own index, the rest are empty: with 38, entry 37 reads
// "37" and entry 38 is blank. colors must hold at least count values.
void SetEventDefaults(EventText* table, unsigned count, unsigned numbered, const uint8_t* colors)
{
    for (unsigned i = 0; i < count; ++i) {
        table[i].Text = i < numbered ? AnsiString(static_cast<int>(i)) : AnsiString("");
        table[i].ColorCode = colors[i];
    }
}

void SetNumberedDefaults(AnsiString* table, unsigned count)
{
    for (unsigned i = 0; i < count; ++i)
        table[i] = AnsiString(static_cast<int>(i));
}

}  // namespace

CWebLanguage::CWebLanguage() : LanguageLoaded(0), m_textLock(true)
{
    SetEventDefaults(aControllerEvents, kControllerEvents, 95, kControllerColors);
    SetEventDefaults(aDoorMessage, kDoorMessages, kDoorMessages, kDoorColors);
    SetEventDefaults(aModuleEvents, kModuleEvents, 38, kModuleColors);
    SetEventDefaults(aAccessStatus, kAccessStatus, kAccessStatus, kAccessColors);
    // Source codes 255 ("unknown") and 256 ("by input") are shown as 0 and 1.
    aUnlockSource[0] = "0";
    aUnlockSource[1] = "1";
    // Entry i stands for source code 255 + i, so entry 2 reads "257". The lock events in
    // CWebEventJson index the table by the same offset.
    for (unsigned i = 2; i < kUnlockSources; ++i)
        aUnlockSource[i] = AnsiString(static_cast<int>(255 + i));
    SetNumberedDefaults(aMultiswipeOptions, kMultiswipeOptions);
    SetNumberedDefaults(aEventsPieces, kEventsPieces);
    SetNumberedDefaults(aDefaultCoList, kDefaultCoList);
    SetNumberedDefaults(aCoStatus, kCoStatus);
}

CWebLanguage::~CWebLanguage() {}

// An unknown number falls back to English, as it does in LoadLanguage.
const char* CWebLanguage::LanguageName(uint32_t language)
{
    switch (language) {
    case WebLanguageFrench:
        return "French";
    case WebLanguageSpanish:
        return "Spanish";
    case WebLanguageItalian:
        return "Italian";
    default:
        return "English";
    }
}

// Takes the quoted strings of text in order as entries 0, 1, 2 and so on, skipping whatever stands
// between them, and returns how many it stored. The part that was read is removed from text. There
// is no escape for a quote, so a backslash before one does not keep it in the entry.
unsigned CWebLanguage::ParseLanguageSection(AnsiString& text, uint32_t table)
{
    EventText* events = nullptr;
    AnsiString* plain = nullptr;
    unsigned size = 0;
    switch (table) {
    case TableControllerEvents: events = aControllerEvents; size = kControllerEvents; break;
    case TableDoorMessage: events = aDoorMessage; size = kDoorMessages; break;
    case TableModuleEvents: events = aModuleEvents; size = kModuleEvents; break;
    case TableAccessStatus: events = aAccessStatus; size = kAccessStatus; break;
    case TableUnlockSource: plain = aUnlockSource; size = kUnlockSources; break;
    case TableMultiswipeOptions: plain = aMultiswipeOptions; size = kMultiswipeOptions; break;
    case TableEventsPieces: plain = aEventsPieces; size = kEventsPieces; break;
    case TableDefaultCoList: plain = aDefaultCoList; size = kDefaultCoList; break;
    case TableCoStatus: plain = aCoStatus; size = kCoStatus; break;
    default:
        ZR5_LOG(3, "language section for unknown table %u refused\n", table);
        return 0;
    }

    MutexLocker lock(m_textLock);
    std::string& s = text.std_str();
    size_t at = 0;
    unsigned n = 0;
    // Strings beyond the table size are not read, and a short section leaves the remaining entries
    // as they were.
    while (n < size && at < s.size()) {
        size_t open = s.find('"', at);
        at = open == std::string::npos ? at : open + 1;
        size_t close = s.find('"', at);
        // This ends the loop both when no quote is left and when the last one has no partner; an
        // unfinished entry is not stored.
        if (close == std::string::npos)
            break;
        AnsiString entry(s.substr(at, close - at));
        if (events != nullptr)
            events[n].Text = entry;
        else
            plain[n] = entry;
        at = close + 1;
        ++n;
    }
    s.erase(0, at < s.size() ? at : s.size());
    return n;
}

bool CWebLanguage::LoadLanguage(uint32_t language, const AnsiString& folder)
{
    // The flag returns to 1 on every way out, failures included, so it tells that loading has
    // ended, not that it succeeded. The return value tells that.
    LanguageLoaded = 0;
    AnsiString file = JSON::LoadFile(kMessagesFile, folder, true);
    if (file == kJsonResultError) {
        ZR5_LOG(3, "%s%s could not be read; the texts stay as they are\n", folder.c_str(), kMessagesFile);
        LanguageLoaded = 1;
        return false;
    }

    std::string name;
    switch (language) {
    case WebLanguageFrench: name = "FRENCH"; break;
    case WebLanguageSpanish: name = "SPANISH"; break;
    case WebLanguageItalian: name = "ITALIAN"; break;
    default: name = "ENGLISH"; break;
    }
    const std::string& all = file.std_str();
    // The end marker is required, but without a start marker the block begins at the top of the
    // file. For French the markers are FRENCH***START and FRENCH***END.
    size_t start = all.find(name + "***START");
    size_t end = all.find(name + "***END");
    if (start == std::string::npos)
        start = 0;
    if (end == std::string::npos || end < start) {
        ZR5_LOG(3, "%s: the %s block has no end marker after its start; nothing loaded\n", kMessagesFile,
                name.c_str());
        LanguageLoaded = 1;
        return false;
    }
    const std::string block = all.substr(start, end - start);

    size_t headers[TableCount];
    // The headers are all located before any table is changed, because the end of a section
    // depends on the others.
    for (unsigned i = 0; i < TableCount; ++i)
        headers[i] = block.find(kSectionHeaders[i]);

    bool complete = true;
    {
        // Held across all tables, so that a reader does not meet a mix of two languages.
        // ParseLanguageSection locks the mutex again inside, which requires it to be recursive.
        MutexLocker lock(m_textLock);
        for (unsigned i = 0; i < TableCount; ++i) {
            if (headers[i] == std::string::npos) {
                ZR5_LOG(3, "%s: the %s block has no section %s; its texts stay as they are\n", kMessagesFile,
                        name.c_str(), kSectionHeaders[i]);
                // The other sections are still loaded, so a false result can leave some tables in
                // the new language.
                complete = false;
                continue;
            }
            // A section ends at the next header that follows it, wherever
            // the headers stand, so that no table takes another's texts.
            size_t stop = block.size();
            // With headers at 100, 900 and 400, the first section runs from 100 to 400 and the
            // second from 900 to the next header or the end of the block.
            for (unsigned j = 0; j < TableCount; ++j)
                if (headers[j] != std::string::npos && headers[j] > headers[i] && headers[j] < stop)
                    stop = headers[j];
            AnsiString section(block.substr(headers[i], stop - headers[i]));
            ParseLanguageSection(section, i);
        }
    }
    LanguageLoaded = 1;
    return complete;
}

bool CWebLanguage::SetWebPagesLanguage(uint32_t language, const AnsiString& folder)
{
    AnsiString text = JSON::LoadFile(kWebPagesFile, folder, true);
    if (text == kJsonResultError)
        return false;
    std::string s = text.std_str();
    size_t key = s.find(kLanguageKey);
    if (key == std::string::npos) {
        ZR5_LOG(3, "%s%s holds no %s; left as it is\n", folder.c_str(), kWebPagesFile, kLanguageKey);
        return false;
    }
    // The key is expected to be the last pair: everything from its name to the end of the file is
    // cut and written anew, so pairs placed after it would be lost. The quote that opened the name
    // goes too, leaving the text ending in the comma or brace before it.
    s.erase(key);
    if (!s.empty() && s.back() == '"')
        s.pop_back();
    s += JSON::AddValueName(kLanguageKey).std_str();
    s += "\"";
    s += LanguageName(language);
    s += "\"}";

    std::string path = BoardPath(std::string(folder.c_str()) + kWebPagesFile);
    MakeFileWritable(path);
    TFileStreamParity stream(AnsiString(path.c_str()), TFileStreamParity::modeCreate, true);
    // A partial write counts as a failure, and an invalid stream is not written to.
    bool written = stream.IsValidFile() && stream.Write(s.data(), static_cast<unsigned>(s.size())) == s.size();
    // Close stands first so that it runs even after a failed write, and its own failure makes the
    // result false.
    written = stream.Close() && written;
    if (!written)
        ZR5_LOG(3, "%s could not be written\n", path.c_str());
    return written;
}

AnsiString CWebLanguage::ControllerEventText(unsigned n) const
{
    // The copy is made before the lock is released, so the caller may keep it during a later load.
    // A number past the table gives an empty text.
    MutexLocker lock(m_textLock);
    return n < kControllerEvents ? aControllerEvents[n].Text : AnsiString();
}

AnsiString CWebLanguage::EventsPieceText(unsigned n) const
{
    MutexLocker lock(m_textLock);
    return n < kEventsPieces ? aEventsPieces[n] : AnsiString();
}
