// The stored definition of a door and the codes a door reports.
#pragma once
#include <cstddef>
#include <cstdint>

#pragma pack(push, 1)
// One request-to-exit input of a door.
struct RexDefinition {
    // The two switches and the schedule are plain bytes, so a zeroed entry has the input form off.
    // The record holds two of these entries back to back, so a change of size moves everything
    // behind them.
    uint8_t enabled;            // FirstREXZoneNumber: the input form is used
    uint8_t spare;
    // A 16-bit field although the number fits in a byte, in line with the input parameters of
    // IDoorInputs. At offset 2 of an 8-byte entry it lands on the even record offsets 58 and 66.
    uint16_t input;             // input number 0..255
    uint8_t schedule;           // requests are granted only while valid
    uint8_t suppressSchedule;   // while valid, grant and time-out are not recorded
    uint8_t unlocksDoor;        // FirstREXUnlocksDoor
    uint8_t retriggerable;      // FirstREXRetriggerable
};

// Link from a door relay function to a relay and/or a relay group.
struct RelayLink {
    uint8_t option;     // passed on, not interpreted
    uint8_t relayFlag;
    uint8_t groupFlag;
    // One number serves both flags. A link with both set means the relay and the group of the same
    // number; relay 3 together with group 5 can't be expressed in one link.
    uint8_t number;     // relay or relay-group number
};

// An input or input group linked to the door's alarm-system interface.
struct DoorInputLink {
    uint8_t inputFlag;
    uint8_t groupFlag;
    // A byte covers 0 to 255, which is the whole range of IDoorInputs::kInputCount. As in
    // RelayLink, the two flags decide how the number is read.
    uint8_t number;
    // Not free in every link: two links of the door record keep a keypad key here, so code that
    // clears or reuses this byte must leave those two alone.
    uint8_t spare;
};

