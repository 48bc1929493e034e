/*
 * Serves mappings at two fixed addresses: the board data window comes from the file that Open
 * opened, the system register page from a memory file the model owns. Other offsets fail with
 * ENXIO. SystemRegister reads the same memory file, so it sees what was stored through a shared
 * mapping.
 */
#include "platform/sim/SimPhysicalMemory.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include "platform/BoardData.h"
#include "platform/BoardPath.h"
#include "platform/BoardServices.h"
#include "platform/DebugLog.h"

namespace {
const size_t kPageSize = 0x1000;
}

SimPhysicalMemory::SimPhysicalMemory() : m_registers(memfd_create("zr5-system-registers", MFD_CLOEXEC))
{
    // On failure the descriptor becomes -1, which makes Mmap refuse the register page and
    // SystemRegister return 0.
    if (m_registers >= 0 && ftruncate(m_registers, kPageSize) != 0) {
        close(m_registers);
        m_registers = -1;
    }
}

SimPhysicalMemory::~SimPhysicalMemory()
{
    if (m_registers >= 0)
        close(m_registers);
}

int SimPhysicalMemory::Open(int flags)
{
    return ::open(BoardPath("/dev/mem").c_str(), flags & (O_ACCMODE | O_SYNC | O_CLOEXEC));
}

void* SimPhysicalMemory::Mmap(int fd, size_t length, int prot, int flags, off_t offset)
{
    if (offset == static_cast<off_t>(kBoardDataWindowAddress)) {
        struct stat info;
        if (length == 0 || length > kBoardDataWindowSize || fstat(fd, &info) != 0) {
            errno = EINVAL;
            return MAP_FAILED;
        }
        // Mapping a file that is too short would succeed, but touching pages past its end raises
        // SIGBUS, so the size is checked first.
        if (!S_ISREG(info.st_mode) || info.st_size < static_cast<off_t>(kBoardDataWindowSize)) {
            ZR5_LOG(1, "board data window file %s holds %lld bytes, needs %u\n", BoardPath("/dev/mem").c_str(),
                    static_cast<long long>(info.st_size), kBoardDataWindowSize);
            errno = ENXIO;
            return MAP_FAILED;
        }
        // The window address only selects the range; the file holds the window from its start,
        // hence offset 0.
        return ::mmap(nullptr, length, prot, flags, fd, 0);
    }
    if (offset == static_cast<off_t>(kSystemRegisterPage) && length != 0 && length <= kPageSize && m_registers >= 0)
        return ::mmap(nullptr, length, prot, flags, m_registers, 0);
    errno = ENXIO;
    return MAP_FAILED;
}

uint32_t SimPhysicalMemory::SystemRegister(uint32_t offset)
{
    uint32_t value = 0;
    // The last offset accepted is 0xFFC, where four bytes still fit in the page.
    if (m_registers < 0 || offset > kPageSize - sizeof(value) ||
        pread(m_registers, &value, sizeof(value), offset) != static_cast<ssize_t>(sizeof(value)))
        return 0;
    return value;
}
