// The upload program's MFC-style string: a heap buffer holding the
// characters and a terminating zero, reallocated to exactly length + 1
// bytes after every change. Indexes are 0-based and clamped to the text.
#pragma once
#include <cstddef>

namespace chunksave {

// Number texts of the layer: digits 0-9 then lower-case letters, a minus
// sign only for radix 10. buffer must hold 66 bytes.
char* _itoa(int value, char* buffer, int radix);
char* _ltoa(long value, char* buffer, int radix);
char* _ultoa(unsigned long value, char* buffer, int radix);

class CString {
public:
    CString();
    CString(const CString& other);
    CString(char ch, int count);
    CString(const char* text);
    CString(const unsigned char* text);
    explicit CString(int value);
    explicit CString(long value);
    explicit CString(unsigned long value);
    ~CString();

    CString& operator=(const CString& other);
    CString& operator=(char ch);
    CString& operator=(const char* text);
    CString& operator=(const unsigned char* text);
    CString& operator=(int value);
    CString& operator=(long value);
    CString& operator=(unsigned long value);

    int GetLength() const { return m_buffer ? m_length : 0; }
    bool IsEmpty() const { return GetLength() == 0; }
    void Empty();
    // 0 outside the text.
    char GetAt(int index) const;
    char operator[](int index) const { return GetAt(index); }
    void SetAt(int index, char ch);
    // Never null: "" before the first assignment.
    operator const char*() const { return m_buffer ? m_buffer : ""; }

    CString& operator+=(const CString& other);
    CString& operator+=(char ch);
    CString& operator+=(const char* text);
    CString& operator+=(const unsigned char* text);

    // A null text compares equal; else the first byte difference, then the
    // shorter text is smaller (-1 or 1).
    int Compare(const char* text) const;
    int CompareNoCase(const char* text) const;
    bool operator==(const char* text) const { return Compare(text) == 0; }
    bool operator!=(const char* text) const { return Compare(text) != 0; }

    CString Mid(int start, int count) const;
    CString Mid(int start) const;
    CString Left(int count) const;
    CString Right(int count) const;
    // Field n of the text split at ch; the whole text when ch does not occur.
    CString Part(char ch, int n) const;
    int PartCount(char ch) const;
    // Index just after the n-th ch; 0 when there is none.
    int PartBegin(char ch, int n) const;

    void MakeUpper();
    void MakeLower();
    void MakeReverse();
    void AnsiToOem() {}
    void OemToAnsi() {}
    void Escape();
    void UnEscape();

    // White space is bytes 9 to 13 and 32.
    void TrimRight();
    void TrimLeft();
    void Trim();
    // Cuts the text before the character that precedes the last ch.
    void TrimRight(char ch);
    // Removes everything up to and including the first ch ("" without ch).
    void TrimLeft(char ch);

    int Replace(char from, char to);
    int Replace(const char* from, const char* to);
    int Insert(int index, char ch);
    int Insert(int index, const char* text);
    int Delete(int index, int count = 1);
    int Remove(char ch);

    int Find(char ch) const { return Find(ch, 0); }
    int Find(char ch, int start) const;
    int Find(const char* text) const { return Find(text, 0); }
    int Find(const char* text, int start) const;
    int ReverseFind(char ch) const;

    // printf-style into 1024 bytes; the result replaces the text.
    void Format(const char* format, ...) __attribute__((format(printf, 2, 3)));

    char* GetBuffer(int minLength);
    void ReleaseBuffer(int newLength = -1);
    size_t GetAllocSize() const;
    void SetAllocSize(int size);
    void CopyMem(const void* source, int count);
    void AppendMem(const void* source, int count);
    void SetLength(int length);

protected:
    void Assign(const char* text, int length);
    // Reallocates to exactly m_length + 1 bytes and terminates.
    void Fit();

    char* m_buffer;
    int m_length;
};

CString operator+(const CString& a, const CString& b);
CString operator+(const CString& a, char ch);
CString operator+(char ch, const CString& a);
CString operator+(const CString& a, const char* text);
CString operator+(const char* text, const CString& a);

}  // namespace chunksave
