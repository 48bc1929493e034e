#include "platform/RunCommand.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include "platform/BoardPath.h"
#include "platform/CommandWords.h"
#include "platform/DebugLog.h"
#include "platform/sim/SimCommands.h"

namespace {
const size_t kMaxOutput = 4u << 20;

std::string Joined(const std::vector<std::string>& argv)
{
    std::string line;
    for (const std::string& a : argv) {
        if (!line.empty())
            line += ' ';
        line += a;
    }
    return line;
}

// wget takes its URL, which comes from outside, as the one argument after
// "--" so that it can never be read as an option.
bool WgetFormIsSafe(const std::vector<std::string>& argv)
{
    return argv.size() >= 3 && argv[argv.size() - 2] == "--";
}

int DecodeStatus(int raw)
{
    if (WIFEXITED(raw))
        return WEXITSTATUS(raw);
    if (WIFSIGNALED(raw))
        return 128 + WTERMSIG(raw);
    return -1;
}

bool IsProgramFile(const std::string& path)
{
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// True when execvp would find the program: a path holding '/' as it is,
// else the first executable file of that name in PATH.
bool ProgramExists(const std::string& name)
{
    if (name.find('/') != std::string::npos)
        return IsProgramFile(name);
    const char* path = ::getenv("PATH");
    const std::string dirs = path != nullptr ? path : "/bin:/usr/bin";
    size_t start = 0;
    for (;;) {
        const size_t end = dirs.find(':', start);
        const std::string dir = dirs.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (IsProgramFile((dir.empty() ? std::string(".") : dir) + "/" + name))
            return true;
        if (end == std::string::npos)
            return false;
        start = end + 1;
    }
}

// fork and exec without a shell; the child starts with no blocked signals
// and the default broken-pipe action, whatever this process has set. A
// program that is not there is not started at all (status 127, as a shell
// gives): no copy of this process is made for it.
int Execute(const std::vector<std::string>& argv, std::string* output)
{
    if (!ProgramExists(argv[0])) {
        ZR5_LOG(3, "%s: program not found\n", argv[0].c_str());
        return 127;
    }
    std::vector<char*> args;
    for (const std::string& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);

    int pipeFds[2] = {-1, -1};
    if (output != nullptr && ::pipe2(pipeFds, O_CLOEXEC) != 0)
        return -1;
    pid_t pid = ::fork();
    if (pid < 0) {
        if (output != nullptr) {
            ::close(pipeFds[0]);
            ::close(pipeFds[1]);
        }
        return -1;
    }
    if (pid == 0) {
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        signal(SIGPIPE, SIG_DFL);
        if (output != nullptr)
            ::dup2(pipeFds[1], STDOUT_FILENO);
        ::execvp(args[0], args.data());
        _exit(127);
    }
    if (output != nullptr) {
        ::close(pipeFds[1]);
        char buffer[4096];
        for (;;) {
            ssize_t n = ::read(pipeFds[0], buffer, sizeof(buffer));
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            size_t room = kMaxOutput - std::min(kMaxOutput, output->size());
            output->append(buffer, std::min(room, static_cast<size_t>(n)));
        }
        ::close(pipeFds[0]);
    }
    int raw = 0;
    while (::waitpid(pid, &raw, 0) < 0) {
        if (errno != EINTR)
            return -1;
    }
    return DecodeStatus(raw);
}
}  // namespace

int RunCommand(const std::vector<std::string>& argv, std::string* output)
{
    if (output != nullptr)
        output->clear();
    if (argv.empty() || argv[0].empty())
        return -1;
    if (ProgramName(argv[0]) == "wget" && !WgetFormIsSafe(argv)) {
        ZR5_LOG(3, "wget refused: the URL must be the one argument after --\n");
        return -1;
    }
    int status = 0;
    if (IsSimulatedBoard() && SimulateCommand(argv, Joined(argv), output, status))
        return status;
    return Execute(argv, output);
}

int RunShellCommand(const std::string& fixedText)
{
    std::vector<std::string> words = SplitWords(fixedText);
    if (words.empty())
        return -1;
    if (ProgramName(words[0]) == "wget") {
        ZR5_LOG(3, "wget refused in a shell text\n");
        return -1;
    }
    int status = 0;
    if (IsSimulatedBoard()) {
        if (SimulateCommand(words, fixedText, nullptr, status))
            return status;
        // What the simulated board runs for real runs without a shell, so a
        // text can never chain a command past the simulation.
        return Execute(words, nullptr);
    }
    return Execute({"/bin/sh", "-c", fixedText}, nullptr);
}
