// The timer request and fired-timer record, and the timer kinds by which the
// controller hands a fired timer to its owner.
#pragma once
#include <cstddef>
#include <cstdint>

#pragma pack(push, 1)
struct TimerMessage {
    uint32_t owner;   // handle of the owning object (non-zero); with kind it names the timer
    uint8_t kind;     // one of TimerKinds
    uint8_t subKind;  // free for the owner
    uint32_t param;   // free for the owner
    uint32_t count;   // request: time in service units (non-zero); fired: 0
    uint32_t mode;    // TimerModes
};
#pragma pack(pop)
static_assert(sizeof(TimerMessage) == 18, "TimerMessage is 18 bytes");
static_assert(offsetof(TimerMessage, kind) == 4, "kind at 4");
static_assert(offsetof(TimerMessage, subKind) == 5, "subKind at 5");
static_assert(offsetof(TimerMessage, param) == 6, "param at 6");
static_assert(offsetof(TimerMessage, count) == 10, "count at 10");
static_assert(offsetof(TimerMessage, mode) == 14, "mode at 14");

enum TimerModes : uint32_t {
    kTimerOneShot = 1,     // deleted after firing
    kTimerPeriodic = 2,    // reloaded after firing
    kTimerFireAndStay = 3  // stays stopped in its list until restarted or stopped
};

enum TimerKinds : uint8_t {
    kTimerIpLink = 2,             // IP host link, count 1, periodic
    kTimerSupervision = 3,        // supervision, count 1, periodic
    kTimerInput = 4,              // an input, fire and stay
    kTimerController = 5,         // the controller's one-second tick, count 1, periodic
    kTimerDoor = 6,               // a door, fire and stay
    kTimerDoorSupervision = 7,    // a door's periodic supervision, count 5
    kTimerRelay = 8,              // a relay, fire and stay; the second timer list
    kTimerKeypad = 9,             // a keypad, count 1, periodic
    kTimerModulePoll = 11,        // the expansion-module poller, periodic
    kTimerOutput = 12,            // an output, fire and stay
    kTimerDoorFirst = 13,         // further door timers 13 to 20, fire and stay
    kTimerDoorLast = 20,
    kTimerDoorExtra = 22,         // a further door timer, fire and stay
    kTimerElevatorFloor = 23,     // an elevator's floor timers, fire and stay
    kTimerElevatorFloorAlt = 24
};

// The kinds that belong to a door.
inline bool IsDoorTimerKind(uint8_t kind)
{
    return kind == kTimerDoor || kind == kTimerDoorSupervision ||
           (kind >= kTimerDoorFirst && kind <= kTimerDoorLast) || kind == kTimerDoorExtra;
}
