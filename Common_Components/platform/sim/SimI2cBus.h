// Model of the i2c bus driver (/dev/i2c-1) with the calendar clock chip at
// address 0x68. Serves I2C_RDWR: a write message sets the register pointer
// with its first byte and writes the rest; a write marked I2C_M_NOSTART after
// another message goes on writing at the pointer; a read reads at the pointer.
// A message to another address fails with ENXIO (no device answers).
#pragma once
#include <memory>
#include "platform/BoardDevice.h"
#include "platform/sim/SimClockChip.h"

class SimI2cBus : public SimDevice {
public:
    explicit SimI2cBus(std::shared_ptr<SimClockChip> chip);

    int Open(int flags) override;
    int Ioctl(int fd, unsigned long request, void* arg) override;

    SimClockChip& Chip() { return *m_chip; }

private:
    std::shared_ptr<SimClockChip> m_chip;
};
