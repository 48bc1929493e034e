// Link to the MCU co-processor behind /dev/SPI0.
#pragma once

class CMcuCoProcessor {
public:
    CMcuCoProcessor();
    virtual ~CMcuCoProcessor();
    bool IsInitialized() const { return m_initialized; }

    // True when /dev/ICM0 cannot be opened or its jumper byte has bit 3
    // clear: the factory-test jumper is set.
    static bool IsAteJumperSet();

private:
    bool m_initialized;
};
