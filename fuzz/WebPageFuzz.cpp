// Feeds arbitrary request texts to the web dispatcher as the request server
// hands them on after the frame check: the gates of session and installer
// level, the login, and every page handler and web operation the program
// installs. The first byte chooses the start: bits 0-1 the login (none,
// operator, installer), bit 2 a replay from a configuration file, bit 3
// the automatic host-link mode instead of the web mode, bits 4-5 the frame
// mode the text came in, bit 6 the session's key put into the request.
// Whatever the text, the answer is a JSON object.
#include <cstdint>
#include <cstdlib>
#include <string>
#include "WebFuzzPanel.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    webfuzz::Panel& panel = webfuzz::Panel::Get();
    const uint8_t setup = size > 0 ? data[0] : 0;
    const webfuzz::Level level = static_cast<webfuzz::Level>((setup & 3) == 3 ? 2 : setup & 3);
    const bool restore = (setup & 4) != 0;
    const uint8_t linkMode = (setup & 8) != 0 ? 0 : 4;
    const uint32_t mode = (setup >> 4) & 3;
    const std::string key = panel.Begin(linkMode, level);
    std::string text = size > 1 ? std::string(reinterpret_cast<const char*>(data + 1), size - 1) : std::string();
    // The request server hands on the text up to its first NUL.
    text = text.substr(0, text.find('\0'));
    if (setup & 0x40)
        text = webfuzz::WithSession(text, key);
    const AnsiString answer = panel.Web().ProcessPOST(AnsiString(text), mode, restore);
    if (!answer.IsEmpty() && answer.c_str()[0] != '{')
        abort();
    panel.End();
    return 0;
}
