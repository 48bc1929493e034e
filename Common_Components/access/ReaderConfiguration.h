// The configuration record of a door's card reader (22 bytes, one per
// reader in CardReaders.DAT).
#pragma once
#include <cstddef>
#include <cstdint>

#pragma pack(push, 1)
struct KeypadKeyActivation {
    uint8_t keyCode;
    uint8_t relayFlag;
    uint8_t groupFlag;
    uint8_t number;   // relay or relay-group number
};

struct ReaderConfiguration {
    uint8_t cardReader;          // 0: card data is decoded (also needed for card plus PIN)
    uint8_t twoCardSchedule;     // 1: while valid, access needs a second card
    uint8_t keypadPresent;       // 2
    uint8_t option;              // 3: the keypad's wait after an access
    uint8_t keypadType;          // 4: non-zero 12-key, 0 5-key
    uint8_t cardPlusPinSchedule; // 5: while valid, cards that need a PIN must enter it
    KeypadKeyActivation keys[4]; // 6
};
#pragma pack(pop)
static_assert(sizeof(ReaderConfiguration) == 22, "ReaderConfiguration is 22 bytes");
static_assert(offsetof(ReaderConfiguration, cardPlusPinSchedule) == 5, "card-plus-PIN schedule at 5");
static_assert(offsetof(ReaderConfiguration, keys) == 6, "key activations at 6");
