/*
 * Decides who may pass a door and carries out the result. A card event runs from
 * ProcessAccessEvent through the status and level checks to DecideAccess, which denies, waits for
 * a second card or grants; a PIN wait interrupts this path and ProcessPinEntry resumes it. What
 * must last between events is kept per door in m_seq: the current card, a waiting first card and
 * the wait flags. A path that ends a sequence must clear that state, or the next card would be
 * taken as part of the old one. Sector counters run beside this and are reported from Tick.
 */
#include "access/CAccess.h"

#include "access/CCardManager.h"
#include "access/CDoor.h"
#include "core/CController.h"
#include "core/CEventBuffer.h"
#include "core/EventRecord.h"
#include "platform/BoundedMemory.h"
#include "platform/CTimerService.h"
#include "platform/DebugLog.h"

namespace {
// Added to the door number, which leaves the door in the low byte: door 3 posts 259.
const uint16_t kIntegrationStatusBase = 256;
// Passed as the floor when the door has no elevator or when no access level let the card in.
const uint8_t kFloorNoElevator = 251;
const uint8_t kFloorAll = 1;
// Level 1 fits each door without a table entry; levels 2 to 249 count only where the door has a
// schedule for them.
const uint8_t kLevelEveryDoor = 1;
const uint8_t kLevelLast = 249;
// Eight digits of four bits each fill 32 bits, the widest code that ProcessPinEntry uses for a
// card search.
const unsigned kMaxPinDigits = 8;
const uint8_t kKeypadRelayIntegration = 16;

// The status goes into the high byte and the flags into the low one: status 3 with flags 5 gives
// 0x0305. ReportAccessEvent gets the status back by shifting right by 8.
inline uint16_t Word(uint8_t status, uint8_t flags)
{
    return static_cast<uint16_t>((status << 8) | flags);
}

// After one of these statuses DecideAccess may still open the door. The passback status belongs
// here because it lets the card in and only marks the broken sector order.
inline bool IsGrantStatus(uint8_t status)
{
    return status == ACCESS_GRANTED || status == ACCESS_GRANTED_PASSBACK || status == ACCESS_GRANTED_BY_EXCEPTION;
}

// Statuses whose door output event is switched on whoever decides.
bool AlwaysSwitchesOutput(uint8_t status)
{
    // A status outside this list switches its output only when the controller decides locally.
    switch (status) {
    case 11: case 12: case 13: case 15: case 16: case 17: case 19:
    case 44: case 45: case 46: case 47:
        return true;
    default:
        return false;
    }
}

// Written byte by byte, so the record has the same layout whatever the byte order and alignment of
// the processor.
void PutLe16(uint8_t* p, uint16_t v)
{
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}

// The low half goes first, which makes the eight bytes one little-endian 64-bit number.
void FillNumber(uint8_t* p, CardNumber number)
{
    WriteLe32(p, static_cast<uint32_t>(number));
    WriteLe32(p + 4, static_cast<uint32_t>(number >> 32));
}

bool HasContact(const DoorDefinition& d)
{
    return d.contactIsInput != 0 || d.contactIsGroup != 0;
}
}  // namespace

// Null is accepted for each object: without events the controller's buffer is used, without a
// controller decisions count as local, and without cards ProcessAccessEvent drops its events.
CAccess::CAccess(CController* controller, CCardManager* cards, CEventBuffer* events)
    : m_controller(controller), m_cards(cards), m_events(events)
{
}

// ---------------------------------------------------------------------------
// Helpers

CDoor* CAccess::Door(uint8_t door) const
{
    // The range test lets callers pass an unchecked number. m_seq has no such guard, so code that
    // indexes it needs a door below kDoorCount.
    return door < kDoorCount ? CDoor::GetDoor(door) : nullptr;
}

const ReaderConfiguration* CAccess::Reader(uint8_t door) const
{
    return m_services.readerConfiguration ? m_services.readerConfiguration(door) : nullptr;
}

IAccessKeypad* CAccess::Keypad(uint8_t door) const
{
    const ReaderConfiguration* reader = Reader(door);
    // Only a reader configured with a keypad yields one, so a null result makes the callers leave
    // out their keypad steps.
    if (reader == nullptr || reader->keypadPresent == 0 || !m_services.keypad)
        return nullptr;
    return m_services.keypad(door);
}

bool CAccess::DecidesLocally() const
{
    return m_controller == nullptr || m_controller->DecidesLocally();
}

bool CAccess::AlwaysLocal() const
{
    // Tests the configured mode alone, and is false without a controller, where DecidesLocally is
    // true. Passback checks, arming windows and the counting of completed passages depend on this
    // one, while unlocking depends on DecidesLocally.
    return m_controller != nullptr && m_controller->definition.localDecisionMode == 1;
}

bool CAccess::WebUsers() const
{
    return m_controller != nullptr && m_controller->definition.hostLinkMode == 4;
}

bool CAccess::ScheduleValid(CDoor* door, uint8_t schedule) const
{
    return door != nullptr && door->ScheduleValid(schedule);
}

CardNumber CAccess::GetSequenceCard(uint8_t door) const
{
    // The handle, not the number, tells whether a card is present. The 0 returned for no card is
    // what the cardRecord hook tests.
    return door < kDoorCount && m_seq[door].card.handle != nullptr ? m_seq[door].card.number : 0;
}

CardNumber CAccess::GetFirstCard(uint8_t door) const
{
    return door < kDoorCount && m_seq[door].first.handle != nullptr ? m_seq[door].first.number : 0;
}

void CAccess::WriteRecord(EventRecord& record)
{
    // Without any buffer the record is logged and dropped, and the decision that made it goes on.
    CEventBuffer* events = m_events != nullptr ? m_events : (m_controller ? m_controller->EventBuffer() : nullptr);
    if (events == nullptr) {
        ZR5_LOG(3, "access: no event buffer, record code %u lost\n", record.code);
        return;
    }
    events->AddEvent(record);
}

void CAccess::KeypadWait(uint8_t door, uint8_t setting)
{
    // The setting only switches the wait on or off; its value is not passed to the keypad.
    if (!DecidesLocally() || setting == 0)
        return;
    if (IAccessKeypad* keypad = Keypad(door))
        keypad->StartDuressWindow();
}

// A PIN is due while the reader's card-plus-PIN schedule is valid or the
// door's alarm system is armed.
bool CAccess::PinDue(uint8_t door) const
{
    const ReaderConfiguration* reader = Reader(door);
    if (reader != nullptr && ScheduleValid(Door(door), reader->cardPlusPinSchedule))
        return true;
    return m_services.isAlarmArmed && m_services.isAlarmArmed(door);
}

// 1 held unlocked (manually or by schedule), 2 its contact is not closed, 0 neither.
uint8_t CAccess::DoorOpenState(CDoor* door) const
{
    // State 1 wins over 2: a door held unlocked by hand or by schedule gives 1 even when its
    // contact is open. An unlock in another mode falls through to the contact test, and so does an
    // elevator door.
    if (!door->HasElevator() && door->IsUnlocked()) {
        uint8_t mode = door->GetLockStatus();
        if (mode == ACTIVATION_MODE_MANUAL || mode == ACTIVATION_MODE_SCHEDULE)
            return 1;
    }
    if (HasContact(door->Definition()) && door->GetState() != DOOR_STATE_CLOSED)
        return 2;
    return 0;
}

