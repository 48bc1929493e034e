// Thin, exception-free file object over a descriptor with 64-bit offsets.
// Paths are full paths as the program opens them (board paths already
// resolved by the caller).
#pragma once
#include <cstdint>
#include <ctime>
#include <memory>
#include <string>
#include <system_error>

// Broken-down local modification time of an open file.
struct FileTimeParts {
    uint8_t second = 0;
    uint8_t minute = 0;
    uint8_t hour = 0;
    uint8_t day = 1;     // day of month
    uint8_t month = 1;   // 1-12
    uint16_t year = 0;
    int8_t isDst = -1;   // as tm_isdst
};

// Access, modification and status-change times (seconds, nanoseconds).
struct FileTimes {
    timespec access = {0, 0};
    timespec modification = {0, 0};
    timespec statusChange = {0, 0};
};

class CFile {
public:
    // Open mode bits.
    enum : unsigned {
        modeRead = 1,           // no meaning of its own: read only
        modeWrite = 2,          // write only
        modeReadWrite = 4,      // read and write; wins over modeWrite
        modeCreate = 8,         // create (permissions 0777) and truncate
        modeCreateKeep = 16,    // create (permissions 0), no truncate
    };
    // Seek origins; any other value seeks from the start.
    enum : unsigned { begin = 1, current = 2, end = 4 };

    CFile();
    CFile(const std::string& path, unsigned mode);
    virtual ~CFile();
    CFile(const CFile&) = delete;
    CFile& operator=(const CFile&) = delete;

    virtual int GetHandle() const { return m_fd; }

    // Closes a descriptor still held, then opens; returns IsOpen.
    bool Open(const std::string& path, unsigned mode);
    bool IsOpen() const { return m_fd != -1; }
    const std::string& GetFilePath() const { return m_path; }

    // Bytes read, 0 at the end, -1 on error.
    int Read(void* buffer, unsigned length);
    // Writes all bytes; false (errno set) when any could not be written.
    bool Write(const void* buffer, unsigned length);
    // Forces written data to the storage; false on failure.
    bool Flush();
    // The new position, or -1.
    long long Seek(const long long& offset, unsigned from);
    long long SeekToBegin();
    long long GetPosition() const;
    // Size from fstat; 0 when that fails.
    unsigned long long GetLength() const;
    // Syncs the file system, closes; -1 (and no change) when already closed.
    int Close();

    FileTimes GetFileTimes() const;
    // Local modification time; the defaults when unknown.
    FileTimeParts GetLastWriteTime() const;
    // Sets both times of the path (a null pointer keeps that time); false
    // when the path does not exist or the change fails.
    bool SetFileTime(const time_t* access, const time_t* modification);

    // Copies a file (or recreates a symbolic link). A regular file is
    // written beside the destination and renamed over it, so the
    // destination is either the old or the complete new file.
    static bool CopyFile(const std::string& from, const std::string& to, std::error_code& error,
                         bool failIfExists, bool syncAfter);

    // Test hook: after that many more bytes, every write of a CFile fails
    // with ENOSPC as on a full disk (the bytes up to the limit are written).
    // A negative count turns it off.
    static void SetWriteFaultAfter(long long bytes);

protected:
    std::string m_path;
    int m_fd;
};

// A new file object opened read-write (mode 12 when create, else 4); none on failure.
std::unique_ptr<CFile> OpenCFile(const std::string& path, bool create);
