// The controller's own 524-byte settings record (component type 1).
#pragma once
#include <cstddef>
#include <cstdint>

#pragma pack(push, 1)
struct OutputEventEntry {
    uint8_t bytes[5];   // output mode, time and pattern bytes
};

// Twelve bytes, with the pads holding cardLimit at offset 4 under 1-byte packing.
struct SectorLimit {
    uint8_t resetSchedule;
    uint8_t pad0[3];
    uint32_t cardLimit;
    uint8_t refuseWhenFull;
    uint8_t pad1[3];
};

// Saved and loaded as one block of raw bytes, so the field offsets are the file format and fields
// cannot be moved or resized. The pad bytes are saved too. Multi-byte fields carry the processor's
// byte order, unlike the ComponentFile header. Packing gives the struct an alignment of 1, so
// reach these fields by member name and not through a uint16_t or uint32_t pointer.
struct ControllerDefinition {
    uint8_t wrongPinEntries;          // 0
    uint8_t pad1;
    uint16_t keypadLockoutMinutes;    // 2
    uint16_t keypadLockoutSecond;     // 4
    uint8_t pinLength;                // 6
    uint8_t pinEntryTime;             // 7
    uint8_t duressWindow;             // 8
    uint8_t duressKey;                // 9
    uint8_t restartKey;               // 10
    // Entry i starts at 11 + 5 * i: the last one, 39, covers bytes 206 to 210.
    OutputEventEntry outputEvents[40];// 11
    uint8_t pad211;
    uint8_t controllerAddress;        // 212
    uint8_t localDecisionMode;        // 213: 0 while host lost, 1 always, 2 never
    // May differ from the value in the file, since ReloadAllDefinitions replaces it with the
    // answer of linkModeSource when that is set. With 4 or 6, ProcessControllerEvent drops
    // identity exchange events.
    uint8_t hostLinkMode;             // 214
    uint8_t hostTimeout;              // 215, seconds
    uint8_t pad216[2];
    // 115200 baud is stored as 1152; the full number would not fit in 16 bits.
    uint16_t busSpeed;                // 218, baud / 100
    uint8_t answerBusy;               // 220
    uint8_t doorTimeoutEvents;        // 221
    uint8_t keypadWaitAfterGrant;     // 222
    uint8_t keypadWaitAfterSequence;  // 223
    uint8_t secondCardWait;           // 224
    uint8_t pad225[7];
    uint8_t facilityCode;             // 232
    uint8_t acceptLongCards;          // 233
    uint8_t pad234[14];
    // Sector i starts at 248 + 12 * i, so sector 7 starts at 332 and the array ends at 343.
    SectorLimit sectors[8];           // 248
    uint8_t acFailureSchedule;        // 344
    uint8_t tamperSchedule;           // 345
    uint8_t relayLinks[19][8];        // 346
    uint8_t dstForwardDay;            // 498
    uint8_t dstForwardMonth;          // 499
    uint8_t dstBackDay;               // 500
    uint8_t dstBackMonth;             // 501
    int8_t moduleTimeOffset;          // 502
    uint8_t statusLightModes[2];      // 503
    uint8_t pairedReaders;            // 505
    uint8_t identityExchange;         // 506
    uint8_t pad507;
    uint16_t webInputCount;           // 508
    uint16_t kept[3];                 // 510, 512, 514
    uint8_t pad516;
    uint8_t failSoftPacing;           // 517
    uint8_t moduleBusEnabled;         // 518
    // The reload tests this only against 0, so any other value switches the mode on.
    uint8_t osdpMode;                 // 519
    uint8_t pad520[4];
};
#pragma pack(pop)

// A shifted field stops the build here instead of misreading saved files. The size check alone
// would miss two fields that trade places, which is why offsets along the record are checked as
// well.
static_assert(sizeof(ControllerDefinition) == 524, "ControllerDefinition is 524 bytes");
static_assert(offsetof(ControllerDefinition, pinLength) == 6, "pin length at 6");
static_assert(offsetof(ControllerDefinition, outputEvents) == 11, "output events at 11");
static_assert(offsetof(ControllerDefinition, controllerAddress) == 212, "address at 212");
static_assert(offsetof(ControllerDefinition, hostTimeout) == 215, "host time-out at 215");
static_assert(offsetof(ControllerDefinition, busSpeed) == 218, "bus speed at 218");
static_assert(offsetof(ControllerDefinition, secondCardWait) == 224, "second card wait at 224");
static_assert(offsetof(ControllerDefinition, facilityCode) == 232, "facility code at 232");
static_assert(offsetof(ControllerDefinition, sectors) == 248, "sectors at 248");
static_assert(offsetof(ControllerDefinition, acFailureSchedule) == 344, "AC schedule at 344");
static_assert(offsetof(ControllerDefinition, relayLinks) == 346, "relay links at 346");
static_assert(offsetof(ControllerDefinition, dstForwardDay) == 498, "DST dates at 498");
static_assert(offsetof(ControllerDefinition, pairedReaders) == 505, "paired readers at 505");
static_assert(offsetof(ControllerDefinition, webInputCount) == 508, "input count at 508");
static_assert(offsetof(ControllerDefinition, failSoftPacing) == 517, "pacing at 517");
static_assert(offsetof(ControllerDefinition, osdpMode) == 519, "OSDP mode at 519");
