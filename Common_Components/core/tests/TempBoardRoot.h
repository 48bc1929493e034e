// A temporary simulated-board root for one test.
#pragma once
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <cstdlib>
#include <string>

class TempBoardRoot : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/zr5-test-XXXXXX";
        char* dir = mkdtemp(tmpl);
        ASSERT_NE(dir, nullptr);
        root = dir;
        setenv("ZR5_ROOT", root.c_str(), 1);
        for (const char* sub : {"/RamDisk", "/NandDisk", "/windows", "/dev", "/sim"})
            mkdir((root + sub).c_str(), 0755);
    }
    void TearDown() override
    {
        std::string cmd = "rm -rf '" + root + "'";
        if (system(cmd.c_str()) != 0)
            ADD_FAILURE() << "could not remove " << root;
        unsetenv("ZR5_ROOT");
    }
    std::string Path(const std::string& boardPath) const { return root + boardPath; }

    std::string root;
};
