// Register access to the battery-backed calendar clock chip on the i2c bus
// (/dev/i2c-1, address 0x68).
#pragma once
#include <cstdint>

class CI2cClock {
public:
    static constexpr uint16_t kChipAddress = 0x68;
    static constexpr uint8_t kControlRegister = 7;
    static constexpr uint32_t kTimeWordFailed = 0xFFFFFFFFu;

    CI2cClock();
    ~CI2cClock();
    CI2cClock(const CI2cClock&) = delete;
    CI2cClock& operator=(const CI2cClock&) = delete;

    bool Open();
    void Close();
    bool IsOpen() const { return m_open; }

    // One transfer: the register number, then count bytes read or written.
    bool ReadRegisters(uint8_t reg, uint8_t count, uint8_t* buffer);
    bool WriteRegisters(uint8_t reg, uint8_t count, const uint8_t* data);
    bool ReadControl(uint8_t* control);
    bool WriteControl(uint8_t control);
    // Registers 0 to 3 as a little-endian word; kTimeWordFailed on failure.
    uint32_t ReadTimeWord();
    bool WriteTimeWord(uint32_t value);
    bool ReadAllRegisters(uint8_t (&registers)[8]);

private:
    bool Transfer(uint8_t reg, uint8_t count, uint8_t* data, bool read);

    bool m_open;
    int m_fd;
};
