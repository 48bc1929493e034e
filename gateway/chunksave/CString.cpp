/*
 * Implements a heap-backed string with number formatting, searching, cutting and editing. Its
 * state is a buffer pointer and a length; a null pointer means no text has been stored yet, which
 * GetLength and the const char* conversion present as 0 and "". Replacement goes through Assign,
 * growth through AppendMem and resizing through SetLength, and each leaves a terminator at
 * m_length. GetBuffer lends the buffer for outside writes, and ReleaseBuffer must follow so that
 * the length matches the bytes again. A failed allocation ends the process, so callers get no
 * error to handle.
 */
#include "chunksave/CString.h"

#include <malloc.h>
#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace chunksave {

namespace {

bool IsWhite(char c)
{
    // Fixed byte values keep the result independent of the locale, unlike isspace.
    return c == ' ' || (c >= 9 && c <= 13);
}

int Clamp(int value, int low, int high)
{
    return value < low ? low : (value > high ? high : value);
}

// Does not return, which is why callers use the pointer right after their null check.
[[noreturn]] void OutOfMemory()
{
    fprintf(stderr, "CString: out of memory\n");
    abort();
}

// Digits come out lowest first, so they are collected and then copied in reverse: 26 in radix 16
// yields 'a', then '1', and is written as "1a". The do loop runs at least once, so 0 gives "0".
char* UnsignedText(unsigned long value, bool negative, char* buffer, int radix)
{
    if (radix < 2 || radix > 36)
        radix = 10;
    char digits[66];
    int n = 0;
    do {
        unsigned d = static_cast<unsigned>(value % static_cast<unsigned>(radix));
        digits[n++] = static_cast<char>(d < 10 ? '0' + d : 'a' + d - 10);
        value /= static_cast<unsigned>(radix);
    } while (value != 0);
    char* out = buffer;
    if (negative)
        *out++ = '-';
    while (n > 0)
        *out++ = digits[--n];
    *out = '\0';
    return buffer;
}

char* SignedText(long value, char* buffer, int radix)
{
    bool negative = radix == 10 && value < 0;
    // Subtracting in unsigned arithmetic gives the right magnitude even for the smallest long,
    // whose negation does not fit in a long.
    unsigned long magnitude = negative ? 0UL - static_cast<unsigned long>(value) : static_cast<unsigned long>(value);
    return UnsignedText(magnitude, negative, buffer, radix);
}

}  // namespace

char* _itoa(int value, char* buffer, int radix)
{
    // The cast to unsigned keeps the digits to the width of int: with a 32-bit int, -1 in radix 16
    // becomes "ffffffff" even where long is wider.
    if (radix != 10)
        return UnsignedText(static_cast<unsigned>(value), false, buffer, radix);
    return SignedText(value, buffer, radix);
}

char* _ltoa(long value, char* buffer, int radix)
{
    return SignedText(value, buffer, radix);
}

char* _ultoa(unsigned long value, char* buffer, int radix)
{
    return UnsignedText(value, false, buffer, radix);
}

CString::CString() : m_buffer(nullptr), m_length(0) {}

CString::CString(const CString& other) : m_buffer(nullptr), m_length(0)
{
    // Copying a string without a buffer leaves the copy without one too, so nothing is allocated.
    if (other.m_buffer)
        Assign(other.m_buffer, other.m_length);
}

CString::CString(char ch, int count) : m_buffer(nullptr), m_length(0)
{
    if (count < 0)
        count = 0;
    Assign("", 0);
    // The length is set first because Fit sizes the block from it; memset then fills the bytes
    // before the terminator.
    m_length = count;
    Fit();
    memset(m_buffer, ch, static_cast<size_t>(count));
}

CString::CString(const char* text) : m_buffer(nullptr), m_length(0)
{
    *this = text;
}

CString::CString(const unsigned char* text) : m_buffer(nullptr), m_length(0)
{
    *this = text;
}

CString::CString(int value) : m_buffer(nullptr), m_length(0)
{
    *this = value;
}

CString::CString(long value) : m_buffer(nullptr), m_length(0)
{
    *this = value;
}

CString::CString(unsigned long value) : m_buffer(nullptr), m_length(0)
{
    *this = value;
}

CString::~CString()
{
    free(m_buffer);
}

// Callers set m_length first, since it decides both the block size and the place of the
// terminator. Bytes gained by growth are not initialised, so the caller fills them. realloc may
// move the block, so pointers taken earlier must not be used afterwards.
void CString::Fit()
{
    char* p = static_cast<char*>(realloc(m_buffer, static_cast<size_t>(m_length) + 1));
    if (p == nullptr)
        OutOfMemory();
    m_buffer = p;
    m_buffer[m_length] = '\0';
}

