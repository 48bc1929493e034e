/*
 * Adds value-returning string operations on top of CString, which holds the characters. Case
 * changes, insertion and concatenation work on a copy and return it, while Trim edits the object
 * itself. Each object also owns a heap buffer that c_str fills and the destructor frees.
 */
#include "chunksave/AnsiString.h"

#include <cstdlib>
#include <cstring>

namespace chunksave {

AnsiString::AnsiString() : m_copy(nullptr), m_copySize(0) {}

// The copy starts without a c_str buffer, since sharing the pointer would make both destructors
// free it.
AnsiString::AnsiString(const AnsiString& other) : CString(other), m_copy(nullptr), m_copySize(0) {}

AnsiString::AnsiString(const CString& other) : CString(other), m_copy(nullptr), m_copySize(0) {}

AnsiString::AnsiString(const char* text) : CString(text), m_copy(nullptr), m_copySize(0) {}

AnsiString::AnsiString(const unsigned char* text) : CString(text), m_copy(nullptr), m_copySize(0) {}

AnsiString::~AnsiString()
{
    free(m_copy);
}

// The c_str buffer is left alone, so a pointer taken earlier still shows the old text until the
// next c_str.
AnsiString& AnsiString::operator=(const AnsiString& other)
{
    CString::operator=(other);
    return *this;
}

int AnsiString::Pos(const AnsiString& sub) const
{
    if (sub.Length() == 0)
        return 1;
    int at = Find(static_cast<const char*>(sub));
    // Find counts from 0: "cd" in "abcd" is found at 2 and reported as 3.
    return at < 0 ? 0 : at + 1;
}

AnsiString AnsiString::SubString(int start, int count) const
{
    return AnsiString(Mid(start, count));
}

const char* AnsiString::c_str() const
{
    size_t size = static_cast<size_t>(Length()) + 1;
    char* copy = static_cast<char*>(malloc(size));
    if (copy == nullptr)
        return "";
    memcpy(copy, static_cast<const char*>(*this), size);
    // The old buffer goes only after the new one is filled, so a failed allocation leaves it
    // intact.
    free(m_copy);
    m_copy = copy;
    m_copySize = size;
    return m_copy;
}

void AnsiString::CopyToCharArray(char* destination, int size, bool clear) const
{
    if (destination == nullptr || size <= 0)
        return;
    if (clear)
        memset(destination, 0, static_cast<size_t>(size));
    // With size 4 and "abcdef", n is 3 and the last byte is not written here.
    int n = Length() < size - 1 ? Length() : size - 1;
    memcpy(destination, static_cast<const char*>(*this), static_cast<size_t>(n));
}

void AnsiString::ConvertToCharArray(const AnsiString& text, char* destination, int size)
{
    text.CopyToCharArray(destination, size, false);
}

AnsiString AnsiString::UpperCase() const
{
    AnsiString copy(*this);
    copy.MakeUpper();
    return copy;
}

AnsiString AnsiString::LowerCase() const
{
    AnsiString copy(*this);
    copy.MakeLower();
    return copy;
}

AnsiString AnsiString::Trim()
{
    CString::Trim();
    return *this;
}

AnsiString AnsiString::Insert(const AnsiString& text, int position) const
{
    AnsiString copy(*this);
    // Position 1 becomes index 0; the qualified name reaches the base's in-place Insert, which
    // this method hides.
    copy.CString::Insert(position - 1, static_cast<const char*>(text));
    return copy;
}

AnsiString AnsiString::IntToStr(int value)
{
    return AnsiString(CString(value));
}

AnsiString AnsiString::operator+(const AnsiString& other) const
{
    AnsiString out(*this);
    out += other;
    return out;
}

AnsiString AnsiString::operator+(const char* text) const
{
    AnsiString out(*this);
    out += text;
    return out;
}

AnsiString AnsiString::operator+(char ch) const
{
    AnsiString out(*this);
    out += ch;
    return out;
}

AnsiString IntToStr(int value)
{
    return AnsiString::IntToStr(value);
}

}  // namespace chunksave
