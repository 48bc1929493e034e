/*
 * Exercises CFile on real files in a temporary folder: opening by mode bits, seeking, times, write
 * failures and copying. Results are checked through CFile and, where that would prove too little,
 * through stat, readlink or the folder's own read helpers. The write fault is a static setting
 * that reaches every CFile, also the ones used inside CopyFile, so each test that sets it must put
 * it back to -1.
 */
#include <gtest/gtest.h>
#include <cerrno>
#include <ctime>
#include <sys/stat.h>
#include <unistd.h>
#include "platform/CFile.h"
#include "platform/tests/TempFolder.h"

namespace {

// The mask drops the file type and keeps the permission bits. 0xFFFF lies outside that mask, so a
// failed stat cannot match an expected permission.
mode_t Permissions(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0xFFFF;
}

}  // namespace

TEST(CFile, OpenModes)
{
    TempFolder dir;
    // Modes are sums of bits. Mode 10 is write (2) plus create and truncate (8), so an existing
    // file of six bytes opens with length 0 and can be written but not read.
    struct Case {
        unsigned mode;
        bool existing;
        bool opens;
        unsigned long long lengthAfterOpen;
        bool canRead;
        bool canWrite;
    };
    const Case cases[] = {
        {1, true, true, 6, true, false},    // read only
        {1, false, false, 0, false, false},
        {2, true, true, 6, false, true},    // write only, no create, no truncate
        {2, false, false, 0, false, false},
        {4, true, true, 6, true, true},     // read and write
        {4, false, false, 0, false, false},
        {6, true, true, 6, true, true},     // read-write wins over write
        {10, true, true, 0, false, true},   // write, create, truncate
        {10, false, true, 0, false, true},
        {12, true, true, 0, true, true},    // read-write, create, truncate
        {12, false, true, 0, true, true},
        {16, true, true, 6, true, false},   // create without truncate
    };
    int i = 0;
    for (const Case& c : cases) {
        std::string path = dir / ("f" + std::to_string(i++));
        if (c.existing)
            TempFolder::WriteBytes(path, "abcdef");
        CFile f;
        EXPECT_EQ(f.Open(path, c.mode), c.opens) << "mode " << c.mode;
        EXPECT_EQ(f.IsOpen(), c.opens);
        // The path is kept even when the open fails.
        EXPECT_EQ(f.GetFilePath(), path);
        if (!c.opens)
            continue;
        EXPECT_EQ(f.GetLength(), c.lengthAfterOpen) << "mode " << c.mode;
        char b[2];
        // An empty file gives 0, which still counts as readable; only a negative result means that
        // reading is not allowed.
        EXPECT_EQ(f.Read(b, 1) >= 0, c.canRead) << "mode " << c.mode;
        EXPECT_EQ(f.Write("Z", 1), c.canWrite) << "mode " << c.mode;
    }
    // Created files get 0777 (less the umask) with bit 8, 0 with bit 16.
    mode_t mask = umask(0);
    // The umask can only be read by setting it, so the old value is put back at once.
    umask(mask);
    {
        // The permissions apply to later opens, so the file created with mode 0 can still be used
        // through this handle.
        CFile a(dir / "new8", 10);
        CFile b(dir / "new16", 16);
        EXPECT_TRUE(a.IsOpen() && b.IsOpen());
    }
    EXPECT_EQ(Permissions(dir / "new8"), 0777 & ~mask);
    EXPECT_EQ(Permissions(dir / "new16"), 0u);
}

TEST(CFile, SeekOriginsPositionAndLength)
{
    TempFolder dir;
    CFile f(dir / "s", 12);
    ASSERT_TRUE(f.Write("0123456789", 10));
    EXPECT_EQ(f.GetPosition(), 10);
    EXPECT_EQ(f.GetLength(), 10u);
    struct Case {
        long long offset;
        unsigned from;
        long long expected;
    };
    // Origin 1 is the start, 2 the current position and 4 the end; 0 and 3 act like the start.
    // From position 3, moving 2 with origin 2 gives 5, and -1 from the end of ten bytes gives 9. A
    // target before the start gives -1, while one past the end is accepted, even beyond 32 bits.
    const Case cases[] = {
        {3, 1, 3}, {2, 2, 5}, {-1, 4, 9}, {4, 3, 4}, {6, 0, 6}, {-20, 1, -1}, {1LL << 33, 1, 1LL << 33},
    };
    for (const Case& c : cases) {
        f.SeekToBegin();
        if (c.from == 2)
            f.Seek(3, 1);
        EXPECT_EQ(f.Seek(c.offset, c.from), c.expected) << c.offset << " from " << c.from;
    }
    EXPECT_EQ(f.SeekToBegin(), 0);
    char b[4] = {};
    EXPECT_EQ(f.Read(b, 3), 3);
    EXPECT_STREQ(b, "012");
    f.Seek(0, 4);
    // Reading at the end gives 0, unlike the -1 of a closed file.
    EXPECT_EQ(f.Read(b, 3), 0);
}