void CString::Assign(const char* text, int length)
{
    // The bytes are already in place when text is the buffer's own start, so only the length
    // changes.
    if (text == m_buffer && m_buffer != nullptr) {
        m_length = length;
        Fit();
        return;
    }
    // The new block is filled before the old one is freed, so text may point into the middle of
    // this string's own buffer.
    char* p = static_cast<char*>(malloc(static_cast<size_t>(length) + 1));
    if (p == nullptr)
        OutOfMemory();
    memcpy(p, text, static_cast<size_t>(length));
    p[length] = '\0';
    free(m_buffer);
    m_buffer = p;
    m_length = length;
}

CString& CString::operator=(const CString& other)
{
    // A source without a buffer converts to "", so after this the target does own an allocated,
    // empty text.
    if (this != &other)
        Assign(other, other.GetLength());
    return *this;
}

CString& CString::operator=(char ch)
{
    Assign(&ch, 1);
    return *this;
}

CString& CString::operator=(const char* text)
{
    if (text == nullptr)
        text = "";
    Assign(text, static_cast<int>(strlen(text)));
    return *this;
}

CString& CString::operator=(const unsigned char* text)
{
    return *this = reinterpret_cast<const char*>(text);
}

CString& CString::operator=(int value)
{
    char text[66];
    return *this = _itoa(value, text, 10);
}

CString& CString::operator=(long value)
{
    char text[66];
    return *this = _ltoa(value, text, 10);
}

CString& CString::operator=(unsigned long value)
{
    char text[66];
    return *this = _ultoa(value, text, 10);
}

void CString::Empty()
{
    Assign("", 0);
}

char CString::GetAt(int index) const
{
    return index >= 0 && index < GetLength() ? m_buffer[index] : '\0';
}

void CString::SetAt(int index, char ch)
{
    if (index >= 0 && index < GetLength())
        m_buffer[index] = ch;
}

CString& CString::operator+=(const CString& other)
{
    AppendMem(static_cast<const char*>(other), other.GetLength());
    return *this;
}

CString& CString::operator+=(char ch)
{
    AppendMem(&ch, 1);
    return *this;
}

CString& CString::operator+=(const char* text)
{
    if (text != nullptr)
        AppendMem(text, static_cast<int>(strlen(text)));
    return *this;
}

CString& CString::operator+=(const unsigned char* text)
{
    return *this += reinterpret_cast<const char*>(text);
}

int CString::Compare(const char* text) const
{
    if (text == nullptr)
        return 0;
    const char* mine = *this;
    size_t a = static_cast<size_t>(GetLength());
    size_t b = strlen(text);
    // Only the common length is compared here. "ab" against "abc" is equal over 2 bytes, so the
    // lengths decide and the result is -1. memcmp treats bytes as unsigned, so those above 127
    // sort after ASCII.
    int c = memcmp(mine, text, a < b ? a : b);
    if (c != 0)
        return c;
    return a == b ? 0 : (a < b ? -1 : 1);
}

int CString::CompareNoCase(const char* text) const
{
    if (text == nullptr)
        return 0;
    // Working on upper-cased copies leaves both inputs unchanged.
    CString a(*this);
    CString b(text);
    a.MakeUpper();
    b.MakeUpper();
    return a.Compare(b);
}

CString CString::Mid(int start, int count) const
{
    int length = GetLength();
    start = start < 0 ? 0 : start;
    count = count < 0 ? 0 : count;
    CString out("");
    if (start >= length)
        return out;
    // Comparing with length - start avoids the overflow that start + count could cause. Mid(4, 10)
    // of "abcdef" gets count 2 and returns "ef".
    if (count > length - start)
        count = length - start;
    out.Assign(m_buffer + start, count);
    return out;
}

CString CString::Mid(int start) const
{
    return Mid(start, GetLength());
}

CString CString::Left(int count) const
{
    return Mid(0, count);
}

CString CString::Right(int count) const
{
    int length = GetLength();
    // With count held between 0 and length, the start below cannot be negative: Right(2) of
    // "abcdef" becomes Mid(4, 2).
    count = Clamp(count, 0, length);
    return Mid(length - count, count);
}

CString CString::Part(char ch, int n) const
{
    if (Find(ch) < 0)
        return *this;
    int start = 0;
    // Each round moves start past one separator. For "a;b;c" and field 1, start goes from 0 to 2,
    // the next separator is at 3, and Mid(2, 1) gives "b". Running out of separators means the
    // field does not exist, which gives "".
    for (int field = 0; field < n; ++field) {
        int next = Find(ch, start);
        if (next < 0)
            return CString("");
        start = next + 1;
    }
    int end = Find(ch, start);
    return Mid(start, (end < 0 ? GetLength() : end) - start);
}

int CString::PartCount(char ch) const
{
    if (GetLength() == 0)
        return 0;
    // There is one more field than separators, so "a;b;" counts 3, the last one empty.
    int count = 1;
    for (int i = 0; i < m_length; ++i)
        if (m_buffer[i] == ch)
            ++count;
    return count;
}

