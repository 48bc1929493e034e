// The program's one string class: a standard byte string behind a
// C++Builder-style interface. Pos and Insert positions are 1-based, all
// other positions 0-based; out-of-range arguments are clamped, never fail.
#pragma once
#include <string>

// Declaring the copy operations and the destructor suppresses the implicit move operations, so
// std::move on an AnsiString still copies the text.
class AnsiString {
public:
    AnsiString();
    AnsiString(const char* text);
    AnsiString(const unsigned char* text);
    AnsiString(const std::string& text);
    AnsiString(const AnsiString& other);
    // This constructor is implicit and also takes a char by promotion, so AnsiString('A') holds
    // "65". To add a character as such, use the char overloads of + and +=.
    AnsiString(int value);
    virtual ~AnsiString();
    AnsiString& operator=(const AnsiString& other);

    const char* c_str() const { return m_str.c_str(); }
    // The pointer refers to this object's own storage, so it must not be used after the string is
    // changed or destroyed.
    operator const char*() const { return m_str.c_str(); }
    std::string& std_str() { return m_str; }
    const std::string& std_str() const { return m_str; }
    int Length() const { return static_cast<int>(m_str.size()); }
    bool IsEmpty() const { return m_str.empty(); }
    char GetAt(int index) const;

    int Compare(const char* text) const;
    int AnsiCompare(const AnsiString& other) const;
    int AnsiCompareIC(const AnsiString& other) const;
    bool operator==(const AnsiString& other) const;
    bool operator==(const char* text) const;
    bool operator!=(const AnsiString& other) const;
    bool operator!=(const char* text) const;

    int Pos(const AnsiString& sub) const;
    int LastDelimiter(char c) const;
    AnsiString SubString(int start, int count) const;
    AnsiString Left(int n) const;
    AnsiString Right(int n) const;
    AnsiString UpperCase() const;
    AnsiString LowerCase() const;

    // Insert and the Trim overloads change this string and also return a copy of the result;
    // changing that copy doesn't affect the original.
    AnsiString Insert(const AnsiString& text, int position);
    int Delete(int index, int count);
    int Remove(char c);
    int Replace(char from, char to);
    int Replace(const AnsiString& from, const AnsiString& to);
    void TrimLeft(const std::string& set);
    void TrimRight(const std::string& set);
    void TrimLeft(char c);
    void TrimRight(char c);
    void TrimLeft();
    void TrimRight();
    AnsiString Trim();
    AnsiString Trim(char c);
    AnsiString Trim(const std::string& set);
    // Pass text arguments as c_str(). The compiler doesn't apply the const char* conversion to an
    // object passed through the ellipsis.
    AnsiString& Format(const char* format, ...);
    void CopyToCharArray(char* dest, int size, bool clear) const;

    AnsiString operator+(const AnsiString& other) const;
    AnsiString operator+(const char* text) const;
    AnsiString operator+(char c) const;
    AnsiString& operator+=(const AnsiString& other);
    AnsiString& operator+=(const char* text);
    AnsiString& operator+=(char c);

    static AnsiString IntToStr(int value);
    static AnsiString IntToStr(long long value);
    static AnsiString IntToHex(int value, int digits);

    int ClampIndex(int i) const;

private:
    // May hold embedded NUL bytes: Length() counts them, while code that reads c_str() as a C
    // string stops at the first.
    std::string m_str;
};

AnsiString operator+(const char* text, const AnsiString& s);
AnsiString IntToStr(int value);
unsigned VersionStringToBcd(const std::string& text);
char* _itoa(int value, char* buffer, int radix);
void _strrev(char* text, unsigned length);
