/*
 * Collects digits into a PIN and posts it to the controller, and recognises special keys for
 * duress, arming, postponing and a reader's own key actions. ProcessKey does the key work, while
 * the access decision opens and closes PIN waits and counts wrong codes. OnTimer runs two
 * countdowns: one for the entry, shared by PIN waits, duress windows and the block after a
 * time-out, and one for wrong codes and lockout. Settings are read from the controller at each
 * use, so changes take effect without rebuilding the keypad.
 */
#include "access/CKeypad.h"

#include "access/CCardReader.h"
#include "core/CController.h"
#include "platform/BoundedMemory.h"
#include "platform/CHandleTable.h"
#include "platform/CTimerService.h"
#include "platform/DebugLog.h"
#include "platform/TimerMessage.h"

namespace {

const uint8_t kNoKey = 255;

KeypadServices& ServiceTable()
{
    static KeypadServices services;
    return services;
}

// A special key of 0 is no key at all.
bool Matches(uint8_t key, uint8_t mapped, uint8_t special)
{
    return special != 0 && (key == special || mapped == special);
}

}  // namespace

void CKeypad::SetServices(const KeypadServices& services)
{
    ServiceTable() = services;
}

KeypadServices& CKeypad::Services()
{
    return ServiceTable();
}

CKeypad::CKeypad(CCardReader* reader) : m_reader(reader)
{
    CHandleTable& handles = CHandleTable::Instance();
    // Asked before Register, since afterwards the reader has a handle in any case. Only a keypad
    // that created the handle may remove it; the reader may be registered for other uses.
    m_ownsHandle = handles.HandleOf(reader) == 0;
    m_owner = handles.Register(reader);
    m_timers = Services().timers;
    if (m_timers == nullptr) {
        ZR5_LOG(3, "keypad of door %u: no timer service, the entry cannot time out\n", GetDoor() + 1);
        return;
    }
    TimerMessage message = {m_owner, kTimerKeypad, 0, 0, 1, kTimerPeriodic};
    if (m_timers->StartTimer(&message) == 0)
        ZR5_LOG(3, "keypad of door %u: tick timer not started\n", GetDoor() + 1);
}

CKeypad::~CKeypad()
{
    // A card still waiting for its PIN is ended as a time-out, so the access decision is told. The
    // test must precede EndPinWait, which clears the flag it reads.
    if (DoorWaitsForPin()) {
        EndPinWait();
        ClearDoorKeypadFlags();
        Post(CONTROLLER_EVENT_KEYPAD_TIMEOUT, 0);
    }
    ClearEntry();
    if (m_timers != nullptr && m_owner != 0)
        m_timers->StopTimer(m_owner, kTimerKeypad);
    if (m_ownsHandle && m_owner != 0)
        CHandleTable::Instance().Unregister(m_owner);
}

unsigned CKeypad::GetDoor() const
{
    return m_reader != nullptr ? m_reader->GetDoorIndex() : 0;
}

const ControllerDefinition& CKeypad::Settings() const
{
    // Without a controller the settings are all zero: no special key matches, and wrong codes are
    // not counted.
    static const ControllerDefinition kNone = {};
    CController* controller = Services().controller;
    return controller != nullptr ? controller->definition : kNone;
}

void CKeypad::Post(uint16_t type, uint64_t value) const
{
    if (CController* controller = Services().controller)
        controller->PostControllerEvent(type, static_cast<uint16_t>(GetDoor()), value, nullptr);
}

bool CKeypad::DoorWaitsForPin() const
{
    const KeypadServices& s = Services();
    // Without the hook the keypad's own flag decides; with it, both must agree.
    return m_pinWait && (!s.waitingForPin || s.waitingForPin(GetDoor()));
}

void CKeypad::ClearEntry()
{
    kmemset_s(&m_pin, sizeof(m_pin), 0, sizeof(m_pin));
    m_digitCount = 0;
}

// ---------------------------------------------------------------------------
// Keys

