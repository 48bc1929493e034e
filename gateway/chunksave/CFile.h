// The upload program's MFC-style file: a descriptor opened with MFC open
// flags through a Win32-style request, reporting every failure by throwing
// its error number (an int).
#pragma once
#include "chunksave/CString.h"

namespace chunksave {

class CFile {
public:
    enum : unsigned {
        modeRead = 0x0000,
        modeWrite = 0x0001,
        modeReadWrite = 0x0002,
        shareCompat = 0x0000,
        shareExclusive = 0x0010,
        shareDenyWrite = 0x0020,
        shareDenyRead = 0x0030,
        shareDenyNone = 0x0040,
        modeCreate = 0x1000,
        modeNoTruncate = 0x2000,
        typeText = 0x4000,
        typeBinary = 0x8000,
    };
    enum : unsigned { begin = 0, current = 1, end = 2 };
    // Paths are held in a 256-byte buffer: longer ones are refused.
    static const int kMaxPath = 256;

    CFile();
    // Wraps a descriptor that the object will not close.
    explicit CFile(int descriptor);
    // Opens; throws the error number when it cannot.
    CFile(const char* path, unsigned flags);
    virtual ~CFile();
    CFile(const CFile&) = delete;
    CFile& operator=(const CFile&) = delete;

    // 1 opened, 0 not (errno tells why); error is not used.
    int Open(const char* path, unsigned flags, int* error = nullptr);
    void Close();
    // 0 for count 0, else the bytes read; throws on failure.
    unsigned Read(void* buffer, unsigned count);
    // Throws on a failure or a short write.
    void Write(const void* buffer, unsigned count);
    // from: 0 start, 1 current, 2 end; the new position; throws on failure.
    long long Seek(long long offset, unsigned from);
    unsigned long long GetLength();
    long long SeekToEnd() { return Seek(0, end); }
    void SeekToBegin() { Seek(0, begin); }
    long long GetPosition() const;
    const CString& GetFileName() const { return m_strFileName; }

    int m_hFile;

private:
    bool m_bCloseOnDelete;
    CString m_strFileName;
};

// The open flags of a Win32-style request (access, share, disposition);
// -1 after a failure, which is printed with errno, the path and the flags.
int CreateFileDescriptor(const char* path, unsigned access, unsigned share, unsigned disposition);

}  // namespace chunksave