// Every multi-byte field sits on its natural boundary, so the record is
// kept 8-byte aligned and its fields may be read in place.
struct alignas(8) DoorDefinition {
    // The number behind each field is its byte offset in the record. With packing set to 1 the
    // compiler inserts no padding, so these offsets follow directly from the order and size of the
    // fields.
    uint8_t defined;                             // 0
    uint8_t contactIsInput;                      // 1  DoorContactZoneOrGroupNumber (1, 2, 4)
    uint8_t contactIsGroup;                      // 2
    // The spare bytes do the work of padding. Without this one contactNumber would start at offset
    // 3, an odd address, and reading it in place would no longer be aligned.
    uint8_t spare3;                              // 3
    uint16_t contactNumber;                      // 4
    uint8_t RelockDoorClosedAfterAccess;         // 6
    uint8_t REXRelocksDoorAfterOpening;          // 7
    uint8_t unlockWhileOpen;                     // 8
    uint8_t requestsWhileOpen;                   // 9
    uint8_t cardsWhileUnlocked;                  // 10
    uint8_t spare11;                             // 11
    // A 32-bit field needs an offset divisible by 4. The byte at 11 brings it to 12, and the two
    // sector fields follow at 16 and 20.
    uint32_t passbackMode;                       // 12
    uint32_t fromSector;                         // 16
    uint32_t toSector;                           // 20
    uint16_t DoorOpeningTime;                    // 24
    uint16_t DoorOpeningTimeExtended;            // 26
    uint8_t preAlarmReporting;                   // 28
    uint8_t spare29;                             // 29
    uint16_t preAlarmTime;                       // 30
    uint8_t holdAlarmsIgnoreContactDisable;      // 32
    uint8_t contactDisableSchedule;              // 33
    // Number 0 stands for no schedule: the look-ahead test skips it and a schedule change with
    // number 0 is ignored. The number also serves as the unlock source while the schedule holds
    // the door unlocked.
    uint8_t UnlockScheduleNumber;                // 34
    uint8_t UnlockScheduleAfterValidAccessOnly;  // 35
    // Look-ahead handed to the controller when a first valid access comes before the schedule
    // starts. With 0 only a schedule that is already valid counts.
    uint8_t FirstManInGracePeriodBeforeSchedule; // 36
    uint8_t LockingDeviceReversedAction;         // 37
    uint16_t DoorUnlockTime;                     // 38
    uint16_t DoorUnlockTimeExtended;             // 40
    uint8_t lockOutputMode;                      // 42
    uint8_t spare43;                             // 43
    uint16_t relockLeadTime;                     // 44
    uint8_t shuntIsInput;                        // 46
    uint8_t shuntIsGroup;                        // 47
    uint8_t shuntNumber;                         // 48
    uint8_t spare49;                             // 49
    uint16_t shuntTime;                          // 50
    uint8_t interlockEnabled;                    // 52
    uint8_t interlockInput;                      // 53
    uint8_t interlockSchedule;                   // 54
    uint8_t spare55;                             // 55
    // Two entries of 8 bytes fill 56 to 71, which puts the relay links at 72.
    RexDefinition rex[2];                        // 56
    // The bound must match kDoorRelayFunctionCount. A 21st link would add 4 bytes and move
    // accessLevelSchedules from 152 to 156, which the offset checks below reject.
    RelayLink relayLinks[20];                    // 72
    // This table and the next are parallel, with 250 one-byte entries each: 152 + 250 = 402, and
    // 402 + 250 = 652. Both have to be resized together to keep a schedule and a floor group for
    // the same level.
    uint8_t accessLevelSchedules[250];           // 152
    uint8_t accessLevelFloorGroups[250];         // 402
    uint8_t elevatorEnabled;                     // 652
    // The two schedule and group pairs matter for an unlock only while the door's own unlock
    // schedule is not valid. Their floors are then combined, so either schedule alone can keep
    // floors unlocked.
    uint8_t firstFloorSchedule;                  // 653
    uint8_t firstFloorGroup;                     // 654
    uint8_t secondFloorSchedule;                 // 655
    uint8_t secondFloorGroup;                    // 656
    // Starts on an odd offset, which is harmless for single bytes. It ends at 721, and three spare
    // bytes bring the first input link to 724.
    uint8_t physicalFloors[64];                  // 657
    uint8_t spare721[3];                         // 721
    DoorInputLink doorAlarmInput;                // 724
    DoorInputLink shuntedWhileDisarmed;          // 728
    DoorInputLink shuntedDuringExitDelay;        // 732
    DoorInputLink shuntedDuringEntryDelay;       // 736
    // The spare bytes of these two links (743, 747) hold the arm-request
    // and postpone-request keys of the door's keypad.
    DoorInputLink armingRequestInput;            // 740
    DoorInputLink postponeRequestInput;          // 744
    DoorInputLink AlarmSystemStatusZoneOrGroupNumber; // 748
    uint8_t armingRequestSchedule;               // 752
    uint8_t armingLevelIsGroup;                  // 753
    uint8_t armingLevel;                         // 754
    uint8_t postponeSchedule;                    // 755
    uint8_t postponeLevelIsGroup;                // 756
    uint8_t postponeLevel;                       // 757
    uint8_t notReadyRelayWhileArmed;             // 758
    uint8_t alarmRelayTime;                      // 759
    uint8_t refuseArmingWhenNotReady;            // 760
    uint8_t refuseArmingWhenPartitionNotReady;   // 761
    uint8_t relockOnArmingRequest;               // 762
    uint8_t armingRequestNeedsCard;              // 763
    uint8_t postponeRequestNeedsCard;            // 764
    // Exception to the rule that an armed door ignores its unlock schedule: when set, the schedule
    // still counts while the exit delay runs.
    uint8_t unlockScheduleDuringExitDelay;       // 765
    uint8_t spare766[2];                         // 766
    // The panel and the mask have the same widths as the two halves of the 64-bit value in a
    // partition report.
    uint32_t panel;                              // 768
    uint32_t partitionMask;                      // 772
    uint8_t notReadyFollowsPartitions;           // 776
    uint8_t alarmFollowsPartitions;              // 777
    uint8_t partitionAlarmRefreshesNotReady;     // 778
    uint8_t disarmWhilePanelDelay;               // 779
    uint16_t ExitDelay;                          // 780
    uint16_t EntryDelay;                         // 782
    uint8_t MultiSwipeSchedule;                  // 784
    uint8_t RelockDoorOnDoubleSwipeAction;       // 785
    uint8_t RelockDoorOnTripleSwipeAction;       // 786
    uint8_t doubleSwipeAction;                   // 787
    uint8_t tripleSwipeAction;                   // 788
    uint8_t spare789;                            // 789
    uint16_t DoubleSwipeAssociatedDelay;         // 790
    uint16_t TripleSwipeAssociatedDelay;         // 792
    // Value 1 makes a schedule unlock hand its schedule number and remaining seconds to the lock
    // update.
    uint8_t lockIntegration;                     // 794
    uint8_t UseAsCardCountUsage;                 // 795
    uint8_t secondRexChecksContact;              // 796
    uint8_t spare797[3];                         // 797
    // The only 64-bit field and the reason for the 8-byte alignment. The three spare bytes before
    // it end at 800, a multiple of 8, and the marker closes the record at 808.
    uint64_t validityMarker;                     // 800
};
#pragma pack(pop)

