// Test helper: a fresh simulated board root in a unique temporary folder,
// set as ZR5_ROOT for the life of the object and removed afterwards.
#pragma once
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include "platform/DebugLog.h"

class TempBoardRoot {
public:
    // base: the folder the root is made in.
    explicit TempBoardRoot(const std::string& base = "/tmp")
    {
        std::string folder = base + "/zr5-root-XXXXXX";
        // Without a root the board paths would be the machine's own: never.
        if (mkdtemp(&folder[0]) == nullptr)
            abort();
        m_root = folder;
        setenv("ZR5_ROOT", m_root.c_str(), 1);
        // Children that end through exit() must leave no log file behind.
        DebugLog::Instance().SetWriteOnExit(false);
    }
    ~TempBoardRoot()
    {
        unsetenv("ZR5_ROOT");
        if (!m_root.empty())
            nftw(m_root.c_str(), Remove, 16, FTW_DEPTH | FTW_PHYS);
    }
    TempBoardRoot(const TempBoardRoot&) = delete;
    TempBoardRoot& operator=(const TempBoardRoot&) = delete;

    const std::string& Root() const { return m_root; }
    // The machine path of a board path ("/sim/clock").
    std::string Path(const std::string& boardPath) const { return m_root + boardPath; }
    bool Exists(const std::string& boardPath) const { return access(Path(boardPath).c_str(), F_OK) == 0; }
    std::string Read(const std::string& boardPath) const
    {
        std::ifstream in(Path(boardPath), std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    void Write(const std::string& boardPath, const std::string& content, mode_t mode = 0644) const
    {
        std::string path = Path(boardPath);
        for (size_t slash = path.find('/', m_root.size() + 1); slash != std::string::npos;
             slash = path.find('/', slash + 1))
            mkdir(path.substr(0, slash).c_str(), 0755);
        std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
        chmod(path.c_str(), mode);
    }

private:
    static int Remove(const char* path, const struct stat*, int, struct FTW*) { return ::remove(path); }

    std::string m_root;
};
