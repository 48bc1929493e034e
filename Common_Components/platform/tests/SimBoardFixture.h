// A simulated board in a fresh temporary root for each test.
#pragma once
#include <gtest/gtest.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>
#include "platform/BoardData.h"
#include "platform/DebugLog.h"
#include "platform/sim/SimBoard.h"

// Each test gets its own object, so one test's board state can't reach the next. The helpers take
// board paths such as "/dev/mem" and put m_root in front, so they work on the files under the
// temporary root.
class SimBoardTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        DebugLog::Instance().SetWriteOnExit(false);
        char pattern[] = "/tmp/zr5-board-XXXXXX";
        // mkdtemp fills in the X's in place, which is why pattern is a writable array and not a
        // pointer to a literal.
        ASSERT_NE(mkdtemp(pattern), nullptr);
        m_root = pattern;
        setenv("ZR5_ROOT", m_root.c_str(), 1);
        ASSERT_TRUE(SetUpSimBoard());
    }

    void TearDown() override
    {
        unsetenv("ZR5_ROOT");
        // With an error_code, remove_all reports a failure there and does not throw out of
        // TearDown.
        std::error_code ignored;
        std::filesystem::remove_all(m_root, ignored);
    }

    std::string File(const std::string& boardPath) const { return m_root + boardPath; }

    std::vector<uint8_t> ReadBytes(const std::string& boardPath, off_t offset, size_t length) const
    {
        std::vector<uint8_t> bytes(length);
        int fd = ::open(File(boardPath).c_str(), O_RDONLY);
        // ASSERT_GE can't be used in a function that returns a value. After a failed open the
        // caller gets length zero bytes and the test is marked failed.
        EXPECT_GE(fd, 0) << boardPath;
        if (fd >= 0) {
            EXPECT_EQ(pread(fd, bytes.data(), length, offset), static_cast<ssize_t>(length));
            close(fd);
        }
        return bytes;
    }

    void WriteBytes(const std::string& boardPath, off_t offset, const void* data, size_t length) const
    {
        // Without O_CREAT and O_TRUNC the file must already exist, and bytes outside the written
        // range keep their values.
        int fd = ::open(File(boardPath).c_str(), O_WRONLY);
        ASSERT_GE(fd, 0) << boardPath;
        EXPECT_EQ(pwrite(fd, data, length, offset), static_cast<ssize_t>(length));
        close(fd);
    }

    void WriteText(const std::string& boardPath, const std::string& text) const
    {
        std::ofstream(File(boardPath)) << text;
    }

    std::string ReadText(const std::string& boardPath) const
    {
        std::ifstream in(File(boardPath));
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

    DRIVER_GLOBALS Window() const
    {
        DRIVER_GLOBALS window;
        std::vector<uint8_t> bytes = ReadBytes("/dev/mem", 0, sizeof(window));
        memcpy(&window, bytes.data(), sizeof(window));
        return window;
    }

    // Replaces the whole structure, so to change one field take a copy from Window(), edit it and
    // pass it back.
    void SetWindow(const DRIVER_GLOBALS& window) const { WriteBytes("/dev/mem", 0, &window, sizeof(window)); }

    std::string m_root;
};
