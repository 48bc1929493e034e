/*
 * Builds new contents in a temporary file and puts it in place with a rename. Create opens the
 * file, the inherited Write fills it, and Commit or Abandon ends the cycle. m_pending is true
 * while the temporary file at m_path still has to be renamed or removed. Failure paths save errno
 * around Abandon, whose close and unlink may change it.
 */
#include "platform/CAtomicFile.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

static std::atomic<unsigned> g_tempCounter(0);

static std::string FolderOf(const std::string& path)
{
    size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    if (slash == 0)
        return "/";
    return path.substr(0, slash);
}

// Makes the rename itself durable. Errors are ignored because the target has already been replaced
// by then.
static void SyncFolder(const std::string& path)
{
    int fd = open(FolderOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        fsync(fd);
        close(fd);
    }
}

CAtomicFile::CAtomicFile() : m_pending(false) {}

CAtomicFile::~CAtomicFile()
{
    if (m_pending)
        Abandon();
}

bool CAtomicFile::Create(const std::string& target, int permissions)
{
    if (m_pending)
        Abandon();
    else if (IsOpen())
        Close();
    m_target = target;
    if (target.empty()) {
        errno = ENOENT;
        return false;
    }
    struct stat64 st;
    bool exists = stat64(target.c_str(), &st) == 0;
    if (exists) {
        if (S_ISDIR(st.st_mode)) {
            errno = EISDIR;
            return false;
        }
        // A rename needs write permission on the folder, not on the file, so without this test a
        // read-only target would be replaced.
        if (access(target.c_str(), W_OK) != 0)
            return false;
        if (permissions < 0)
            permissions = static_cast<int>(st.st_mode & 07777);
    }
    for (int attempt = 0; attempt < 100; ++attempt) {
        // The process id and the counter keep names apart between processes and objects. If a
        // leftover file has the name, O_EXCL refuses it and the next number is tried.
        std::string temp = target + ".tmp" + std::to_string(getpid()) + "_" + std::to_string(g_tempCounter++);
        m_fd = open64(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0777);
        if (m_fd >= 0) {
            m_path = temp;
            m_pending = true;
            // The umask reduces the mode given to open64, so exact permissions need a separate
            // step.
            if (permissions >= 0 && fchmod(m_fd, static_cast<mode_t>(permissions)) != 0) {
                int saved = errno;
                Abandon();
                errno = saved;
                return false;
            }
            return true;
        }
        if (errno != EEXIST && errno != EINTR)
            return false;
    }
    return false;
}

bool CAtomicFile::Commit(bool failIfExists)
{
    if (!m_pending) {
        errno = EBADF;
        return false;
    }
    if (IsOpen()) {
        // The data must reach the disk before the rename, or a power loss could leave the target's
        // name on incomplete contents.
        if (!Flush() || Close() != 0) {
            int saved = errno;
            Abandon();
            errno = saved;
            return false;
        }
    }
    int rc;
    if (failIfExists) {
        rc = renameat2(AT_FDCWD, m_path.c_str(), AT_FDCWD, m_target.c_str(), RENAME_NOREPLACE);
        if (rc != 0 && errno == EINVAL) {
            // The file system cannot refuse atomically; check, then rename.
            struct stat64 st;
            if (lstat64(m_target.c_str(), &st) == 0) {
                // rc still holds the failure of renameat2, so setting errno is enough to take the
                // failure path below.
                errno = EEXIST;
            } else {
                rc = rename(m_path.c_str(), m_target.c_str());
            }
        }
    } else {
        rc = rename(m_path.c_str(), m_target.c_str());
    }
    if (rc != 0) {
        int saved = errno;
        Abandon();
        errno = saved;
        return false;
    }
    m_pending = false;
    SyncFolder(m_target);
    return true;
}

void CAtomicFile::Abandon()
{
    if (IsOpen()) {
        // Closed directly, because CFile::Close would first sync the file system for data that is
        // being dropped.
        close(m_fd);
        m_fd = -1;
    }
    if (m_pending)
        unlink(m_path.c_str());
    m_pending = false;
}
