/*
 * Puts the folder named by ZR5_ROOT in front of absolute board paths, and leaves paths unchanged
 * when it is unset or empty.
 */
#include "platform/BoardPath.h"

#include <cstdlib>

std::string BoardRoot()
{
    const char* root = std::getenv("ZR5_ROOT");
    if (root == nullptr || *root == '\0')
        return std::string();
    std::string r(root);
    // Lets "/sim/" and "/RamDisk/x" join as "/sim/RamDisk/x".
    while (r.size() > 1 && r.back() == '/')
        r.pop_back();
    return r;
}

bool IsSimulatedBoard()
{
    return !BoardRoot().empty();
}

std::string BoardPath(const std::string& boardPath)
{
    std::string root = BoardRoot();
    if (root.empty() || boardPath.empty() || boardPath[0] != '/')
        return boardPath;
    return root + boardPath;
}
