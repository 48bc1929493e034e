// The flat JSON object codec of the web requests and answers and of the
// upload headers. It reads one object whose members are all quoted strings
// into a fixed table of 75 names and values, and writes JSON as small text
// pieces that the callers join in order.
//
// Names, values and array items are written with the standard JSON escapes
// for a quote, a backslash and the control characters (\", \\, \n, \u001f,
// ...) and read back from them, so that a text holding such characters (a
// user name with a quote, as the pages send it) comes through whole. A text
// without them is written and read byte for byte as it stands.
//
// The codec is written once over a layer: the string class and the file
// stream of the program it is built into (the controller's platform layer
// in ZR-5, the upload program's own layer in chunksave). What differs
// between the builds comes from the layer: how a leading brace is dropped
// (the string class's TrimLeft) and whether a parse error is reported.
#pragma once
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <unistd.h>
#include "platform/BoardPath.h"

constexpr const char* kJsonResultSuccess = "{\"Result\":\"Success\"}";
constexpr const char* kJsonResultError = "{\"Result\":\"Error\"}";

template <class Str>
class BasicPostStruct {
public:
    static const int kPairs = 75;
    Str FieldNames[kPairs];
    Str FieldValues[kPairs];
};

// Layer: String (the string class), Stream (the checksummed file stream:
// constructor (path, mode, noChecksum), IsValidFile, Seek, Write, Read,
// GetFileLengthWithoutChecksumParity, Close) and kReportParseError.
template <class Layer>
class BasicJson : public BasicPostStruct<typename Layer::String> {
public:
    using String = typename Layer::String;
    using Base = BasicPostStruct<String>;
    using Base::kPairs;
    using Base::FieldNames;
    using Base::FieldValues;

    BasicJson() { Clear(); }

    // True when the whole text was read; the pairs read before a failure stay.
    bool ParseValuePairs(String text);
    // The value of the first member called name; "" when there is none.
    String AnsiStringFromFieldName(const String& name) const;
    // The name of the first member whose value is value; "" when there is none.
    String FieldNameFromAnsiString(const String& value) const;
    // A present member: true when its value holds a 1. An absent one: true
    // for default 1 when the table has a free slot.
    bool BoolFromFieldName(const String& name, uint8_t defaultValue) const;
    // The decimal number at the start of the value (as atoi); 0 when absent.
    int ValueFromFieldName(const String& name) const;

    // At most 16 characters of the quoted value after key in a whole JSON text.
    static String FindKeyValue(const String& key, const String* text);
    static String AddValuePair(const String& name, const String& value, bool last);
    static String AddValuePair(const String& name, int value, bool last);
    static String AddArrayItem(const String& item, uint8_t index, uint8_t lastIndex);
    static String AddValueName(const String& name);
    // The path with every backslash doubled.
    static String FilePath(const String& path);
    // The text with its quotes, backslashes and control characters written
    // as JSON escapes; every other character as it stands.
    static std::string EscapeText(const char* text);
    // A name or value as it stands between the delimiters of the text read:
    // the quotes dropped, the JSON escapes decoded (\uXXXX as UTF-8). A
    // backslash that starts no escape, and \u0000, stay as they stand.
    static std::string UnescapeText(const std::string& text);
    // Writes the bytes to folder + fileName (board paths). The answer is
    // always the success object: callers that must know check the file.
    static String SaveFile(const String& fileName, const String& folder, uint32_t length, const void* data,
                           bool noChecksum);
    // The text of folder + fileName, or the error object.
    static String LoadFile(const String& fileName, const String& folder, bool noChecksum);

private:
    void Clear()
    {
        for (int i = 0; i < kPairs; ++i) {
            FieldNames[i] = "";
            FieldValues[i] = "";
        }
    }
    // The first quote at or after from that is followed by next and is no
    // escaped quote (not behind an odd run of backslashes); npos when none.
    static size_t DelimitingQuote(const std::string& text, size_t from, char next)
    {
        for (size_t q = text.find('"', from); q != std::string::npos; q = text.find('"', q + 1)) {
            if (q + 1 >= text.size() || text[q + 1] != next)
                continue;
            size_t backslashes = 0;
            while (q - backslashes > from && text[q - backslashes - 1] == '\\')
                ++backslashes;
            if (backslashes % 2 == 0)
                return q;
        }
        return std::string::npos;
    }
    static bool Hex4(const std::string& text, size_t at, unsigned* value)
    {
        if (at + 4 > text.size())
            return false;
        unsigned v = 0;
        for (size_t i = at; i < at + 4; ++i) {
            const char c = text[i];
            const int d = c >= '0' && c <= '9' ? c - '0'
                          : c >= 'a' && c <= 'f' ? c - 'a' + 10
                          : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                                 : -1;
            if (d < 0)
                return false;
            v = v * 16 + static_cast<unsigned>(d);
        }
        *value = v;
        return true;
    }
    static void AppendUtf8(std::string& out, unsigned cp)
    {
        if (cp < 0x80) {
            out += static_cast<char>(cp);
        } else if (cp < 0x800) {
            out += static_cast<char>(0xC0 | (cp >> 6));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            out += static_cast<char>(0xE0 | (cp >> 12));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (cp >> 18));
            out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        }
    }
    bool Failed()
    {
        if (Layer::kReportParseError)
            fprintf(stderr, "JSON::ParseValuePairs ***Parsing ERROR***\n");
        return false;
    }
};

