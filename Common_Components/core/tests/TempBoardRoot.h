// A gtest fixture on a temporary simulated-board root with its main folders.
#pragma once
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <memory>
#include <string>
#include "ScopedBoardRoot.h"

class TempBoardRoot : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_scoped.reset(new ScopedBoardRoot());
        root = m_scoped->Root();
        ASSERT_FALSE(root.empty());
        // With an empty root these would be host paths such as /dev, so the assertion has to come
        // first.
        for (const char* sub : {"/RamDisk", "/NandDisk", "/windows", "/dev", "/sim"})
            mkdir((root + sub).c_str(), 0755);
    }
    void TearDown() override { m_scoped.reset(); }
    // Joins without adding a separator, so boardPath must begin with a slash, as in
    // /RamDisk/Test.Bin.
    std::string Path(const std::string& boardPath) const { return root + boardPath; }

    std::string root;

private:
    std::unique_ptr<ScopedBoardRoot> m_scoped;
};