bool CAccess::HasExtendedAccess(uint8_t door) const
{
    if (door >= kDoorCount)
        return false;
    // One of the two cards in the sequence is enough for the extended unlock.
    const DoorSequence& s = m_seq[door];
    return (s.card.handle != nullptr && (s.card.handle->record.flags & kCardFlagExtendedUnlock)) ||
           (s.first.handle != nullptr && (s.first.handle->record.flags & kCardFlagExtendedUnlock));
}

bool CAccess::CardHasLevel(const CardRecord& record, bool group, uint8_t level) const
{
    return CDoor::CardHasLevel(m_controller, record, group, level);
}

uint8_t CAccess::GetValidAccessLevel(CDoor* door, const CardRecord& record) const
{
    // The main level is tried first and then the list in its order, so the first valid one is
    // returned.
    if (record.accessLevel != 0 && door->IsAccessLevelValidNow(record.accessLevel))
        return record.accessLevel;
    if (!(record.flags & kCardFlagExtended))
        return 0;
    for (unsigned i = 0; i < kLevelListSize; ++i) {
        uint8_t l = record.levels[i];
        // Index 0 of CheckValidityDates is the card itself, so list entry i is asked for as i + 1.
        // An answer of 2, expired, drops the entry.
        if (l != 0 && CCardManager::CheckValidityDates(record, i + 1) != 2 && door->IsAccessLevelValidNow(l))
            return l;
    }
    return 0;
}

void CAccess::CollectValidAccessLevels(CDoor* door, const CardRecord& record, uint8_t level, uint8_t* out) const
{
    // out must have room for kLevelListSize + 1 bytes. The unused places are filled with 0, and at
    // least one is left even after a full list, so a reader can stop at the first 0. The level
    // already found is left out.
    unsigned n = 0;
    if (record.flags & kCardFlagExtended)
        for (unsigned i = 0; i < kLevelListSize; ++i) {
            uint8_t l = record.levels[i];
            if (l != 0 && l != level && CCardManager::CheckValidityDates(record, i + 1) != 2 &&
                door->IsAccessLevelValidNow(l))
                out[n++] = l;
        }
    for (; n <= kLevelListSize; ++n)
        out[n] = 0;
}

void CAccess::RecordCardAtDoor(uint8_t door, CardHandle* handle, CardNumber number)
{
    // Stored before the door is told, so that a door asking back through the cardRecord hook finds
    // this card.
    m_seq[door].card = {handle, number};
    // The door asks about its own pending card by door token (see RegisterAccess).
    if (CDoor* d = Door(door))
        d->RecordCardPresented(door + 1u, number);
}

void CAccess::StartSecondCardWait(uint8_t door)
{
    CDoor* d = Door(door);
    // The door must exist here, which DecideAccess has made sure of. The timer runs under the
    // door's handle, and OnSecondCardTimer finds the door again by it.
    m_seq[door].secondCardWait = true;
    uint32_t wait = m_controller != nullptr ? m_controller->definition.secondCardWait : 30;
    d->StartTimer(DOOR_TIMER_SECOND_CARD, wait);
    if (d->Definition().lockIntegration == 1 && m_services.sendToPanels)
        m_services.sendToPanels(0, 14, door + 1u);
}

void CAccess::EndSecondCardWait(uint8_t door)
{
    // Does nothing without a running wait, so callers need not ask first. The first card stays
    // stored, because DecideAccess still needs it once the second card has come.
    if (!m_seq[door].secondCardWait)
        return;
    m_seq[door].secondCardWait = false;
    CDoor* d = Door(door);
    if (d != nullptr && CDoor::TimerService() != nullptr)
        CDoor::TimerService()->StopTimer(d->GetHandle(), DOOR_TIMER_SECOND_CARD);
}

void CAccess::ResetAccessSequence(uint8_t door)
{
    // Clears the current card and the PIN wait, but keeps the first card and the second-card
    // timer; ResetAccessState clears those too.
    DoorSequence& s = m_seq[door];
    s.card = {nullptr, 0};
    s.cardPaired = false;
    s.waitingForPin = false;
    if (CDoor* d = Door(door))
        d->EndAccessSequence();
}

void CAccess::ResetAccessState(uint8_t door)
{
    // After this full reset the door starts from nothing: both cards, the PIN wait, the
    // second-card timer and the floor wait are gone.
    EndSecondCardWait(door);
    ResetAccessSequence(door);
    m_seq[door].first = {nullptr, 0};
    if (CDoor* d = Door(door))
        d->SetWaitingForFloor(false);
}

// ---------------------------------------------------------------------------
// Reports

void CAccess::ReportAccessEvent(uint8_t door, CardNumber number, uint16_t statusWord, uint8_t outputEvent)
{
    CDoor* d = Door(door);
    uint8_t status = static_cast<uint8_t>(statusWord >> 8);
    bool local = DecidesLocally();
    // When the decision is made elsewhere, a status below 11 starts an interlock hold, and
    // ProcessRemoteAccessDecision clears the interlock when the answer comes.
    if (d != nullptr && !local && status < 11)
        d->StartInterlockHold();
    if ((local || AlwaysSwitchesOutput(status)) && CDoor::Services().outputs != nullptr)
        CDoor::Services().outputs->ProcessOutputEvents(door, outputEvent, true);

    // The record and the integration event go out whoever decides, even when the output step above
    // was skipped.
    WriteAccessRecord(kAccessRecordAccess, door, statusWord, number);
    if (m_controller != nullptr)
        m_controller->PostControllerEvent(CONTROLLER_EVENT_INTEGRATION_STATUS,
                                          static_cast<uint16_t>(kIntegrationStatusBase + door), statusWord, nullptr);
}

void CAccess::WriteAccessRecord(uint8_t code, uint16_t door, uint16_t word, uint64_t value)
{
    EventRecord record;
    // Zeroed first, so that bytes not set below carry no leftover stack contents into the buffer.
    kmemset_s(&record, sizeof(record), 0, sizeof(record));
    record.code = code;
    // Bytes 0-1 hold the door or sector, 2-3 the word and 4-11 the value. Card numbers and
    // counters share this form, so a sector count of 40 stands where an access record has its card
    // number.
    PutLe16(record.data, door);
    PutLe16(record.data + 2, word);
    FillNumber(record.data + 4, value);
    WriteRecord(record);
}

