// The door's share of the access sequence: the card history and the double
// and triple swipe actions, the periodic check of stale sequences and the
// arming window.
#include "access/CDoor.h"

#include "access/CRelay.h"
#include "access/CardRecord.h"
#include "core/CController.h"

namespace {
// Counts repeated swipes of one granted card and turns a pair or a triple into the door's
// configured action. RecordCardPresented shifts the card into a three-slot history, and
// EvaluateMultiSwipe either waits on a timer for another swipe or runs ExecuteMultiSwipeAction,
// which ends in EndAccessSequence. The timer handler settles what is still waiting when the window
// closes. OnPeriodicTimer is the fallback for a sequence that no timer is watching. These steps
// share the history, the swipe count and the pending card.
const uint32_t kMultiSwipeWindow = 3;
// Record byte 17 bit 6: the card may use the double and triple swipe actions.
const uint8_t kCardAllowsMultiSwipe = 0x40;
const uint8_t kWebUserMayArm = 0x01;
const uint8_t kWebPagesLinkMode = 4;

// ReportSwipe puts these in the high byte of the reported status word: 44 goes out as 44 << 8 =
// 11264, with the low byte zero.
enum AccessStatusOfSwipe : uint8_t {
    SWIPE_DOUBLE_GRANTED = 44,
    SWIPE_DOUBLE_DENIED = 45,
    SWIPE_TRIPLE_GRANTED = 46,
    SWIPE_TRIPLE_DENIED = 47,
};
enum OutputKindOfSwipe : uint8_t {
    SWIPE_OUTPUT_DOUBLE = 37,
    SWIPE_OUTPUT_TRIPLE = 38,
    SWIPE_OUTPUT_DENIED = 39,
};

enum SwipeAction : uint8_t {
    SWIPE_ACTION_NONE = 0,
    SWIPE_ACTION_ARM = 1,
    SWIPE_ACTION_TOGGLE_LOCK = 2,
    SWIPE_ACTION_TEMPORARY_UNLOCK = 3,
    SWIPE_ACTION_TOGGLE_RELAY = 4,
    SWIPE_ACTION_TEMPORARY_RELAY = 5,
    SWIPE_ACTION_LOCK = 6,
    SWIPE_ACTION_UNLOCK = 7,
    SWIPE_ACTION_RELAY_ON = 8,
    SWIPE_ACTION_RELAY_OFF = 9,
};

void ReportSwipe(uint8_t door, uint64_t card, uint8_t status, uint8_t kind)
{
    const DoorServices& services = CDoor::Services();
    if (services.reportAccess)
        services.reportAccess(door, card, static_cast<uint16_t>(status << 8), kind);
}
}  // namespace

// ---------------------------------------------------------------------------
// Sequence

bool CDoor::LaterStepPending() const
{
    return m_waitingForFloor;
}

void CDoor::EndAccessSequence(bool clearPending)
{
    // Read first, because the floor wait it depends on is cleared further down.
    bool later = LaterStepPending();
    CardSeen last = m_cards[0];
    m_cards[1] = CardSeen{};
    m_cards[2] = CardSeen{};
    m_multiSwipeCount = 0;
    StopTimer(DOOR_TIMER_MULTI_SWIPE);
    // The last card stays in the first slot (not present) unless a later
    // step was pending, which ends everything.
    m_cards[0] = later ? CardSeen{} : CardSeen{false, last.handle, last.number};
    m_waitingForFloor = false;
    StopTimer(DOOR_TIMER_SECOND_CARD);
    if (clearPending || later)
        m_pendingCard = 0;
    // A door unlocked by event does not count the next card.
    m_multiSwipeSuppressed = m_event;
    m_sequenceMark = false;
}

void CDoor::ForgetCard(uint64_t cardNumber)
{
    for (CDoor* door : AllDoors()) {
        // Handle 0 marks an empty slot. Only the newest slot is compared, so a door where another
        // card came later is left alone.
        if (door == nullptr || door->m_cards[0].handle == 0 || door->m_cards[0].number != cardNumber)
            continue;
        door->EndAccessSequence(true);
        // EndAccessSequence can keep the last card's handle and number, so the slot has to be
        // emptied after it.
        door->m_cards[0] = CardSeen{};
    }
}

void CDoor::StartArmingWindow(uint32_t time)
{
    if (time == 0)
        StopTimer(DOOR_TIMER_ARMING_WINDOW);
    else
        StartTimer(DOOR_TIMER_ARMING_WINDOW, time);
}

