/*
 * Translates between the kernel's rtc_time and struct tm for the shared clock chip. Open gives a
 * /dev/null descriptor, since Ioctl doesn't use it and works on the chip alone.
 */
#include "platform/sim/SimRtcDevice.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <linux/rtc.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>

SimRtcDevice::SimRtcDevice(std::shared_ptr<SimClockChip> chip) : m_chip(std::move(chip))
{
}

int SimRtcDevice::Open(int flags)
{
    (void)flags;
    return ::open("/dev/null", O_RDWR | O_CLOEXEC);
}

int SimRtcDevice::Ioctl(int fd, unsigned long request, void* arg)
{
    (void)fd;
    if (request != RTC_RD_TIME && request != RTC_SET_TIME) {
        errno = ENOTTY;
        return -1;
    }
    if (arg == nullptr) {
        errno = EFAULT;
        return -1;
    }
    rtc_time* rtc = static_cast<rtc_time*>(arg);
    struct tm time;
    if (request == RTC_RD_TIME) {
        // When the chip gives no time, the request fails before the caller's structure is touched.
        if (!m_chip->GetTime(&time)) {
            errno = EINVAL;
            return -1;
        }
        memset(rtc, 0, sizeof(*rtc));
        rtc->tm_sec = time.tm_sec;
        rtc->tm_min = time.tm_min;
        rtc->tm_hour = time.tm_hour;
        rtc->tm_mday = time.tm_mday;
        rtc->tm_mon = time.tm_mon;
        rtc->tm_year = time.tm_year;
        rtc->tm_wday = time.tm_wday;
        rtc->tm_isdst = 0;
        return 0;
    }
    // The fields not copied below, such as the weekday, reach the chip as 0, so a weekday set by
    // the caller has no effect.
    memset(&time, 0, sizeof(time));
    time.tm_sec = rtc->tm_sec;
    time.tm_min = rtc->tm_min;
    time.tm_hour = rtc->tm_hour;
    time.tm_mday = rtc->tm_mday;
    time.tm_mon = rtc->tm_mon;
    time.tm_year = rtc->tm_year;
    if (!m_chip->SetTime(time)) {
        errno = EINVAL;
        return -1;
    }
    return 0;
}
