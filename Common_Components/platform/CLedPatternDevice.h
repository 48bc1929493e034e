// The board's status lights. Their kernel driver plays timed patterns on its
// own; CLedPatternDevice hands it patterns and single flash requests from a
// writer thread, so that no caller ever blocks on the driver.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include "platform/CDeviceThread.h"
#include "platform/PThreadCondition.h"
#include "platform/PThreadMutex.h"

// One step of a pattern, the driver's unit: how long the lights keep a state
// and the state itself (bit 31 set in the controller's patterns).
struct LedPatternStep {
    uint32_t durationMs;
    uint32_t value;
};
static_assert(sizeof(LedPatternStep) == 8, "a pattern step is 8 bytes");
static_assert(offsetof(LedPatternStep, value) == 4, "the value follows the duration");

// Driver requests of the pattern devices.
const uint32_t kLedSetPattern = 0xc0105601u;   // input: the pattern words, length in bytes
const uint32_t kLedFlash = 0xc0105602u;        // input: one u32, the flash value
const unsigned kLedPatternMaxSteps = 16;
const unsigned kLedPatternMaxWords = 2 * kLedPatternMaxSteps;
const unsigned kLedPatternMaxBytes = 4 * kLedPatternMaxWords;

// The device node of a pattern device index: 0 "/dev/VLM10", 1 "/dev/VLM00",
// nullptr for any other index.
const char* LedPatternDevicePath(int index);

class CLedPatternDevice {
public:
    explicit CLedPatternDevice(int index);
    ~CLedPatternDevice();
    CLedPatternDevice(const CLedPatternDevice&) = delete;
    CLedPatternDevice& operator=(const CLedPatternDevice&) = delete;

    // Opens the device and starts the writer. False only when the writer
    // cannot be started; a device that does not open leaves the object inert.
    bool Open(int index);
    // The device is open and the writer runs.
    bool IsReady() const;
    // Queues a pattern of at most 32 words (16 steps); a newer pattern
    // replaces one not yet sent. False when the device is not open.
    bool SetPattern(const uint32_t* words, unsigned count);
    // Queues one flash of the value (the colour is not sent). Always true.
    bool Flash(uint32_t value, uint32_t colour);
    int SetColour(uint32_t colour);
    // Stops the writer and closes the device.
    void Close();

private:
    static void* WriterEntry(void* self);
    void WriterLoop();

    int m_fd;
    bool m_patternPending;
    uint32_t m_pattern[kLedPatternMaxWords];
    uint32_t m_patternLength;   // bytes
    bool m_flashPending;
    uint32_t m_flashValue;
    std::atomic<bool> m_stop;
    PThreadCondition m_writerCondition;
    PThreadMutex m_lock;
    CDeviceThread m_writer;
};