template <class Layer>
bool BasicJson<Layer>::ParseValuePairs(String text)
{
    Clear();
    if (text.Length() == 0 || text.c_str()[0] != '{' || text.Pos("}") != text.Length())
        return Failed();
    text.TrimLeft('{');
    // Each member runs up to the first quote followed by a comma, else the
    // first followed by the closing brace (escaped quotes do not count);
    // the comma or brace is consumed.
    const std::string rest(text.c_str());
    size_t at = 0;
    for (int i = 0; i < kPairs; ++i) {
        size_t quote = DelimitingQuote(rest, at, ',');
        if (quote == std::string::npos)
            quote = DelimitingQuote(rest, at, '}');
        if (quote == std::string::npos)
            return Failed();
        const std::string pair = rest.substr(at, quote + 1 - at);
        at = quote + 2;
        // Name and value part at the first colon (quotes hold none).
        const size_t colon = pair.find(':');
        if (colon == std::string::npos)
            return Failed();
        FieldNames[i] = String(UnescapeText(pair.substr(0, colon)).c_str());
        FieldValues[i] = String(UnescapeText(pair.substr(colon + 1)).c_str());
        if (at >= rest.size())
            return true;
    }
    return Failed();
}

template <class Layer>
typename BasicJson<Layer>::String BasicJson<Layer>::AnsiStringFromFieldName(const String& name) const
{
    for (int i = 0; i < kPairs && FieldNames[i].Length() != 0; ++i)
        if (FieldNames[i] == name)
            return FieldValues[i];
    return String("");
}

template <class Layer>
typename BasicJson<Layer>::String BasicJson<Layer>::FieldNameFromAnsiString(const String& value) const
{
    for (int i = 0; i < kPairs && FieldValues[i].Length() != 0; ++i)
        if (FieldValues[i] == value)
            return FieldNames[i];
    return String("");
}

template <class Layer>
bool BasicJson<Layer>::BoolFromFieldName(const String& name, uint8_t defaultValue) const
{
    bool result = false;
    for (int i = 0; i < kPairs; ++i) {
        if (FieldNames[i].Length() == 0) {
            if (defaultValue == 1)
                result = true;
            continue;
        }
        if (FieldNames[i] == name) {
            if (FieldValues[i].Pos("1") != 0)
                result = true;
            break;
        }
    }
    return result;
}

template <class Layer>
int BasicJson<Layer>::ValueFromFieldName(const String& name) const
{
    String value = AnsiStringFromFieldName(name);
    long n = strtol(value.c_str(), nullptr, 10);
    if (n > INT_MAX)
        return INT_MAX;
    if (n < INT_MIN)
        return INT_MIN;
    return static_cast<int>(n);
}

template <class Layer>
typename BasicJson<Layer>::String BasicJson<Layer>::FindKeyValue(const String& key, const String* text)
{
    if (text == nullptr || key.Length() == 0)
        return String("");
    int k = text->Pos(key);
    if (k == 0)
        return String("");
    String value = text->SubString(k + key.Length() + 2, 16);
    int quote = value.Pos("\"");
    if (quote != 0)
        value = value.SubString(0, quote - 1);
    return value;
}

template <class Layer>
typename BasicJson<Layer>::String BasicJson<Layer>::AddValuePair(const String& name, const String& value, bool last)
{
    String s = AddValueName(name);
    s += "\"";
    s += EscapeText(value.c_str()).c_str();
    s += last ? "\"}" : "\",";
    return s;
}

template <class Layer>
typename BasicJson<Layer>::String BasicJson<Layer>::AddValuePair(const String& name, int value, bool last)
{
    char number[16];
    snprintf(number, sizeof number, "%d", value);
    String s = AddValueName(name);
    s += number;
    s += last ? "}" : ",";
    return s;
}

