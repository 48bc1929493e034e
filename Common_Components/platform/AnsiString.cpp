/*
 * Implements a byte string whose members work directly on one std::string, plus free helpers for
 * number text, packed version numbers and reversing a character array. Positions pass through
 * ClampIndex or a local range check before they reach std::string, whose substr, insert and erase
 * throw on a start beyond the end. Null C strings count as empty text. Comparison is bytewise with
 * length as the tie-breaker, and the case-insensitive form runs it on lowered copies. Nothing is
 * cached between calls, so no member depends on an earlier one.
 */
#include "platform/AnsiString.h"

#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include "platform/BoundedMemory.h"

AnsiString::AnsiString() {}
// Null becomes empty text because building a std::string from a null pointer is undefined.
AnsiString::AnsiString(const char* text) : m_str(text ? text : "") {}
AnsiString::AnsiString(const unsigned char* text) : m_str(text ? reinterpret_cast<const char*>(text) : "") {}
AnsiString::AnsiString(const std::string& text) : m_str(text) {}
AnsiString::AnsiString(const AnsiString& other) : m_str(other.m_str) {}
AnsiString::AnsiString(int value) : m_str(std::to_string(value)) {}
AnsiString::~AnsiString() {}

AnsiString& AnsiString::operator=(const AnsiString& other)
{
    m_str = other.m_str;
    return *this;
}

char AnsiString::GetAt(int index) const
{
    // An index equal to Length() also gives 0, which a caller can't tell from a NUL byte stored in
    // the text.
    if (index < 0 || index >= Length())
        return 0;
    return m_str[static_cast<size_t>(index)];
}

int AnsiString::ClampIndex(int i) const
{
    if (i < 0)
        return 0;
    // Length() itself is allowed because substr and insert accept it as a start, giving empty text
    // or an append. For "abc", -2 becomes 0 and 7 becomes 3.
    if (i > Length())
        return Length();
    return i;
}

int AnsiString::Compare(const char* text) const
{
    if (text == nullptr)
        text = "";
    // Only the argument ends at its first NUL. This string counts in full, so a stored 'a', NUL,
    // 'b' compares greater than "a".
    size_t tlen = strlen(text);
    size_t n = std::min(m_str.size(), tlen);
    int c = n ? memcmp(m_str.data(), text, n) : 0;
    if (c != 0)
        return c;
    // The shared part is equal here, so the shorter text sorts first: "ab" against "abc" gives d =
    // -1. The signed type keeps the difference of two unsigned sizes from wrapping.
    long long d = static_cast<long long>(m_str.size()) - static_cast<long long>(tlen);
    return d < 0 ? -1 : (d > 0 ? 1 : 0);
}

int AnsiString::AnsiCompare(const AnsiString& other) const
{
    // Compare through the other's characters, including any embedded NUL.
    size_t n = std::min(m_str.size(), other.m_str.size());
    int c = n ? memcmp(m_str.data(), other.m_str.data(), n) : 0;
    if (c != 0)
        return c;
    return m_str.size() < other.m_str.size() ? -1 : (m_str.size() > other.m_str.size() ? 1 : 0);
}

int AnsiString::AnsiCompareIC(const AnsiString& other) const
{
    // Lowering affects order as well as equality: "_" (0x5F) sorts after "A" (0x41) in
    // AnsiCompare, but before it here, where it meets "a" (0x61).
    return LowerCase().AnsiCompare(other.LowerCase());
}

bool AnsiString::operator==(const AnsiString& other) const { return AnsiCompare(other) == 0; }
bool AnsiString::operator==(const char* text) const { return Compare(text) == 0; }
bool AnsiString::operator!=(const AnsiString& other) const { return !(*this == other); }
bool AnsiString::operator!=(const char* text) const { return !(*this == text); }

int AnsiString::Pos(const AnsiString& sub) const
{
    size_t p = m_str.find(sub.m_str);
    // Adding 1 keeps 0 free for a miss. An empty sub matches at offset 0 and so returns 1.
    return p == std::string::npos ? 0 : static_cast<int>(p) + 1;
}

int AnsiString::LastDelimiter(char c) const
{
    size_t p = m_str.rfind(c);
    // Offset 0 is a valid hit here, so a miss has to be -1. In "a/b/c" the last '/' gives 3.
    return p == std::string::npos ? -1 : static_cast<int>(p);
}

AnsiString AnsiString::SubString(int start, int count) const
{
    // A negative start moves to 0 without shortening count. substr cuts a count that runs past the
    // end, so (4, 10) on "abcdef" gives "ef".
    int s = ClampIndex(start);
    if (count < 0)
        count = 0;
    return AnsiString(m_str.substr(static_cast<size_t>(s), static_cast<size_t>(count)));
}

