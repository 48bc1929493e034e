// Images as the host sends them, for the download and installation tests:
// the stored firmware image, the named image block around an OS image, and
// 7z archives made with the system's 7z tool.
#pragma once
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>
#include "core/CController.h"
#include "core/FirmwareImage.h"
#include "platform/BoardData.h"
#include "platform/RunCommand.h"

namespace firmware_test {

typedef std::vector<uint8_t> Bytes;

inline void PutLe32(uint8_t* p, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<uint8_t>(v >> (8 * i));
}

inline uint32_t ByteSum(const Bytes& b)
{
    uint32_t sum = 0;
    for (uint8_t x : b)
        sum += x;
    return sum;
}

// Header, co-processor part, application part; the checksum set.
inline Bytes StoredImage(const char* osVersion, const char* appVersion, const Bytes& mcu, const Bytes& app)
{
    Bytes image(sizeof(FirmwareImageHeader) + mcu.size() + app.size(), 0);
    FirmwareImageHeader* h = reinterpret_cast<FirmwareImageHeader*>(image.data());
    memcpy(h->modelTag, "L901", 4);
    h->totalLength = static_cast<uint32_t>(image.size());
    h->applicationVersion = CController::VersionTextToBcd(appVersion);
    h->mcuLength = static_cast<uint32_t>(mcu.size());
    h->applicationLength = static_cast<uint32_t>(app.size());
    strncpy(h->osVersion, osVersion, sizeof(h->osVersion) - 1);
    h->buildCentury = 20;
    h->buildYear = 26;
    h->buildMonth = 5;
    h->buildDay = 17;
    memcpy(image.data() + sizeof(FirmwareImageHeader), mcu.data(), mcu.size());
    memcpy(image.data() + sizeof(FirmwareImageHeader) + mcu.size(), app.data(), app.size());
    h->checksum = FirmwareImageChecksum(image.data(), h->totalLength);
    return image;
}

// An OS image as the flash takes it: flash header, device tree, kernel.
inline Bytes OsImage(const Bytes& dtb, const Bytes& kernel)
{
    Bytes image(sizeof(ICE_HDR) + dtb.size() + kernel.size(), 0);
    ICE_HDR* ice = reinterpret_cast<ICE_HDR*>(image.data());
    memcpy(ice->IceSign, "MAST", 4);
    ice->dwLength = static_cast<uint32_t>(dtb.size() + kernel.size());
    ice->dwOffsetDtb = 0;
    ice->dwLengthDtb = static_cast<uint32_t>(dtb.size());
    ice->dwOffsetLinux = static_cast<uint32_t>(dtb.size());
    ice->dwLengthLinux = static_cast<uint32_t>(kernel.size());
    memcpy(image.data() + sizeof(ICE_HDR), dtb.data(), dtb.size());
    memcpy(image.data() + sizeof(ICE_HDR) + dtb.size(), kernel.data(), kernel.size());
    return image;
}

// Offset of the payload in an image block without a second header.
const uint32_t kBlockPayloadAt = 44;

// A named image block (kind, version text) around a payload.
inline Bytes ImageBlock(const char* kind, const char* version, const Bytes& payload)
{
    Bytes block(kBlockPayloadAt + payload.size(), 0);
    PutLe32(block.data(), 32);
    memcpy(block.data() + 4, kind, 4);
    memcpy(block.data() + 8, version, strlen(version));
    PutLe32(block.data() + 36, 0);
    PutLe32(block.data() + 40, static_cast<uint32_t>(payload.size()));
    memcpy(block.data() + kBlockPayloadAt, payload.data(), payload.size());
    uint32_t sum = 0;
    for (size_t i = 0; i < block.size(); ++i)
        if (i < 32 || i >= 36)
            sum += block[i];
    PutLe32(block.data() + 32, sum);
    return block;
}

inline Bytes Pattern(size_t n, uint8_t seed)
{
    Bytes b(n);
    for (size_t i = 0; i < n; ++i)
        b[i] = static_cast<uint8_t>(seed + i * 13 + (i >> 8));
    return b;
}

inline Bytes ReadFileBytes(const std::string& path)
{
    std::ifstream f(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

inline bool WriteFileBytes(const std::string& path, const Bytes& bytes)
{
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(f);
}

inline bool PathExists(const std::string& path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// A 7z archive holding bytes as the one file entry, made in folder; with
// fullPath the entry keeps the file's absolute path.
inline Bytes SevenZipArchive(const std::string& folder, const std::string& entry, const Bytes& bytes,
                             bool fullPath = false)
{
    const std::string file = folder + "/" + entry;
    const std::string archive = folder + "/" + entry + ".7z";
    if (!WriteFileBytes(file, bytes))
        return Bytes();
    std::vector<std::string> argv = {"7zr", "a", "-t7z"};
    if (fullPath)
        argv.push_back("-spf");
    argv.insert(argv.end(), {"--", archive, file});
    std::string output;
    const int status = RunCommand(argv, &output);
    Bytes result = status == 0 ? ReadFileBytes(archive) : Bytes();
    unlink(file.c_str());
    unlink(archive.c_str());
    return result;
}

// A 7z archive made with the system's 7z tool of the items directly in
// folder (files, folders, symbolic links as they stand on disk; entries
// named from folder down), then with each (from, to) entry renamed inside
// the archive, so that an entry can be named through a link entry. The
// archive's technical listing goes to listing; empty on a failure.
inline Bytes SevenZipArchiveOfFolder(const std::string& folder,
                                     const std::vector<std::pair<std::string, std::string>>& renames,
                                     std::string* listing)
{
    const std::string archive = folder + ".7z";
    std::vector<std::string> argv = {"7zr", "a", "-t7z", "--", archive};
    DIR* dir = opendir(folder.c_str());
    if (dir == nullptr)
        return Bytes();
    while (const dirent* item = readdir(dir))
        if (strcmp(item->d_name, ".") != 0 && strcmp(item->d_name, "..") != 0)
            argv.push_back(folder + "/" + item->d_name);
    closedir(dir);
    std::string output;
    unlink(archive.c_str());
    bool made = RunCommand(argv, &output) == 0;
    for (const auto& rename : renames)
        made = made && RunCommand({"7zr", "rn", "--", archive, rename.first, rename.second}, &output) == 0;
    made = made && RunCommand({"7zr", "l", "-slt", "--", archive}, listing) == 0;
    Bytes result = made ? ReadFileBytes(archive) : Bytes();
    unlink(archive.c_str());
    return result;
}

}  // namespace firmware_test
