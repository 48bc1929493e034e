/*
 * Reads and writes the clock chip's registers through the Linux i2c character device. The
 * constructor opens the bus, and the register calls all end in Transfer, which sends the register
 * number and the data as one combined request. m_open and m_fd change together, so after Close or
 * a failed open transfers return false until Open succeeds. There is no locking here, so threads
 * that share an object must serialise their calls.
 */
#include "platform/I2cClock.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <linux/i2c-dev.h>
#include <linux/i2c.h>
#include "platform/BoardDevice.h"

CI2cClock::CI2cClock() : m_open(false), m_fd(-1)
{
    Open();
}

CI2cClock::~CI2cClock()
{
    Close();
}

bool CI2cClock::Open()
{
    // A second call keeps the descriptor it has, so none is leaked.
    if (m_fd >= 0)
        return m_open;
    m_fd = BoardOpen("/dev/i2c-1", O_RDWR);
    m_open = m_fd >= 0;
    return m_open;
}

void CI2cClock::Close()
{
    m_open = false;
    if (m_fd >= 0) {
        BoardClose(m_fd);
        m_fd = -1;
    }
}

bool CI2cClock::Transfer(uint8_t reg, uint8_t count, uint8_t* data, bool read)
{
    if (!m_open || (count != 0 && data == nullptr))
        return false;
    i2c_msg messages[2];
    messages[0].addr = kChipAddress;
    messages[0].flags = 0;
    messages[0].len = 1;
    messages[0].buf = &reg;
    messages[1].addr = kChipAddress;
    // On a write, I2C_M_NOSTART lets the data follow the register number without a new start
    // condition and address byte.
    messages[1].flags = static_cast<__u16>(read ? (I2C_M_RD | I2C_M_NOSTART) : I2C_M_NOSTART);
    messages[1].len = count;
    messages[1].buf = data;
    i2c_rdwr_ioctl_data transfer;
    transfer.msgs = messages;
    transfer.nmsgs = 2;
    // I2C_RDWR returns the number of messages carried out, so anything but 2 is a failure.
    return BoardIoctl(m_fd, I2C_RDWR, &transfer) == 2;
}

bool CI2cClock::ReadRegisters(uint8_t reg, uint8_t count, uint8_t* buffer)
{
    return Transfer(reg, count, buffer, true);
}

bool CI2cClock::WriteRegisters(uint8_t reg, uint8_t count, const uint8_t* data)
{
    // The driver only reads a message being written.
    return Transfer(reg, count, const_cast<uint8_t*>(data), false);
}

bool CI2cClock::ReadControl(uint8_t* control)
{
    return ReadRegisters(kControlRegister, 1, control);
}

bool CI2cClock::WriteControl(uint8_t control)
{
    return WriteRegisters(kControlRegister, 1, &control);
}

uint32_t CI2cClock::ReadTimeWord()
{
    uint8_t bytes[4];
    // Four registers that all hold 0xFF give the same value as a failure.
    if (!ReadRegisters(0, 4, bytes))
        return kTimeWordFailed;
    // Bytes 78 56 34 12 (hex) give 0x12345678. Widening before the shift keeps a top byte of 0x80
    // or more out of the sign bit of an int.
    return uint32_t(bytes[0]) | (uint32_t(bytes[1]) << 8) | (uint32_t(bytes[2]) << 16) | (uint32_t(bytes[3]) << 24);
}

bool CI2cClock::WriteTimeWord(uint32_t value)
{
    uint8_t bytes[4] = {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8),
                        static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 24)};
    return WriteRegisters(0, 4, bytes);
}

bool CI2cClock::ReadAllRegisters(uint8_t (&registers)[8])
{
    return ReadRegisters(0, 8, registers);
}