AnsiString AnsiString::Left(int n) const
{
    return AnsiString(m_str.substr(0, static_cast<size_t>(ClampIndex(n))));
}

AnsiString AnsiString::Right(int n) const
{
    int k = ClampIndex(n);
    // k is at most the size, so this unsigned subtraction can't wrap. Right(2) on "abcdef" starts
    // at 4.
    return AnsiString(m_str.substr(m_str.size() - static_cast<size_t>(k)));
}

AnsiString AnsiString::UpperCase() const
{
    std::string s(m_str);
    // The cast matters where char is signed: toupper is undefined for negative values other than
    // EOF.
    for (auto& ch : s)
        ch = static_cast<char>(toupper(static_cast<unsigned char>(ch)));
    return AnsiString(s);
}

AnsiString AnsiString::LowerCase() const
{
    std::string s(m_str);
    for (auto& ch : s)
        ch = static_cast<char>(tolower(static_cast<unsigned char>(ch)));
    return AnsiString(s);
}

AnsiString AnsiString::Insert(const AnsiString& text, int position)
{
    // Positions of 1 or less prepend, and those past the end append.
    m_str.insert(static_cast<size_t>(ClampIndex(position - 1)), text.m_str);
    return *this;
}

int AnsiString::Delete(int index, int count)
{
    if (index < 0)
        index = 0;
    if (index < Length()) {
        // A negative count removes everything from index on.
        if (count < 0)
            m_str.erase(static_cast<size_t>(index));
        else
            m_str.erase(static_cast<size_t>(index), static_cast<size_t>(count));
    }
    return Length();
}

int AnsiString::Remove(char c)
{
    size_t before = m_str.size();
    std::string out;
    out.reserve(before);
    for (char ch : m_str)
        if (ch != c)
            out.push_back(ch);
    m_str.swap(out);
    return static_cast<int>(before - m_str.size());
}

int AnsiString::Replace(char from, char to)
{
    int n = 0;
    for (auto& ch : m_str)
        if (ch == from) {
            ch = to;
            ++n;
        }
    return n;
}

int AnsiString::Replace(const AnsiString& from, const AnsiString& to)
{
    // find matches empty text at any offset up to the end, so the loop below would never finish.
    if (from.m_str.empty())
        return 0;
    int n = 0;
    size_t pos = 0;
    while ((pos = m_str.find(from.m_str, pos)) != std::string::npos) {
        m_str.replace(pos, from.m_str.size(), to.m_str);
        // Skipping the inserted text keeps it from being searched again. Replacing "a" by "aa" in
        // "aba" gives "aabaa" and returns 2.
        pos += to.m_str.size();
        ++n;
    }
    return n;
}

void AnsiString::TrimLeft(const std::string& set)
{
    size_t p = m_str.find_first_not_of(set);
    // npos means that every character is in the set, or that the text is empty, so all of it goes.
    m_str.erase(0, p == std::string::npos ? m_str.size() : p);
}

void AnsiString::TrimRight(const std::string& set)
{
    size_t p = m_str.find_last_not_of(set);
    m_str.erase(p == std::string::npos ? 0 : p + 1);
}

void AnsiString::TrimLeft(char c) { TrimLeft(std::string(1, c)); }
void AnsiString::TrimRight(char c) { TrimRight(std::string(1, c)); }
void AnsiString::TrimLeft() { TrimLeft(std::string(" ")); }
// This set is wider than the one for the left side, so Trim() on a tab, "a" and a newline keeps
// the tab and drops the newline.
void AnsiString::TrimRight() { TrimRight(std::string(" \t\n")); }

AnsiString AnsiString::Trim()
{
    TrimLeft();
    TrimRight();
    return *this;
}

AnsiString AnsiString::Trim(char c)
{
    TrimLeft(c);
    TrimRight(c);
    return *this;
}

AnsiString AnsiString::Trim(const std::string& set)
{
    TrimLeft(set);
    TrimRight(set);
    return *this;
}

// The format is a plain pointer: va_start after a reference parameter is
// undefined behaviour.
AnsiString& AnsiString::Format(const char* format, ...)
{
    char buffer[1024];
    memset(buffer, 0, sizeof(buffer));
    if (format == nullptr) {
        m_str.clear();
        return *this;
    }
    va_list args;
    va_start(args, format);
    vsnprintf(buffer, sizeof(buffer), format, args);
    va_end(args);
    // Text beyond 1023 characters is cut. Assigning only after formatting lets an argument point
    // into this same string.
    m_str.assign(buffer);
    return *this;
}

