#include "platform/sim/SimCommands.h"

#include <unistd.h>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include "platform/BoardPath.h"
#include "platform/CommandWords.h"
#include "platform/DebugLog.h"
#include "platform/RunCommand.h"
#include "platform/sim/SimFiles.h"

namespace {
std::mutex g_lock;
std::function<void(int)> g_shutdownHook;
std::atomic<bool> g_shuttingDown(false);

std::map<std::string, SimCommandHandler>& Handlers()
{
    static std::map<std::string, SimCommandHandler> handlers;
    return handlers;
}

// One record line per command: control characters would split or forge
// lines, so they are shown as '?'.
std::string RecordLine(const std::string& line)
{
    std::string out(line);
    for (char& c : out)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
            c = '?';
    return out;
}

// As on the board, where the system stops the program and then restarts
// or powers off: with the program's shut-down hook the command returns to
// its caller and the hook ends the process once the program has stopped;
// a second request while that goes on changes nothing. Without a hook the
// process ends at once.
void EndProgram(int code)
{
    std::function<void(int)> hook;
    {
        std::lock_guard<std::mutex> lock(g_lock);
        hook = g_shutdownHook;
    }
    if (hook) {
        if (!g_shuttingDown.exchange(true))
            hook(code);
        return;
    }
    fflush(stdout);
    fflush(stderr);
    std::exit(code);
}
}  // namespace

void SetShutdownHook(std::function<void(int exitCode)> hook)
{
    std::lock_guard<std::mutex> lock(g_lock);
    g_shutdownHook = std::move(hook);
}

bool HasShutdownHook()
{
    std::lock_guard<std::mutex> lock(g_lock);
    return static_cast<bool>(g_shutdownHook);
}

void SetSimCommandHandler(const std::string& name, SimCommandHandler handler)
{
    std::lock_guard<std::mutex> lock(g_lock);
    if (handler)
        Handlers()[name] = std::move(handler);
    else
        Handlers().erase(name);
}

bool SimulateCommand(const std::vector<std::string>& words, const std::string& line, std::string* output,
                     int& status)
{
    if (output != nullptr)
        output->clear();
    if (words.empty()) {
        status = -1;
        return true;
    }
    const std::string& program = words[0];
    std::string name = ProgramName(program);
    // Harmless on the development machine: these run for real.
    if (name == "7zr" || name == "wget")
        return false;

    if (!AppendSimLine("commands.log", RecordLine(line)))
        ZR5_LOG(3, "cannot record the command in sim/commands.log\n");

    if (name == "reboot" || name == "poweroff") {
        EndProgram(name == "reboot" ? kSimRebootExitCode : kSimPowerOffExitCode);
        status = 0;
        return true;
    }

    SimCommandHandler handler;
    {
        std::lock_guard<std::mutex> lock(g_lock);
        auto it = Handlers().find(name);
        if (it != Handlers().end())
            handler = it->second;
    }
    if (handler) {
        status = handler(words, output);
        return true;
    }
    // An init script that the root does not hold fails as the shell would.
    if (program.compare(0, 12, "/etc/init.d/") == 0 && ::access(BoardPath(program).c_str(), F_OK) != 0) {
        status = 127;
        return true;
    }
    status = 0;
    return true;
}
