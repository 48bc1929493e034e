/*
 * Plays a NAND flash partition over a plain file. Open opens that file and stores the bad-block
 * list under the new descriptor; Ioctl and Write consult the list through IsBad, and Closed drops
 * it. Range, alignment and bad blocks are checked before file data is changed.
 */
#include "platform/sim/SimMtdDevice.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <mtd/mtd-user.h>
#include <unistd.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <vector>
#include "platform/BoardPath.h"

SimMtdDevice::SimMtdDevice(int index, uint32_t size, uint32_t eraseSize)
    : m_index(index), m_size(size), m_eraseSize(eraseSize)
{
}

std::string SimMtdDevice::DevicePath() const
{
    return "/dev/mtd" + std::to_string(m_index);
}

std::set<uint32_t> SimMtdDevice::ReadBadBlockList(const std::string& boardPath)
{
    std::set<uint32_t> bad;
    std::ifstream list(BoardPath(boardPath));
    std::string line;
    while (std::getline(list, line)) {
        size_t hash = line.find('#');
        if (hash != std::string::npos)
            line.erase(hash);
        // Only a number at the start of the line counts, after blanks: "12 # worn" gives block 12,
        // while a line that starts with something else is passed over.
        const char* text = line.c_str();
        while (*text == ' ' || *text == '\t')
            ++text;
        if (*text < '0' || *text > '9')
            continue;
        char* end = nullptr;
        unsigned long block = strtoul(text, &end, 10);
        // unsigned long can be wider than 32 bits; without this test a larger number would be cut
        // down to some other block's index.
        if (block <= 0xFFFFFFFFul)
            bad.insert(static_cast<uint32_t>(block));
    }
    return bad;
}

int SimMtdDevice::Open(int flags)
{
    int fd = ::open(BoardPath(DevicePath()).c_str(), flags & (O_ACCMODE | O_CLOEXEC));
    if (fd < 0)
        return -1;
    // The list is read anew at each open, so an edit to it shows on later descriptors while those
    // already open keep theirs.
    std::set<uint32_t> bad = ReadBadBlockList(BadListPath());
    std::lock_guard<std::mutex> lock(m_lock);
    m_badBlocks[fd] = std::move(bad);
    return fd;
}

void SimMtdDevice::Closed(int fd)
{
    std::lock_guard<std::mutex> lock(m_lock);
    m_badBlocks.erase(fd);
}

bool SimMtdDevice::IsBad(int fd, uint64_t offset)
{
    std::lock_guard<std::mutex> lock(m_lock);
    const std::set<uint32_t>& bad = m_badBlocks[fd];
    // The byte offset becomes a block index: with an erase size of 16384, offset 40000 lies in
    // block 2.
    return bad.count(static_cast<uint32_t>(offset / m_eraseSize)) != 0;
}

int SimMtdDevice::Ioctl(int fd, unsigned long request, void* arg)
{
    if (arg == nullptr) {
        errno = EFAULT;
        return -1;
    }
    if (request == MEMGETINFO) {
        mtd_info_user* info = static_cast<mtd_info_user*>(arg);
        memset(info, 0, sizeof(*info));
        info->type = MTD_NANDFLASH;
        info->flags = MTD_WRITEABLE;
        info->size = m_size;
        info->erasesize = m_eraseSize;
        info->writesize = 512;
        info->oobsize = 16;
        return 0;
    }
    if (request == MEMGETBADBLOCK) {
        loff_t offset = *static_cast<loff_t*>(arg);
        if (offset < 0 || static_cast<uint64_t>(offset) >= m_size) {
            errno = EINVAL;
            return -1;
        }
        return IsBad(fd, static_cast<uint64_t>(offset)) ? 1 : 0;
    }
    if (request == MEMERASE) {
        const erase_info_user* erase = static_cast<const erase_info_user*>(arg);
        // The sum is made in 64 bits, because in 32 bits start plus length could wrap and pass the
        // end check.
        uint64_t start = erase->start;
        uint64_t end = start + erase->length;
        if (erase->length == 0 || start % m_eraseSize != 0 || erase->length % m_eraseSize != 0 || end > m_size) {
            errno = EINVAL;
            return -1;
        }
        // The whole range is checked before the first block is erased, so a request that touches a
        // bad block changes nothing.
        for (uint64_t block = start; block < end; block += m_eraseSize)
            if (IsBad(fd, block)) {
                errno = EIO;
                return -1;
            }
        // Erased NAND flash reads as 0xFF. pwrite leaves the file position alone, which Write
        // takes as its start.
        std::vector<uint8_t> erased(m_eraseSize, 0xFF);
        for (uint64_t block = start; block < end; block += m_eraseSize)
            if (pwrite(fd, erased.data(), erased.size(), static_cast<off_t>(block)) != static_cast<ssize_t>(erased.size())) {
                errno = EIO;
                return -1;
            }
        return 0;
    }
    errno = ENOTTY;
    return -1;
}

ssize_t SimMtdDevice::Write(int fd, const void* buffer, size_t length)
{
    off_t position = lseek(fd, 0, SEEK_CUR);
    if (position < 0)
        return -1;
    uint64_t start = static_cast<uint64_t>(position);
    if (start >= m_size) {
        errno = ENOSPC;
        return -1;
    }
    // A write that crosses the partition end is shortened and returns the smaller count; ENOSPC
    // comes only when it starts at or past the end.
    if (length > m_size - start)
        length = m_size - start;
    // The walk starts at the beginning of the block that holds the position: with an erase size of
    // 16384, position 20000 starts at 16384.
    for (uint64_t block = start - start % m_eraseSize; block < start + length; block += m_eraseSize)
        if (IsBad(fd, block)) {
            errno = EIO;
            return -1;
        }
    return ::write(fd, buffer, length);
}