uint8_t CKeypad::KeyToDigit(uint8_t key)
{
    if (key >= '0' && key <= '9')
        return static_cast<uint8_t>(key - '0');
    switch (key) {
    case '*': return 10;
    case '#': return 11;
    case 1: return 12;
    case 2: return 13;
    // Unknown keys give 0, the same as '0'. IsKeyCode tells the two apart.
    default: return 0;
    }
}

uint8_t CKeypad::MapFiveKeyDigit(uint8_t key)
{
    // Each key of the five-key pad sends its odd digit and stands for the
    // even digit above it as well.
    static const uint8_t kMap[10] = {15, 2, 15, 4, 15, 6, 15, 8, 15, 0};
    // Plain numbers and characters are mapped alike: 3 gives 4, '3' gives '4' and '9' gives '0'.
    if (key >= 1 && key <= 9)
        return kMap[key];
    if (key >= '1' && key <= '9')
        return static_cast<uint8_t>(kMap[key - '0'] + '0');
    return kNoKey;
}

bool CKeypad::IsKeyCode(uint8_t key)
{
    return (key >= '0' && key <= '9') || key == '*' || key == '#' || key == 1 || key == 2;
}

void CKeypad::ProcessKey(uint8_t key)
{
    const ControllerDefinition& def = Settings();
    const KeypadServices& s = Services();
    const unsigned door = GetDoor();
    const bool twelveKey = m_reader == nullptr || m_reader->GetKeypadType() != 0;
    const uint8_t mapped = twelveKey ? key : MapFiveKeyDigit(key);
    const bool restart = Matches(key, mapped, def.restartKey);

    // The restart key skips the block and the digit handling, so it works in the middle of an
    // entry.
    if (!restart) {
        // A key during the block is dropped and sets the countdown anew, so continued typing
        // prolongs the block.
        if (IsEntryBlocked()) {
            m_entryCountdown = def.duressWindow;
            return;
        }
        if (key >= '0' && key <= '9') {
            // Four bits per digit: 1, 2, 3, 4 gives 0x1234. After sixteen digits the oldest ones
            // are shifted out.
            m_pin = (m_pin << 4) | static_cast<uint64_t>(key - '0');
            if (m_digitCount < 255)
                ++m_digitCount;
            if (m_digitCount >= def.pinLength) {
                // Copied first because ClearEntry wipes m_pin. The local copy is wiped too, so the
                // PIN does not linger on the stack.
                uint64_t pin = m_pin;
                ClearEntry();
                Post(CONTROLLER_EVENT_PIN_ENTERED, pin);
                kmemset_s(&pin, sizeof(pin), 0, sizeof(pin));
                return;
            }
            m_entryCountdown = def.duressWindow;
        }
        // From the second digit on, keys belong to the PIN and trigger nothing. A first digit may
        // also be a special key.
        if (m_digitCount >= 2)
            return;
    }

    bool handled = false;
    // The duress key counts only as the first key to get this far in the window; any other key
    // closes the window as well.
    if (m_keypadInUse) {
        ClearDoorKeypadFlags();
        if (Matches(key, mapped, def.duressKey)) {
            Post(CONTROLLER_EVENT_DURESS, 0);
            handled = true;
        }
    }
    // A request that returns 0 leaves the key unhandled, so the later meanings are still tried.
    if (!handled && m_reader != nullptr && Matches(key, mapped, m_reader->GetArmRequestKey()))
        handled = s.armRequest && s.armRequest(door) != 0;
    if (!handled && m_reader != nullptr && Matches(key, mapped, m_reader->GetPostponeRequestKey()))
        handled = s.postponeRequest && s.postponeRequest(door) != 0;
    for (unsigned i = 0; !handled && m_reader != nullptr && i < 4; ++i)
        if (Matches(key, mapped, m_reader->GetKeyCode(i))) {
            m_reader->ActivateKeypadKey(i);
            handled = true;
        }
    if (!handled && restart) {
        ClearEntry();
        if (!DoorWaitsForPin()) {
            m_entryCountdown = def.duressWindow;
        } else {
            m_entryCountdown = def.pinEntryTime;
            if (s.outputEvent)
                s.outputEvent(door, kOutputEventPinRestart, true);
        }
        return;
    }
    // A digit that served as a command is dropped, so it does not become the start of a PIN.
    if (handled)
        ClearEntry();
    else
        m_entryCountdown = def.duressWindow;
}