// These checks turn a layout change into a build error. A byte inserted near the front, for
// example, would shift every later field and make stored records read wrongly, so a new field
// should take over spare bytes instead.
static_assert(sizeof(RexDefinition) == 8, "RexDefinition is 8 bytes");
static_assert(offsetof(RexDefinition, input) == 2, "REX input at 2");
static_assert(offsetof(RexDefinition, unlocksDoor) == 6, "REX unlocks at 6");
static_assert(sizeof(RelayLink) == 4, "RelayLink is 4 bytes");
static_assert(sizeof(DoorInputLink) == 4, "DoorInputLink is 4 bytes");
static_assert(sizeof(DoorDefinition) == 808, "DoorDefinition is 808 bytes");
static_assert(alignof(DoorDefinition) == 8, "DoorDefinition is 8-byte aligned");
static_assert(offsetof(DoorDefinition, contactNumber) == 4, "contact at 4");
static_assert(offsetof(DoorDefinition, passbackMode) == 12, "passback at 12");
static_assert(offsetof(DoorDefinition, DoorOpeningTime) == 24, "opening time at 24");
static_assert(offsetof(DoorDefinition, preAlarmTime) == 30, "pre-alarm time at 30");
static_assert(offsetof(DoorDefinition, DoorUnlockTime) == 38, "unlock time at 38");
static_assert(offsetof(DoorDefinition, relockLeadTime) == 44, "relock lead at 44");
static_assert(offsetof(DoorDefinition, shuntTime) == 50, "shunt time at 50");
static_assert(offsetof(DoorDefinition, rex) == 56, "REX at 56");
static_assert(offsetof(DoorDefinition, relayLinks) == 72, "relay links at 72");
static_assert(offsetof(DoorDefinition, accessLevelSchedules) == 152, "level schedules at 152");
static_assert(offsetof(DoorDefinition, accessLevelFloorGroups) == 402, "level floor groups at 402");
static_assert(offsetof(DoorDefinition, elevatorEnabled) == 652, "elevator at 652");
static_assert(offsetof(DoorDefinition, physicalFloors) == 657, "floors at 657");
static_assert(offsetof(DoorDefinition, doorAlarmInput) == 724, "alarm input at 724");
static_assert(offsetof(DoorDefinition, AlarmSystemStatusZoneOrGroupNumber) == 748, "status input at 748");
static_assert(offsetof(DoorDefinition, armingRequestSchedule) == 752, "arming schedule at 752");
static_assert(offsetof(DoorDefinition, panel) == 768, "panel at 768");
static_assert(offsetof(DoorDefinition, ExitDelay) == 780, "exit delay at 780");
static_assert(offsetof(DoorDefinition, MultiSwipeSchedule) == 784, "multi-swipe at 784");
static_assert(offsetof(DoorDefinition, DoubleSwipeAssociatedDelay) == 790, "double swipe delay at 790");
static_assert(offsetof(DoorDefinition, lockIntegration) == 794, "lock integration at 794");
static_assert(offsetof(DoorDefinition, secondRexChecksContact) == 796, "second REX contact at 796");
static_assert(offsetof(DoorDefinition, validityMarker) == 800, "marker at 800");

static const uint64_t kDoorValidityMarker = 20205;
// Doors count from 0 to 15, while lock outputs in IDoorLockDevice count from 1. The shunt mask of
// an input has one bit for each door in 16 bits, so this number can't grow without widening that
// mask.
static const unsigned kDoorCount = 16;

enum DoorState : uint32_t {
    // The states use the numbers of the matching output events: 16 to 20 are open to alarm on
    // relock in both lists, and 15 is DOOR_OUTPUT_NONE_HELD. Keep the two lists in step.
    DOOR_STATE_CLOSED = 15,
    DOOR_STATE_OPEN = 16,
    DOOR_STATE_FORCED_OPEN = 17,
    DOOR_STATE_PRE_ALARM = 18,
    DOOR_STATE_OPEN_TOO_LONG = 19,
    DOOR_STATE_ALARM_ON_RELOCK = 20,
};

enum ActivationMode : uint8_t {
    ACTIVATION_MODE_MANUAL = 0,
    ACTIVATION_MODE_SCHEDULE = 1,
    ACTIVATION_MODE_EVENT = 2,
};
// Lies outside the activation modes 0 to 2, so it can't be mistaken for one of them.
static const uint8_t kLockStatusLocked = 3;

