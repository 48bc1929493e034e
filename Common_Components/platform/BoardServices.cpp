// The board data window mapping, the flash partition transfers and the lock
// of the factory block.
#include "platform/BoardServices.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <mtd/mtd-user.h>
#include <sys/mman.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include "platform/BoardDataWindow.h"
#include "platform/BoardDevice.h"

uint32_t PcbDataChecksum(const PCB_DATA& pcb)
{
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(&pcb);
    uint32_t sum = 0;
    // Adds the bytes from the start of the record through the end of EEpromID, any padding
    // included. Whatever lies after that field does not affect the sum, which wraps modulo 2^32.
    for (size_t i = 0; i < offsetof(PCB_DATA, EEpromID) + sizeof(pcb.EEpromID); ++i)
        sum += bytes[i];
    return sum;
}

namespace {
std::mutex g_mappingLock;
// Descriptor of each live mapping, by its address.
std::map<void*, int>& Mappings()
{
    static std::map<void*, int> mappings;
    return mappings;
}
}  // namespace

void* my_mmap(uint32_t physicalAddress, uint32_t length)
{
    int fd = BoardOpen("/dev/mem", O_RDWR | O_SYNC);
    if (fd < 0) {
        printf("ERROR open /dev/mem, errno:%d\n", errno);
        return nullptr;
    }
    void* address = BoardMmap(fd, length, PROT_READ | PROT_WRITE, MAP_SHARED, static_cast<off_t>(physicalAddress));
    if (address == MAP_FAILED) {
        // Closing the descriptor may overwrite errno, so the mapping's own error is kept for the
        // caller.
        int error = errno;
        BoardClose(fd);
        errno = error;
        return nullptr;
    }
    std::lock_guard<std::mutex> lock(g_mappingLock);
    // The descriptor stays open as long as the mapping lives; my_unmmap finds it again by this
    // address.
    Mappings()[address] = fd;
    return address;
}

void my_unmmap(void* address, uint32_t length)
{
    if (address == nullptr)
        return;
    int fd = -1;
    {
        std::lock_guard<std::mutex> lock(g_mappingLock);
        auto it = Mappings().find(address);
        if (it == Mappings().end())
            return;   // not one of ours: leave it alone
        fd = it->second;
        // The entry goes before the range is unmapped. In the other order another thread could be
        // given the same address by my_mmap, and this call would then erase that thread's new
        // entry.
        Mappings().erase(it);
    }
    // The length is not recorded by my_mmap, so the caller must pass the one it mapped with.
    munmap(address, length);
    BoardClose(fd);
}

namespace {
struct MtdGeometry {
    uint32_t size;
    uint32_t eraseSize;
};

// Opens a partition and reads its geometry; -1 on failure.
int OpenPartition(const char* device, MtdGeometry& geometry)
{
    int fd = BoardOpen(device, O_RDWR);
    if (fd < 0) {
        printf("open Errno:%d (%s)\n", errno, strerror(errno));
        return -1;
    }
    mtd_info_user info;
    memset(&info, 0, sizeof(info));
    // An erase size of zero would keep the block loops from ever advancing, so it counts as a
    // failure. EIO stands in when errno holds nothing.
    if (BoardIoctl(fd, MEMGETINFO, &info) < 0 || info.size == 0 || info.erasesize == 0) {
        int error = errno ? errno : EIO;
        printf("MEMGETINFO errno:%d\n", error);
        BoardClose(fd);
        errno = error;
        return -1;
    }
    geometry.size = info.size;
    geometry.eraseSize = info.erasesize;
    return fd;
}

// 0 for a good block, 1 for a bad one, < 0 when the query failed.
int QueryBadBlock(int fd, uint64_t offset)
{
    loff_t position = static_cast<loff_t>(offset);
    return BoardIoctl(fd, MEMGETBADBLOCK, &position);
}

// Bytes to move at offset, limited by the erase block, the end of the partition and what is left.
// The offset must be below geometry.size, or the subtraction wraps. With 0x20000 blocks and
// 0x30000 bytes to move, the first chunk is 0x20000 and the second 0x10000.
uint32_t ChunkAt(const MtdGeometry& geometry, uint64_t offset, uint32_t remaining)
{
    uint64_t inBlock = std::min<uint64_t>(geometry.eraseSize, geometry.size - offset);
    return static_cast<uint32_t>(std::min<uint64_t>(remaining, inBlock));
}

struct BlockTransfer {
    uint32_t total;        // bytes moved
    bool shortTransfer;    // a block's read or write came up short
    ssize_t lastResult;    // what that read or write returned
    int error;             // and its errno
};

// Moves length bytes through the good erase blocks in order, from offset 0.
BlockTransfer TransferGoodBlocks(int fd, const MtdGeometry& geometry, uint8_t* data, uint32_t length, bool writing)
{
    BlockTransfer transfer = {0, false, 0, 0};
    for (uint64_t offset = 0; offset < geometry.size && transfer.total < length; offset += geometry.eraseSize) {
        // A failed query is treated like a bad block. The data simply continues in the next good
        // block, so a read finds what a write stored only while both skip the same blocks.
        if (QueryBadBlock(fd, offset) != 0) {
            printf("MEMGETBADBLOCK offset:%d\n", static_cast<int>(offset));
            continue;
        }
        uint32_t chunk = ChunkAt(geometry, offset, length - transfer.total);
        ssize_t moved = -1;
        // Cleared so that a short transfer that sets no errno is reported as EIO and not with a
        // stale value.
        errno = 0;
        if (lseek(fd, static_cast<off_t>(offset), SEEK_SET) >= 0)
            moved = writing ? BoardWrite(fd, data + transfer.total, chunk) : BoardRead(fd, data + transfer.total, chunk);
        // Partial transfers are not resumed: anything but the exact chunk ends the whole transfer,
        // and total then counts complete chunks only.
        if (moved != static_cast<ssize_t>(chunk)) {
            transfer.shortTransfer = true;
            transfer.lastResult = moved;
            transfer.error = errno ? errno : EIO;
            return transfer;
        }
        transfer.total += chunk;
    }
    return transfer;
}

void ReportNoSpace(uint32_t total)
{
    printf("total:%d\n", static_cast<int>(total));
    puts("write error *** not enough space ***");
}
}  // namespace