void CAccess::EndAccessSequence(uint8_t door, uint8_t relayFunction, uint8_t paired)
{
    CDoor* d = Door(door);
    if (d == nullptr)
        return;
    d->ActivateRelayFunction(relayFunction, true, 0, false);
    DoorSequence& s = m_seq[door];
    // Cleared first and set again only when a keypad wait starts at an enabled door, so the value
    // of an earlier card does not reach a later keypad denial.
    s.pairedByte = 0;
    uint8_t afterSequence = m_controller != nullptr ? m_controller->definition.keypadWaitAfterSequence : 0;
    if (DecidesLocally() && afterSequence != 0)
        if (IAccessKeypad* keypad = Keypad(door)) {
            keypad->StartDuressWindow();
            if (!d->IsDisabled())
                s.pairedByte = paired;
        }
    EndSecondCardWait(door);
    ResetAccessSequence(door);
    s.first = {nullptr, 0};
    if (d->Definition().lockIntegration == 1 && m_services.sendToPanels)
        m_services.sendToPanels(0, kKeypadRelayIntegration, door + 1u);
}

void CAccess::Deny(uint8_t door, CardNumber number, uint8_t status, uint8_t outputEvent, uint8_t paired,
                   uint8_t relayFunction)
{
    // The usual refusal writes no flags. A caller that has flags to record, as DecideAccess has,
    // makes these two calls itself.
    ReportAccessEvent(door, number, Word(status, 0), outputEvent);
    EndAccessSequence(door, relayFunction, paired);
}

void CAccess::ProcessEmbeddedDateExpired(uint8_t door, CardNumber number)
{
    // This event skips the card checks: the number is recorded but not looked up.
    if (Door(door) == nullptr)
        return;
    ReportAccessEvent(door, number, Word(ACCESS_EMBEDDED_DATE_EXPIRED, 0), 1);
    EndAccessSequence(door, DOOR_RELAY_OTHER_ACCESS_DENIED, 0);
}

// ---------------------------------------------------------------------------
// Dispatch

void CAccess::ProcessAccessEvent(ControllerEvent event)
{
    if (m_cards == nullptr || event.sub >= kDoorCount)
        return;
    uint8_t door = static_cast<uint8_t>(event.sub);
    CDoor* d = Door(door);
    // A door that refuses this type of event leaves before anything has changed.
    if (d == nullptr || !d->AcceptsCredential(event.type))
        return;
    // A time of 0 ends the arming window, so an accepted event closes the window that the last
    // grant opened.
    if (m_services.startArmingWindow)
        m_services.startArmingWindow(door, 0);
    switch (event.type) {
    case CONTROLLER_EVENT_CARD_READ:
    case CONTROLLER_EVENT_CARD_READ_INVERTED:
        // While a PIN is awaited, a further card is ignored without a record, so the card being
        // checked cannot be swapped for another.
        if (!m_seq[door].waitingForPin)
            ProcessCardRead(door, event.value, event.type == CONTROLLER_EVENT_CARD_READ_INVERTED);
        break;
    case CONTROLLER_EVENT_ARM_REQUEST:
        // A non-zero value means granted for the arm and postpone requests, and completed for the
        // floor selection.
        ProcessArmRequest(door, event.value != 0);
        break;
    case CONTROLLER_EVENT_POSTPONE_REQUEST:
        ProcessPostponeRequest(door, event.value != 0);
        break;
    case CONTROLLER_EVENT_FLOOR_SELECTION:
        ProcessFloorSelection(door, event.value != 0);
        break;
    case CONTROLLER_EVENT_PIN_ENTERED:
        ProcessPinEntry(door, event.value);
        break;
    case CONTROLLER_EVENT_KEYPAD_LOCKED_CODE:
    case CONTROLLER_EVENT_KEYPAD_TIMEOUT:
    case CONTROLLER_EVENT_KEYPAD_LOCKED:
    case CONTROLLER_EVENT_KEYPAD_UNLOCKED:
        ProcessKeypadEvent(door, event.type, event.value);
        break;
    default:
        break;
    }
}

// ---------------------------------------------------------------------------
// Cards

void CAccess::ProcessCardRead(uint8_t door, CardNumber number, bool paired)
{
    CDoor* d = Door(door);
    if (d == nullptr || m_cards == nullptr)
        return;
    DoorSequence& s = m_seq[door];
    if (IAccessKeypad* keypad = Keypad(door)) {
        keypad->ClearDoorKeypadFlags();
        s.pairedByte = 0;
        // A locked keypad blocks cards as well. This comes before the lookup, so the recorded
        // number may belong to no known card.
        if (keypad->IsLockedOut()) {
            Deny(door, number, ACCESS_DENIED_KEYPAD_LOCKED, 27, paired);
            return;
        }
    }
    // Numbers of up to 24 bits pass unchanged. In a longer one the bits above are the facility:
    // with code 5, 0x05001234 is cut to 0x001234 and 0x06001234 is refused. Facility code 0 skips
    // the comparison, and acceptLongCards keeps the whole number.
    if (number > 0xFFFFFFull) {
        uint8_t facility = m_controller != nullptr ? m_controller->definition.facilityCode : 0;
        bool acceptLong = m_controller != nullptr && m_controller->definition.acceptLongCards != 0;
        if (!acceptLong) {
            if (facility != 0 && (number >> 24) != facility) {
                Deny(door, number, ACCESS_DENIED_INVALID_FAMILY, 1, paired);
                return;
            }
            number &= 0xFFFFFFull;
        }
    }
    CardHandle* handle = nullptr;
    if (m_cards->FindCard(number, handle) == 0 || handle == nullptr) {
        Deny(door, number, ACCESS_DENIED_CARD_UNKNOWN, 1, paired);
        return;
    }
    uint8_t status = CheckCardStatus(door, handle);
    // A failed status skips the level checks but still goes through DecideAccess, so the trace
    // relay and the flags work as for other denials.
    if (status != ACCESS_GRANTED) {
        DecideAccess(door, handle, status, 0, paired, nullptr);
        return;
    }
    const ReaderConfiguration* reader = Reader(door);
    // A PIN is asked for only when the reader takes both cards and codes, the card needs one,
    // PinDue holds and no multi-swipe count is running. A door held unlocked (state 1) skips it,
    // as there is nothing to open.
    if (reader != nullptr && reader->keypadPresent && reader->cardReader &&
        (handle->record.flags & kCardFlagNeedsPin) && !d->IsMultiSwipeCounting() && PinDue(door) &&
        DoorOpenState(d) != 1) {
        IAccessKeypad* keypad = Keypad(door);
        if (keypad == nullptr)
            return;
        // The card and its paired flag are stored because ProcessPinEntry takes both from the
        // sequence when the digits arrive.
        RecordCardAtDoor(door, handle, number);
        s.cardPaired = paired;
        ReportAccessEvent(door, number, Word(ACCESS_WAITING_KEYPAD, 0), 3);
        s.waitingForPin = true;
        keypad->StartPinWait();
        return;
    }
    CheckCardAccess(door, handle, paired);
}