// Reasons of an unlock (UnlockSource); a schedule unlock carries the schedule number.
enum UnlockSource : uint16_t {
    // Schedule numbers fit in a byte, so the named reasons start at 256 and can't collide with
    // them. A source of 5 is schedule 5, while 258 is an access. The value needs 16 bits; cutting
    // it to a byte would turn 258 into schedule 2.
    UNLOCK_SOURCE_NONE = 0,
    UNLOCK_SOURCE_INPUT = 256,
    UNLOCK_SOURCE_OPERATOR = 257,
    // ShuntByDoor and ShuntGroupByDoor also take sources 258 to 260, but with other meanings, so
    // the two sets of numbers must not be mixed.
    UNLOCK_SOURCE_ACCESS = 258,
    UNLOCK_SOURCE_ONE_TIME_ACCESS = 259,
    UNLOCK_SOURCE_FIRST_REX = 260,
    UNLOCK_SOURCE_SECOND_REX = 261,
    UNLOCK_SOURCE_ALARM_ARMED = 262,
    UNLOCK_SOURCE_ARMING_POSTPONED = 263,
    UNLOCK_SOURCE_ACCESS_EXTENDED = 264,
    UNLOCK_SOURCE_EXTENDED_ONE_TIME_ACCESS = 265,
    UNLOCK_SOURCE_POSTAL_LOCK = 266,
    UNLOCK_SOURCE_VISITOR = 267,
    UNLOCK_SOURCE_VISITOR_EXTENDED = 268,
    UNLOCK_SOURCE_DOUBLE_SWIPE = 269,
    UNLOCK_SOURCE_TRIPLE_SWIPE = 270,
    UNLOCK_SOURCE_ACTION = 271,
    // An instruction to SetScheduleUnlock rather than a reason to store. The kept source is still
    // cleared when no schedule unlock remains.
    UNLOCK_SOURCE_KEEP = 272,   // keeps the current source
};

// Codes of the door event record.
enum DoorEventCode : uint8_t {
    DOOR_EVENT_CLOSED = 0,
    DOOR_EVENT_FORCED_OPEN = 1,
    DOOR_EVENT_PRE_ALARM = 2,
    DOOR_EVENT_OPEN_TOO_LONG = 3,
    DOOR_EVENT_ALARM_ON_RELOCK = 4,
    DOOR_EVENT_OPENED = 5,
    // Codes 6 to 9 restore alarms 1 to 4, each 5 higher: forced open is 1 and its restore is 6. A
    // new alarm code would have to respect this distance or be handled on its own.
    DOOR_EVENT_FORCED_OPEN_RESTORED = 6,
    DOOR_EVENT_PRE_ALARM_RESTORED = 7,
    DOOR_EVENT_OPEN_TOO_LONG_RESTORED = 8,
    DOOR_EVENT_ALARM_ON_RELOCK_RESTORED = 9,
    DOOR_EVENT_CLOSED_NORMAL = 10,
    DOOR_EVENT_REX_GRANTED = 11,
    DOOR_EVENT_REX_DENIED_SCHEDULE = 12,
    DOOR_EVENT_REX_DENIED_INTERLOCK = 13,
    DOOR_EVENT_REX_TIMEOUT = 14,
    DOOR_EVENT_MANUAL_UNLOCK_TIMEOUT = 15,
    DOOR_EVENT_LOCK_DEVICE_FAILURE = 16,
    DOOR_EVENT_LOCK_DEVICE_NORMAL = 17,
    DOOR_EVENT_ARMING_GRANTED = 18,
    DOOR_EVENT_ARMING_DENIED = 19,
    DOOR_EVENT_POSTPONE_GRANTED = 20,
    DOOR_EVENT_POSTPONE_DENIED = 21,
    DOOR_EVENT_ARMED = 22,
    DOOR_EVENT_DISARMED = 23,
    DOOR_EVENT_EXIT_DELAY_START = 24,
    DOOR_EVENT_EXIT_DELAY_END = 25,
    DOOR_EVENT_ENTRY_DELAY_START = 26,
    DOOR_EVENT_ENTRY_DELAY_END = 27,
    // Raised from the controller's duress event together with the duress relay function. The
    // numbering has gaps, so the codes can't serve as a dense table index.
    DOOR_EVENT_DURESS = 46,
    DOOR_EVENT_BACK_TO_SCHEDULE = 55,
};