int CString::PartBegin(char ch, int n) const
{
    if (GetLength() == 0 || n <= 0)
        return 0;
    int seen = 0;
    // For "a;b;c" and n = 2 the second separator is at 3, so the result is 4, the start of the
    // field that Part numbers 2.
    for (int i = 0; i < m_length; ++i)
        if (m_buffer[i] == ch && ++seen == n)
            return i + 1;
    return 0;
}

void CString::MakeUpper()
{
    // The cast matters because toupper is undefined for negative values, which a signed char above
    // 127 would produce.
    for (int i = 0; i < GetLength(); ++i)
        m_buffer[i] = static_cast<char>(toupper(static_cast<unsigned char>(m_buffer[i])));
}

void CString::MakeLower()
{
    for (int i = 0; i < GetLength(); ++i)
        m_buffer[i] = static_cast<char>(tolower(static_cast<unsigned char>(m_buffer[i])));
}

void CString::MakeReverse()
{
    for (int i = 0, j = GetLength() - 1; i < j; ++i, --j) {
        char c = m_buffer[i];
        m_buffer[i] = m_buffer[j];
        m_buffer[j] = c;
    }
}

void CString::Escape()
{
    printf("CString::Escape() is not yet implemented. String was not changed!\n");
}

void CString::UnEscape()
{
    printf("CString::UnEscape() is not yet implemented. String was not changed!\n");
}

void CString::TrimRight()
{
    int n = GetLength();
    while (n > 0 && IsWhite(m_buffer[n - 1]))
        --n;
    if (n != GetLength())
        SetLength(n);
}

void CString::TrimLeft()
{
    int n = 0;
    while (n < GetLength() && IsWhite(m_buffer[n]))
        ++n;
    if (n > 0)
        Delete(0, n);
}

void CString::Trim()
{
    // Trimming the right end first leaves TrimLeft fewer bytes to move.
    TrimRight();
    TrimLeft();
}

void CString::TrimRight(char ch)
{
    int last = ReverseFind(ch);
    if (last < 0)
        return;
    // For "abc;def" and ';', last is 3 and two characters stay, "ab". A last ch at index 0 or 1
    // leaves an empty text.
    SetLength(last >= 2 ? last - 1 : 0);
}

void CString::TrimLeft(char ch)
{
    int first = Find(ch);
    if (first < 0)
        Empty();
    else
        Delete(0, first + 1);
}

int CString::Replace(char from, char to)
{
    int count = 0;
    for (int i = 0; i < GetLength(); ++i)
        if (m_buffer[i] == from) {
            m_buffer[i] = to;
            ++count;
        }
    return count;
}

int CString::Replace(const char* from, const char* to)
{
    if (from == nullptr || to == nullptr)
        return -1;
    size_t fromLength = strlen(from);
    if (fromLength == 0)
        return 0;
    // The result is built apart from the original, so from and to may point into this string while
    // it is scanned.
    CString out("");
    int count = 0;
    const char* p = *this;
    const char* end = p + GetLength();
    while (p < end) {
        const char* hit = strstr(p, from);
        if (hit == nullptr || hit >= end)
            break;
        out.AppendMem(p, static_cast<int>(hit - p));
        out += to;
        // Scanning resumes after the match and never looks at inserted text: replacing "aa" with
        // "a" in "aaa" gives "aa" and a count of 1.
        p = hit + fromLength;
        ++count;
    }
    if (count > 0) {
        out.AppendMem(p, static_cast<int>(end - p));
        *this = out;
    }
    return count;
}

int CString::Insert(int index, char ch)
{
    char text[2] = {ch, '\0'};
    return Insert(index, text);
}

int CString::Insert(int index, const char* text)
{
    if (text == nullptr)
        return -1;
    // An index past the end appends and a negative one inserts at the front.
    index = Clamp(index, 0, GetLength());
    CString out(Left(index));
    out += text;
    out += Mid(index);
    *this = out;
    return GetLength();
}

int CString::Delete(int index, int count)
{
    int length = GetLength();
    index = Clamp(index, 0, length);
    count = Clamp(count, 0, length - index);
    if (count > 0) {
        // The ranges can overlap, hence memmove. Delete(1, 2) on "abcdef" moves "def" to index 1,
        // and SetLength then cuts the text to "adef".
        memmove(m_buffer + index, m_buffer + index + count, static_cast<size_t>(length - index - count));
        SetLength(length - count);
    }
    return GetLength();
}

int CString::Remove(char ch)
{
    int kept = 0;
    int length = GetLength();
    // Compacts in place: kept never passes i, so no unread byte is overwritten.
    for (int i = 0; i < length; ++i)
        if (m_buffer[i] != ch)
            m_buffer[kept++] = m_buffer[i];
    if (kept != length)
        SetLength(kept);
    return length - kept;
}