void AnsiString::CopyToCharArray(char* dest, int size, bool clear) const
{
    if (dest == nullptr || size <= 0)
        return;
    if (clear)
        kmemset_s(dest, static_cast<unsigned>(size), 0, static_cast<unsigned>(size));
    // One byte of dest is left out of the copy: size 4 takes "abc" from "abcdef". No terminator is
    // written after the text, so with clear false the following bytes stay as the caller left
    // them.
    size_t n = std::min(static_cast<size_t>(size - 1), m_str.size());
    if (n)
        memcpy(dest, m_str.data(), n);
}

AnsiString AnsiString::operator+(const AnsiString& other) const { return AnsiString(m_str + other.m_str); }
AnsiString AnsiString::operator+(const char* text) const { return AnsiString(m_str + (text ? text : "")); }
AnsiString AnsiString::operator+(char c) const { return AnsiString(m_str + c); }

AnsiString& AnsiString::operator+=(const AnsiString& other)
{
    m_str += other.m_str;
    return *this;
}

AnsiString& AnsiString::operator+=(const char* text)
{
    if (text)
        m_str += text;
    return *this;
}

AnsiString& AnsiString::operator+=(char c)
{
    m_str += c;
    return *this;
}

AnsiString AnsiString::IntToStr(int value) { return AnsiString(std::to_string(value)); }
AnsiString AnsiString::IntToStr(long long value) { return AnsiString(std::to_string(value)); }

AnsiString AnsiString::IntToHex(int value, int digits)
{
    if (digits > 9)
        return AnsiString();
    char fmt[16];
    // The width goes into a format of its own: digits 4 builds "%04X", and 255 then gives "00FF".
    // It is a minimum, so longer values aren't cut, and -1 prints as "FFFFFFFF".
    snprintf(fmt, sizeof(fmt), "%%0%dX", digits < 0 ? 0 : digits);
    char buffer[20];
    snprintf(buffer, sizeof(buffer), fmt, static_cast<unsigned>(value));
    return AnsiString(buffer);
}

AnsiString operator+(const char* text, const AnsiString& s)
{
    return AnsiString(std::string(text ? text : "") + s.std_str());
}

AnsiString IntToStr(int value)
{
    return AnsiString::IntToStr(value);
}

unsigned VersionStringToBcd(const std::string& text)
{
    size_t dot = text.find('.');
    unsigned major = 0;
    unsigned minor;
    // Without a dot the number is the minor part and major stays 0.
    if (dot == std::string::npos) {
        minor = static_cast<unsigned>(atoi(text.c_str())) % 256u;
    } else {
        major = static_cast<unsigned>(atoi(text.substr(0, dot).c_str())) % 256u;
        minor = static_cast<unsigned>(atoi(text.substr(dot + 1).c_str())) % 256u;
    }
    // Each part takes one byte with a decimal digit per nibble, which holds for parts up to 99:
    // "2.15" gives 0x0215. In "1.2.3" atoi stops at the second dot, giving 0x0102.
    return ((major / 10) * 16 + major % 10) * 256 + (minor / 10) * 16 + minor % 10;
}

char* _itoa(int value, char* buffer, int radix)
{
    if (buffer == nullptr)
        return buffer;
    if (radix < 2 || radix > 36)
        radix = 10;
    bool negative = value < 0 && radix == 10;
    // Widening before the negation keeps the smallest int from overflowing. In other radixes a
    // negative value shows its unsigned bit pattern, so -255 in radix 16 is "ffffff01".
    unsigned long long v = negative ? static_cast<unsigned long long>(-static_cast<long long>(value))
                                    : static_cast<unsigned long long>(static_cast<unsigned>(value));
    char digits[72];
    int n = 0;
    // Digits come out lowest first and are copied back in reverse below. Testing at the end lets 0
    // still produce one digit.
    do {
        unsigned d = static_cast<unsigned>(v % static_cast<unsigned>(radix));
        digits[n++] = static_cast<char>(d < 10 ? '0' + d : 'a' + d - 10);
        v /= static_cast<unsigned>(radix);
    } while (v != 0);
    int k = 0;
    if (negative)
        buffer[k++] = '-';
    while (n > 0)
        buffer[k++] = digits[--n];
    buffer[k] = '\0';
    return buffer;
}

void _strrev(char* text, unsigned length)
{
    // This also keeps length - 1 from wrapping when length is 0. The length must exclude the
    // terminator, or the NUL would move to the front.
    if (text == nullptr || length < 2)
        return;
    for (unsigned i = 0, j = length - 1; i < j; ++i, --j) {
        char t = text[i];
        text[i] = text[j];
        text[j] = t;
    }
}
