// What a door reaches outside itself: the board's lock outputs, the relays,
// the outputs, the inputs, the event buffer, the integration panels and the
// module poller. The components behind them are set by the start-up; while
// one is missing the door skips it.
#pragma once
#include <cstdint>
#include <functional>

struct CardRecord;

// The lock outputs and lock-device readings of the board's I/O control module.
class IDoorLockDevice {
public:
    virtual ~IDoorLockDevice() = default;
    static const uint8_t kLockCount = 8;         // lock outputs 1..8
    static const uint8_t kLockStatusDoors = 4;   // lock-device status of doors 1..4
    // Lock 1..8; state 1 on, 3 off, 6 or 7 the output mode. True on success.
    virtual bool SetLockOutput(uint8_t lock, uint8_t state) = 0;
    // Door 1..4; 2 = lock-device failure.
    virtual uint8_t ReadDoorStatus(uint8_t door) = 0;
};

// How long a relay driven by a door function stays active.
enum DoorRelayTimeMode : uint8_t {
    DOOR_RELAY_MODE_FOLLOW = 0,   // active until the function is switched off
    DOOR_RELAY_MODE_PULSE = 1,    // the relay's own temporary activation time
};

// The relays as a door drives them.
class IDoorRelays {
public:
    virtual ~IDoorRelays() = default;
    virtual bool RelayExists(uint8_t relay) = 0;
    virtual void LinkAction(uint8_t relay, bool on, uint8_t mode, uint16_t code, uint32_t time, uint8_t option,
                            bool restart) = 0;
    virtual void GroupLinkAction(uint8_t group, bool on, uint8_t mode, uint16_t code, uint32_t time, uint8_t option,
                                 bool restart) = 0;
};

// The outputs that follow door output events.
class IDoorOutputs {
public:
    virtual ~IDoorOutputs() = default;
    virtual void ProcessOutputEvents(uint8_t door, uint8_t outputEvent, bool on) = 0;
};

// The inputs as a door reads and shunts them.
class IDoorInputs {
public:
    virtual ~IDoorInputs() = default;
    static const unsigned kInputCount = 256;
    // 0 normal, 2 alarm.
    virtual uint8_t GetState(uint16_t input) = 0;
    virtual uint8_t GetAuxiliaryFlag(uint16_t input) = 0;
    virtual bool IsInInputGroup(uint16_t input, uint16_t group) = 0;
    // The mask of the doors that shunt the input (bit d = door d).
    virtual uint16_t GetDoorShuntMask(uint16_t input) = 0;
    virtual void SetDoorShuntMask(uint16_t input, uint16_t mask) = 0;
    virtual void LatchReportedState(uint16_t input) = 0;
    virtual uint8_t GetLatchedState(uint16_t input) = 0;
    virtual void ProcessStateChange(uint16_t input, uint8_t kind, uint8_t notify) = 0;
    // The alarm-system links: an operator shunt, and a door's link shunt
    // (source 258 disarmed, 259 exit delay, 260 entry delay).
    virtual bool IsOperatorShunted(uint16_t input)
    {
        (void)input;
        return false;
    }
    virtual void ShuntByDoor(uint16_t input, bool shunt, uint16_t source)
    {
        (void)input, (void)shunt, (void)source;
    }
    virtual void ShuntGroupByDoor(uint16_t group, bool shunt, uint16_t source)
    {
        (void)group, (void)shunt, (void)source;
    }
};

// A door's event record: the record code, the door and data bytes 0 to 15
// of the record (bytes 10 to 25), which the event buffer stamps and stores.
typedef std::function<void(uint8_t eventCode, uint8_t door, const uint8_t* data16)> DoorRecordHook;

struct DoorServices {
    IDoorLockDevice* lockDevice = nullptr;
    IDoorRelays* relays = nullptr;
    IDoorOutputs* outputs = nullptr;
    IDoorInputs* inputs = nullptr;
    DoorRecordHook record;
    // Integration command (10 lock, 11 unlock) with its 10-byte block to every loaded panel.
    std::function<void(uint8_t command, const uint8_t* block, unsigned length)> sendToPanels;
    // The module poller: the door's points changed.
    std::function<void(uint8_t door)> pointDefinitionChanged;
    // The card record of a handle has the extended-unlock flag.
    std::function<bool(uint32_t cardHandle)> cardHasExtendedUnlock;
    // Schedule validity; without it the controller's schedule records are read.
    std::function<bool(uint8_t schedule)> scheduleValid;
    // The access decision records an access status for the door's card
    // (status word, output event).
    std::function<void(uint8_t door, uint64_t cardNumber, uint16_t statusWord, uint8_t outputEvent)> reportAccess;
    // The card record behind a pending card; false when the card left the database.
    std::function<bool(uint32_t cardHandle, CardRecord* out)> cardRecord;
    // The door's keypad is in use or waits for a PIN; and its entry countdown runs.
    std::function<bool(uint8_t door)> keypadWaiting;
    std::function<bool(uint8_t door)> keypadEntryRunning;
    // Every access-sequence state of the door ends (decision, keypad).
    std::function<void(uint8_t door)> resetAccessSequence;
    // The web users' door rights of a card (host-link mode 4): bit 0 may arm.
    std::function<int(uint64_t cardNumber, uint8_t door)> userDoorRights;
};
