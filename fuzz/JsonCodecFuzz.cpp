// Feeds arbitrary text to the controller's JSON object codec as the web
// pages send it: the parse into the fixed table of names and values, then
// the look-ups a page handler makes. Nothing may read past the text or the
// table.
#include <cstddef>
#include <cstdint>
#include <string>
#include "json/JSON.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    JSON request;
    request.ParseValuePairs(AnsiString(text.c_str()));
    for (const char* name : {"FunctionCall", "SessionID", "ComponentNumber", "Operation", "FileSize", ""}) {
        request.AnsiStringFromFieldName(AnsiString(name));
        request.ValueFromFieldName(AnsiString(name));
        request.BoolFromFieldName(AnsiString(name), 1);
    }
    request.FieldNameFromAnsiString(AnsiString("1"));
    const AnsiString whole(text.c_str());
    JSON::FindKeyValue(AnsiString("FunctionCall"), &whole);
    JSON::AddValuePair(AnsiString(text.c_str()), AnsiString(text.c_str()), true);
    return 0;
}