// Event record codes written by a door.
enum DoorRecordCode : uint8_t {
    // A separate set of numbers from DoorEventCode. Here 3 selects the kind of record, while there
    // it means open too long; 15 and 16 also occur in both lists.
    DOOR_RECORD_DOOR_EVENT = 3,
    DOOR_RECORD_UNLOCK_STATUS = 15,
    DOOR_RECORD_DISABLED_STATUS = 16,
};

// Output events a door switches on the outputs.
enum DoorOutputEvent : uint8_t {
    // Zero is a real output event, so a cleared byte does not mean that nothing was recorded;
    // DOOR_OUTPUT_NONE has a value of its own for that.
    DOOR_OUTPUT_ACCESS = 0,
    DOOR_OUTPUT_REX = 9,
    DOOR_OUTPUT_REX_DENIED = 10,
    DOOR_OUTPUT_ARMING_GRANTED = 11,
    DOOR_OUTPUT_ARMING_DENIED = 12,
    DOOR_OUTPUT_POSTPONE_GRANTED = 13,
    DOOR_OUTPUT_POSTPONE_DENIED = 14,
    DOOR_OUTPUT_NONE_HELD = 15,     // no host-held output event
    DOOR_OUTPUT_OPEN = 16,
    DOOR_OUTPUT_FORCED_OPEN = 17,
    DOOR_OUTPUT_PRE_ALARM = 18,
    DOOR_OUTPUT_OPEN_TOO_LONG = 19,
    DOOR_OUTPUT_ALARM_ON_RELOCK = 20,
    DOOR_OUTPUT_UNLOCKED = 21,
    DOOR_OUTPUT_DISABLED = 22,
    DOOR_OUTPUT_ARMED = 23,
    DOOR_OUTPUT_EXIT_DELAY = 28,
    DOOR_OUTPUT_ENTRY_DELAY = 29,
    DOOR_OUTPUT_NONE = 40,          // no output event recorded
};

enum DoorRelayFunction : uint8_t {
    // The functions run from 0 to 19 without gaps, one for each entry of relayLinks. Reordering
    // them would attach stored links to other functions.
    DOOR_RELAY_DOOR_FORCED_OPEN = 0,
    DOOR_RELAY_DOOR_ALARM_OPEN_TOO_LONG = 1,
    DOOR_RELAY_DOOR_LEFT_OPEN = 2,
    DOOR_RELAY_CARD_INVALID = 3,
    DOOR_RELAY_ACCESS_LEVEL_INVALID = 4,
    DOOR_RELAY_OTHER_ACCESS_DENIED = 5,
    DOOR_RELAY_DURESS_ALARM = 6,
    DOOR_RELAY_ACCESS_GRANTED = 7,
    DOOR_RELAY_CARD_TRACE = 8,
    DOOR_RELAY_EXTENDED_ACCESS_GRANTED = 9,
    DOOR_RELAY_LOCK_FAILURE = 10,
    DOOR_RELAY_DOOR_UNLOCKED = 11,
    DOOR_RELAY_DOOR_ARMED = 12,
    DOOR_RELAY_ALARM_NOT_READY = 13,
    DOOR_RELAY_DOOR_ALARM = 14,
    DOOR_RELAY_ARMING_REQUEST = 15,
    DOOR_RELAY_DISARMING_REQUEST = 16,
    DOOR_RELAY_POSTPONE_GRANTED = 17,
    DOOR_RELAY_DOUBLE_SWIPE_ACTION = 18,
    DOOR_RELAY_TRIPLE_SWIPE_ACTION = 19,
};
// Not derived from the enum, so it has to be raised by hand with a new function, along with the
// relayLinks bound.
static const unsigned kDoorRelayFunctionCount = 20;

enum DoorTimerKind : uint8_t {
    // These numbers are registered with the controller as timer kinds, so a new one must not be in
    // use by another owner of timers there.
    DOOR_TIMER_SECOND_CARD = 6,
    DOOR_TIMER_SUPERVISION = 7,
    DOOR_TIMER_MULTI_SWIPE = 13,
    // A schedule change for the whole door stops this timer before it ends the timed unlock.
    DOOR_TIMER_TIMED_UNLOCK = 14,
    DOOR_TIMER_TEMPORARY_MANUAL = 15,
    DOOR_TIMER_DOOR_OPEN = 16,
    DOOR_TIMER_REX = 17,
    DOOR_TIMER_DELAY = 18,
    DOOR_TIMER_SHUNT = 19,
    DOOR_TIMER_INTERLOCK = 20,
    DOOR_TIMER_ARMING_WINDOW = 21,
    DOOR_TIMER_LOCK_DEVICE = 22,
};