TEST(CFile, ClosedFileRefusesEverything)
{
    TempFolder dir;
    CFile f(dir / "c", 12);
    ASSERT_TRUE(f.IsOpen());
    EXPECT_EQ(f.Close(), 0);
    EXPECT_FALSE(f.IsOpen());
    EXPECT_EQ(f.GetHandle(), -1);
    EXPECT_EQ(f.Close(), -1);
    char b[1];
    EXPECT_EQ(f.Read(b, 1), -1);
    EXPECT_FALSE(f.Write("x", 1));
    EXPECT_EQ(f.Seek(0, 1), -1);
    EXPECT_EQ(f.GetLength(), 0u);
    FileTimes t = f.GetFileTimes();
    EXPECT_EQ(t.modification.tv_sec, 0);
    FileTimeParts p = f.GetLastWriteTime();
    // Without a file the time parts hold fixed defaults: day and month are 1, the rest is 0 and
    // isDst is -1 for unknown.
    EXPECT_EQ(p.second, 0);
    EXPECT_EQ(p.day, 1);
    EXPECT_EQ(p.month, 1);
    EXPECT_EQ(p.year, 0);
    EXPECT_EQ(p.isDst, -1);
}

TEST(CFile, WriteFailureIsReported)
{
    // On Linux this device opens normally but fails each write with ENOSPC.
    CFile full("/dev/full", 2);
    ASSERT_TRUE(full.IsOpen());
    errno = 0;
    EXPECT_FALSE(full.Write("abc", 3));
    EXPECT_EQ(errno, ENOSPC);

    // The test hook: the bytes up to the limit reach the file, then it fails.
    TempFolder dir;
    CFile f(dir / "w", 12);
    CFile::SetWriteFaultAfter(5);
    errno = 0;
    // Five of the ten bytes reach the file before the fault, so a false result does not mean that
    // nothing was written.
    EXPECT_FALSE(f.Write("0123456789", 10));
    EXPECT_EQ(errno, ENOSPC);
    // The limit is used up, so even one byte fails until the hook is reset.
    EXPECT_FALSE(f.Write("x", 1));
    CFile::SetWriteFaultAfter(-1);
    EXPECT_EQ(f.GetLength(), 5u);
    EXPECT_TRUE(f.Write("x", 1));
    EXPECT_TRUE(f.Flush());
}

TEST(CFile, FileTimes)
{
    TempFolder dir;
    CFile f(dir / "t", 12);
    time_t access = 1600000000;
    time_t modified = 1700000000;
    EXPECT_TRUE(f.SetFileTime(&access, &modified));
    FileTimes times = f.GetFileTimes();
    EXPECT_EQ(times.access.tv_sec, access);
    EXPECT_EQ(times.modification.tv_sec, modified);
    // The system sets this time itself, so only its presence can be checked.
    EXPECT_NE(times.statusChange.tv_sec, 0);

    struct tm local;
    localtime_r(&modified, &local);
    FileTimeParts p = f.GetLastWriteTime();
    // struct tm counts years from 1900 and months from 0, while the file time parts hold calendar
    // values.
    EXPECT_EQ(p.year, local.tm_year + 1900);
    EXPECT_EQ(p.month, local.tm_mon + 1);
    EXPECT_EQ(p.day, local.tm_mday);
    EXPECT_EQ(p.hour, local.tm_hour);
    EXPECT_EQ(p.minute, local.tm_min);
    EXPECT_EQ(p.second, local.tm_sec);
    EXPECT_EQ(p.isDst, local.tm_isdst);

    // A null time keeps that time.
    time_t later = 1700000100;
    EXPECT_TRUE(f.SetFileTime(nullptr, &later));
    EXPECT_EQ(f.GetFileTimes().access.tv_sec, access);
    EXPECT_EQ(f.GetFileTimes().modification.tv_sec, later);

    CFile gone(dir / "gone", 12);
    unlink((dir / "gone").c_str());
    // The handle is still open but the name is gone, so setting the times depends on the path.
    EXPECT_FALSE(gone.SetFileTime(&access, &modified));
}

