/*
 * Serves flash requests from an ordinary file: Open hands out a real descriptor on the backing
 * file, and Ioctl turns each accepted request into one pread or pwrite at offset 0, setting errno
 * on a refusal as a driver would.
 */
#include "platform/sim/SimSpiFlash.h"

#include <fcntl.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>
#include "platform/BoardPath.h"
#include "platform/SpiFlashRequest.h"

SimSpiFlash::SimSpiFlash(uint32_t size) : m_size(size)
{
}

int SimSpiFlash::Open(int flags)
{
    // Only the access mode and close-on-exec pass through, so O_CREAT or O_TRUNC from a caller can
    // neither create nor empty the backing file.
    return ::open(BoardPath("/dev/SPF0").c_str(), flags & (O_ACCMODE | O_CLOEXEC));
}

int SimSpiFlash::Ioctl(int fd, unsigned long request, void* arg)
{
    if (request != kSpiFlashReadRequest && request != kSpiFlashWriteRequest) {
        errno = ENOTTY;
        return -1;
    }
    if (arg == nullptr) {
        errno = EFAULT;
        return -1;
    }
    const SpiFlashTransfer* transfer = static_cast<const SpiFlashTransfer*>(arg);
    if (request == kSpiFlashReadRequest) {
        if (transfer->out == nullptr || transfer->outSize == 0 || transfer->outSize > m_size) {
            errno = EINVAL;
            return -1;
        }
        ssize_t got = pread(fd, transfer->out, transfer->outSize, 0);
        if (got < 0)
            return -1;
        // Beyond the end of the backing file the flash reads erased.
        if (static_cast<uint32_t>(got) < transfer->outSize)
            memset(static_cast<uint8_t*>(transfer->out) + got, 0xFF, transfer->outSize - got);
        return 0;
    }
    if (transfer->in == nullptr || transfer->inSize == 0 || transfer->inSize > m_size) {
        errno = EINVAL;
        return -1;
    }
    // A short write leaves errno untouched, so it is cleared first and a zero found afterwards
    // becomes EIO.
    errno = 0;
    if (pwrite(fd, transfer->in, transfer->inSize, 0) != static_cast<ssize_t>(transfer->inSize)) {
        if (errno == 0)
            errno = EIO;
        return -1;
    }
    return 0;
}
