#include "platform/ProcessLauncher.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>
#include "platform/TraceLine.h"

namespace {
void Report(int fd, int error)
{
    ssize_t w;
    do
        w = ::write(fd, &error, sizeof(error));
    while (w < 0 && errno == EINTR);
}
}  // namespace

ProcessLauncher::~ProcessLauncher()
{
    CloseReport();
}

void ProcessLauncher::CloseReport()
{
    if (m_execReport >= 0)
        ::close(m_execReport);
    m_execReport = -1;
}

bool ProcessLauncher::Start(const std::string& path)
{
    CloseReport();
    m_startError = 0;
    // The write end closes with a successful exec; a failed one writes its
    // errno first. The parent so tells the two apart.
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) {
        TraceLine("Error in fork. %s", strerror(errno));
        return false;
    }
    pid_t pid = ::fork();
    if (pid < 0) {
        int error = errno;
        ::close(report[0]);
        ::close(report[1]);
        TraceLine("Error in fork. %s", strerror(error));
        return false;
    }
    if (pid == 0) {
        ::close(report[0]);
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        signal(SIGPIPE, SIG_DFL);
        if (::setsid() < 0) {
            int error = errno;
            TraceLine("Error in creating session. %s", strerror(error));
            Report(report[1], error);
            _exit(-1);
        }
        char* argv[] = {const_cast<char*>(path.c_str()), nullptr};
        ::execv(argv[0], argv);
        // Non-zero, so that whoever waits for the child sees the failure.
        Report(report[1], errno);
        _exit(kExecFailedStatus);
    }
    ::close(report[1]);
    m_execReport = report[0];
    m_child = pid;
    return true;
}

bool ProcessLauncher::ConfirmStarted(int timeoutMs)
{
    if (m_child == 0 || m_execReport < 0)
        return false;
    pollfd p = {m_execReport, POLLIN, 0};
    int ready;
    do
        ready = ::poll(&p, 1, timeoutMs);
    while (ready < 0 && errno == EINTR);
    int error = 0;
    ssize_t n = -1;
    if (ready > 0) {
        do
            n = ::read(m_execReport, &error, sizeof(error));
        while (n < 0 && errno == EINTR);
    }
    CloseReport();
    if (n == 0)
        return true;    // closed by the exec
    if (n < 0) {
        // No exec in time: the child is ended so that the caller, which goes
        // on in place, never runs beside a late copy of itself.
        ::kill(static_cast<pid_t>(m_child), SIGKILL);
        m_startError = ETIMEDOUT;
    } else {
        m_startError = (n == static_cast<ssize_t>(sizeof(error))) ? error : EIO;
    }
    int status;
    while (::waitpid(static_cast<pid_t>(m_child), &status, 0) < 0 && errno == EINTR) {
    }
    m_child = 0;
    return false;
}

bool ProcessLauncher::Kill(int signal)
{
    if (m_child == 0)
        return false;
    if (::kill(static_cast<pid_t>(m_child), signal) != 0) {
        TraceLine("Error while killing the process. %s", strerror(errno));
        return false;
    }
    m_child = 0;
    CloseReport();
    return true;
}
