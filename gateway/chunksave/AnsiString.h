// The upload program's string class: the C++Builder-style interface over
// the layer's CString. Pos and Insert positions are 1-based, all other
// positions 0-based.
#pragma once
#include "chunksave/CString.h"

namespace chunksave {

class AnsiString : public CString {
public:
    AnsiString();
    AnsiString(const AnsiString& other);
    AnsiString(const CString& other);
    AnsiString(const char* text);
    AnsiString(const unsigned char* text);
    virtual ~AnsiString();
    AnsiString& operator=(const AnsiString& other);

    int Length() const { return GetLength(); }
    // 1-based position of the first occurrence, 0 when absent, 1 for "".
    int Pos(const AnsiString& sub) const;
    // A negative start or count counts as 0; a start at or past the end gives "".
    AnsiString SubString(int start, int count) const;
    // A zero-terminated copy, valid until the next c_str or the destruction.
    const char* c_str() const;
    const char* w_str() const { return *this; }
    // clear: zero-fill size bytes first; copies at most size - 1 characters
    // and adds no terminator.
    void CopyToCharArray(char* destination, int size, bool clear) const;
    static void ConvertToCharArray(const AnsiString& text, char* destination, int size);
    // 0-based index of the last ch, -1 when absent.
    int LastDelimiter(char ch) const { return ReverseFind(ch); }
    AnsiString UpperCase() const;
    AnsiString LowerCase() const;
    int AnsiCompare(const AnsiString& other) const { return Compare(other); }
    int AnsiCompareIC(const AnsiString& other) const { return CompareNoCase(other); }
    // Trims this string on both sides and returns a copy.
    AnsiString Trim();
    // A new string with text inserted before the 1-based position.
    AnsiString Insert(const AnsiString& text, int position) const;
    static AnsiString IntToStr(int value);

    AnsiString operator+(const AnsiString& other) const;
    AnsiString operator+(const char* text) const;
    AnsiString operator+(char ch) const;

private:
    mutable char* m_copy;
    mutable size_t m_copySize;
};

AnsiString IntToStr(int value);

}  // namespace chunksave