void CDoor::OnPeriodicTimer()
{
    // A sequence without a running timer is ended by the second call in a row that finds it so:
    // the first sets the mark, the second acts. A sequence just begun therefore gets at least one
    // full period. A suppression left by an event unlock is also lifted this way, once m_event is
    // false.
    bool item = m_multiSwipeSuppressed || LaterStepPending() || m_multiSwipeCount != 0;
    if (!m_event && item && !IsTimerRunning(DOOR_TIMER_MULTI_SWIPE)) {
        if (m_sequenceMark)
            EndAccessSequence(false);
        else
            m_sequenceMark = true;
    } else {
        m_sequenceMark = false;
    }

    bool keypad = Services().keypadWaiting && Services().keypadWaiting(m_number);
    bool entry = Services().keypadEntryRunning && Services().keypadEntryRunning(m_number);
    // The same two-call rule covers a keypad or floor wait, but a timed unlock or a running key
    // entry restarts the count. The step above may already have ended a floor wait, and then only
    // a keypad wait gets here.
    if ((keypad || m_waitingForFloor) && !IsTimerRunning(DOOR_TIMER_TIMED_UNLOCK) && !entry) {
        if (!m_keypadMark) {
            m_keypadMark = true;
            return;
        }
        m_keypadMark = false;
        if (Services().resetAccessSequence)
            Services().resetAccessSequence(m_number);
        EndAccessSequence(true);
    } else {
        m_keypadMark = false;
    }
}

// ---------------------------------------------------------------------------
// Multi-swipe

bool CDoor::RecordCardPresented(uint32_t cardHandle, uint64_t cardNumber, bool granted, bool keypadWait)
{
    (void)keypadWait;
    const DoorDefinition& d = m_definition;
    bool configured = d.doubleSwipeAction != SWIPE_ACTION_NONE || d.tripleSwipeAction != SWIPE_ACTION_NONE;
    // Such a card is remembered but marked not present, so that a later swipe cannot count it as
    // the first of a pair.
    if (!configured || !granted || m_multiSwipeSuppressed) {
        m_cards[0] = CardSeen{false, cardHandle, cardNumber};
        return false;
    }
    m_cards[2] = m_cards[1];
    m_cards[1] = m_cards[0];
    m_cards[0] = CardSeen{true, cardHandle, cardNumber};
    // Only swipes of this sequence count: a card kept from an ended one is
    // marked not present.
    uint8_t count = 1;
    // The run stops at the first different or not-present card. With card 1001 in slots 0 and 1
    // and card 2002 in slot 2, count goes to 2 and stops there.
    while (count < 3 && m_cards[count].present && m_cards[count].number == cardNumber)
        ++count;
    EvaluateMultiSwipe(count);
    return count > 1;   // a triple is taken, and so is a pair
}

void CDoor::EvaluateMultiSwipe(uint8_t count)
{
    const DoorDefinition& d = m_definition;
    m_multiSwipeCount = count;
    CardRecord card;
    bool allowed = ScheduleValid(d.MultiSwipeSchedule) && m_cards[0].handle != 0 && Services().cardRecord &&
                   Services().cardRecord(m_cards[0].handle, &card) && (card.flags & kCardAllowsMultiSwipe) != 0;
    if (allowed) {
        // A pair must wait while a triple is configured, since a third swipe may still follow;
        // without a triple action it runs at once. The timer is started again for the second
        // swipe.
        if (count == 1 || (count == 2 && d.tripleSwipeAction != SWIPE_ACTION_NONE)) {
            StartTimer(DOOR_TIMER_MULTI_SWIPE, kMultiSwipeWindow);
        } else if (count == 2 || count == 3) {
            StopTimer(DOOR_TIMER_MULTI_SWIPE);
            ExecuteMultiSwipeAction();
        }
        return;
    }
    // A card without the right is reported only when the count matches a configured action.
    // Otherwise the count stays set with no timer started here, and OnPeriodicTimer clears it.
    bool refused = (count == 2 && d.doubleSwipeAction != SWIPE_ACTION_NONE) ||
                   (count == 3 && d.tripleSwipeAction != SWIPE_ACTION_NONE);
    if (!refused)
        return;
    m_multiSwipeCount = 0;
    StopTimer(DOOR_TIMER_MULTI_SWIPE);
    ReportSwipe(m_number, m_cards[0].number, count == 2 ? SWIPE_DOUBLE_DENIED : SWIPE_TRIPLE_DENIED,
                SWIPE_OUTPUT_DENIED);
}

void CDoor::OnAccessSequenceTimer()
{
    // One swipe was an ordinary access. Two were waiting for a third that did not come, so they
    // count as a pair.
    if (m_multiSwipeCount == 1)
        EndAccessSequence(false);
    else if (m_multiSwipeCount == 2)
        ExecuteMultiSwipeAction();
    else
        m_multiSwipeCount = 0;
}