uint8_t CAccess::CheckCardStatus(uint8_t door, CardHandle* handle)
{
    // Set even when the checks below refuse the card.
    handle->flags |= kHandlePresented;
    CardRecord& r = handle->record;
    if (r.flags & kCardFlagLost)
        return ACCESS_DENIED_LOST;
    // The date-check bit marks a card found outside its dates. While it is clear, a failed date
    // test sets it and gives expired. Once it is set, the dates are examined again at each read: 1
    // gives pending, 2 gives expired, and a card back within its dates loses the bit.
    if (!(r.flags & kCardFlagDateCheck)) {
        if (CCardManager::CheckValidityDates(r, 0) != 0) {
            r.flags |= kCardFlagDateCheck;
            return ACCESS_DENIED_CARD_EXPIRED;
        }
    } else {
        // On a card without a start date the bit therefore works as a block that the date test
        // cannot lift.
        if (!PackedDateIsSet(r.startDate))
            return ACCESS_DENIED_CARD_STATUS;
        switch (CCardManager::CheckValidityDates(r, 0)) {
        case 1:
            return ACCESS_DENIED_CARD_PENDING;
        case 2:
            return ACCESS_DENIED_CARD_EXPIRED;
        default:
            r.flags &= static_cast<uint8_t>(~kCardFlagDateCheck);
            break;
        }
    }
    // The door is asked last, so a bad card at a disabled door is reported for the card's own
    // fault.
    CDoor* d = Door(door);
    if (d != nullptr && d->IsDisabled())
        return ACCESS_DENIED_DOOR_DISABLED;
    return ACCESS_GRANTED;
}

void CAccess::CheckCardAccess(uint8_t door, CardHandle* handle, bool paired)
{
    CDoor* d = Door(door);
    if (d == nullptr)
        return;
    const DoorDefinition& def = d->Definition();
    const CardRecord& r = handle->record;

    // Door exception: 0 deny now, 1 grant now, 2 none, 3 grant outside its schedule.
    uint8_t exception = r.doorExceptions[door];
    // Bits 0-6 hold the schedule and bit 7 the direction: 0x85 grants while schedule 5 is valid,
    // and 0x05 denies then. Schedule 0 means no exception.
    uint8_t schedule = exception & 0x7F;
    bool grant = (exception & 0x80) != 0;
    uint8_t e = 2;
    // Outside its schedule a deny exception has no effect. A grant exception gives 3, which only
    // turns a level denial into a schedule denial below.
    if (schedule != 0)
        e = ScheduleValid(d, schedule) ? (grant ? 1 : 0) : (grant ? 3 : 2);
    // A valid deny exception ends the check here, ahead of the access levels.
    if (e == 0) {
        DecideAccess(door, handle, ACCESS_DENIED_BY_EXCEPTION, 0, paired, nullptr);
        return;
    }

    auto levelAtDoor = [&](uint8_t level) {
        // Asks only whether the level belongs to this door at all; GetValidAccessLevel asks
        // whether its schedule is valid now. The split lets the record tell a wrong level from a
        // wrong hour.
        return level == kLevelEveryDoor || (level >= 2 && level <= kLevelLast && def.accessLevelSchedules[level] != 0);
    };
    bool passes = levelAtDoor(r.accessLevel);
    if (!passes && (r.flags & kCardFlagExtended))
        for (uint8_t l : r.levels)
            passes = passes || levelAtDoor(l);

    uint8_t status = ACCESS_GRANTED;
    uint8_t level = 0;
    uint8_t levels[kLevelListSize + 1] = {};
    if (!passes) {
        status = e == 3 ? ACCESS_DENIED_SCHEDULE : ACCESS_DENIED_ACCESS_LEVEL;
    } else {
        level = GetValidAccessLevel(d, r);
        if (level == 0) {
            status = ACCESS_DENIED_SCHEDULE;
        } else {
            handle->flags |= kHandleChanged;
            // The further valid levels matter only at an elevator door, where GrantAccess releases
            // their floor groups too.
            CollectValidAccessLevels(d, r, level, levels);
        }
    }
    if (status != ACCESS_GRANTED) {
        // A valid grant exception overrides both denials. level is still 0 then, so GrantAccess
        // looks up no floor group for it.
        if (e != 1) {
            DecideAccess(door, handle, status, level, paired, levels);
            return;
        }
        status = ACCESS_GRANTED_BY_EXCEPTION;
    }

    // Applied to grants by exception as well, so such a card can still be refused for passback.
    if (AlwaysLocal() && def.passbackMode != 0) {
        uint8_t sector = handle->flags & kHandleSectorMask;
        // A card passes if it is not under passback, its sector is unknown (0), the door has no
        // from-sector, or it stands in the from-sector of a door that leads elsewhere. A card in
        // sector 2 at a door from 1 to 2 fails: passback mode 1 lets it in with a mark, other
        // non-zero modes deny it.
        bool ok = !(r.flags & kCardFlagAntiPassback) || sector == 0 || def.fromSector == 0 ||
                  (sector == def.fromSector && def.toSector != def.fromSector);
        if (!ok)
            status = def.passbackMode == 1 ? ACCESS_GRANTED_PASSBACK : ACCESS_DENIED_PASSBACK;
    }

    // Tested last and only for grants, so an earlier reason for denial is not replaced. Sector
    // numbers start at 1, so sector 1 is element 0 of the controller's list.
    if (IsGrantStatus(status) && def.toSector >= 1 && def.toSector <= kSectorCount && m_controller != nullptr &&
        m_controller->definition.sectors[def.toSector - 1].refuseWhenFull && IsSectorFull(def.toSector))
        status = ACCESS_DENIED_AREA_FULL;

    DecideAccess(door, handle, status, level, paired, levels);
}

