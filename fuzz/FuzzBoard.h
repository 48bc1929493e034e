// The simulated board of a fuzz target: a fresh temporary root with the
// factory board and every device model, removed when the process ends.
#pragma once
#include <stdlib.h>
#include <filesystem>
#include <string>
#include "platform/BoundedMemory.h"
#include "platform/DebugLog.h"
#include "platform/sim/SimBoard.h"

namespace fuzzboard {

inline std::string& RootPath()
{
    static std::string root;
    return root;
}

inline void RemoveRoot()
{
    std::error_code ignored;
    if (!RootPath().empty())
        std::filesystem::remove_all(RootPath(), ignored);
}

// Makes the root (prefix names the target) and sets ZR5_ROOT; aborts when
// the board cannot be made. The log stays quiet; a bounded copy or fill
// that is refused stops the run (its caller asked for an overrun).
inline std::string MakeBoard(const char* prefix)
{
    SetBoundedMemoryRefusalHook(abort);
    std::string pattern = std::string("/tmp/zr5-") + prefix + "-XXXXXX";
    if (mkdtemp(&pattern[0]) == nullptr)
        abort();
    RootPath() = pattern;
    atexit(RemoveRoot);
    setenv("ZR5_ROOT", pattern.c_str(), 1);
    SetLogLevel(0);
    if (!SetUpSimBoard())
        abort();
    return pattern;
}

}  // namespace fuzzboard
