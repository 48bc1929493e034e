// The stored definition of one input (62 bytes, little-endian), as kept in
// Inputs.DAT and exchanged with the host and the web pages.
#pragma once
#include <cstddef>
#include <cstdint>

// A link from an input condition to a relay or a relay group. The web pages
// show the number plus one, 0 meaning no link.
struct InputRelayLink {
    uint8_t relayFlag;            // 0: the number is a relay
    uint8_t groupFlag;            // 1: the number is a relay group
    uint8_t temporary;            // 2: pulse the relay for its own temporary time instead of following
    uint8_t spare;                // 3
    uint16_t relayOrGroupNumber;  // 4
};
static_assert(sizeof(InputRelayLink) == 6, "InputRelayLink is 6 bytes");
static_assert(offsetof(InputRelayLink, temporary) == 2, "temporary at 2");
static_assert(offsetof(InputRelayLink, relayOrGroupNumber) == 4, "number at 4");

struct InputDefinition {
    uint8_t defined;                  // 0: 1 = input in use
    uint8_t AlarmContactType;         // 1: passed to the input hardware
    uint8_t hardwareOption2;          // 2: passed to the input hardware
    uint8_t Configuration;            // 3: wiring configuration 0, 1 or 2
    uint8_t hardwareOption4;          // 4: passed to the input hardware
    uint8_t spare5;                   // 5
    uint16_t hardwareTime1;           // 6: passed to the input hardware
    uint16_t hardwareTime2;           // 8: passed to the input hardware
    uint8_t ZoneMonitoringSchedule;   // 10: supervised while this schedule is valid
    uint8_t reportOnlySupervised;     // 11: state changes not recorded while not supervised
    InputRelayLink activateLink;      // 12: ActivateRelayOrGroupNumber, ActivateRelayTemporaryAction
    InputRelayLink tamperLink;        // 18: TamperRelayOrGroupNumber, TamperRelayTemporaryAction
    InputRelayLink troubleLink;       // 24: TroubleRelayOrGroupNumber, TroubleRelayTemporaryAction
    uint8_t eventLinkRelay;           // 30: input-event link: relay flag
    uint8_t eventLinkGroup;           // 31: input-event link: group flag
    uint16_t eventLinkNumber;         // 32: input-event link: relay or group number
    uint8_t eventLinkOption;          // 34: passed to the relay link operation
    uint8_t spare35;                  // 35
    uint8_t shuntLinkInput;           // 36: shunts another input while in alarm
    uint8_t shuntLinkGroup;           // 37: shunts an input group while in alarm
    uint16_t shuntLinkNumber;         // 38: the input or input group it shunts
    uint16_t temporaryShuntTime;      // 40: seconds of a temporary shunt applied to this input
    uint8_t shuntLinkTemporary;       // 42: the shunt this input applies is temporary
    uint8_t temporaryShuntRetrigger;  // 43: a new temporary shunt restarts a running one
    uint8_t floorInputSchedule;       // 44: an elevator floor input grants only while valid
    uint8_t floorInputFloor;          // 45: the floor an elevator floor input stands for
    uint8_t floorInputOfDoor[16];     // 46: bit 0: a floor input of that door's elevator
};
static_assert(sizeof(InputDefinition) == 62, "InputDefinition is 62 bytes");
static_assert(offsetof(InputDefinition, Configuration) == 3, "configuration at 3");
static_assert(offsetof(InputDefinition, hardwareTime1) == 6, "hardware time 1 at 6");
static_assert(offsetof(InputDefinition, hardwareTime2) == 8, "hardware time 2 at 8");
static_assert(offsetof(InputDefinition, ZoneMonitoringSchedule) == 10, "monitoring schedule at 10");
static_assert(offsetof(InputDefinition, activateLink) == 12, "activate link at 12");
static_assert(offsetof(InputDefinition, tamperLink) == 18, "tamper link at 18");
static_assert(offsetof(InputDefinition, troubleLink) == 24, "trouble link at 24");
static_assert(offsetof(InputDefinition, eventLinkRelay) == 30, "input-event link at 30");
static_assert(offsetof(InputDefinition, eventLinkNumber) == 32, "input-event link number at 32");
static_assert(offsetof(InputDefinition, eventLinkOption) == 34, "input-event link option at 34");
static_assert(offsetof(InputDefinition, shuntLinkInput) == 36, "zone-shunt link at 36");
static_assert(offsetof(InputDefinition, shuntLinkNumber) == 38, "zone-shunt link number at 38");
static_assert(offsetof(InputDefinition, temporaryShuntTime) == 40, "temporary shunt time at 40");
static_assert(offsetof(InputDefinition, shuntLinkTemporary) == 42, "zone-shunt link temporary at 42");
static_assert(offsetof(InputDefinition, floorInputSchedule) == 44, "floor-input schedule at 44");
static_assert(offsetof(InputDefinition, floorInputOfDoor) == 46, "floor inputs of the doors at 46");

// The input event record (record code 4): data bytes 0-1 the input, byte 2
// the flags, byte 3 the report kind, bytes 4-5 the shunt source.
enum InputRecordFlags : uint8_t {
    INPUT_FLAG_TEMPORARILY_SHUNTED = 0x01,
    INPUT_FLAG_AUXILIARY = 0x02,
    INPUT_FLAG_TROUBLE = 0x04,
    INPUT_FLAG_TAMPER = 0x08,
    INPUT_FLAG_LINKS_APPLIED = 0x10,
    INPUT_FLAG_SUPERVISED = 0x20,
    INPUT_FLAG_SHUNTED = 0x40,
    INPUT_FLAG_ALARM = 0x80,
};

enum InputReportKind : uint8_t {
    INPUT_REPORT_SUPERVISION = 1,
    INPUT_REPORT_STATE = 2,
    INPUT_REPORT_SHUNT = 3,
    INPUT_REPORT_TEMPORARY_SHUNT = 4,
};

// Who shunts an input (besides the doors, which use their mask): 1 + n the
// zone-shunt link of input n, or one of these.
enum InputShuntSource : uint16_t {
    INPUT_SHUNT_NONE = 0,
    INPUT_SHUNT_OPERATOR = 257,
    INPUT_SHUNT_DOOR_DISARMED = 258,
    INPUT_SHUNT_DOOR_EXIT_DELAY = 259,
    INPUT_SHUNT_DOOR_ENTRY_DELAY = 260,
    INPUT_SHUNT_KEEP_SOURCE = 65535,   // ApplyShunt: keep the stored source
};

static const uint8_t kInputRecordCode = 4;
static const uint32_t kInputsFileType = 8;
