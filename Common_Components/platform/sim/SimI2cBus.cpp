/*
 * Plays the i2c driver for one clock chip: Open hands out a /dev/null descriptor, and Ioctl walks
 * the messages of a transfer in order, turning them into register reads and writes on the shared
 * chip.
 */
#include "platform/sim/SimI2cBus.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <linux/i2c-dev.h>
#include <linux/i2c.h>
#include <unistd.h>
#include <cerrno>

SimI2cBus::SimI2cBus(std::shared_ptr<SimClockChip> chip) : m_chip(std::move(chip))
{
}

int SimI2cBus::Open(int flags)
{
    (void)flags;
    return ::open("/dev/null", O_RDWR | O_CLOEXEC);
}

int SimI2cBus::Ioctl(int fd, unsigned long request, void* arg)
{
    (void)fd;
    if (request != I2C_RDWR) {
        errno = ENOTTY;
        return -1;
    }
    const i2c_rdwr_ioctl_data* transfer = static_cast<const i2c_rdwr_ioctl_data*>(arg);
    if (transfer == nullptr || transfer->msgs == nullptr || transfer->nmsgs == 0 ||
        transfer->nmsgs > I2C_RDWR_IOCTL_MAX_MSGS) {
        errno = EINVAL;
        return -1;
    }
    // The pointer lasts for one transfer only, so a read with no write message before it starts at
    // register 0.
    uint8_t pointer = 0;
    for (uint32_t i = 0; i < transfer->nmsgs; ++i) {
        const i2c_msg& msg = transfer->msgs[i];
        // Each message is checked just before it is carried out; a failure here leaves the writes
        // of earlier messages in place.
        if (msg.len != 0 && msg.buf == nullptr) {
            errno = EFAULT;
            return -1;
        }
        if (msg.addr != SimClockChip::kAddress || (msg.flags & I2C_M_TEN)) {
            errno = ENXIO;
            return -1;
        }
        bool ok;
        uint32_t moved = msg.len;
        if (msg.flags & I2C_M_RD) {
            ok = m_chip->ReadRegisters(pointer, msg.len, msg.buf);
        } else if ((msg.flags & I2C_M_NOSTART) && i > 0) {
            ok = m_chip->WriteRegisters(pointer, msg.len, msg.buf);
        } else {
            if (msg.len == 0)
                continue;
            // The first byte is the register number and isn't counted as data: the bytes 2, 5, 6
            // set the pointer to 2 and moved to 2.
            pointer = msg.buf[0];
            moved = msg.len - 1u;
            ok = m_chip->WriteRegisters(pointer, moved, msg.buf + 1);
        }
        if (!ok) {
            errno = EIO;
            return -1;
        }
        pointer = static_cast<uint8_t>((pointer + moved) % SimClockChip::kRegisterCount);
    }
    return static_cast<int>(transfer->nmsgs);
}
