/*
 * Works directly on the partition files under the board root, at an offset worked out afresh from
 * the bad-block list on each call, so a record is found again only while that list stays the same.
 * Both transfers open an existing file and fail when there is none; neither creates it.
 */
#include "platform/sim/SimBoardFiles.h"

#include <fcntl.h>
#include <unistd.h>
#include <set>
#include <string>
#include "platform/BoardPath.h"
#include "platform/sim/SimBoard.h"
#include "platform/sim/SimMtdDevice.h"

namespace {
// Offset of the partition's first good block; false when it has none.
bool FirstGoodBlock(int index, uint32_t length, off_t& offset)
{
    uint32_t size = SimMtdSize(index);
    // An unknown index has size 0 and ends here. The length limit keeps a transfer inside one
    // erase block, as the following block may be bad.
    if (size == 0 || length > kSimMtdEraseSize)
        return false;
    std::string device = "/dev/mtd" + std::to_string(index);
    std::set<uint32_t> bad = SimMtdDevice::ReadBadBlockList(device + ".bad");
    for (uint32_t block = 0; block < size / kSimMtdEraseSize; ++block)
        if (bad.count(block) == 0) {
            // With blocks 0 and 1 listed as bad, block 2 is taken: 2 * 0x4000 = 0x8000.
            offset = static_cast<off_t>(block) * kSimMtdEraseSize;
            return true;
        }
    return false;
}

std::string PartitionFile(int index)
{
    return BoardPath("/dev/mtd" + std::to_string(index));
}
}  // namespace

bool ReadSimFlashBlock(int index, void* buffer, uint32_t length)
{
    off_t offset;
    if (!FirstGoodBlock(index, length, offset))
        return false;
    int fd = ::open(PartitionFile(index).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    // A short read, as from a truncated file, counts as failure, though the buffer may then be
    // partly filled.
    bool ok = pread(fd, buffer, length, offset) == static_cast<ssize_t>(length);
    close(fd);
    return ok;
}

bool WriteSimFlashBlock(int index, const void* data, uint32_t length)
{
    off_t offset;
    if (!FirstGoodBlock(index, length, offset))
        return false;
    int fd = ::open(PartitionFile(index).c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    bool ok = pwrite(fd, data, length, offset) == static_cast<ssize_t>(length);
    close(fd);
    return ok;
}
