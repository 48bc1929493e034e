// What the access decision reaches outside the card database and the doors:
// the readers and their keypads, the web user table, the controller relay
// functions, the integration panels, the door's alarm-system interface and
// first-access rule, multi-swipe and the elevator. The start-up sets the
// parts that exist; while one is missing the decision skips it (or takes
// the answer named beside it).
#pragma once
#include <cstdint>
#include <functional>
#include "access/CardNumber.h"
#include "access/ReaderConfiguration.h"

// The keypad of a door's reader as the access decision drives it.
class IAccessKeypad {
public:
    virtual ~IAccessKeypad() = default;
    virtual bool IsLockedOut() = 0;
    // Collect a PIN for the card just presented.
    virtual void StartPinWait() = 0;
    // The PIN entry ends (PIN taken, sequence ended).
    virtual void EndPinWait() = 0;
    // The wait after an access or an ended sequence (duress key window).
    virtual void StartDuressWindow() = 0;
    // The door's keypad-in-use and keypad-after-card flags clear.
    virtual void ClearDoorKeypadFlags() = 0;
    // A wrong code was entered.
    virtual void CountWrongCode() = 0;
};

struct AccessServices {
    // The configuration of the door's reader; null: no reader (no keypad,
    // no two-card or card-plus-PIN rule).
    std::function<const ReaderConfiguration*(uint8_t door)> readerConfiguration;
    // The keypad object of the door's reader; null: none.
    std::function<IAccessKeypad*(uint8_t door)> keypad;
    // Web user table (host-link mode 4): bit 0 may arm, bit 1 may pass while armed.
    std::function<int(CardNumber number, uint8_t door)> getUserDoorRights;
    // Non-zero when the card's use limit is reached; count set: one use counted.
    std::function<int(uint8_t door, CardNumber number, bool count)> checkCardUseCount;
    // Controller relay function (sector full: 10 + sector) on or off.
    std::function<void(uint32_t function, uint32_t state)> activateControllerRelay;
    // Integration notice to every loaded panel.
    std::function<void(uint32_t component, uint32_t code, uint32_t value)> sendToPanels;
    // Door alarm-system interface.
    std::function<bool(uint8_t door)> isAlarmArmed;                  // none: not armed
    std::function<void(uint8_t door, uint32_t time)> startArmingWindow;   // 0 ends it
    std::function<void(uint8_t door, uint32_t userCode)> sendArmCommand;
    std::function<void(uint8_t door)> requestDisarming;
    // The door's first-valid-access rule: ends a pending wait and re-evaluates
    // the unlock schedule; true when this access started the schedule.
    std::function<bool(uint8_t door)> firstPersonIn;
    // Multi-swipe counting of a granted card; true when an action took it.
    std::function<bool(uint8_t door, CardNumber number, bool paired)> multiSwipeTookCard;
    // Elevator: the selected floor of a completed floor selection is activated.
    std::function<void(uint8_t door)> activateSelectedFloor;
};
