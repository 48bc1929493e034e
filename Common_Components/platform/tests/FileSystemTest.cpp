/*
 * Tests disk space figures and the read-only attribute on real files in temporary folders. The RAM
 * disk is an ordinary folder below a simulated board root, with a fixed capacity from which the
 * sizes of its files are subtracted. Attributes are derived from the write bits of the file mode,
 * so the tests change the mode directly and read the attribute, and the other way round.
 */
#include <gtest/gtest.h>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include "platform/BoardPath.h"
#include "platform/FileSystem.h"
#include "platform/tests/TempFolder.h"

namespace {

// A simulated board root with a RAM disk folder.
class BoardRootTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Set before BoardPath is called, so that the board's path lands in the temporary folder.
        // The variable holds for the whole process, which is why TearDown removes it.
        setenv("ZR5_ROOT", m_root.Path().c_str(), 1);
        ramDisk = BoardPath("/RamDisk/");
    }
    void TearDown() override { unsetenv("ZR5_ROOT"); }

    void MakeFile(const std::string& path, off_t size)
    {
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(fd, 0) << path;
        // Sets the length without writing data, so even the 21000000 byte file costs hardly any
        // space. The used bytes must therefore come from file lengths, not from occupied blocks.
        ASSERT_EQ(ftruncate(fd, size), 0);
        close(fd);
    }

    TempFolder m_root;
    std::string ramDisk;
};

}  // namespace

TEST_F(BoardRootTest, RamDiskSpaceCountsFilesDirectlyInTheFolder)
{
    EXPECT_EQ(GetRamDiskUsedBytes(), 0u);  // no folder yet
    EXPECT_EQ(GetRamDiskSpace().free, kRamDiskCapacity);

    ASSERT_EQ(mkdir(ramDisk.c_str(), 0755), 0);
    ASSERT_EQ(mkdir((ramDisk + "EventBuffer").c_str(), 0755), 0);
    MakeFile(ramDisk + "Cards.DAT", 600000);
    MakeFile(ramDisk + "Doors.DAT", 400000);
    MakeFile(ramDisk + "EventBuffer/Events.DAT", 5000000);  // in a sub-folder: not counted
    ASSERT_EQ(symlink("Cards.DAT", (ramDisk + "Link.DAT").c_str()), 0);  // not a regular file

    // 600000 and 400000 make 1000000, which leaves 19971520 of the 20971520. Following the link
    // would count Cards.DAT twice.
    EXPECT_EQ(GetRamDiskUsedBytes(), 1000000u);
    DiskSpaceInfo info = GetRamDiskSpace();
    EXPECT_EQ(info.capacity, 20971520u);
    EXPECT_EQ(info.free, 19971520u);
    EXPECT_EQ(info.available, 19971520u);

    DiskSpaceInfo viaPath = GetDiskSpace(ramDisk);
    EXPECT_EQ(viaPath.capacity, 20971520u);
    EXPECT_EQ(viaPath.free, 19971520u);

    // Without the trailing slash it is the file system's answer.
    DiskSpaceInfo fs = GetDiskSpace(BoardPath("/RamDisk"));
    EXPECT_GT(fs.capacity, 0u);
    EXPECT_EQ(fs.capacity, GetFilesystemSpace(ramDisk).capacity);
    EXPECT_NE(fs.capacity, 20971520u);

    // More in the files than the capacity: nothing is free, no wrap-around.
    MakeFile(ramDisk + "Big.DAT", 21000000);
    // The files now add up to 22000000, more than the capacity, and a plain unsigned subtraction
    // would give a huge free figure.
    EXPECT_EQ(GetRamDiskSpace().free, 0u);
    EXPECT_EQ(GetRamDiskSpace().available, 0u);
}

TEST(FileSystem, FilesystemSpaceOfMissingPathIsZero)
{
    TempFolder dir;
    DiskSpaceInfo info = GetFilesystemSpace(dir / "missing/deeper");
    EXPECT_EQ(info.capacity, 0u);
    EXPECT_EQ(info.free, 0u);
    EXPECT_EQ(info.available, 0u);
    DiskSpaceInfo here = GetFilesystemSpace(dir.Path());
    EXPECT_GT(here.capacity, 0u);
    // A file system can hold back free blocks from ordinary users, so available may be smaller
    // than free.
    EXPECT_LE(here.available, here.free);
    EXPECT_LE(here.free, here.capacity);
}

TEST(FileSystem, AttributesFollowTheWriteBits)
{
    TempFolder dir;
    std::string path = dir / "a";
    // Zero stands for a file that cannot be found. Such a file does not count as read-only, so a
    // false answer from IsFileReadOnly does not mean it can be written.
    EXPECT_EQ(GetFileAttributes(path), 0u);
    EXPECT_FALSE(IsFileReadOnly(path));
    EXPECT_FALSE(MakeFileWritable(path));
    EXPECT_FALSE(SetFileAttributes(path, FILE_ATTRIBUTE_READONLY));

    TempFolder::WriteBytes(path, "x");
    chmod(path.c_str(), 0444);
    EXPECT_EQ(GetFileAttributes(path), FILE_ATTRIBUTE_READONLY);
    EXPECT_TRUE(IsFileReadOnly(path));

    EXPECT_TRUE(SetFileAttributes(path, FILE_ATTRIBUTE_NORMAL));
    EXPECT_EQ(GetFileAttributes(path), FILE_ATTRIBUTE_NORMAL);
    struct stat st;
    stat(path.c_str(), &st);
    // From 0444 the mode becomes 0666, so owner, group and others all get the write bit.
    EXPECT_EQ(st.st_mode & 07777, 0666u);

    chmod(path.c_str(), 0020);  // group write only still counts as writable
    EXPECT_EQ(GetFileAttributes(path), FILE_ATTRIBUTE_NORMAL);
    EXPECT_FALSE(IsFileReadOnly(path));

    EXPECT_TRUE(SetFileAttributes(path, FILE_ATTRIBUTE_NORMAL | FILE_ATTRIBUTE_READONLY));  // NORMAL wins
    EXPECT_EQ(GetFileAttributes(path), FILE_ATTRIBUTE_NORMAL);
    EXPECT_TRUE(SetFileAttributes(path, FILE_ATTRIBUTE_READONLY));
    EXPECT_EQ(GetFileAttributes(path), FILE_ATTRIBUTE_READONLY);
    EXPECT_TRUE(SetFileAttributes(path, 0x20));  // neither bit: nothing changes
    EXPECT_EQ(GetFileAttributes(path), FILE_ATTRIBUTE_READONLY);
    // Succeeds although the file is already read-only.
    EXPECT_TRUE(MakeFileReadOnly(path));
}