void CAccess::DecideAccess(uint8_t door, CardHandle* handle, uint8_t status, uint8_t level, bool paired,
                           const uint8_t* levels)
{
    CDoor* d = Door(door);
    if (d == nullptr)
        return;
    const DoorDefinition& def = d->Definition();
    const CardRecord& r = handle->record;
    DoorSequence& s = m_seq[door];
    uint8_t flags = 0;
    // Tracing covers refused cards too, so the trace relay is switched before the outcome is
    // settled.
    if (r.flags & kCardFlagTraced) {
        flags |= kAccessFlagTraced;
        d->ActivateRelayFunction(DOOR_RELAY_CARD_TRACE, true, 0, false);
    }
    if (ScheduleValid(d, def.interlockSchedule) && d->IsInterlocked())
        flags |= kAccessFlagInterlock;
    // Both open states set the same flag; GrantAccess asks for the exact state again.
    if (DoorOpenState(d) != 0)
        flags |= kAccessFlagDoorOpen;

    if ((flags & kAccessFlagInterlock) || !IsGrantStatus(status)) {
        uint8_t function = DOOR_RELAY_OTHER_ACCESS_DENIED;
        if (!IsGrantStatus(status)) {
            if (status == ACCESS_DENIED_CARD_STATUS)
                function = DOOR_RELAY_CARD_INVALID;
            else if (status == ACCESS_DENIED_ACCESS_LEVEL || status == ACCESS_DENIED_SCHEDULE ||
                     status == ACCESS_DENIED_BY_EXCEPTION)
                function = DOOR_RELAY_ACCESS_LEVEL_INVALID;
        } else {
            // Refused by the interlock: recorded as a denial, the flag tells why.
            status = ACCESS_DENIED;
        }
        ReportAccessEvent(door, r.cardNumber, Word(status, flags), 1);
        // This also drops a waiting first card, so a refused second card ends the whole two-card
        // access.
        EndAccessSequence(door, function, paired);
        return;
    }

    const ReaderConfiguration* reader = Reader(door);
    // Under the two-card rule the first card is stored and reported, and the method leaves without
    // a grant. The second card passes the status and level checks on its own before it gets here.
    if (reader != nullptr && ScheduleValid(d, reader->twoCardSchedule) && !d->IsMultiSwipeCounting()) {
        bool firstWaiting = s.secondCardWait && s.first.handle != nullptr;
        if (!firstWaiting) {
            s.first = {handle, r.cardNumber};
            ReportAccessEvent(door, r.cardNumber, Word(ACCESS_WAITING_SECOND_CARD, flags), 24);
            StartSecondCardWait(door);
            return;
        }
        // The wait ends before the two cards are compared, so showing the same card twice costs
        // the sequence and both people must start again.
        EndSecondCardWait(door);
        if (s.first.handle == handle) {
            Deny(door, r.cardNumber, ACCESS_DENIED_SECOND_CARD, 26, paired);
            return;
        }
        RecordCardAtDoor(door, handle, r.cardNumber);
        // The first card may have left the database during the wait, so both are looked up again
        // by number. True means that the denial has already been made.
        if (VerifySequenceCards(door))
            return;
    }

    if (m_services.isAlarmArmed && m_services.isAlarmArmed(door)) {
        bool may;
        // In host-link mode 4 the user table decides who may pass an armed door, and a missing
        // hook means no. In other modes the door's postpone level decides. Only the card at hand
        // is asked, not a waiting first card.
        if (WebUsers())
            may = m_services.getUserDoorRights && (m_services.getUserDoorRights(r.cardNumber, door) & 0x02);
        else
            may = CardHasLevel(r, def.postponeLevelIsGroup != 0, def.postponeLevel);
        if (!may) {
            Deny(door, r.cardNumber, ACCESS_DENIED_DOOR_ARMED, 1, paired);
            return;
        }
    }
    // With count false this only asks about the limit; CountPassage counts the use once the
    // passage is made.
    if (m_services.checkCardUseCount && m_services.checkCardUseCount(door, r.cardNumber, false) != 0) {
        Deny(door, r.cardNumber, ACCESS_DENIED_USE_LIMIT, 1, paired);
        return;
    }
    // A card outside the two-card rule has not been stored yet, and GrantAccess takes the card
    // from the sequence, not from a parameter.
    RecordCardAtDoor(door, handle, r.cardNumber);
    s.cardPaired = paired;
    // A card taken by a multi-swipe action gets no grant report and no unlock here, and the
    // sequence stays as it is.
    if (m_services.multiSwipeTookCard && m_services.multiSwipeTookCard(door, r.cardNumber, paired))
        return;
    GrantAccess(door, status, flags, level, levels);
}

void CAccess::GrantAccess(uint8_t door, uint8_t status, uint8_t flags, uint8_t level, const uint8_t* levels)
{
    CDoor* d = Door(door);
    const DoorDefinition& def = d->Definition();
    DoorSequence& s = m_seq[door];
    bool extended = HasExtendedAccess(door);
    uint32_t unlockTime = extended ? def.DoorUnlockTimeExtended : def.DoorUnlockTime;

    // The arming window gets the same time as the unlock.
    if (AlwaysLocal() && m_services.startArmingWindow)
        m_services.startArmingWindow(door, unlockTime);
    KeypadWait(door, m_controller != nullptr ? m_controller->definition.keypadWaitAfterGrant : 0);

    uint8_t count = 0;
    // At a closed door with a contact or an enabled elevator it is not yet known whether anyone
    // passes, so the door waits and ProcessFloorSelection settles the passage later. Otherwise the
    // grant itself counts as the passage.
    if ((HasContact(def) || (d->HasElevator() && def.elevatorEnabled)) && d->GetState() == DOOR_STATE_CLOSED) {
        d->SetWaitingForFloor(true);
    } else {
        count = CountPassage(door);
        if (count != 0 && s.first.handle == nullptr)
            flags |= kAccessFlagFirstIn;
    }

    // Reported before the early returns below, so an access at an open door or under a remote
    // decision is recorded too.
    ReportAccessEvent(door, s.card.number, Word(status, flags), 0);
    if (s.first.handle != nullptr) {
        uint8_t firstFlags = static_cast<uint8_t>(flags & ~(kAccessFlagFirstIn | kAccessFlagTraced));
        if (count & 1)
            firstFlags |= kAccessFlagFirstIn;
        // The trace flag is taken from the first card's own record, because flags was built from
        // the second card.
        if (s.first.handle->record.flags & kCardFlagTraced)
            firstFlags |= kAccessFlagTraced;
        ReportAccessEvent(door, s.first.number, Word(status, firstFlags), 0);
    }

    // A door held unlocked needs no further unlock. At an open door the open timer starts again
    // for the new person, and the lock is released only if the definition asks for it.
    if (flags & kAccessFlagDoorOpen) {
        uint8_t open = DoorOpenState(d);
        if (open == 1)
            return;
        uint32_t state = d->GetState();
        if (state == DOOR_STATE_OPEN || state == DOOR_STATE_PRE_ALARM) {
            d->StartDoorOpenTimer(extended);
            if (!def.unlockWhileOpen)
                return;
        }
    }
    // When the controller does not decide, the grant ends as a report, and the unlock is left to
    // ProcessRemoteAccessDecision.
    if (!DecidesLocally())
        return;
    d->ClearRexState();
    // An elevator door releases the floor group of the valid level and
    // those of the card's other valid levels.
    uint8_t floor = kFloorNoElevator;
    uint8_t extraGroups[kLevelListSize] = {};
    const uint8_t* extra = nullptr;
    if (d->HasElevator() && level != 0) {
        // Level 1 maps straight to floor value 1. Other levels are read from the door's table, and
        // an index past its end gives 0.
        auto groupOf = [&def](uint8_t l) -> uint8_t {
            if (l == kLevelEveryDoor)
                return kFloorAll;
            return l < sizeof(def.accessLevelFloorGroups) ? def.accessLevelFloorGroups[l] : 0;
        };
        floor = groupOf(level);
        // Stops at the first 0, the end mark that CollectValidAccessLevels writes; a null list
        // gives no extra groups.
        for (unsigned i = 0; levels != nullptr && i < kLevelListSize && levels[i] != 0; ++i)
            extraGroups[i] = groupOf(levels[i]);
        extra = extraGroups;
    }
    if (extended) {
        d->SetEventUnlock(true, def.DoorUnlockTimeExtended, UNLOCK_SOURCE_ACCESS_EXTENDED, floor, extra);
        d->ActivateRelayFunction(DOOR_RELAY_EXTENDED_ACCESS_GRANTED, true, 0, false);
    } else {
        d->SetEventUnlock(true, def.DoorUnlockTime, UNLOCK_SOURCE_ACCESS, floor, extra);
        d->ActivateRelayFunction(DOOR_RELAY_ACCESS_GRANTED, true, 0, false);
    }
}