TEST(CFile, OpenCFileOpensReadWrite)
{
    TempFolder dir;
    EXPECT_EQ(OpenCFile(dir / "missing", false), nullptr);
    TempFolder::WriteBytes(dir / "old", "old data");
    std::unique_ptr<CFile> kept = OpenCFile(dir / "old", false);
    ASSERT_NE(kept, nullptr);
    EXPECT_EQ(kept->GetLength(), 8u);
    // With true an existing file is emptied, so its length drops from 8 to 0; with false a missing
    // file gives a null pointer.
    std::unique_ptr<CFile> created = OpenCFile(dir / "old", true);
    ASSERT_NE(created, nullptr);
    EXPECT_EQ(created->GetLength(), 0u);
    EXPECT_TRUE(created->Write("n", 1));
    char b;
    created->SeekToBegin();
    EXPECT_EQ(created->Read(&b, 1), 1);
}

TEST(CFile, CopyFileFilesAndLinks)
{
    TempFolder dir;
    std::error_code error;
    TempFolder::WriteBytes(dir / "src", "new contents");
    chmod((dir / "src").c_str(), 0640);
    TempFolder::WriteBytes(dir / "dst", "old");

    // The fourth argument makes an existing destination an error and leaves its contents alone.
    EXPECT_FALSE(CFile::CopyFile(dir / "src", dir / "dst", error, true, false));
    EXPECT_EQ(error, std::errc::file_exists);
    EXPECT_EQ(TempFolder::ReadBytes(dir / "dst"), "old");

    EXPECT_TRUE(CFile::CopyFile(dir / "src", dir / "dst", error, false, true));
    EXPECT_FALSE(error);
    EXPECT_EQ(TempFolder::ReadBytes(dir / "dst"), "new contents");
    // The permissions come from the source and replace those of the old destination.
    EXPECT_EQ(Permissions(dir / "dst"), 0640u);
    EXPECT_TRUE(CFile::CopyFile(dir / "src", dir / "fresh", error, true, false));
    EXPECT_EQ(TempFolder::ReadBytes(dir / "fresh"), "new contents");

    ASSERT_EQ(symlink("src", (dir / "link").c_str()), 0);
    // The link itself is copied, with its relative target, and not the file that it points to.
    EXPECT_TRUE(CFile::CopyFile(dir / "link", dir / "link2", error, false, false));
    char target[64] = {};
    ASSERT_GT(readlink((dir / "link2").c_str(), target, sizeof(target) - 1), 0);
    EXPECT_STREQ(target, "src");
    EXPECT_FALSE(CFile::CopyFile(dir / "link", dir / "link2", error, true, false));
    EXPECT_TRUE(CFile::CopyFile(dir / "link", dir / "dst", error, false, false));  // a link replaces a file

    EXPECT_FALSE(CFile::CopyFile(dir / "none", dir / "x", error, false, false));
    EXPECT_EQ(error, std::errc::no_such_file_or_directory);
    EXPECT_FALSE(CFile::CopyFile(dir / "src", dir / "nofolder/x", error, false, false));
    // src, dst, fresh, link, link2: no temporary file is left.
    EXPECT_EQ(dir.Count(), 5u);
}

TEST(CFile, FailedCopyLeavesDestinationIntact)
{
    TempFolder dir;
    std::error_code error;
    TempFolder::WriteBytes(dir / "src", std::string(100000, 'n'));
    TempFolder::WriteBytes(dir / "dst", "old");
    // The fault comes after 70000 of 100000 bytes, in the middle of the copy.
    CFile::SetWriteFaultAfter(70000);
    EXPECT_FALSE(CFile::CopyFile(dir / "src", dir / "dst", error, false, false));
    CFile::SetWriteFaultAfter(-1);
    EXPECT_EQ(error, std::errc::no_space_on_device);
    // The old contents survive, so the new data cannot have been written straight into the
    // destination. A count of 2 shows that the partial copy was removed.
    EXPECT_EQ(TempFolder::ReadBytes(dir / "dst"), "old");
    EXPECT_EQ(dir.Count(), 2u);
}