bool write_mtd_part(const char* device, const void* buffer, uint32_t length)
{
    if (device == nullptr || (buffer == nullptr && length != 0)) {
        errno = EINVAL;
        return false;
    }
    MtdGeometry geometry;
    int fd = OpenPartition(device, geometry);
    if (fd < 0)
        return false;

    // Every good block is erased, not just those that length needs, so data beyond the new
    // contents is lost too. From here on a failure does not bring the old contents back.
    for (uint64_t offset = 0; offset < geometry.size; offset += geometry.eraseSize) {
        int ret = QueryBadBlock(fd, offset);
        if (ret != 0) {
            printf("MEMGETBADBLOCK offset:%d, iRet:%d\n", static_cast<int>(offset), ret);
            continue;
        }
        erase_info_user erase;
        erase.start = static_cast<uint32_t>(offset);
        erase.length = ChunkAt(geometry, offset, geometry.eraseSize);
        ret = BoardIoctl(fd, MEMERASE, &erase);
        if (ret < 0) {
            int error = errno;
            printf("MEMERASE errno:%d, iRet:%d\n", error, ret);
            BoardClose(fd);
            errno = error;
            return false;
        }
    }

    // The cast only lets reading and writing share TransferGoodBlocks; with writing set, the bytes
    // are just handed to BoardWrite.
    uint8_t* data = const_cast<uint8_t*>(static_cast<const uint8_t*>(buffer));
    BlockTransfer transfer = TransferGoodBlocks(fd, geometry, data, length, true);
    BoardClose(fd);
    if (transfer.shortTransfer) {
        printf("write error:%d, iByte:%d\n", transfer.error, static_cast<int>(transfer.lastResult));
        ReportNoSpace(transfer.total);
        errno = transfer.error;
        return false;
    }
    // No write failed, but the good blocks ran out. Four blocks of 0x20000 with one bad hold
    // 0x60000 bytes, so a longer buffer ends here.
    if (transfer.total < length) {
        ReportNoSpace(transfer.total);
        errno = ENOSPC;
        return false;
    }
    return true;
}

bool read_mtd_part(const char* device, void* buffer, uint32_t length)
{
    if (device == nullptr || (buffer == nullptr && length != 0)) {
        errno = EINVAL;
        return false;
    }
    MtdGeometry geometry;
    int fd = OpenPartition(device, geometry);
    if (fd < 0)
        return false;
    BlockTransfer transfer = TransferGoodBlocks(fd, geometry, static_cast<uint8_t*>(buffer), length, false);
    BoardClose(fd);
    if (transfer.shortTransfer) {
        printf("read error:%d\n", static_cast<int>(transfer.lastResult));
        errno = transfer.error;
        return false;
    }
    // Too few good blocks for the request; the buffer holds transfer.total bytes read before they
    // ran out.
    if (transfer.total < length) {
        errno = ENOSPC;
        return false;
    }
    return true;
}

bool LockPCBData()
{
    CBoardDataWindow window;
    DRIVER_GLOBALS* globals = window.Get();
    if (globals == nullptr)
        return false;
    // The window decides whether the block is locked, so a locked one is refused before flash is
    // touched.
    if (globals->pcb.Options2 & kPcbOptions2Locked) {
        errno = kPcbDataLockedErrno;
        puts("StorePCBData is locked");
        return false;
    }
    // The record comes from flash and not from the window, so the rewrite alters only the lock bit
    // and the checksum, whatever else the window holds. Since write_mtd_part erases the whole
    // partition, only this record is put back.
    PCB_DATA pcb;
    if (!read_mtd_part("/dev/mtd3", &pcb, sizeof(pcb)))
        return false;
    pcb.Options2 |= kPcbOptions2Locked;
    // Computed after the bit is set, from the record as it will be written.
    pcb.EEpromCksm = PcbDataChecksum(pcb);
    if (!write_mtd_part("/dev/mtd3", &pcb, sizeof(pcb)))
        return false;
    // The window follows only once flash holds the new record. After a failed write it still shows
    // the block as unlocked, so the early test does not block another call.
    globals->pcb.Options2 |= kPcbOptions2Locked;
    return true;
}