uint8_t CAccess::CountPassage(uint8_t door)
{
    CDoor* d = Door(door);
    const DoorDefinition& def = d->Definition();
    DoorSequence& s = m_seq[door];
    // Only the current card uses up a count, not the first card of a pair.
    if (WebUsers() && m_services.checkCardUseCount && s.card.handle != nullptr)
        m_services.checkCardUseCount(door, s.card.number, true);
    // One bit per card: 1 for the current card and 2 for the first card, set when firstPersonIn
    // answered true for it.
    uint8_t result = 0;
    SeqCard* cards[2] = {&s.card, &s.first};
    for (unsigned i = 0; i < 2; ++i) {
        CardHandle* h = cards[i]->handle;
        if (h == nullptr)
            continue;
        if (DecidesLocally() && m_services.firstPersonIn && m_services.firstPersonIn(door))
            result |= static_cast<uint8_t>(1u << i);
        // A card already in the target sector is not moved again. In a two-card access both cards
        // can change sector, as the loop visits both slots.
        if (def.passbackMode != 0 && (h->record.flags & kCardFlagAntiPassback) && def.toSector >= 1 &&
            def.toSector <= kSectorCount && (h->flags & kHandleSectorMask) != def.toSector && m_cards != nullptr)
            m_cards->SetCardSector(h, static_cast<uint8_t>(def.toSector), 1);
    }
    return result;
}

bool CAccess::VerifySequenceCards(uint8_t door)
{
    DoorSequence& s = m_seq[door];
    // Found cards get a fresh handle and the method returns false, as it also does for an empty
    // sequence. One lost card is enough to end a two-card access; the caller must then stop.
    bool vanished = false;
    if (s.card.handle != nullptr) {
        CardHandle* h = nullptr;
        if (m_cards != nullptr && m_cards->FindCard(s.card.number, h) != 0 && h != nullptr) {
            s.card.handle = h;
        } else {
            ResetAccessSequence(door);
            vanished = true;
        }
    }
    if (s.first.handle != nullptr) {
        CardHandle* h = nullptr;
        if (m_cards != nullptr && m_cards->FindCard(s.first.number, h) != 0 && h != nullptr) {
            s.first.handle = h;
        } else {
            s.first = {nullptr, 0};
            vanished = true;
        }
    }
    if (!vanished)
        return false;
    // One record with number 0 is written even when both cards are gone.
    ReportAccessEvent(door, 0, Word(ACCESS_DENIED_CARD_DESTROYED, 0), 1);
    // pairedByte is passed by value, so it survives the clearing of the field inside
    // EndAccessSequence.
    EndAccessSequence(door, DOOR_RELAY_OTHER_ACCESS_DENIED, s.pairedByte);
    return true;
}

void CAccess::ForgetCard(const CardHandle* handle)
{
    if (handle == nullptr)
        return;
    // The same card can be pending at several doors, so the search does not stop at the first
    // match. Afterwards no sequence refers to the handle.
    for (uint8_t door = 0; door < kDoorCount; ++door) {
        DoorSequence& s = m_seq[door];
        if (s.card.handle == handle || s.first.handle == handle) {
            ResetAccessState(door);
            if (IAccessKeypad* keypad = Keypad(door))
                keypad->EndPinWait();
        }
    }
}

bool CAccess::OnSecondCardTimer(uint32_t owner)
{
    for (uint8_t door = 0; door < kDoorCount; ++door) {
        CDoor* d = Door(door);
        if (d == nullptr || d->GetHandle() != owner)
            continue;
        DoorSequence& s = m_seq[door];
        // Reported while the first card is still stored; the reset below clears its number.
        if (s.secondCardWait && s.first.handle != nullptr)
            ReportAccessEvent(door, s.first.number, Word(ACCESS_TIMEOUT_SECOND_CARD, 0), 25);
        // Cleared by hand before the reset, so EndSecondCardWait finds no wait and does not stop a
        // timer that has just expired.
        s.secondCardWait = false;
        if (IAccessKeypad* keypad = Keypad(door))
            keypad->EndPinWait();
        ResetAccessState(door);
        return true;
    }
    return false;
}

// ---------------------------------------------------------------------------
// PIN and keypad

uint8_t CAccess::ComparePin(uint8_t door, uint64_t entered, BcdPin cardPin, unsigned length) const
{
    // No digits compared is no match: a length of 0 must not open every door.
    if (length == 0 || length > kMaxPinDigits)
        return 0;
    const ReaderConfiguration* reader = Reader(door);
    bool fiveKey = reader != nullptr && reader->keypadType == 0;
    // Digits are compared from the lowest four bits upwards, and only length of them: an entry of
    // 0x1234 matches a PIN of 0x91234 at length 4.
    for (unsigned i = 0; i < length; ++i) {
        unsigned e = static_cast<unsigned>((entered >> (4 * i)) & 0x0F);
        unsigned c = (cardPin >> (4 * i)) & 0x0F;
        // The exact digit passes on each pad. On the five-key pad key 3 also stands for 4, and key
        // 9 for 0, since (9 + 1) % 10 is 0.
        if (e == c)
            continue;
        // A key of the five-key pad stands for its odd digit and the even one above it.
        if (fiveKey && (e & 1) && e <= 9 && c == (e + 1) % 10)
            continue;
        return 0;
    }
    return 1;
}

void CAccess::ProcessPinEntry(uint8_t door, uint64_t pin)
{
    CDoor* d = Door(door);
    if (d == nullptr || m_cards == nullptr)
        return;
    DoorSequence& s = m_seq[door];
    IAccessKeypad* keypad = Keypad(door);
    // A code without a waiting card is a PIN used alone, which is accepted only at a keypad whose
    // reader is not set to read cards.
    if (!s.waitingForPin) {
        const ReaderConfiguration* reader = Reader(door);
        if (keypad == nullptr || reader == nullptr || reader->cardReader != 0)
            return;
        // The event is posted and not handled at once; it comes back through ProcessAccessEvent
        // and ends in the keypad-locked denial.
        if (keypad->IsLockedOut()) {
            if (m_controller != nullptr)
                m_controller->PostControllerEvent(CONTROLLER_EVENT_KEYPAD_LOCKED_CODE, door, 0, nullptr);
            return;
        }
        CardHandle* handle = nullptr;
        // There is no search on the five-key pad, where each key stands for two digits and one
        // entry could fit several cards.
        if (pin != 0 && pin <= 0xFFFFFFFFull && reader->keypadType != 0)
            handle = m_cards->FindCardByPin(static_cast<BcdPin>(pin));
        if (handle == nullptr) {
            // 16 (no card found for the code) and 17 below (wrong code for the card shown) are
            // signals from this method; ProcessAccessEvent does not pass them on.
            ProcessKeypadEvent(door, 16, 0);
            return;
        }
        uint8_t status = CheckCardStatus(door, handle);
        if (status != ACCESS_GRANTED)
            DecideAccess(door, handle, status, 0, false, nullptr);
        else
            CheckCardAccess(door, handle, false);
        return;
    }
    // The wait ends whatever the code is worth, so each card read allows one try.
    s.waitingForPin = false;
    if (keypad != nullptr)
        keypad->EndPinWait();
    CardHandle* handle = nullptr;
    // The card may have been removed while the digits were typed, so it is looked up again before
    // its PIN is read.
    if (s.card.handle == nullptr || m_cards->FindCard(s.card.number, handle) == 0 || handle == nullptr) {
        Deny(door, 0, ACCESS_DENIED_BAD_KEYPAD_CODE, 1, s.pairedByte);
        return;
    }
    s.card.handle = handle;
    uint8_t length = m_controller != nullptr ? m_controller->definition.pinLength : 0;
    // CheckCardStatus already ran at the card read, so the path resumes at the level check. A PIN
    // length of 0, also used without a controller, matches nothing and leads to the denial.
    if (ComparePin(door, pin, handle->record.pin, length))
        CheckCardAccess(door, handle, s.cardPaired);
    else
        ProcessKeypadEvent(door, 17, 0);
}

