// Feeds arbitrary bytes to the cached component list (ComponentList.JSON
// in the web site folder of the RAM disk) as the web pages ask for it:
// "GetComponentList" through the web dispatcher, in the automatic host-link
// mode (no login) or in the web mode with the installer's session. The
// input:
//   byte 0  bit 0: the file's checksum trailer is made right, so the input
//                  reaches the cache's own reading
//           bit 1: the web mode with the installer's session (else the
//                  automatic mode)
//   rest    the file
// Whatever the cache holds, the answer is the component list as a JSON
// object: the cached one, or the one freshly built from the panel.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include "FileFuzzSupport.h"
#include "WebFuzzPanel.h"
#include "web/ComponentList.h"

namespace {

const std::string kCachePath = std::string(kWebsitePath) + kComponentListFile;

[[noreturn]] void Fault(const char* what, const std::string& detail)
{
    fprintf(stderr, "component list fuzz: %s: %s\n", what, detail.c_str());
    abort();
}

struct Target {
    webfuzz::Panel& panel;
    std::vector<uint8_t> savedList;   // the cache the program writes
};

Target& TheTarget()
{
    static Target* target = [] {
        webfuzz::Panel& panel = webfuzz::Panel::Get();
        if (!panel.Web().Hooks().buildComponentList)
            Fault("the web link builds no component list", "");
        // The web site folder, as the site's unpacking leaves it.
        std::error_code ignored;
        std::filesystem::create_directories(BoardPath(kWebsitePath), ignored);
        panel.Web().Hooks().buildComponentList();
        Target* t = new Target{panel, filefuzz::ReadBoardFile(kCachePath)};
        if (t->savedList.size() <= 4)
            Fault("the program wrote no component list", kCachePath);
        return t;
    }();
    return *target;
}

}  // namespace

void PrepareTarget()
{
    TheTarget();
}

void MakeSeeds()
{
    const std::vector<uint8_t>& list = TheTarget().savedList;
    filefuzz::WriteSeed("saved", 0x00, list);
    filefuzz::WriteSeed("saved-web-mode", 0x02, list);
    const std::vector<uint8_t> text(list.begin(), list.end() - 4);
    filefuzz::WriteSeed("text", 0x01, text);
    filefuzz::WriteSeed("text-web-mode", 0x03, text);
    filefuzz::WriteSeed("text-cut", 0x01, std::vector<uint8_t>(text.begin(), text.begin() + text.size() / 2));
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    Target& target = TheTarget();
    if (size < 1)
        return 0;
    const uint8_t setup = data[0];
    const bool webMode = (setup & 2) != 0;
    const std::string key = target.panel.Begin(webMode ? 4 : 0, webMode ? webfuzz::kInstaller : webfuzz::kNoLogin);
    if (setup & 1)
        filefuzz::WriteBoardFile(kCachePath, filefuzz::WithTrailer(data + 1, size - 1));
    else
        filefuzz::WriteBoardFile(kCachePath, data + 1, size - 1);
    const std::string request = "{\"FunctionCall\":\"GetComponentList\"}";
    const AnsiString answer =
        target.panel.Web().ProcessPOST(AnsiString(webMode ? webfuzz::WithSession(request, key) : request),
                                       webMode ? WebRequestFrame::kSessionKey : WebRequestFrame::kPlain, false);
    const std::string text = answer.c_str();
    if (text.empty() || text.front() != '{' || text.back() != '}')
        Fault("the component list is not a JSON object", text.substr(0, 200));
    target.panel.End();
    return 0;
}
