/*
 * Answers disk-space and read-only questions with POSIX calls. GetDiskSpace treats the RAM disk
 * folder apart: its figures are a fixed capacity less the file sizes summed there, while other
 * paths get the statvfs64 numbers. The attribute calls share Mode, which follows symbolic links
 * through stat64, and the setters read the mode again after chmod so that their result tells what
 * took hold. No state is kept between calls.
 */
#include "platform/FileSystem.h"

#include <dirent.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include "platform/BoardPath.h"

static const char kRamDisk[] = "/RamDisk/";

DiskSpaceInfo GetDiskSpace(const std::string& path)
{
    // The match is exact, so "/RamDisk" without its last slash, or a file inside the folder, gets
    // the file system's figures.
    if (path == kRamDisk || path == BoardPath(kRamDisk))
        return GetRamDiskSpace();
    return GetFilesystemSpace(path);
}

DiskSpaceInfo GetRamDiskSpace()
{
    DiskSpaceInfo info;
    uint64_t used = GetRamDiskUsedBytes();
    info.capacity = kRamDiskCapacity;
    // With 5242880 bytes used, 15728640 remain. The test keeps the unsigned subtraction from
    // wrapping when the files exceed the capacity.
    info.free = used < kRamDiskCapacity ? kRamDiskCapacity - used : 0;
    info.available = info.free;
    return info;
}

uint32_t GetRamDiskUsedBytes()
{
    std::string folder = BoardPath(kRamDisk);
    DIR* dir = opendir(folder.c_str());
    if (dir == nullptr)
        return 0;
    uint32_t total = 0;
    while (struct dirent* entry = readdir(dir)) {
        struct stat64 st;
        // No separator is added, so the resolved folder must keep its trailing slash.
        std::string path = folder + entry->d_name;
        // lstat64 does not follow links, so a symbolic link adds nothing to the sum.
        if (lstat64(path.c_str(), &st) == 0 && S_ISREG(st.st_mode))
            total += static_cast<uint32_t>(st.st_size);
    }
    closedir(dir);
    return total;
}

DiskSpaceInfo GetFilesystemSpace(const std::string& path)
{
    DiskSpaceInfo info;
    struct statvfs64 st;
    if (statvfs64(path.c_str(), &st) != 0)
        return info;
    info.capacity = static_cast<uint64_t>(st.f_blocks) * st.f_frsize;
    info.free = static_cast<uint64_t>(st.f_bfree) * st.f_frsize;
    // f_bavail leaves out the blocks reserved for privileged users, which f_bfree includes.
    info.available = static_cast<uint64_t>(st.f_bavail) * st.f_frsize;
    return info;
}

static bool Mode(const std::string& path, mode_t& mode)
{
    struct stat64 st;
    if (stat64(path.c_str(), &st) != 0)
        return false;
    mode = st.st_mode;
    return true;
}

unsigned GetFileAttributes(const std::string& path)
{
    mode_t mode;
    if (!Mode(path, mode))
        return 0;
    return (mode & 0222) == 0 ? FILE_ATTRIBUTE_READONLY : FILE_ATTRIBUTE_NORMAL;
}

bool SetFileAttributes(const std::string& path, unsigned attributes)
{
    if (attributes & FILE_ATTRIBUTE_NORMAL)
        return MakeFileWritable(path);
    if (attributes & FILE_ATTRIBUTE_READONLY)
        return MakeFileReadOnly(path);
    return true;
}

bool MakeFileWritable(const std::string& path)
{
    mode_t mode;
    // The mask 07777 drops the file type but keeps the special bits; 0644 becomes 0666.
    if (!Mode(path, mode) || chmod(path.c_str(), (mode & 07777) | 0222) != 0)
        return false;
    return Mode(path, mode) && (mode & 0200) != 0;
}

bool MakeFileReadOnly(const std::string& path)
{
    mode_t mode;
    // Clears the write bits of owner, group and others; 0644 becomes 0444.
    if (!Mode(path, mode) || chmod(path.c_str(), (mode & 07777) & ~0222u) != 0)
        return false;
    return Mode(path, mode) && (mode & 0200) == 0;
}

bool IsFileReadOnly(const std::string& path)
{
    mode_t mode;
    return Mode(path, mode) && (mode & 0222) == 0;
}
