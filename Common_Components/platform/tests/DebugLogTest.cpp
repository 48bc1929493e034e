/*
 * Tests a logger that formats a line, drops it if its level is too high, and appends it to a fixed
 * memory buffer that starts again from the front when a line does not fit. The buffer can be
 * written to a file on request, at destruction, or line by line through an attached file. Most
 * tests use a logger of their own with writing on exit turned off and put files in a temporary
 * folder. Expected contents are derived from the line buffer, the used count and the raw buffer.
 */
#include <gtest/gtest.h>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <unistd.h>
#include "platform/DebugLog.h"

namespace {

// Write takes a va_list, so this packs the variable arguments for it. A null format is passed on
// unchanged for the logger to handle.
void Emit(DebugLog& log, const char* file, const char* function, int level, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    log.Write(file, function, level, format, args);
    va_end(args);
}

// The prefix has a resolution of one second. If the clock goes from 10:00:00 to 10:00:01 during
// the log call, the line matches just one of the two prefixes a test takes, which is why
// ExpectLine accepts either.
std::string TimePrefix()
{
    time_t now = time(nullptr);
    struct tm t;
    localtime_r(&now, &t);
    char buffer[64];
    strftime(buffer, sizeof(buffer), "%d-%m-%Y | %X :: ", &t);
    return buffer;
}

// The line was built between the two prefixes taken around the call.
void ExpectLine(const std::string& line, const std::string& before, const std::string& after, const std::string& rest)
{
    EXPECT_TRUE(line == before + rest || line == after + rest) << line;
}

// A file that cannot be opened reads as an empty string, so an empty result alone does not prove
// that the file exists.
std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class DebugLogTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Keeps the process-wide logger from writing its log file into the current folder when the
        // test program ends.
        DebugLog::Instance().SetWriteOnExit(false);
        char tmpl[] = "/tmp/zr5-debuglog-XXXXXX";
        // mkdtemp puts the final name into the array itself, so this has to be a writable array
        // and not a pointer to a literal.
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        m_dir = tmpl;
        m_log.reset(new DebugLog());
        m_log->SetWriteOnExit(false);
    }
    void TearDown() override
    {
        // rmdir removes only an empty folder, so the log goes first. In tests that wrote none the
        // unlink simply fails.
        unlink((m_dir + "/ZR-5.log").c_str());
        rmdir(m_dir.c_str());
    }
    std::string LogPath() const { return m_dir + "/ZR-5.log"; }

    std::string m_dir;
    std::unique_ptr<DebugLog> m_log;
};

}  // namespace

TEST_F(DebugLogTest, LineFormatWithAndWithoutCaller)
{
    m_log->SetLevel(5);
    std::string before = TimePrefix();
    Emit(*m_log, "Door.cpp", "Unlock", 3, "door %d open\n", 7);
    std::string after = TimePrefix();
    ExpectLine(m_log->GetLineBuffer(), before, after, "Door.cpp::Unlock => door 7 open\n");
    // Copied now, because the next line overwrites the line buffer.
    std::string first = m_log->GetLineBuffer();

    before = TimePrefix();
    Emit(*m_log, nullptr, nullptr, 1, "%s", "bare");
    after = TimePrefix();
    // Without file and function the "::" goes too, but the arrow stays. No line end is added to a
    // message that has none.
    ExpectLine(m_log->GetLineBuffer(), before, after, " => bare");

    // The buffer holds both lines back to back, without terminators between them.
    std::string all(m_log->Buffer(), m_log->Used());
    EXPECT_EQ(all, first + m_log->GetLineBuffer());
}

TEST_F(DebugLogTest, LevelFilterAndNullFormat)
{
    // A new logger starts at level 1 and keeps lines up to its level, so 5 and 2 are both dropped
    // here.
    EXPECT_EQ(m_log->GetLevel(), 1);
    Emit(*m_log, "a.cpp", "f", 5, "detail\n");
    Emit(*m_log, "a.cpp", "f", 2, "detail\n");
    EXPECT_EQ(m_log->Used(), 0u);
    Emit(*m_log, "a.cpp", "f", 1, nullptr);
    EXPECT_EQ(m_log->Used(), 0u);
    Emit(*m_log, "a.cpp", "f", 1, "shown\n");
    uint32_t one = m_log->Used();
    EXPECT_GT(one, 0u);
    m_log->SetLevel(5);
    Emit(*m_log, "a.cpp", "f", 5, "shown\n");
    EXPECT_EQ(m_log->Used(), 2 * one);

    // The process-wide logger behind ZR5_LOG and SetLogLevel.
    DebugLog& global = DebugLog::Instance();
    // Other tests may already have logged here, so the checks compare with this count and not with
    // zero.
    uint32_t used = global.Used();
    SetLogLevel(1);
    ZR5_LOG(5, "hidden\n");
    EXPECT_EQ(global.Used(), used);
    SetLogLevel(5);
    ZR5_LOG(5, "visible %d\n", 5);
    SetLogLevel(1);
    std::string line = global.GetLineBuffer();
    // TestBody is the function googletest makes out of a test's body, so that is the caller name
    // the macro records.
    EXPECT_NE(line.find(":: DebugLogTest.cpp::TestBody => visible 5\n"), std::string::npos) << line;
    EXPECT_EQ(global.Used(), used + line.size());
}

TEST_F(DebugLogTest, LongMessageIsCutToTheLineBuffer)
{
    std::string big(3000, 'm');
    Emit(*m_log, "a.cpp", "f", 1, "%s", big.c_str());
    // The cut leaves the last byte of the line buffer for the terminator, and only the shortened
    // text reaches the main buffer.
    EXPECT_EQ(strlen(m_log->GetLineBuffer()), DebugLog::kLineSize - 1);
    EXPECT_EQ(m_log->Used(), DebugLog::kLineSize - 1);
}