void CAccess::ProcessKeypadEvent(uint8_t door, uint16_t subEvent, uint64_t value)
{
    // The typed code is never written to a record (only its place is kept).
    (void)value;
    CDoor* d = Door(door);
    if (d == nullptr)
        return;
    DoorSequence& s = m_seq[door];
    IAccessKeypad* keypad = Keypad(door);
    if (keypad != nullptr)
        keypad->EndPinWait();
    s.waitingForPin = false;
    // Taken now, because Deny and the final reset clear the card.
    CardNumber card = s.card.handle != nullptr ? s.card.number : 0;
    switch (subEvent) {
    case CONTROLLER_EVENT_KEYPAD_LOCKED_CODE:
        Deny(door, 0, ACCESS_DENIED_KEYPAD_LOCKED, 27, s.pairedByte);
        break;
    case CONTROLLER_EVENT_KEYPAD_TIMEOUT:
        // A timeout is reported without Deny, so no denial relay is switched, and the second-card
        // timer has to be stopped here.
        ReportAccessEvent(door, card, Word(ACCESS_TIMEOUT_KEYPAD, 0), 4);
        EndSecondCardWait(door);
        break;
    case CONTROLLER_EVENT_KEYPAD_LOCKED:
        d->PostDoorEvent(28, CDoor::kNoRexIndex);
        break;
    case CONTROLLER_EVENT_KEYPAD_UNLOCKED:
        d->PostDoorEvent(29, CDoor::kNoRexIndex);
        break;
    case 16:
        if (keypad != nullptr)
            keypad->CountWrongCode();
        Deny(door, 0, ACCESS_DENIED_INVALID_KEYPAD_CODE, 1, s.pairedByte);
        break;
    case 17:
        if (keypad != nullptr)
            keypad->CountWrongCode();
        Deny(door, card, ACCESS_DENIED_BAD_KEYPAD_CODE, 5, s.pairedByte);
        break;
    default:
        return;
    }
    // Deny has already reset the sequence; this is needed for the timeout and for the locked and
    // unlocked events, which do not do so themselves.
    ResetAccessSequence(door);
    s.first = {nullptr, 0};
}

// ---------------------------------------------------------------------------
// Floor selection, arming, remote decisions

void CAccess::ProcessFloorSelection(uint8_t door, bool completed)
{
    CDoor* d = Door(door);
    // Doors without an elevator end here as well: completed then stands for a passage made, and
    // not completed for an access that went unused.
    if (d == nullptr || VerifySequenceCards(door))
        return;
    DoorSequence& s = m_seq[door];
    bool elevator = d->HasElevator();
    if (!completed) {
        if (!elevator) {
            if (CDoor::Services().outputs != nullptr) {
                // An unused access takes back its access output and switches output event 2
                // instead.
                CDoor::Services().outputs->ProcessOutputEvents(door, DOOR_OUTPUT_ACCESS, false);
                CDoor::Services().outputs->ProcessOutputEvents(door, 2, true);
            }
        } else {
            ReportAccessEvent(door, s.card.number, Word(ACCESS_TIMEOUT_FLOOR, 0), 8);
        }
    } else if (elevator && m_services.activateSelectedFloor) {
        m_services.activateSelectedFloor(door);
    }
    if (completed) {
        uint8_t count = 0;
        // In other modes nothing is counted or disarmed, but the completed records below are still
        // written, with count 0.
        if (AlwaysLocal()) {
            count = CountPassage(door);
            if (m_services.requestDisarming)
                m_services.requestDisarming(door);
        }
        if (!elevator) {
            // Bit 0 is set in both records, and bit 1 says that this card was the first person in.
            // The current card's bit is shifted up while the first card's already stands there:
            // count 2 gives the words 1 and 3.
            if (s.card.handle != nullptr)
                WriteAccessRecord(kAccessRecordCompleted, door, static_cast<uint16_t>(1 | ((count & 1) << 1)), s.card.number);
            if (s.first.handle != nullptr)
                WriteAccessRecord(kAccessRecordCompleted, door, static_cast<uint16_t>(1 | (count & 2)), s.first.number);
        }
    }
    // A running multi-swipe count keeps the state for the swipes still to come.
    if (d->IsMultiSwipeCounting())
        return;
    ResetAccessState(door);
}

void CAccess::ProcessArmRequest(uint8_t door, bool granted)
{
    CDoor* d = Door(door);
    if (d == nullptr)
        return;
    DoorSequence& s = m_seq[door];
    CardNumber card = s.card.handle != nullptr ? s.card.number : 0;
    if (granted) {
        ReportAccessEvent(door, card, Word(ACCESS_ARM_GRANTED, 0), DOOR_OUTPUT_ARMING_GRANTED);
        // The user code comes from the card record and is 0 when no card is pending.
        if (m_services.sendArmCommand)
            m_services.sendArmCommand(door, s.card.handle != nullptr ? s.card.handle->record.hostValue : 0);
    } else {
        ReportAccessEvent(door, card, Word(ACCESS_ARM_DENIED, 0), DOOR_OUTPUT_ARMING_DENIED);
    }
    // This setting applies to a refused request too; without it the sequence goes on after the
    // request.
    if (d->Definition().relockOnArmingRequest)
        ResetAccessState(door);
}

void CAccess::ProcessPostponeRequest(uint8_t door, bool granted)
{
    CDoor* d = Door(door);
    if (d == nullptr)
        return;
    CardNumber card = GetSequenceCard(door);
    if (granted) {
        ReportAccessEvent(door, card, Word(ACCESS_POSTPONE_GRANTED, 0), DOOR_OUTPUT_POSTPONE_GRANTED);
        d->ActivateRelayFunction(DOOR_RELAY_POSTPONE_GRANTED, true, 0, false);
    } else {
        ReportAccessEvent(door, card, Word(ACCESS_POSTPONE_DENIED, 0), DOOR_OUTPUT_POSTPONE_DENIED);
    }
    // Unlike an arming request, a postpone request ends the sequence whatever the answer and the
    // door settings.
    ResetAccessState(door);
}

