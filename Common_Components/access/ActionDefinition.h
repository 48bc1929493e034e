// One programmed action: when it runs (a minute, optionally recurring, or an
// event key), and what it does to a door or a relay. 19 bytes, the record
// of ActionDefs.DAT.
#pragma once
#include <cstddef>
#include <cstdint>

enum ActionTrigger : uint8_t {
    ACTION_TRIGGER_FREE = 0,    // free slot
    ACTION_TRIGGER_TIME = 1,    // at a time
    ACTION_TRIGGER_EVENT = 2,   // on an event key
};

enum ActionType : uint8_t {
    ACTION_ARM_DOOR = 1,
    ACTION_TOGGLE_DOOR = 2,
    ACTION_UNLOCK_DOOR_FOR_TIME = 3,
    ACTION_TOGGLE_RELAY = 4,
    ACTION_RELAY_FOR_TIME = 5,
    ACTION_LOCK_DOOR = 6,
    ACTION_UNLOCK_DOOR = 7,
    ACTION_RELAY_ON = 8,
    ACTION_RELAY_OFF = 9,
};

// Recurrence bits of byte 3.
static const uint8_t kActionDaily = 0x08;
static const uint8_t kActionWeekly = 0x10;
static const uint8_t kActionMonthly = 0x20;
static const uint8_t kActionYearly = 0x40;
static const uint8_t kActionRecurring = 0x80;
static const uint8_t kActionPeriodBits = kActionDaily | kActionWeekly | kActionMonthly | kActionYearly;

#pragma pack(push, 1)
struct ActionDefinition {
    // Byte 0: bits 0-5 year - 2000, bits 6-7 month bits 0-1.
    // Byte 1: bits 0-1 month bits 2-3, bits 2-7 day.
    // Byte 2: bits 0-4 hour, bits 5-7 minute bits 0-2.
    // Byte 3: bits 0-2 minute bits 3-5, then the recurrence bits.
    uint8_t when[4];
    uint16_t repeatCount;   // remaining repeats; 0 = unlimited while recurring
    uint64_t eventKey;      // trigger 2
    uint8_t type;           // ActionType
    uint8_t target;         // door 0..15 or relay number
    uint16_t parameter;     // time of types 3 and 5
    uint8_t trigger;        // ActionTrigger

    unsigned Year() const { return when[0] & 0x3F; }   // years since 2000
    unsigned Month() const { return (when[0] >> 6) | ((when[1] & 0x03) << 2); }
    unsigned Day() const { return when[1] >> 2; }
    unsigned Hour() const { return when[2] & 0x1F; }
    unsigned Minute() const { return (when[2] >> 5) | ((when[3] & 0x07) << 3); }
    uint8_t Recurrence() const { return when[3] & 0xF8; }
    bool Recurs() const { return (when[3] & kActionRecurring) != 0; }

    void SetDate(unsigned year, unsigned month, unsigned day)
    {
        when[0] = static_cast<uint8_t>((year & 0x3F) | ((month & 0x03) << 6));
        when[1] = static_cast<uint8_t>(((month >> 2) & 0x03) | ((day & 0x3F) << 2));
    }
    void SetTime(unsigned hour, unsigned minute)
    {
        when[2] = static_cast<uint8_t>((hour & 0x1F) | ((minute & 0x07) << 5));
        when[3] = static_cast<uint8_t>((when[3] & 0xF8) | ((minute >> 3) & 0x07));
    }
    void SetRecurrence(uint8_t bits) { when[3] = static_cast<uint8_t>((when[3] & 0x07) | (bits & 0xF8)); }
};
#pragma pack(pop)

static_assert(sizeof(ActionDefinition) == 19, "ActionDefinition is 19 bytes");
static_assert(offsetof(ActionDefinition, repeatCount) == 4, "repeat count at 4");
static_assert(offsetof(ActionDefinition, eventKey) == 6, "event key at 6");
static_assert(offsetof(ActionDefinition, type) == 14, "type at 14");
static_assert(offsetof(ActionDefinition, target) == 15, "target at 15");
static_assert(offsetof(ActionDefinition, parameter) == 16, "parameter at 16");
static_assert(offsetof(ActionDefinition, trigger) == 18, "trigger at 18");
