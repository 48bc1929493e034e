// Model of the RTC device (/dev/rtc0): RTC_RD_TIME and RTC_SET_TIME on the
// same calendar clock chip that the i2c bus shows.
#pragma once
#include <memory>
#include "platform/BoardDevice.h"
#include "platform/sim/SimClockChip.h"

class SimRtcDevice : public SimDevice {
public:
    explicit SimRtcDevice(std::shared_ptr<SimClockChip> chip);

    int Open(int flags) override;
    int Ioctl(int fd, unsigned long request, void* arg) override;

private:
    std::shared_ptr<SimClockChip> m_chip;
};