void CAccess::ProcessRemoteAccessDecision(uint8_t door, bool deny, bool noUnlock, bool completeAtOnce, uint8_t floor,
                                          uint16_t source)
{
    CDoor* d = Door(door);
    if (d == nullptr)
        return;
    const DoorDefinition& def = d->Definition();
    // The interlock and a floor wait are cleared before the answer is applied, whatever the answer
    // is.
    d->ClearInterlock();
    d->SetWaitingForFloor(false);
    // deny wins over noUnlock. With noUnlock alone neither the lock nor the stored cards are
    // touched, yet the access output is still switched at the end.
    if (deny) {
        ResetAccessState(door);
        KeypadWait(door, m_controller != nullptr ? m_controller->definition.keypadWaitAfterSequence : 0);
    } else if (!noUnlock) {
        KeypadWait(door, m_controller != nullptr ? m_controller->definition.keypadWaitAfterGrant : 0);
        // A closed and locked door with a contact is not completed at once but waits, since its
        // opening can still show the passage.
        bool closedLockedWithContact = HasContact(def) && d->GetState() == DOOR_STATE_CLOSED && !d->IsUnlocked();
        if (completeAtOnce && !d->HasElevator() && !closedLockedWithContact)
            ProcessFloorSelection(door, true);
        else
            d->SetWaitingForFloor(true);
        // An unlock with a source of its own takes the normal time and switches no grant relay.
        if (source != 0) {
            d->SetEventUnlock(true, def.DoorUnlockTime, source, floor, nullptr);
        } else if (HasExtendedAccess(door)) {
            d->SetEventUnlock(true, def.DoorUnlockTimeExtended, UNLOCK_SOURCE_EXTENDED_ONE_TIME_ACCESS, floor, nullptr);
            d->ActivateRelayFunction(DOOR_RELAY_EXTENDED_ACCESS_GRANTED, true, 0, false);
        } else {
            d->SetEventUnlock(true, def.DoorUnlockTime, UNLOCK_SOURCE_ONE_TIME_ACCESS, floor, nullptr);
            d->ActivateRelayFunction(DOOR_RELAY_ACCESS_GRANTED, true, 0, false);
        }
    }
    d->ClearRexState();
    if (CDoor::Services().outputs != nullptr)
        CDoor::Services().outputs->ProcessOutputEvents(door, deny ? 1 : DOOR_OUTPUT_ACCESS, true);
}

// ---------------------------------------------------------------------------
// Sectors

void CAccess::RefreshFullFlags()
{
    for (unsigned s = 1; s <= kSectorCount; ++s) {
        uint32_t limit = m_controller != nullptr ? m_controller->definition.sectors[s - 1].cardLimit : 0;
        // A limit of 0 means that the sector is not limited. With a limit of 50 the flag is set at
        // 50 cards and cleared at 49; for sector 1 this switches relay function 11.
        uint8_t full = limit != 0 && m_sectors[s].count >= limit ? 1 : 0;
        // Only a change reaches the relay, so this may be called after each count.
        if (full == m_sectors[s].full)
            continue;
        m_sectors[s].full = full;
        if (m_services.activateControllerRelay)
            m_services.activateControllerRelay(10 + s, full);
    }
}

void CAccess::MoveCardBetweenSectors(uint8_t oldSector, uint8_t newSector, uint8_t reportDelay)
{
    // A number outside 1 to kSectorCount means no sector: 0 as the old one adds a card and 0 as
    // the new one removes it. A count of 0 is not lowered further.
    if (oldSector >= 1 && oldSector <= kSectorCount && m_sectors[oldSector].count != 0)
        --m_sectors[oldSector].count;
    if (newSector >= 1 && newSector <= kSectorCount)
        ++m_sectors[newSector].count;
    RefreshFullFlags();
    // Each move restarts the countdown, so a burst of moves gives one report at its end. A delay
    // of 0 cancels a pending report.
    m_sectorReportCountdown = reportDelay;
}

void CAccess::ClearSectorCounters()
{
    for (Sector& s : m_sectors)
        s.count = 0;
    RefreshFullFlags();
    m_sectorReportCountdown = kSectorReportDelay;
}

void CAccess::RecountSectors()
{
    for (Sector& s : m_sectors)
        s.count = 0;
    bool passback = false;
    // The walk through the database is made only if some door uses passback, since CountPassage
    // moves cards only at such doors; otherwise the counts stay 0.
    for (unsigned i = 0; i < kDoorCount && !passback; ++i)
        if (CDoor* d = CDoor::GetDoor(i))
            passback = d->Definition().passbackMode != 0;
    if (passback && m_cards != nullptr) {
        // position and key carry the place of the walk from one call to the next.
        uint32_t position = 0;
        CardNumber key = 0;
        CardHandle* handle = nullptr;
        while (m_cards->GetNextCard(position, key, handle) != 0) {
            uint8_t sector = handle != nullptr ? (handle->flags & kHandleSectorMask) : 0;
            if (sector >= 1 && sector <= kSectorCount)
                ++m_sectors[sector].count;
        }
    }
    // Called after the whole count, so the relays do not follow the intermediate numbers.
    RefreshFullFlags();
    m_sectorReportCountdown = kSectorReportDelay;
}

void CAccess::ResetSectorsOnSchedule(uint8_t schedule, bool valid)
{
    // Reacts to the start of a schedule and not to its end. Schedule 0 is refused because it would
    // match each sector whose resetSchedule is 0.
    if (!valid || schedule == 0 || m_controller == nullptr || m_cards == nullptr)
        return;
    // Several sectors may share one schedule, so the loop goes on after a match.
    for (uint8_t s = 1; s <= kSectorCount; ++s)
        if (m_controller->definition.sectors[s - 1].resetSchedule == schedule)
            m_cards->MoveSectorCards(0, s);
}

void CAccess::ReportSectors()
{
    // The sector number takes the record's door place, and an empty sector is reported as well.
    for (uint16_t s = 1; s <= kSectorCount; ++s)
        WriteAccessRecord(kAccessRecordSectorCount, s, 0, m_sectors[s].count);
}

void CAccess::Tick()
{
    // 0 means that no report is pending, and testing it first keeps the countdown from wrapping. A
    // countdown of 3 reports on the third tick.
    if (m_sectorReportCountdown != 0 && --m_sectorReportCountdown == 0)
        ReportSectors();
    // kTotalSector in the sector place marks the total of the card database, which is not the sum
    // of the sector counts.
    if (m_totalReportCountdown != 0 && --m_totalReportCountdown == 0)
        WriteAccessRecord(kAccessRecordSectorCount, kTotalSector, 0, m_cards != nullptr ? m_cards->GetCardCount() : 0);
}
