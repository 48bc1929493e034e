// The keypad of a card reader: collects PIN digits from the reader's keys,
// hands a complete PIN to the access decision, recognises the duress key,
// the entry-restart key, the arming and postpone keys and the reader's four
// keypad-activation keys, counts wrong codes and locks itself out.
//
// The door flags a keypad works with (keypad in use, waiting for a PIN
// after a card) are kept here, one keypad per door.
//
// Threads: the Execute thread (key events, the keypad tick); host callers
// hold the controller's component lock. A PIN is never logged; its digits
// are cleared from the keypad as soon as the entry is handed on.
#pragma once
#include <cstdint>
#include <functional>
#include "access/AccessServices.h"

class CCardReader;
class CController;
class CTimerService;
struct ControllerDefinition;

// What a keypad reaches beyond its reader. The registration sets them; an
// unset hook answers "no" (or "not handled") and does nothing.
struct KeypadServices {
    CController* controller = nullptr;   // the settings and the event bus
    CTimerService* timers = nullptr;     // the keypad tick (kind 9)
    // Access-sequence state of the door.
    std::function<bool(unsigned door)> waitingForPin;
    std::function<bool(unsigned door)> waitingForSecondCard;
    std::function<bool(unsigned door)> waitingForFloor;
    std::function<void(unsigned door)> resetAccessSequence;
    // Arm and postpone requests typed at the reader; non-zero: handled.
    std::function<int(unsigned door)> armRequest;
    std::function<int(unsigned door)> postponeRequest;
    // The door's lock integration is on, and a notice to the integration panels.
    std::function<bool(unsigned door)> lockIntegration;
    std::function<void(uint32_t command, uint32_t value)> sendToPanels;
    // A door output event on or off.
    std::function<void(unsigned door, uint8_t outputEvent, bool on)> outputEvent;
};

class CKeypad : public IAccessKeypad {
public:
    static const uint8_t kBlockedNibble = 15;
    static const uint16_t kBlockUnits = 2;
    static const uint32_t kIntegrationWaitForKeypad = 13;
    static const uint8_t kOutputEventPinRestart = 3;

    // The keypad of reader (its door); starts the keypad tick.
    explicit CKeypad(CCardReader* reader);
    ~CKeypad() override;
    CKeypad(const CKeypad&) = delete;
    CKeypad& operator=(const CKeypad&) = delete;

    static void SetServices(const KeypadServices& services);
    static KeypadServices& Services();

    // One key as the reader reports it (controller event 10).
    void ProcessKey(uint8_t key);
    // One keypad tick (timer kind 9).
    void OnTimer();
    // Host command: the wrong-code count and a lock-out end.
    void ResetLockout();

    // IAccessKeypad
    bool IsLockedOut() override { return m_lockedOut != 0; }
    void StartPinWait() override;
    void EndPinWait() override;
    void StartDuressWindow() override;
    void ClearDoorKeypadFlags() override;
    void CountWrongCode() override;

    // State for the door's supervision, the host status and tests.
    uint16_t GetEntryCountdown() const { return m_entryCountdown; }
    uint32_t GetWrongCodeCountdown() const { return m_wrongCountdown; }
    uint8_t GetWrongCodeCount() const { return m_wrongCount; }
    uint8_t GetDigitCount() const { return m_digitCount; }
    bool IsEntryBlocked() const { return (m_pin & 0x0F) == kBlockedNibble; }
    // No digit (and no block mark) is held.
    bool IsEntryClear() const { return m_pin == 0 && m_digitCount == 0; }
    bool IsKeypadInUse() const { return m_keypadInUse; }
    bool IsPinWaitFlagSet() const { return m_pinWait; }
    unsigned GetDoor() const;
    // The owner handle of the keypad tick (the reader's handle).
    uint32_t GetTimerOwner() const { return m_owner; }

    // '#' 11, '*' 10, '0'..'9' 0..9, the extra keys 1 and 2 give 12 and 13, others 0.
    static uint8_t KeyToDigit(uint8_t key);
    // The value a key of the five-key pad stands for; 255 for none.
    static uint8_t MapFiveKeyDigit(uint8_t key);
    // A code a reader reports for a key: '0'..'9', '*', '#', 1, 2.
    static bool IsKeyCode(uint8_t key);

private:
    const ControllerDefinition& Settings() const;
    void Post(uint16_t type, uint64_t value) const;
    bool DoorWaitsForPin() const;
    void ClearEntry();
    void EntryTimedOut();

    CCardReader* m_reader;
    uint16_t m_entryCountdown = 0;
    // Seconds; a lock-out of up to 65535 minutes does not fit 16 bits.
    uint32_t m_wrongCountdown = 0;
    uint64_t m_pin = 0;   // 4 bits a digit, the last digit lowest
    uint8_t m_digitCount = 0;
    uint8_t m_wrongCount = 0;
    uint8_t m_lockedOut = 0;
    bool m_keypadInUse = false;
    bool m_pinWait = false;
    uint32_t m_owner = 0;
    bool m_ownsHandle = false;
    CTimerService* m_timers = nullptr;
};