// ---------------------------------------------------------------------------
// The access decision's calls

void CKeypad::StartPinWait()
{
    const KeypadServices& s = Services();
    // Digits typed before the wait must not become part of the awaited PIN.
    ClearEntry();
    m_pinWait = true;
    m_entryCountdown = Settings().pinEntryTime;
    unsigned door = GetDoor();
    if (s.lockIntegration && s.lockIntegration(door) && s.sendToPanels)
        s.sendToPanels(kIntegrationWaitForKeypad, door + 1);
}

void CKeypad::EndPinWait()
{
    m_pinWait = false;
    ClearEntry();
}

void CKeypad::StartDuressWindow()
{
    if (m_reader == nullptr || m_reader->GetOption3() == 0)
        return;
    m_keypadInUse = true;
    m_entryCountdown = Settings().duressWindow;
}

void CKeypad::ClearDoorKeypadFlags()
{
    m_keypadInUse = false;
    m_pinWait = false;
}

void CKeypad::CountWrongCode()
{
    const ControllerDefinition& def = Settings();
    if (m_lockedOut || def.wrongPinEntries == 0)
        return;
    if (m_wrongCount < 255)
        ++m_wrongCount;
    // With three entries and a lockout of 2 minutes, the third wrong code locks the keypad for 120
    // ticks. Earlier ones wait keypadLockoutSecond ticks, after which OnTimer forgets the count.
    if (m_wrongCount >= def.wrongPinEntries) {
        m_lockedOut = 1;
        m_wrongCountdown = static_cast<uint32_t>(def.keypadLockoutMinutes) * 60u;
        Post(CONTROLLER_EVENT_KEYPAD_LOCKED, 0);
    } else {
        m_wrongCountdown = def.keypadLockoutSecond;
    }
}

void CKeypad::ResetLockout()
{
    m_wrongCount = 0;
    m_wrongCountdown = 0;
    m_lockedOut = 0;
    Post(CONTROLLER_EVENT_KEYPAD_UNLOCKED, 0);
}

// ---------------------------------------------------------------------------
// The tick

void CKeypad::OnTimer()
{
    // Zero means not running. A countdown set to 5 ends on the fifth tick.
    if (m_entryCountdown != 0 && --m_entryCountdown == 0)
        EntryTimedOut();
    if (m_wrongCountdown != 0 && --m_wrongCountdown == 0) {
        m_wrongCount = 0;
        if (m_lockedOut) {
            m_lockedOut = 0;
            Post(CONTROLLER_EVENT_KEYPAD_UNLOCKED, 0);
        }
    }
}

void CKeypad::EntryTimedOut()
{
    const KeypadServices& s = Services();
    const unsigned door = GetDoor();
    bool floorWait = s.waitingForFloor && s.waitingForFloor(door);
    bool secondCardWait = s.waitingForSecondCard && s.waitingForSecondCard(door);
    // While the door waits for a floor or a second card, the sequence is left alone and only the
    // entry is handled below.
    if (!floorWait && !secondCardWait) {
        // Read before the flags are cleared, because the answer depends on m_pinWait.
        bool pinWait = DoorWaitsForPin();
        ClearDoorKeypadFlags();
        // A PIN wait ends through the access decision's time-out, which
        // reports the waiting card and then resets the sequence itself.
        if (pinWait)
            Post(CONTROLLER_EVENT_KEYPAD_TIMEOUT, 0);
        else if (s.resetAccessSequence)
            s.resetAccessSequence(door);
    }
    // The first time-out replaces the digits with the block mark and starts a further countdown;
    // when that one ends, the entry is cleared and keys count again.
    if (IsEntryBlocked()) {
        ClearEntry();
    } else {
        ClearEntry();
        m_pin = kBlockedNibble;
        m_entryCountdown = kBlockUnits;
    }
}
