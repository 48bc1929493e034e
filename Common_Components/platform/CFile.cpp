/*
 * Wraps a POSIX file descriptor, and copies files and symbolic links. Open stores the descriptor
 * and the path; Close resets m_fd to -1 but keeps the path, which SetFileTime works from. CopyFile
 * chooses between CopyLink and CopyRegular by the type of the source. CopyRegular writes through
 * CAtomicFile, so its target changes only once the copy is complete.
 */
#include "platform/CFile.h"

#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>
#include <vector>
#include "platform/CAtomicFile.h"

// Bytes that may still be written before writes start to fail, shared by all CFile objects; -1
// turns the fault off.
static std::atomic<long long> g_writeFaultAfter(-1);

void CFile::SetWriteFaultAfter(long long bytes)
{
    g_writeFaultAfter.store(bytes < 0 ? -1 : bytes);
}

CFile::CFile() : m_fd(-1) {}

CFile::CFile(const std::string& path, unsigned mode) : m_fd(-1)
{
    Open(path, mode);
}

CFile::~CFile()
{
    Close();
}

bool CFile::Open(const std::string& path, unsigned mode)
{
    if (IsOpen())
        Close();
    m_path = path;
    int flags = O_RDONLY;
    if (mode & modeReadWrite)
        flags = O_RDWR;
    else if (mode & modeWrite)
        flags = O_WRONLY;
    mode_t permissions = 0;
    if (mode & modeCreate) {
        flags |= O_CREAT | O_TRUNC;
        permissions = 0777;
    } else if (mode & modeCreateKeep) {
        flags |= O_CREAT;
    }
    do {
        m_fd = open64(path.c_str(), flags, permissions);
    } while (m_fd == -1 && errno == EINTR);
    return IsOpen();
}

int CFile::Read(void* buffer, unsigned length)
{
    if (!IsOpen())
        return -1;
    ssize_t n;
    // A signal that interrupts the call before any data arrives is not an error. The result may be
    // less than length, and 0 means the end of the file.
    do {
        n = read(m_fd, buffer, length);
    } while (n == -1 && errno == EINTR);
    return static_cast<int>(n);
}

bool CFile::Write(const void* buffer, unsigned length)
{
    if (!IsOpen()) {
        errno = EBADF;
        return false;
    }
    const char* p = static_cast<const char*>(buffer);
    size_t left = length;
    long long allowed = g_writeFaultAfter.load();
    bool faulted = false;
    // With 10 bytes allowed, a write of 16 puts 10 in the file and then fails with ENOSPC, as on a
    // full disk. The allowance is then 0, so the next non-empty write fails without writing
    // anything.
    if (allowed >= 0 && static_cast<unsigned long long>(allowed) < left) {
        left = static_cast<size_t>(allowed);
        faulted = true;
    }
    if (allowed >= 0)
        g_writeFaultAfter.fetch_sub(static_cast<long long>(left));
    while (left > 0) {
        ssize_t n = write(m_fd, p, left);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        // No progress and no error would repeat forever, so it is turned into EIO.
        if (n == 0) {
            errno = EIO;
            return false;
        }
        p += n;
        left -= static_cast<size_t>(n);
    }
    if (faulted) {
        errno = ENOSPC;
        return false;
    }
    return true;
}

bool CFile::Flush()
{
    return IsOpen() && fsync(m_fd) == 0;
}

long long CFile::Seek(const long long& offset, unsigned from)
{
    if (!IsOpen())
        return -1;
    // Any value of from other than current and end counts from the beginning.
    int whence = SEEK_SET;
    if (from == current)
        whence = SEEK_CUR;
    else if (from == end)
        whence = SEEK_END;
    return lseek64(m_fd, offset, whence);
}

long long CFile::SeekToBegin()
{
    return Seek(0, begin);
}

long long CFile::GetPosition() const
{
    if (!IsOpen())
        return -1;
    return lseek64(m_fd, 0, SEEK_CUR);
}

unsigned long long CFile::GetLength() const
{
    struct stat64 st;
    // A result of 0 can mean an empty file, a closed one or a failed query.
    if (!IsOpen() || fstat64(m_fd, &st) != 0)
        return 0;
    return static_cast<unsigned long long>(st.st_size);
}

int CFile::Close()
{
    if (!IsOpen())
        return -1;
    // Writes out the whole file system that holds the file, not just this file, so closing can
    // take long when other data is waiting.
    syncfs(m_fd);
    int rc = close(m_fd);
    // Reset even when close fails: Linux has released the number by then, and a second close could
    // hit a descriptor opened elsewhere.
    m_fd = -1;
    return rc;
}

FileTimes CFile::GetFileTimes() const
{
    FileTimes times;
    struct stat64 st;
    if (!IsOpen() || fstat64(m_fd, &st) != 0)
        return times;
    times.access = st.st_atim;
    times.modification = st.st_mtim;
    times.statusChange = st.st_ctim;
    return times;
}

static bool IsZero(const timespec& t)
{
    return t.tv_sec == 0 && t.tv_nsec == 0;
}