void CDoor::ExecuteMultiSwipeAction()
{
    const DoorDefinition& d = m_definition;
    bool triple = m_multiSwipeCount == 3;
    uint8_t action = triple ? d.tripleSwipeAction : d.doubleSwipeAction;
    uint16_t source = triple ? UNLOCK_SOURCE_TRIPLE_SWIPE : UNLOCK_SOURCE_DOUBLE_SWIPE;
    uint16_t relayCode = triple ? RELAY_CODE_TRIPLE_SWIPE : RELAY_CODE_DOUBLE_SWIPE;
    uint8_t function = triple ? DOOR_RELAY_TRIPLE_SWIPE_ACTION : DOOR_RELAY_DOUBLE_SWIPE_ACTION;
    uint32_t delay = triple ? d.TripleSwipeAssociatedDelay : d.DoubleSwipeAssociatedDelay;
    uint64_t number = m_cards[0].number;
    // Reported before the local decision check, so the swipe goes out even when the door does not
    // carry out the action itself.
    if (action != SWIPE_ACTION_NONE)
        ReportSwipe(m_number, number, triple ? SWIPE_TRIPLE_GRANTED : SWIPE_DOUBLE_GRANTED,
                    triple ? SWIPE_OUTPUT_TRIPLE : SWIPE_OUTPUT_DOUBLE);
    if (!DecidesLocally()) {
        EndAccessSequence(false);
        return;
    }
    switch (action) {
    case SWIPE_ACTION_ARM: {
        CController* controller = Controller();
        bool may;
        if (controller != nullptr && controller->definition.hostLinkMode == kWebPagesLinkMode) {
            may = Services().userDoorRights && (Services().userDoorRights(number, m_number) & kWebUserMayArm);
        } else {
            CardRecord card;
            may = Services().cardRecord && Services().cardRecord(m_cards[0].handle, &card) &&
                  CardHasLevel(controller, card, d.armingLevelIsGroup != 0, d.armingLevel);
        }
        if (may)
            RequestArming();
        else
            AlarmEvent(DOOR_EVENT_ARMING_DENIED, DOOR_OUTPUT_ARMING_DENIED, true);
        break;
    }
    case SWIPE_ACTION_TOGGLE_LOCK:
        // Only a manual or schedule unlock counts as unlocked here, so a door open by event alone
        // is toggled to unlocked.
        PermanentAction(!(m_manual || m_schedule), ACTIVATION_MODE_MANUAL, 1, source);
        break;
    case SWIPE_ACTION_TEMPORARY_UNLOCK:
        TemporaryAction(delay, true, source, 0);
        break;
    case SWIPE_ACTION_TOGGLE_RELAY:
        DriveRelayLinkAction(function, 2, false, 0, relayCode);
        break;
    case SWIPE_ACTION_TEMPORARY_RELAY:
        DriveRelayLinkAction(function, 1, true, delay, relayCode);
        break;
    case SWIPE_ACTION_LOCK:
    case SWIPE_ACTION_UNLOCK:
        PermanentAction(action == SWIPE_ACTION_UNLOCK, ACTIVATION_MODE_MANUAL, 1, source);
        break;
    case SWIPE_ACTION_RELAY_ON:
    case SWIPE_ACTION_RELAY_OFF:
        DriveRelayLinkAction(function, action == SWIPE_ACTION_RELAY_ON ? 1 : 0, false, 0, relayCode);
        break;
    default:
        break;
    }
    RelockAfterSwipeAction(triple ? d.RelockDoorOnTripleSwipeAction != 0 : d.RelockDoorOnDoubleSwipeAction != 0);
}

void CDoor::RelockAfterSwipeAction(bool relock)
{
    if (relock) {
        // Cleared before EndAccessSequence, which would otherwise see a later step pending and
        // drop the last card and the pending card.
        m_waitingForFloor = false;
        if (m_manual || m_schedule)
            m_skipNextUnlockReport = true;
        if (m_event) {
            StopTimer(DOOR_TIMER_TIMED_UNLOCK);
            OnTimedUnlockTimer(false);
        }
    }
    // Done last, so that the suppression flag takes m_event as the relock left it.
    EndAccessSequence(false);
}

void CDoor::DriveRelayLinkAction(uint8_t function, uint8_t state, bool temporary, uint32_t time, uint16_t code)
{
    if (function >= kDoorRelayFunctionCount)
        return;
    // The two flags are independent: with both set, the same number addresses a group and a relay,
    // and both are driven.
    const RelayLink& link = m_definition.relayLinks[function];
    if (link.groupFlag) {
        if (temporary)
            CRelay::GroupActivateTemporarily(link.number, time, code);
        else
            CRelay::GroupManualAction(state, link.number, code);
    }
    if (link.relayFlag) {
        if (CRelay* relay = CRelay::Get(link.number)) {
            if (temporary)
                relay->ActivateTemporarily(time, code);
            else
                relay->ManualAction(state, code);
        }
    }
}