TEST_F(DebugLogTest, BufferStartsAgainWhenALineDoesNotFit)
{
    // Fills the line buffer directly, past the formatting and the time prefix, so that a line has
    // exactly n bytes. Clearing it first supplies the terminator, so n must stay below kLineSize.
    auto append = [&](char c, size_t n) {
        char* line = m_log->GetLineBuffer();
        memset(line, 0, DebugLog::kLineSize);
        memset(line, c, n);
        m_log->AppendToBuffer();
    };
    const uint32_t size = DebugLog::kBufferSize;
    const uint32_t full = size - 50;
    // Fills all but 50 bytes with whole lines and one remainder. If full were 10450, that would be
    // five lines of 2000 and one of 450.
    uint32_t lines = full / 2000;
    for (uint32_t i = 0; i < lines; ++i)
        append('a', 2000);
    append('b', full - lines * 2000);
    ASSERT_EQ(m_log->Used(), full);

    // 100 bytes do not fit into the 50 left, so the line goes to the front. It overwrites only the
    // first 100 bytes, and the 50 at the end are never written.
    append('c', 100);
    EXPECT_EQ(m_log->Used(), 100u);
    const char* buf = m_log->Buffer();
    EXPECT_EQ(std::string(buf, 100), std::string(100, 'c'));
    EXPECT_EQ(buf[100], 'a');
    EXPECT_EQ(buf[full - 1], 'b');
    for (uint32_t i = full; i < size; ++i)
        ASSERT_EQ(buf[i], 0) << i;

    // The file holds the newest line first, then what is left of the older ones.
    ASSERT_TRUE(m_log->WriteLogFile(LogPath().c_str()));
    std::string file = ReadFile(LogPath());
    ASSERT_EQ(file.size(), full);
    EXPECT_EQ(file.substr(0, 100), std::string(100, 'c'));
    EXPECT_EQ(file[100], 'a');
}

TEST_F(DebugLogTest, WriteLogFileStopsAtFirstZeroByte)
{
    ASSERT_TRUE(m_log->WriteLogFile(LogPath().c_str()));
    EXPECT_EQ(ReadFile(LogPath()), "");
    m_log->SetLevel(5);
    Emit(*m_log, nullptr, "f", 1, "one\n");
    std::string line = m_log->GetLineBuffer();
    ASSERT_TRUE(m_log->WriteLogFile(LogPath().c_str()));
    EXPECT_EQ(ReadFile(LogPath()), line);
    EXPECT_FALSE(m_log->WriteLogFile((m_dir + "/missing/ZR-5.log").c_str()));
    EXPECT_FALSE(m_log->WriteLogFile(nullptr));
}

TEST_F(DebugLogTest, DestructorWritesLogFileInCurrentFolder)
{
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof(cwd)), nullptr);
    ASSERT_EQ(chdir(m_dir.c_str()), 0);
    {
        // This logger keeps writing on exit. Its destructor has to run while the temporary folder
        // is still the current one, hence the inner scope.
        DebugLog log;
        Emit(log, "x.cpp", "g", 1, "bye\n");
    }
    ASSERT_EQ(chdir(cwd), 0);
    std::string file = ReadFile(LogPath());
    EXPECT_NE(file.find("x.cpp::g => bye\n"), std::string::npos) << file;
}

// The file kept as the log goes: every line is in it at once, it never grows
// past the buffer, it is what the buffer holds up to its first zero byte
// (also after the buffer started again), and a new run goes on behind the
// log of the run before.
TEST_F(DebugLogTest, AttachedFileFollowsEveryLineWithinTheBound)
{
    const std::string before = "a line of the run before\n";
    {
        std::ofstream(LogPath(), std::ios::binary) << before;
    }
    Emit(*m_log, "a.cpp", "f", 1, "logged before the file was attached\n");
    // Attaching puts the file's old text in front of what the logger has already buffered, and
    // afterwards file and buffer agree.
    ASSERT_TRUE(m_log->AttachFile(LogPath().c_str()));
    std::string file = ReadFile(LogPath());
    ASSERT_EQ(file.compare(0, before.size(), before), 0) << file;
    EXPECT_NE(file.find("logged before the file was attached\n"), std::string::npos);
    EXPECT_EQ(file, std::string(m_log->Buffer(), m_log->Used()));

    const std::string filler(1500, 'x');
    bool wrapped = false;
    for (int i = 0; i < 3000; ++i) {
        uint32_t used = m_log->Used();
        Emit(*m_log, "a.cpp", "f", 1, "%d %s\n", i, filler.c_str());
        // The used count falls only when the buffer starts again, so a drop marks the wrap.
        wrapped = wrapped || m_log->Used() < used;
        if (i % 500 == 0 || (wrapped && i % 250 == 0)) {
            file = ReadFile(LogPath());
            ASSERT_LE(file.size(), size_t(DebugLog::kBufferSize));
            // After a wrap the used count covers just the new lines, while the file still holds
            // the older ones behind them. The comparison therefore runs to the first zero byte.
            ASSERT_EQ(file, std::string(m_log->Buffer(), strnlen(m_log->Buffer(), DebugLog::kBufferSize))) << i;
        }
    }
    EXPECT_TRUE(wrapped);
    m_log->DetachFile();

    // The next run starts from what the file holds.
    DebugLog next;
    next.SetWriteOnExit(false);
    ASSERT_TRUE(next.AttachFile(LogPath().c_str()));
    EXPECT_EQ(std::string(next.Buffer(), next.Used()), ReadFile(LogPath()));
    EXPECT_FALSE(next.AttachFile((m_dir + "/missing/ZR-5.log").c_str()));
}