FileTimeParts CFile::GetLastWriteTime() const
{
    FileTimeParts parts;
    struct stat64 st;
    if (!IsOpen() || fstat64(m_fd, &st) != 0)
        return parts;
    // One zero timestamp among the three is enough to return the default parts, even if the
    // modification time is set.
    if (IsZero(st.st_atim) || IsZero(st.st_mtim) || IsZero(st.st_ctim))
        return parts;
    time_t modified = st.st_mtim.tv_sec;
    struct tm t;
    if (localtime_r(&modified, &t) == nullptr)
        return parts;
    parts.second = static_cast<uint8_t>(t.tm_sec);
    parts.minute = static_cast<uint8_t>(t.tm_min);
    parts.hour = static_cast<uint8_t>(t.tm_hour);
    parts.day = static_cast<uint8_t>(t.tm_mday);
    // tm_mon counts from 0 and tm_year from 1900, so March 2024 arrives as 2 and 124 and is stored
    // as 3 and 2024.
    parts.month = static_cast<uint8_t>(t.tm_mon + 1);
    parts.year = static_cast<uint16_t>(t.tm_year + 1900);
    parts.isDst = static_cast<int8_t>(t.tm_isdst);
    return parts;
}

bool CFile::SetFileTime(const time_t* access, const time_t* modification)
{
    // Works by path, so the file need not be open. utime sets both times at once, so one that is
    // not given is filled in from the current value, in whole seconds.
    struct stat64 st;
    if (m_path.empty() || stat64(m_path.c_str(), &st) != 0)
        return false;
    struct utimbuf times;
    times.actime = access ? *access : st.st_atime;
    times.modtime = modification ? *modification : st.st_mtime;
    return utime(m_path.c_str(), &times) == 0;
}

static std::error_code LastError()
{
    return std::error_code(errno, std::generic_category());
}

static bool CopyLink(const std::string& from, const std::string& to, std::error_code& error, bool failIfExists)
{
    std::vector<char> target(4096);
    ssize_t n = readlink(from.c_str(), target.data(), target.size());
    // readlink cuts a long target without an error and adds no terminator. A completely filled
    // buffer may therefore be truncated and is refused, which leaves 4095 bytes as the longest
    // target.
    if (n < 0 || static_cast<size_t>(n) >= target.size()) {
        error = n < 0 ? LastError() : std::make_error_code(std::errc::filename_too_long);
        return false;
    }
    std::string linkTarget(target.data(), static_cast<size_t>(n));
    struct stat64 st;
    if (lstat64(to.c_str(), &st) == 0) {
        // A directory is refused even when replacing is allowed. Other existing entries are
        // removed first, because symlink does not overwrite.
        if (failIfExists || S_ISDIR(st.st_mode)) {
            error = std::make_error_code(std::errc::file_exists);
            return false;
        }
        if (unlink(to.c_str()) != 0) {
            error = LastError();
            return false;
        }
    }
    if (symlink(linkTarget.c_str(), to.c_str()) != 0) {
        error = LastError();
        return false;
    }
    // Reads the new link back and accepts it only if it holds the same target.
    n = readlink(to.c_str(), target.data(), target.size());
    if (n < 0 || std::string(target.data(), static_cast<size_t>(n)) != linkTarget) {
        error = std::make_error_code(std::errc::io_error);
        return false;
    }
    return true;
}

static bool CopyRegular(const std::string& from, const std::string& to, std::error_code& error, bool failIfExists,
                        mode_t permissions)
{
    struct stat64 st;
    // Refuses early, before any data is copied. Commit tests again, because the target may appear
    // during the copy.
    if (failIfExists && lstat64(to.c_str(), &st) == 0) {
        error = std::make_error_code(std::errc::file_exists);
        return false;
    }
    CFile source(from, CFile::modeRead);
    if (!source.IsOpen()) {
        error = LastError();
        return false;
    }
    // On each early return below, the destructor removes the temporary file; error has been filled
    // by then, so the cleanup cannot change it.
    CAtomicFile dest;
    if (!dest.Create(to, permissions)) {
        error = LastError();
        return false;
    }
    std::vector<char> buffer(65536);
    for (;;) {
        int n = source.Read(buffer.data(), static_cast<unsigned>(buffer.size()));
        if (n < 0) {
            error = LastError();
            return false;
        }
        if (n == 0)
            break;
        if (!dest.Write(buffer.data(), static_cast<unsigned>(n))) {
            error = LastError();
            return false;
        }
    }
    if (!dest.Commit(failIfExists)) {
        error = LastError();
        return false;
    }
    return true;
}

bool CFile::CopyFile(const std::string& from, const std::string& to, std::error_code& error, bool failIfExists,
                     bool syncAfter)
{
    error.clear();
    struct stat64 st;
    if (lstat64(from.c_str(), &st) != 0) {
        error = LastError();
        return false;
    }
    // lstat64 does not follow links, so a link is copied as a link and not as the file it points
    // to. The mask removes the file type: 0100644 becomes 0644.
    bool ok = S_ISLNK(st.st_mode) ? CopyLink(from, to, error, failIfExists)
                                   : CopyRegular(from, to, error, failIfExists, st.st_mode & 07777);
    if (!ok)
        return false;
    // Asks for all file systems to be written out, beyond the syncing that Commit has done for a
    // regular file.
    if (syncAfter)
        sync();
    return true;
}

std::unique_ptr<CFile> OpenCFile(const std::string& path, bool create)
{
    // With create an existing file is emptied, since modeCreate truncates; without it a missing
    // file gives nullptr.
    std::unique_ptr<CFile> file(new CFile(path, create ? (CFile::modeReadWrite | CFile::modeCreate)
                                                       : CFile::modeReadWrite));
    if (!file->IsOpen())
        return nullptr;
    return file;
}
