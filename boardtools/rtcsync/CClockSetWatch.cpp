/*
 * Clock settings are turned into a readable file descriptor that Wait polls. The constructor
 * chooses the source by m_simulated, and Wait chooses the reader by the same flag, because a timer
 * and an inotify descriptor deliver different data. If opening failed, m_fd stays -1 and Wait
 * returns at once with EBADF instead of blocking.
 */
#include "rtcsync/CClockSetWatch.h"

#include <poll.h>
#include <sys/inotify.h>
#include <sys/timerfd.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <string>
#include "platform/BoardPath.h"
#include "platform/sim/SimFiles.h"

namespace {
const char kClockFileName[] = "clock";

int OpenBoardWatch()
{
    int fd = timerfd_create(CLOCK_REALTIME, TFD_CLOEXEC);
    if (fd < 0)
        return -1;
    itimerspec never;
    memset(&never, 0, sizeof(never));
    never.it_value.tv_sec = 0x7FFFFFFF;
    // Linux cancels a timer on a clock change only when both flags are given and the timer runs on
    // the wall clock.
    if (timerfd_settime(fd, TFD_TIMER_ABSTIME | TFD_TIMER_CANCEL_ON_SET, &never, nullptr) != 0) {
        // close may change errno, so the cause of the failure is kept across it.
        int error = errno;
        close(fd);
        errno = error;
        return -1;
    }
    return fd;
}

int OpenSimWatch()
{
    std::string clockFile = SimFilePath(kClockFileName, true);
    if (clockFile.empty()) {
        errno = ENOENT;
        return -1;
    }
    int fd = inotify_init1(IN_CLOEXEC);
    if (fd < 0)
        return -1;
    // The clock file is replaced by a rename; a plain write shows as a close.
    std::string folder = clockFile.substr(0, clockFile.rfind('/'));
    // The folder is watched, not the file: a watch follows the inode and would be lost when a
    // rename puts a new file in its place.
    if (inotify_add_watch(fd, folder.c_str(), IN_MOVED_TO | IN_CLOSE_WRITE) < 0) {
        int error = errno;
        close(fd);
        errno = error;
        return -1;
    }
    return fd;
}

// The board's timer: a read fails with ECANCELED after a clock setting.
int ReadBoardWatch(int fd)
{
    // A timer read needs room for an 8-byte expiry count. A plain expiry is no clock setting and
    // gives 0.
    char buffer[10];
    ssize_t n = read(fd, buffer, sizeof(buffer));
    if (n < 0)
        return errno == ECANCELED ? 1 : (errno == EINTR || errno == EAGAIN ? 0 : -1);
    return 0;
}

int ReadSimWatch(int fd)
{
    alignas(inotify_event) char buffer[4096];
    ssize_t n = read(fd, buffer, sizeof(buffer));
    if (n < 0)
        return errno == EINTR || errno == EAGAIN ? 0 : -1;
    int set = 0;
    // One read can return several events of different lengths, so each step adds the header and
    // the padded name length. Several hits still give a single 1.
    for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= n;) {
        const inotify_event* event = reinterpret_cast<const inotify_event*>(buffer + at);
        if (event->len > 0 && strcmp(event->name, kClockFileName) == 0)
            set = 1;
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
    }
    return set;
}
}  // namespace

CClockSetWatch::CClockSetWatch() : m_fd(-1), m_simulated(IsSimulatedBoard())
{
    m_fd = m_simulated ? OpenSimWatch() : OpenBoardWatch();
}

CClockSetWatch::~CClockSetWatch()
{
    if (m_fd >= 0)
        close(m_fd);
}

int CClockSetWatch::Wait(int timeoutMs)
{
    if (m_fd < 0) {
        errno = EBADF;
        return -1;
    }
    pollfd watch;
    watch.fd = m_fd;
    watch.events = POLLIN;
    watch.revents = 0;
    int ready = poll(&watch, 1, timeoutMs);
    // A signal handler that interrupts the wait counts as nothing happened, so the caller may
    // return before its timeout is over.
    if (ready < 0)
        return errno == EINTR ? 0 : -1;
    if (ready == 0)
        return 0;
    return m_simulated ? ReadSimWatch(m_fd) : ReadBoardWatch(m_fd);
}
