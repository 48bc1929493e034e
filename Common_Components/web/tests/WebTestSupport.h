// Test helpers of the web area: the shipped language file and Windows-1252
// texts written in UTF-8 in the tests.
#pragma once
#include <string>
#include "platform/tests/TempBoardRoot.h"

namespace webtest {

// The shipped site files.
inline std::string SiteFile(const std::string& name)
{
    std::ifstream in(std::string(ZR5_SOURCE_DIR) + "/Common_Components/web/site/" + name, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// A UTF-8 text with Latin-1 letters as the one-byte Windows-1252 text of
// the language file.
inline std::string Cp1252(const std::string& utf8)
{
    std::string out;
    for (size_t i = 0; i < utf8.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(utf8[i]);
        if ((c == 0xC2 || c == 0xC3) && i + 1 < utf8.size()) {
            out += static_cast<char>(((c & 0x03) << 6) | (static_cast<unsigned char>(utf8[i + 1]) & 0x3F));
            ++i;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

const char* const kHtml = "/RamDisk/HTML/";

// A board root whose web folder holds the shipped language files.
class SiteRoot : public TempBoardRoot {
public:
    SiteRoot()
    {
        Write(std::string(kHtml) + "MessagesLanguage.txt", SiteFile("MessagesLanguage.txt"));
        Write(std::string(kHtml) + "WebPagesLanguage.json", SiteFile("HTML/WebPagesLanguage.json"));
    }
};

}  // namespace webtest
