// A board root made for one test and removed after it.
#pragma once
#include <ftw.h>
#include <sys/stat.h>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>
#include "platform/DebugLog.h"

// A board root made for one test and removed after it.
class ScopedBoardRoot {
public:
    ScopedBoardRoot()
    {
        const char* tmp = std::getenv("TMPDIR");
        std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/zr5-ring-XXXXXX";
        std::vector<char> buffer(pattern.begin(), pattern.end());
        buffer.push_back('\0');
        if (mkdtemp(buffer.data()) != nullptr)
            m_root = buffer.data();
        setenv("ZR5_ROOT", m_root.c_str(), 1);
        DebugLog::Instance().SetWriteOnExit(false);
    }
    ~ScopedBoardRoot()
    {
        unsetenv("ZR5_ROOT");
        if (!m_root.empty())
            nftw(m_root.c_str(), Remove, 16, FTW_DEPTH | FTW_PHYS);
    }
    ScopedBoardRoot(const ScopedBoardRoot&) = delete;
    ScopedBoardRoot& operator=(const ScopedBoardRoot&) = delete;

    const std::string& Root() const { return m_root; }

private:
    static int Remove(const char* path, const struct stat*, int, struct FTW*) { return remove(path); }
    std::string m_root;
};

