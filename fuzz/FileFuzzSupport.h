// What the file fuzz targets share: one temporary board root per process
// (removed at exit, so every file a target writes stays inside it) and the
// writing of an input as a board file, with or without the checksum trailer
// of the program's checksummed file stream.
#pragma once
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>
#include "platform/BoardPath.h"
#include "platform/DebugLog.h"
#include "platform/TFileStreamParity.h"

namespace filefuzz {

inline std::string& RootFolder()
{
    static std::string root;
    return root;
}

inline void RemoveRoot()
{
    std::error_code ignored;
    if (!RootFolder().empty())
        std::filesystem::remove_all(RootFolder(), ignored);
}

// Makes the board root (once) and points the program's board paths at it.
inline const std::string& Root(const char* name)
{
    std::string& root = RootFolder();
    if (root.empty()) {
        DebugLog::Instance().SetWriteOnExit(false);
        // In memory where there is a memory file system: the program syncs
        // what it writes, which a disk makes slow.
        const char* base = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
        std::string pattern = std::string(base) + "/zr5-" + name + "-XXXXXX";
        std::vector<char> path(pattern.begin(), pattern.end());
        path.push_back('\0');
        if (mkdtemp(path.data()) == nullptr) {
            perror("mkdtemp");
            abort();
        }
        root = path.data();
        setenv("ZR5_ROOT", root.c_str(), 1);
        atexit(RemoveRoot);
    }
    return root;
}

// Removes everything below a board folder and makes it again, empty.
inline void EmptyFolder(const std::string& boardPath)
{
    std::error_code ignored;
    const std::string path = BoardPath(boardPath);
    std::filesystem::remove_all(path, ignored);
    std::filesystem::create_directories(path, ignored);
}

inline bool WriteBoardFile(const std::string& boardPath, const uint8_t* data, size_t size)
{
    const std::string path = BoardPath(boardPath);
    std::error_code ignored;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ignored);
    FILE* f = fopen(path.c_str(), "wb");
    if (f == nullptr)
        return false;
    const bool ok = size == 0 || fwrite(data, 1, size, f) == size;
    return fclose(f) == 0 && ok;
}

inline bool WriteBoardFile(const std::string& boardPath, const std::vector<uint8_t>& bytes)
{
    return WriteBoardFile(boardPath, bytes.data(), bytes.size());
}

// The bytes followed by the trailer that the checksummed file stream checks.
inline std::vector<uint8_t> WithTrailer(const uint8_t* data, size_t size)
{
    std::vector<uint8_t> bytes(data, data + size);
    const uint32_t sum = TFileStreamParity::Checksum(data, size);
    for (int i = 0; i < 4; ++i)
        bytes.push_back(static_cast<uint8_t>(sum >> (8 * i)));
    return bytes;
}

inline std::vector<uint8_t> ReadBoardFile(const std::string& boardPath)
{
    std::vector<uint8_t> bytes;
    FILE* f = fopen(BoardPath(boardPath).c_str(), "rb");
    if (f == nullptr)
        return bytes;
    uint8_t piece[65536];
    size_t n;
    while ((n = fread(piece, 1, sizeof(piece), f)) > 0)
        bytes.insert(bytes.end(), piece, piece + n);
    fclose(f);
    return bytes;
}

}  // namespace filefuzz

namespace filefuzz {

// The seed corpus of a target is made by the program's own writers: run
// with ZR5_FUZZ_SEEDS=<folder> set, a target writes its seeds there and
// ends (see MakeSeeds in each target).
inline const char* SeedFolder()
{
    const char* folder = getenv("ZR5_FUZZ_SEEDS");
    return folder != nullptr && folder[0] != '\0' ? folder : nullptr;
}

// One seed: byte 0 (the target's choice of file and mode), then the file.
inline void WriteSeed(const std::string& name, uint8_t first, const std::vector<uint8_t>& file)
{
    std::vector<uint8_t> bytes;
    bytes.push_back(first);
    bytes.insert(bytes.end(), file.begin(), file.end());
    const std::string path = std::string(SeedFolder()) + "/" + name;
    FILE* f = fopen(path.c_str(), "wb");
    if (f == nullptr || fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size()) {
        perror(path.c_str());
        abort();
    }
    fclose(f);
}

inline std::vector<uint8_t> Text(const std::string& text)
{
    return std::vector<uint8_t>(text.begin(), text.end());
}

}  // namespace filefuzz

// Declared by every file target: writes its seeds with the program's writers.
void MakeSeeds();
// Defined by a target that sets up before the fuzzer starts a thread of its
// own (a composition that blocks signals for the threads it starts).
void PrepareTarget() __attribute__((weak));

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    if (PrepareTarget)
        PrepareTarget();
    if (filefuzz::SeedFolder() != nullptr) {
        MakeSeeds();
        exit(0);
    }
    return 0;
}
