// What the relays and the outputs reach outside themselves: the event
// records, the board relays, the module poller, and the states of inputs,
// sectors, supervision and the doors' alarm-system interface that decide
// whether a relay is held. The start-up sets the parts that exist; a missing
// part is skipped (a state it would give reads as not set).
#pragma once
#include <cstdint>
#include <functional>

// A door's alarm-system interface as the relays and the outputs see it.
struct DoorAlarmState {
    bool armed = false;
    bool exitDelay = false;            // the exit delay runs
    bool entryDelay = false;           // the entry delay runs
    bool alarmInputsNotReady = false;  // the door's alarm inputs are not ready
    bool partitionsNotReady = false;
    bool doorAlarm = false;            // an alarm while armed
    bool partitionsInAlarm = false;
};

// One relay link of an input.
struct RelayLinkOfInput {
    uint8_t relayFlag = 0;
    uint8_t groupFlag = 0;
    uint16_t number = 0;      // relay or relay-group number
    uint8_t temporary = 0;    // the link pulses the relay
};

// An input's effective state and its relay links.
struct InputRelayLinks {
    bool alarm = false;       // defined, supervised, not shunted and in alarm
    bool trouble = false;
    bool tamper = false;
    RelayLinkOfInput activate;
    RelayLinkOfInput inputEvent;
    RelayLinkOfInput troubleLink;
    RelayLinkOfInput tamperLink;
};

struct RelayOutputServices {
    // Appends an event record (code, record bytes 10 to 25); unset: the
    // controller's event buffer.
    std::function<void(uint8_t code, const uint8_t* data16)> record;
    // Board relay 1..4, state 1 on / 3 off; unset: no board relays.
    std::function<int(int relay, uint8_t state)> setBoardRelay;
    // The relay's output reached an expansion module (controller event 23).
    std::function<void(uint16_t relay, uint8_t state)> moduleRelayOutput;
    // The module poller: an output's 8-byte state message; unset: no poller.
    std::function<void(uint8_t output, const uint8_t* message8)> setPointState;
    // The module poller: the points of a kind (2 outputs) and number changed.
    std::function<void(uint8_t kind, uint8_t number)> pointsChanged;
    // Input n's state and links; false for an input that does not exist.
    std::function<bool(unsigned input, InputRelayLinks* out)> inputLinks;
    // Sector 1..8 is full.
    std::function<bool(unsigned sector)> sectorFull;
    // Supervision suppresses the relay function of this ControllerStatus bit.
    std::function<bool(uint64_t statusBit)> suppressed;
    // The door's alarm-system state; false when the door has none.
    std::function<bool(uint8_t door, DoorAlarmState* out)> doorAlarmState;
};
