// The battery-backed calendar clock chip of the simulated board (i2c address
// 0x68). Registers 0 to 6 hold seconds, minutes, hours (24-hour), day of week
// (1 = Sunday), date, month and two-digit year in packed BCD; register 7 is
// the control byte. While registers 0 to 6 hold a valid time the chip counts
// on from it with its time source; other contents stay as written.
//
// The chip keeps its own time for now; it is to follow the board's platform
// clock once that exists (the time source is the hook for it).
#pragma once
#include <cstdint>
#include <ctime>
#include <functional>
#include <mutex>

class SimClockChip {
public:
    static constexpr uint8_t kAddress = 0x68;
    static constexpr uint8_t kRegisterCount = 8;

    // Starts at the machine's local time, counting with time(nullptr).
    SimClockChip();

    // Seconds source the chip counts with (tests set a frozen one).
    void SetTimeSource(std::function<int64_t()> source);

    // Register transfers with auto-increment wrapping after register 7.
    // False when the first register is out of range.
    bool ReadRegisters(uint8_t first, uint32_t count, uint8_t* out);
    bool WriteRegisters(uint8_t first, uint32_t count, const uint8_t* in);

    // The chip's calendar time; false when the registers hold no valid time.
    bool GetTime(struct tm* time);
    // Sets the calendar registers (tm_year from 1900, years 2000 to 2099).
    bool SetTime(const struct tm& time);

private:
    void CurrentRegisters(uint8_t* regs);   // under m_lock
    void Store(const uint8_t* regs);       // under m_lock

    std::mutex m_lock;
    uint8_t m_regs[kRegisterCount];
    int64_t m_setAt;
    std::function<int64_t()> m_source;
};