int CString::Find(char ch, int start) const
{
    for (int i = start < 0 ? 0 : start; i < GetLength(); ++i)
        if (m_buffer[i] == ch)
            return i;
    return -1;
}

int CString::Find(const char* text, int start) const
{
    // A start equal to the length is allowed and points at the terminator, so an empty text is
    // found there.
    if (text == nullptr || start > GetLength())
        return -1;
    start = start < 0 ? 0 : start;
    const char* mine = *this;
    const char* hit = strstr(mine + start, text);
    return hit == nullptr ? -1 : static_cast<int>(hit - mine);
}

int CString::ReverseFind(char ch) const
{
    for (int i = GetLength() - 1; i >= 0; --i)
        if (m_buffer[i] == ch)
            return i;
    return -1;
}

void CString::Format(const char* format, ...)
{
    char buffer[1024];
    memset(buffer, 0, sizeof buffer);
    va_list args;
    va_start(args, format);
    // Formatting into a local buffer lets the arguments point into this string. Output beyond 1023
    // characters is cut.
    vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    *this = buffer;
}

char* CString::GetBuffer(int minLength)
{
    if (m_buffer == nullptr)
        Assign("", 0);
    // Room is added without changing m_length. The extra bytes are zeroed so that
    // ReleaseBuffer(-1) can find where the caller's text ends.
    if (minLength != -1 && minLength > m_length) {
        char* p = static_cast<char*>(realloc(m_buffer, static_cast<size_t>(minLength) + 1));
        if (p == nullptr)
            OutOfMemory();
        memset(p + m_length, 0, static_cast<size_t>(minLength - m_length) + 1);
        m_buffer = p;
    }
    return m_buffer;
}

void CString::ReleaseBuffer(int newLength)
{
    if (m_buffer == nullptr)
        return;
    // The allocator's block size bounds the search for a terminator, so a missing one does not
    // make the scan leave the block.
    size_t room = malloc_usable_size(m_buffer);
    if (newLength == -1)
        newLength = static_cast<int>(strnlen(m_buffer, room));
    if (newLength < 0 || static_cast<size_t>(newLength) >= room)
        newLength = static_cast<int>(room) - 1;
    m_length = newLength;
    Fit();
}

size_t CString::GetAllocSize() const
{
    return m_buffer ? malloc_usable_size(m_buffer) : 0;
}

// size counts the terminator, so 4 on "abcdef" leaves "abc". Extra room lasts only until the next
// Fit or Assign.
void CString::SetAllocSize(int size)
{
    if (size < 1)
        size = 1;
    char* p = static_cast<char*>(realloc(m_buffer, static_cast<size_t>(size)));
    if (p == nullptr)
        OutOfMemory();
    if (m_buffer == nullptr)
        p[0] = '\0';
    m_buffer = p;
    if (m_length > size - 1)
        m_length = size - 1;
    m_buffer[m_length] = '\0';
}

void CString::CopyMem(const void* source, int count)
{
    if (count < 0 || (source == nullptr && count > 0))
        return;
    Assign(static_cast<const char*>(source), count);
}

void CString::AppendMem(const void* source, int count)
{
    if (count <= 0 || source == nullptr) {
        if (m_buffer == nullptr)
            Assign("", 0);
        return;
    }
    // The old length is saved because the copied bytes go there once m_length and the block have
    // grown.
    int old = GetLength();
    if (m_buffer == nullptr)
        Assign("", 0);
    // The source may lie in this string's own buffer.
    char* copy = static_cast<char*>(malloc(static_cast<size_t>(count)));
    if (copy == nullptr)
        OutOfMemory();
    memcpy(copy, source, static_cast<size_t>(count));
    m_length = old + count;
    Fit();
    memcpy(m_buffer + old, copy, static_cast<size_t>(count));
    free(copy);
}

void CString::SetLength(int length)
{
    if (m_buffer == nullptr)
        Assign("", 0);
    int old = m_length;
    if (length < 0)
        length = 0;
    m_length = length;
    Fit();
    // Fit only writes the terminator, so the bytes between the old and new end are zeroed here.
    if (length > old)
        memset(m_buffer + old, 0, static_cast<size_t>(length - old));
}

CString operator+(const CString& a, const CString& b)
{
    CString out(a);
    out += b;
    return out;
}

CString operator+(const CString& a, char ch)
{
    CString out(a);
    out += ch;
    return out;
}

CString operator+(char ch, const CString& a)
{
    CString out(ch, 1);
    out += a;
    return out;
}

CString operator+(const CString& a, const char* text)
{
    CString out(a);
    out += text;
    return out;
}

CString operator+(const char* text, const CString& a)
{
    CString out(text);
    out += a;
    return out;
}

}  // namespace chunksave
