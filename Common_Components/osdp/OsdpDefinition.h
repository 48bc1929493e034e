// One configured OSDP reader as the host sends it and as OsdpReaders.DAT
// stores it: 28 bytes, little-endian, kept in memory exactly as in the file.
#pragma once
#include <cstddef>
#include <cstdint>

struct OsdpDefinition {
    // Reader conditions: the index into conditionOutputs.
    static constexpr uint8_t kConditionNormal = 0;
    static constexpr uint8_t kConditionCardRead = 2;
    static constexpr uint8_t kConditionPowerFailure = 5;
    static constexpr uint8_t kConditionTamper = 6;
    static constexpr uint8_t kConditionActive = 8;   // the LED's active colour
    static constexpr unsigned kConditionCount = 9;
    static constexpr uint8_t kColourMask = 0x0F;
    static constexpr uint8_t kBuzzerBit = 0x10;
    // options: the host may refuse clear operation of a reader that was
    // given its own key (the host sends the bit as bit 7 of the reader
    // number); the controller records that the reader was given its key,
    // after which the default key is no longer offered to that address.
    static constexpr uint8_t kOptionClearRefused = 0x01;
    static constexpr uint8_t kOptionKeyGiven = 0x02;
    static constexpr uint8_t kReaderNumberClearRefused = 0x80;

    uint32_t serialNumber = 0;    // 0: reported with the identity event on an update
    uint8_t address = 0;          // 4: bus address
    uint8_t readerNumber = 0;     // 5: the controller's card reader (and door) 0..15
    uint8_t options = 0;          // 6: kOption bits
    uint8_t reserved1 = 0;
    uint32_t baudRate = 0;        // 8: bus rate in baud for this reader
    uint16_t ledReadTime = 0;     // 12: LED signal of a card read, ms
    uint16_t buzzerReadTime = 0;  // 14: buzzer signal of a card read, ms
    // 16: per condition, bits 0-3 the LED colour, bit 4 the buzzer on.
    uint8_t conditionOutputs[kConditionCount] = {0, 0, 0, 0, 0, 0, 0, 0, 0};
    uint8_t reserved2[3] = {0, 0, 0};
};
static_assert(sizeof(OsdpDefinition) == 28, "OsdpDefinition is 28 bytes");
static_assert(offsetof(OsdpDefinition, address) == 4, "address at 4");
static_assert(offsetof(OsdpDefinition, readerNumber) == 5, "reader number at 5");
static_assert(offsetof(OsdpDefinition, options) == 6, "options at 6");
static_assert(offsetof(OsdpDefinition, baudRate) == 8, "baud rate at 8");
static_assert(offsetof(OsdpDefinition, ledReadTime) == 12, "LED read time at 12");
static_assert(offsetof(OsdpDefinition, buzzerReadTime) == 14, "buzzer read time at 14");
static_assert(offsetof(OsdpDefinition, conditionOutputs) == 16, "condition outputs at 16");
static_assert(offsetof(OsdpDefinition, reserved2) == 25, "reserved tail at 25");
