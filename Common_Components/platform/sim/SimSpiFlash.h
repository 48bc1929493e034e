// Model of the SPI flash driver (/dev/SPF0) over the file <root>/dev/SPF0.
// The read request fills the output from the flash start, the write request
// stores the input at the flash start.
#pragma once
#include <cstdint>
#include "platform/BoardDevice.h"

class SimSpiFlash : public SimDevice {
public:
    explicit SimSpiFlash(uint32_t size);

    int Open(int flags) override;
    int Ioctl(int fd, unsigned long request, void* arg) override;

private:
    uint32_t m_size;
};