template <class Layer>
typename BasicJson<Layer>::String BasicJson<Layer>::AddArrayItem(const String& item, uint8_t index, uint8_t lastIndex)
{
    String s("\"");
    s += EscapeText(item.c_str()).c_str();
    s += index == lastIndex ? "\"]" : "\",";
    return s;
}

template <class Layer>
typename BasicJson<Layer>::String BasicJson<Layer>::AddValueName(const String& name)
{
    String s("\"");
    s += EscapeText(name.c_str()).c_str();
    s += "\":";
    return s;
}

template <class Layer>
typename BasicJson<Layer>::String BasicJson<Layer>::FilePath(const String& path)
{
    std::string out;
    for (const char* p = path.c_str(); *p; ++p) {
        out.push_back(*p);
        if (*p == '\\')
            out.push_back('\\');
    }
    return String(out.c_str());
}

template <class Layer>
std::string BasicJson<Layer>::EscapeText(const char* text)
{
    std::string out;
    for (const char* p = text; *p != '\0'; ++p) {
        const unsigned char c = static_cast<unsigned char>(*p);
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (c < 0x20) {
                char escaped[8];
                snprintf(escaped, sizeof escaped, "\\u%04x", c);
                out += escaped;
            } else {
                out += static_cast<char>(c);
            }
        }
    }
    return out;
}

template <class Layer>
std::string BasicJson<Layer>::UnescapeText(const std::string& text)
{
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '"')
            continue;
        if (c != '\\' || i + 1 >= text.size()) {
            out += c;
            continue;
        }
        static const char kEscapes[] = "\"\\/bfnrt";
        static const char kDecoded[] = "\"\\/\b\f\n\r\t";
        const char e = text[i + 1];
        const char* simple = e != '\0' ? strchr(kEscapes, e) : nullptr;
        if (simple != nullptr) {
            out += kDecoded[simple - kEscapes];
            ++i;
            continue;
        }
        unsigned cp = 0, low = 0;
        if (e == 'u' && Hex4(text, i + 2, &cp) && cp != 0 && (cp < 0xD800 || cp > 0xDFFF)) {
            AppendUtf8(out, cp);
            i += 5;
            continue;
        }
        // A surrogate pair: one character beyond the first 65536.
        if (e == 'u' && cp >= 0xD800 && cp <= 0xDBFF && i + 12 <= text.size() && text[i + 6] == '\\' &&
            text[i + 7] == 'u' && Hex4(text, i + 8, &low) && low >= 0xDC00 && low <= 0xDFFF) {
            AppendUtf8(out, 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00));
            i += 11;
            continue;
        }
        out += c;
    }
    return out;
}

template <class Layer>
typename BasicJson<Layer>::String BasicJson<Layer>::SaveFile(const String& fileName, const String& folder,
                                                             uint32_t length, const void* data, bool noChecksum)
{
    std::string path = BoardPath(std::string(folder.c_str()) + fileName.c_str());
    try {
        typename Layer::Stream stream(String(path.c_str()), 0xFFFF, noChecksum);
        if (stream.IsValidFile()) {
            stream.Seek(0, 0);
            stream.Write(data, length);
        }
        stream.Close();
    } catch (...) {
        // Whatever the file layer raises stays here.
    }
    return String(kJsonResultSuccess);
}

template <class Layer>
typename BasicJson<Layer>::String BasicJson<Layer>::LoadFile(const String& fileName, const String& folder,
                                                             bool noChecksum)
{
    std::string path = BoardPath(std::string(folder.c_str()) + fileName.c_str());
    if (access(path.c_str(), F_OK) != 0)
        return String(kJsonResultError);
    try {
        typename Layer::Stream stream(String(path.c_str()), 0, noChecksum);
        if (!stream.IsValidFile())
            return String(kJsonResultError);
        unsigned long long payload = stream.GetFileLengthWithoutChecksumParity();
        if (payload == 0 || payload >= 0x7FFFFFFF)
            return String(kJsonResultError);
        unsigned size = static_cast<unsigned>(payload);
        char* buffer = new (std::nothrow) char[size + 1]();
        if (buffer == nullptr)
            return String(kJsonResultError);
        int n = stream.Read(buffer, size);
        String result(n == static_cast<int>(size) ? buffer : kJsonResultError);
        delete[] buffer;
        return result;
    } catch (...) {
        return String(kJsonResultError);
    }
}
