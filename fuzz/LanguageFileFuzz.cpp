// Feeds arbitrary bytes to the web site's language files as the program
// reads them from /RamDisk/HTML/: the event texts of MessagesLanguage.txt
// (loaded for the site language) and the pages' own setting file
// WebPagesLanguage.json (rewritten with the chosen language). Byte 0 picks
// the file (bit 7) and the language (bits 0-2, values above 3 are English);
// the rest is the file. The texts loaded are then used the way the event
// log uses them: every record code with an object is formatted, and the
// object must stay one JSON object whatever the texts hold.
#include <cstdint>
#include <cctype>
#include <cstring>
#include <string>
#include "FileFuzzSupport.h"
#include "json/JSON.h"
#include "web/CWebEventJson.h"
#include "web/CWebLanguage.h"
#include "web/SiteArchives.h"
#include "core/ArchiveExtraction.h"

namespace {
const char kFolder[] = "/RamDisk/HTML/";

class NoUsers : public IWebEventLookup {
public:
    AnsiString DoorName(unsigned door) const override { return door == 1 ? "Back \"door\"" : ""; }
    bool FindCardUser(CardNumber, uint32_t&, AnsiString&, CardNumber&) const override { return false; }
    CardFormatCode FirstCardFormat() const override { return CardFormatCode(); }
    CardFormatCode SecondCardFormat() const override { return CardFormatCode(); }
};

// A JSON string at s[at] (the opening quote): escapes only of the JSON
// kinds, no raw control character. at ends behind the closing quote.
bool JsonString(const std::string& s, size_t& at)
{
    if (at >= s.size() || s[at] != '"')
        return false;
    for (++at; at < s.size(); ++at) {
        const unsigned char c = static_cast<unsigned char>(s[at]);
        if (c == '"') {
            ++at;
            return true;
        }
        if (c < 0x20)
            return false;
        if (c == '\\') {
            if (++at >= s.size() || strchr("\"\\/bfnrtu", s[at]) == nullptr)
                return false;
        }
    }
    return false;
}

// One flat object of "name":"text" and "name":number pairs.
bool FlatJsonObject(const std::string& s)
{
    size_t at = 0;
    if (s.empty() || s[at++] != '{')
        return false;
    for (;;) {
        if (!JsonString(s, at) || at >= s.size() || s[at++] != ':')
            return false;
        if (at < s.size() && s[at] == '"') {
            if (!JsonString(s, at))
                return false;
        } else {
            const size_t digits = at;
            while (at < s.size() && (isdigit(static_cast<unsigned char>(s[at])) || s[at] == '-'))
                ++at;
            if (at == digits)
                return false;
        }
        if (at >= s.size())
            return false;
        if (s[at] == '}')
            return at + 1 == s.size();
        if (s[at++] != ',')
            return false;
    }
}

// Records of every code that has an object, with the status values that
// reach each text table (and values past their ends).
void FormatEvents(const CWebLanguage& texts)
{
    NoUsers lookup;
    CWebEventJson json(texts, lookup);
    static const uint8_t kCodes[] = {2, 3, 4, 5, 9, 10, 15, 17};
    for (uint8_t code : kCodes) {
        for (unsigned value = 0; value < 300; value += 11) {
            EventRecord record;
            memset(&record, 0, sizeof(record));
            record.day = 1;
            record.month = 1;
            record.year = 26;
            record.century = 20;
            record.code = code;
            // The component, the status word and the value the codes read.
            record.data[0] = static_cast<uint8_t>(value % 17);
            record.data[2] = static_cast<uint8_t>(value);
            record.data[3] = static_cast<uint8_t>(value >> 8);
            record.data[4] = static_cast<uint8_t>(value);
            record.data[5] = static_cast<uint8_t>(value >> 8);
            AnsiString out;
            json.FormatEventJson(out, record);
            if (out.IsEmpty())
                continue;
            if (!FlatJsonObject(out.std_str())) {
                fprintf(stderr, "event code %u formats to no JSON object: %s\n", code, out.c_str());
                abort();
            }
        }
    }
}
}  // namespace

// The texts file and the pages' setting file as the program unpacks them
// from the archives it carries, a small file of each section, and the
// setting file as the program rewrites it.
void MakeSeeds()
{
    filefuzz::Root("language-seeds");
    filefuzz::EmptyFolder(kFolder);
    const std::string archive = std::string(kFolder) + "MessagesLanguage.7z";
    filefuzz::WriteBoardFile(archive, kLanguageArchive, kLanguageArchiveSize);
    if (!ExtractArchive(archive.c_str(), kFolder)) {
        fprintf(stderr, "the language archive does not unpack\n");
        abort();
    }
    const std::vector<uint8_t> texts = filefuzz::ReadBoardFile(std::string(kFolder) + "MessagesLanguage.txt");
    if (texts.empty())
        abort();
    filefuzz::WriteSeed("messages-english", 0, texts);
    filefuzz::WriteSeed("messages-italian", 3, texts);
    std::string small = "[FRENCH***START]\n";
    static const char* const kSections[] = {"[aControllerEvents]", "[aDoorMessage]", "[aModuleEvents]",
                                            "[aAccessStatus]", "[aUnlockSource]", "[aMultiswipeOptions]",
                                            "[aEventsPieces]", "[aDefaultCoList]", "[aCoStatus]"};
    for (const char* section : kSections)
        small += std::string(section) + "\n-\"Un\"\n-\"Deux \\\"trois\\\"\"\n";
    small += "[FRENCH***END]\n";
    filefuzz::WriteSeed("messages-small-french", 1, filefuzz::Text(small));
    const std::string pages = std::string(kFolder) + "WebPagesLanguage.json";
    const std::string setting = "{\"CurrentWebInterfaceLanguage\":\"English\"}";
    filefuzz::WriteBoardFile(pages, filefuzz::Text(setting));
    filefuzz::WriteSeed("pages-english", 0x82, filefuzz::Text(setting));
    CWebLanguage language;
    language.SetWebPagesLanguage(WebLanguageSpanish, kFolder);
    filefuzz::WriteSeed("pages-spanish", 0x81, filefuzz::ReadBoardFile(pages));
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    filefuzz::Root("language-fuzz");
    if (size < 1)
        return 0;
    const uint32_t language = data[0] & 0x07;
    const bool pagesFile = (data[0] & 0x80) != 0;
    filefuzz::EmptyFolder(kFolder);
    CWebLanguage texts;
    if (pagesFile) {
        filefuzz::WriteBoardFile(std::string(kFolder) + "WebPagesLanguage.json", data + 1, size - 1);
        texts.SetWebPagesLanguage(language, kFolder);
        // What was written is read back as the pages read it.
        const AnsiString again = JSON::LoadFile("WebPagesLanguage.json", kFolder, true);
        (void)again;
    } else {
        filefuzz::WriteBoardFile(std::string(kFolder) + "MessagesLanguage.txt", data + 1, size - 1);
        texts.LoadLanguage(language, kFolder);
        FormatEvents(texts);
    }
    return 0;
}
