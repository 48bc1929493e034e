// File-system helpers with Win32-style names: disk space and file
// attributes. Paths are full paths as the program opens them.
#pragma once
#include <cstdint>
#include <string>

struct DiskSpaceInfo {
    uint64_t capacity = 0;
    uint64_t free = 0;
    uint64_t available = 0;
};

// The RAM disk's fixed capacity (20 MiB).
constexpr uint64_t kRamDiskCapacity = 20971520;

const unsigned FILE_ATTRIBUTE_READONLY = 0x01;
const unsigned FILE_ATTRIBUTE_NORMAL = 0x80;

// The RAM disk rule for the RAM disk folder itself ("/RamDisk/" as the board
// names it, or as BoardPath resolves it), the file system's figures otherwise.
DiskSpaceInfo GetDiskSpace(const std::string& path);
// Capacity 20 MiB; free and available are what the files leave of it (never below 0).
DiskSpaceInfo GetRamDiskSpace();
// Sum of the sizes of the regular files directly in the RAM disk folder.
uint32_t GetRamDiskUsedBytes();
// Figures of the file system holding path; all zero on error.
DiskSpaceInfo GetFilesystemSpace(const std::string& path);

// 0 when missing, FILE_ATTRIBUTE_READONLY without any write bit, else FILE_ATTRIBUTE_NORMAL.
unsigned GetFileAttributes(const std::string& path);
// NORMAL set: make writable; else READONLY set: make read-only; else true.
bool SetFileAttributes(const std::string& path, unsigned attributes);
bool MakeFileWritable(const std::string& path);
bool MakeFileReadOnly(const std::string& path);
// An existing file with none of the write bits 0222.
bool IsFileReadOnly(const std::string& path);
