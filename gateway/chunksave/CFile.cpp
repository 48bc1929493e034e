/*
 * Wraps a POSIX file descriptor in a file class with Windows-style open flags. Open turns the mode
 * bits into access and disposition values, CreateFileDescriptor turns those into open flags, and
 * the descriptor then serves reads, writes and seeks until Close. Open reports failure by
 * returning 0 with errno set, whereas the path constructor and the transfer and seek methods throw
 * the errno value as an int.
 */
#include "chunksave/CFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cassert>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace chunksave {

namespace {

const unsigned kAccessRead = 0x80000000u;
const unsigned kAccessWrite = 0x40000000u;
const unsigned kCreateAlways = 2;
const unsigned kOpenExisting = 3;
const unsigned kOpenAlways = 4;

}  // namespace

int CreateFileDescriptor(const char* path, unsigned access, unsigned share, unsigned disposition)
{
    (void)share;  // the board's file system has no share modes
    int flags;
    // The combined case has to come first, or a read-write request would match the write-only
    // branch.
    if ((access & kAccessRead) && (access & kAccessWrite))
        flags = O_RDWR;
    else if (access & kAccessWrite)
        flags = O_WRONLY;
    else
        flags = O_RDONLY;
    if (disposition == kCreateAlways)
        flags |= O_CREAT | O_TRUNC;
    // Keeps the descriptor from leaking into programs the process executes.
    flags |= O_CLOEXEC;
    int fd = open(path, flags, 0644);
    if (fd < 0) {
        // Printing may change errno, and the path constructor throws its value, so it is saved and
        // restored.
        int error = errno;
        fprintf(stderr, "open Errno:%d (%s) (%08X)\n", error, path, static_cast<unsigned>(flags));
        errno = error;
    }
    return fd;
}

CFile::CFile() : m_hFile(-1), m_bCloseOnDelete(false) {}

// An adopted descriptor stays the caller's: with m_bCloseOnDelete false, neither Close nor the
// destructor closes it.
CFile::CFile(int descriptor) : m_hFile(descriptor), m_bCloseOnDelete(false) {}

CFile::CFile(const char* path, unsigned flags) : m_hFile(-1), m_bCloseOnDelete(false)
{
    if (!Open(path, flags))
        throw static_cast<int>(errno);
}

CFile::~CFile()
{
    if (m_hFile != -1 && m_bCloseOnDelete)
        close(m_hFile);
}

int CFile::Open(const char* path, unsigned flags, int* error)
{
    (void)error;
    assert((flags & typeText) == 0 && "text mode is not supported");
    // Releases a file held from before, even if the new open then fails.
    Close();
    if (path == nullptr || strlen(path) >= static_cast<size_t>(kMaxPath)) {
        errno = ENAMETOOLONG;
        return 0;
    }
    m_strFileName = path;
    unsigned access = 0;
    switch (flags & 3) {
    case modeRead:
        access = kAccessRead;
        break;
    case modeWrite:
        access = kAccessWrite;
        break;
    case modeReadWrite:
        access = kAccessRead | kAccessWrite;
        break;
    default:
        fprintf(stderr, "%s invalid read/write mode\n", "Open");
        break;
    }
    unsigned share = 0;
    switch (flags & 0x70) {
    case shareCompat:
    case shareExclusive:
        share = 0;
        break;
    case shareDenyWrite:
        share = 1;
        break;
    case shareDenyRead:
        share = 2;
        break;
    case shareDenyNone:
        share = 3;
        break;
    default:
        fprintf(stderr, "%s invalid share mode\n", "Open");
        break;
    }
    unsigned disposition = kOpenExisting;
    // Without modeCreate the file must already exist; modeCreate alone empties an existing one.
    if (flags & modeCreate)
        disposition = (flags & modeNoTruncate) ? kOpenAlways : kCreateAlways;
    m_hFile = CreateFileDescriptor(path, access, share, disposition);
    if (m_hFile == -1)
        return 0;
    // Ownership is taken only once the open has succeeded.
    m_bCloseOnDelete = true;
    return 1;
}

void CFile::Close()
{
    if (m_hFile != -1 && m_bCloseOnDelete)
        close(m_hFile);
    // Resetting the handle makes a second Close, or the destructor after Close, do nothing.
    m_hFile = -1;
    m_bCloseOnDelete = false;
    m_strFileName.Empty();
}

unsigned CFile::Read(void* buffer, unsigned count)
{
    if (count == 0)
        return 0;
    ssize_t n;
    do
        n = read(m_hFile, buffer, count);
    while (n < 0 && errno == EINTR);
    if (n < 0)
        throw static_cast<int>(errno);
    // May be less than count; 0 for a nonzero count means end of file.
    return static_cast<unsigned>(n);
}

void CFile::Write(const void* buffer, unsigned count)
{
    if (count == 0)
        return;
    assert(m_hFile != -1 && buffer != nullptr);
    const char* p = static_cast<const char*>(buffer);
    ssize_t n;
    do
        n = write(m_hFile, p, count);
    while (n < 0 && errno == EINTR);
    if (n < 0)
        throw static_cast<int>(errno);
    // A short write counts as failure: 60 of 100 bytes throws ENOSPC, with those 60 already
    // written.
    if (static_cast<unsigned>(n) != count)
        throw static_cast<int>(ENOSPC);
}

long long CFile::Seek(long long offset, unsigned from)
{
    assert(m_hFile != -1 && from <= end);
    int whence = from == begin ? SEEK_SET : (from == current ? SEEK_CUR : SEEK_END);
    off_t position = lseek(m_hFile, static_cast<off_t>(offset), whence);
    if (position < 0)
        throw static_cast<int>(errno);
    return position;
}

unsigned long long CFile::GetLength()
{
    // The position is saved and restored around the jump to the end: at 10 in a 100-byte file, it
    // returns 100 and is back at 10.
    long long here = Seek(0, current);
    long long length = Seek(0, end);
    Seek(here, begin);
    return static_cast<unsigned long long>(length);
}

long long CFile::GetPosition() const
{
    assert(m_hFile != -1);
    off_t position = lseek(m_hFile, 0, SEEK_CUR);
    if (position < 0)
        throw static_cast<int>(errno);
    return position;
}

}  // namespace chunksave
