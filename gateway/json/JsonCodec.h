// The flat JSON object codec of the web requests and answers and of the
// upload headers. It reads one object whose members are all quoted strings
// into a fixed table of 75 names and values, and writes JSON as small text
// pieces that the callers join in order. Nothing is escaped or unescaped.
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
    String rest = text;
    for (int i = 0; i < kPairs; ++i) {
        int p = rest.Pos("\",");
        if (p == 0)
            p = rest.Pos("\"}");
        if (p == 0)
            return Failed();
        String pair = rest.SubString(0, p);
        rest = rest.SubString(p + 1, rest.Length());
        pair.Remove('"');
        int colon = pair.Pos(":");
        if (colon == 0)
            return Failed();
        FieldNames[i] = pair.SubString(0, colon - 1);
        FieldValues[i] = pair.SubString(colon, pair.Length());
        if (rest.Length() == 0)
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
    s += value;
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
    s += item;
    s += index == lastIndex ? "\"]" : "\",";
    return s;
}

template <class Layer>
typename BasicJson<Layer>::String BasicJson<Layer>::AddValueName(const String& name)
{
    String s("\"");
    s += name;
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
