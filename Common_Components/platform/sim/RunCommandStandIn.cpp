// Stand-in for the command runner until the real one is linked in: it runs
// nothing and records each command line in <root>/sim/commands.log.
#include <cstdio>
#include <mutex>
#include "platform/BoardPath.h"
#include "platform/RunCommand.h"

int RunCommand(const std::string& commandLine)
{
    static std::mutex lock;
    if (!IsSimulatedBoard())
        return 0;
    std::lock_guard<std::mutex> guard(lock);
    FILE* log = fopen(BoardPath("/sim/commands.log").c_str(), "a");
    if (log == nullptr)
        return 0;
    fprintf(log, "%s\n", commandLine.c_str());
    fclose(log);
    return 0;
}
