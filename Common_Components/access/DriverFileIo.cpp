/*
 * Reads and writes whole files through POSIX descriptors, adding or checking a 4-byte sum at the
 * end where asked. Both writers end in WriteWhole, which fills a temporary file and renames it
 * over the target, so the old content stays until the new is complete. Both readers start with
 * OpenRegular, which gives the length before any data is read, and close the descriptor
 * themselves. No state is kept between calls, and failures come back as false.
 */
#include "access/DriverFileIo.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include "platform/BoardPath.h"
#include "platform/DebugLog.h"

namespace driver_file_io {

namespace {

// Moves size bytes through read or write, going on after short transfers and EINTR.
template <typename Byte, typename Call>
bool TransferAll(int fd, Byte* data, size_t size, Call call)
{
    size_t done = 0;
    while (done < size) {
        ssize_t n = call(fd, data + done, size - done);
        if (n < 0 && errno == EINTR)
            continue;
        // Zero from read means the file ended early, for example because it shrank after its
        // length was taken; without this exit the loop would never finish.
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

bool ReadAll(int fd, uint8_t* buffer, size_t size)
{
    return TransferAll(fd, buffer, size, ::read);
}

bool WriteAll(int fd, const uint8_t* data, size_t size)
{
    return TransferAll(fd, data, size, ::write);
}

// Opens a regular file for reading and returns its length through size.
int OpenRegular(const std::string& path, size_t& size)
{
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return -1;
    }
    size = static_cast<size_t>(st.st_size);
    return fd;
}

bool WriteWhole(const std::string& boardPath, const uint8_t* first, size_t firstSize,
                const uint8_t* second, size_t secondSize)
{
    std::string path = BoardPath(boardPath);
    std::string folder = path.substr(0, path.rfind('/'));
    // mkdir makes just the last folder level. Its result is ignored because it also fails for an
    // existing folder; a folder still missing makes the open below fail.
    if (!folder.empty())
        mkdir(folder.c_str(), 0777);
    std::string temp = path + ".tmp";
    int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) {
        ZR5_LOG(3, "cannot create %s: %s\n", temp.c_str(), strerror(errno));
        return false;
    }
    // Data is synced before the rename, so that after a power loss the final name does not stand
    // for unwritten content. A second part of size 0 may be null, as TransferAll then makes no
    // call.
    bool ok = WriteAll(fd, first, firstSize) && WriteAll(fd, second, secondSize) && fsync(fd) == 0;
    // close can still report a write error, so its result counts too.
    if (close(fd) != 0)
        ok = false;
    if (ok && rename(temp.c_str(), path.c_str()) != 0)
        ok = false;
    if (!ok) {
        ZR5_LOG(3, "cannot write %s\n", path.c_str());
        unlink(temp.c_str());
    }
    return ok;
}

}  // namespace

bool IsPlainFileName(const char* name)
{
    return name != nullptr && name[0] != '\0' && strchr(name, '/') == nullptr && strchr(name, '\\') == nullptr &&
           strstr(name, "..") == nullptr;
}

uint32_t ChecksumOf(const uint8_t* data, size_t size)
{
    uint32_t sum = 0;
    // The int8_t cast extends the sign: bytes FF 02 add 0xFFFFFFFF and 2, which wraps to 1, where
    // an unsigned sum would give 257.
    for (size_t i = 0; i < size; ++i)
        sum += static_cast<uint32_t>(static_cast<int32_t>(static_cast<int8_t>(data[i])));
    return sum;
}

bool ReadExactFile(const std::string& boardPath, void* buffer, size_t size)
{
    size_t length = 0;
    int fd = OpenRegular(BoardPath(boardPath), length);
    if (fd < 0)
        return false;
    // A wrong length leaves buffer untouched; a read that fails midway may leave it partly filled.
    bool ok = length == size && ReadAll(fd, static_cast<uint8_t*>(buffer), size);
    close(fd);
    return ok;
}

bool WritePlainFile(const std::string& boardPath, const void* data, size_t size)
{
    return WriteWhole(boardPath, static_cast<const uint8_t*>(data), size, nullptr, 0);
}

bool ReadChecksummedFile(const std::string& boardPath, std::vector<uint8_t>& payload, size_t maxPayload)
{
    payload.clear();
    size_t length = 0;
    int fd = OpenRegular(BoardPath(boardPath), length);
    if (fd < 0)
        return false;
    // The test for 4 comes first, since length - 4 would wrap to a huge value for a shorter file.
    bool ok = length >= 4 && length - 4 <= maxPayload;
    uint8_t trailer[4] = {0, 0, 0, 0};
    if (ok) {
        payload.resize(length - 4);
        ok = ReadAll(fd, payload.data(), payload.size()) && ReadAll(fd, trailer, 4);
    }
    close(fd);
    uint32_t stored = static_cast<uint32_t>(trailer[0]) | static_cast<uint32_t>(trailer[1]) << 8 |
                      static_cast<uint32_t>(trailer[2]) << 16 | static_cast<uint32_t>(trailer[3]) << 24;
    if (ok && stored != ChecksumOf(payload.data(), payload.size()))
        ok = false;
    // Clearing here keeps data that failed the check from reaching the caller.
    if (!ok)
        payload.clear();
    return ok;
}

bool WriteChecksummedFile(const std::string& boardPath, const void* payload, size_t size)
{
    const uint8_t* bytes = static_cast<const uint8_t*>(payload);
    uint32_t sum = ChecksumOf(bytes, size);
    uint8_t trailer[4] = {static_cast<uint8_t>(sum), static_cast<uint8_t>(sum >> 8),
                          static_cast<uint8_t>(sum >> 16), static_cast<uint8_t>(sum >> 24)};
    return WriteWhole(boardPath, bytes, size, trailer, sizeof(trailer));
}

}  // namespace driver_file_io
