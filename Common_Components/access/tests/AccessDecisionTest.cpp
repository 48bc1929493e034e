/*
 * Tests the access decision from the controller event to the record, the lock, the relay codes and
 * the keypad calls. Fresh gives each scenario an empty database, known settings and a locked door,
 * after which cards are added and presented. Because OneReport consumes records, a test must read
 * or discard those of one step before it checks the next. Time moves only through RunAccess or an
 * explicit tick, which makes delays exact to the second.
 */
#include "AccessBench.h"

namespace {

// Both numbers fit in 24 bits, which leaves the bits above for a facility code: code 7 with kCard
// gives 0x7123456.
const CardNumber kCard = 0x123456;
const CardNumber kOther = 0x654321;
// These are the codes the door passes with its relay calls, not relay numbers. RelayCode searches
// for them.
const uint16_t kRelayAccessGranted = 265;
const uint16_t kRelayExtendedGranted = 280;
const uint16_t kRelayCardInvalid = 267;
const uint16_t kRelayLevelInvalid = 268;
const uint16_t kRelayOtherDenied = 269;

class AccessDecision : public AccessBench {
public:
    // A fresh door 0, an empty database, factory settings; the last unlock has run out.
    void Fresh(void (*door)(DoorDefinition&) = nullptr)
    {
        // 13 seconds is longer than both unlock times of the bench door, 5 and 12, so an unlock
        // from an earlier case has ended.
        RunAccess(13);
        cards->DeleteAllCards(false);
        // Deleting and freeing are separate steps in the card database; both are needed before the
        // next case adds the same number again.
        cards->FreeDeletedCards();
        ControllerDefinition& def = controller->definition;
        def.localDecisionMode = 1;
        def.facilityCode = 0;
        def.acceptLongCards = 0;
        def.hostLinkMode = 0;
        for (SectorLimit& s : def.sectors)
            s = SectorLimit{};
        access->ClearSectorCounters();
        for (unsigned i = 0; i < kDoorCount; ++i) {
            readerPresent[i] = false;
            readers[i] = ReaderConfiguration{};
            keypads[i] = RecordingKeypad{};
        }
        for (bool& s : schedules)
            s = false;
        // Only schedule 5 is valid, so at the bench door level 2 passes and level 3, which uses
        // schedule 6, does not.
        schedules[5] = true;
        AccessDoor(door);
        controllerRelays.clear();
        // Discards records left by earlier steps, so the next OneReport counts only new ones.
        Reports();
    }
};

// Names the statuses that count as a grant in the table test. Waiting statuses are not among them.
bool IsGrantStatusForTest(uint8_t status)
{
    return status == ACCESS_GRANTED || status == ACCESS_GRANTED_PASSBACK || status == ACCESS_GRANTED_BY_EXCEPTION;
}

// One row of the table test: how to prepare the bench, the number presented and the expected
// result. The prepare functions capture nothing, so they fit a plain function pointer and reach
// the bench through their argument.
struct CardCase {
    const char* what;
    void (*prepare)(AccessDecision&);
    CardNumber presented;
    uint8_t status;
    uint8_t flags;
    bool unlocked;
    uint16_t relayCode;   // a relay code switched on (0: none checked)
};

}  // namespace

// Each row starts from Fresh, presents one card and checks the record, the lock and the relay
// codes together. This catches a decision that is recorded correctly but carried out wrongly, or
// the reverse.
TEST_F(AccessDecision, CardChecksTable)
{
    const CardCase cases[] = {
        {"level at a valid schedule", [](AccessDecision& t) { t.Add(t.Card(kCard, 2)); }, kCard, ACCESS_GRANTED, 0,
         true, kRelayAccessGranted},
        {"level 1 passes everywhere", [](AccessDecision& t) { t.Add(t.Card(kCard, 1)); }, kCard, ACCESS_GRANTED, 0,
         true, kRelayAccessGranted},
        {"unknown card", [](AccessDecision&) {}, kCard, ACCESS_DENIED_CARD_UNKNOWN, 0, false, kRelayOtherDenied},
        {"level without schedule at the door", [](AccessDecision& t) { t.Add(t.Card(kCard, 9)); }, kCard,
         ACCESS_DENIED_ACCESS_LEVEL, 0, false, kRelayLevelInvalid},
        {"level outside its schedule", [](AccessDecision& t) { t.Add(t.Card(kCard, 3)); }, kCard,
         ACCESS_DENIED_SCHEDULE, 0, false, kRelayLevelInvalid},
        {"extended: an additional level is valid",
         [](AccessDecision& t) {
             CardRecord r = t.Card(kCard, 3);
             r.flags = kCardFlagExtended;
             // Level 3 alone would fail on schedule 6. The additional level 2 uses the valid
             // schedule 5, and its place in slot 4 shows that later slots are searched too.
             r.levels[4] = 2;
             t.Add(r);
         },
         kCard, ACCESS_GRANTED, 0, true, kRelayAccessGranted},
        {"extended: the additional level has ended",
         [](AccessDecision& t) {
             CardRecord r = t.Card(kCard, 3);
             r.flags = kCardFlagExtended;
             r.levels[0] = 2;
             // Level 2 would pass, but its end date of 1 June lies before the bench date of 15
             // June. What remains is level 3, outside its schedule.
             r.levelEndDates[0] = MakePackedDate(2024, 6, 1);
             t.Add(r);
         },
         kCard, ACCESS_DENIED_SCHEDULE, 0, false, kRelayLevelInvalid},
        {"exception denies during its schedule",
         [](AccessDecision& t) {
             CardRecord r = t.Card(kCard, 1);
             // A plain schedule number denies while that schedule is valid, and it overrides even
             // level 1, which otherwise passes everywhere.
             r.doorExceptions[0] = 5;
             t.Add(r);
         },
         kCard, ACCESS_DENIED_BY_EXCEPTION, 0, false, kRelayLevelInvalid},
        {"exception grants during its schedule despite a bad level",
         [](AccessDecision& t) {
             CardRecord r = t.Card(kCard, 9);
             // The top bit turns the exception into a grant and the lower bits hold the schedule:
             // 0x85 grants during schedule 5.
             r.doorExceptions[0] = 0x80 | 5;
             t.Add(r);
         },
         kCard, ACCESS_GRANTED_BY_EXCEPTION, 0, true, kRelayAccessGranted},
        {"granting exception outside its schedule: bad level is a schedule denial",
         [](AccessDecision& t) {
             CardRecord r = t.Card(kCard, 9);
             // 0x86 names schedule 6, which is not valid, so the exception does not grant. It
             // still changes the reason: level 9 without an exception gives
             // ACCESS_DENIED_ACCESS_LEVEL.
             r.doorExceptions[0] = 0x80 | 6;
             t.Add(r);
         },
         kCard, ACCESS_DENIED_SCHEDULE, 0, false, kRelayLevelInvalid},
        {"lost card before any date check",
         [](AccessDecision& t) {
             CardRecord r = t.Card(kCard, 1);
             r.flags = kCardFlagLost;
             // The card is also long expired, so the result proves that the lost flag is tested
             // first.
             r.endDate = MakePackedDate(2020, 1, 1);
             t.Add(r);
         },
         kCard, ACCESS_DENIED_LOST, 0, false, kRelayOtherDenied},
        {"expired card",
         [](AccessDecision& t) {
             CardRecord r = t.Card(kCard, 1);
             r.endDate = MakePackedDate(2024, 6, 14);
             t.Add(r);
         },
         kCard, ACCESS_DENIED_CARD_EXPIRED, 0, false, kRelayOtherDenied},
        {"end time today already past",
         [](AccessDecision& t) {
             CardRecord r = t.Card(kCard, 1);
             r.endDate = MakePackedDate(2024, 6, 15);
             // The hour is in the low six bits and the quarter hour above them: 11 + 2 * 64 = 139
             // means 11:30, half an hour before the bench time.
             r.endTime = 11 | (2 << 6);   // 11:30
             t.Add(r);
         },
         kCard, ACCESS_DENIED_CARD_EXPIRED, 0, false, kRelayOtherDenied},
        {"end time today still ahead",
         [](AccessDecision& t) {
             CardRecord r = t.Card(kCard, 1);
             r.endDate = MakePackedDate(2024, 6, 15);
             // 12 + 1 * 64 = 76 means 12:15, so at 12:00 the card still has a quarter of an hour.
             r.endTime = 12 | (1 << 6);   // 12:15
             t.Add(r);
         },
         kCard, ACCESS_GRANTED, 0, true, kRelayAccessGranted},
        {"door disabled",
         [](AccessDecision& t) {
             t.Add(t.Card(kCard, 1));
             t.doors[0]->SetDisabled(true);
         },
         kCard, ACCESS_DENIED_DOOR_DISABLED, 0, false, kRelayOtherDenied},
        {"start date unset after a failed check: bad card status",
         [](AccessDecision& t) {
             CardRecord r = t.Card(kCard, 1);
             // The flag marks a card that failed a date check before. Its start date is still
             // zero, which gives a status denial instead of a pending one.
             r.flags = kCardFlagDateCheck;
             t.Add(r);
         },
         kCard, ACCESS_DENIED_CARD_STATUS, 0, false, kRelayCardInvalid},
        {"facility 0: a 26-bit number is looked up by its low 24 bits",
         [](AccessDecision& t) { t.Add(t.Card(kCard, 1)); }, (CardNumber(2) << 24) | kCard, ACCESS_GRANTED, 0, true,
         kRelayAccessGranted},
        {"facility 7 matches and is cut",
         [](AccessDecision& t) {
             t.controller->definition.facilityCode = 7;
             t.Add(t.Card(kCard, 1));
         },
         (CardNumber(7) << 24) | kCard, ACCESS_GRANTED, 0, true, kRelayAccessGranted},
        {"facility 7, another family",
         [](AccessDecision& t) {
             // The presented number carries facility 8, so the card is refused for its family
             // although its low 24 bits are in the database.
             t.controller->definition.facilityCode = 7;
             t.Add(t.Card(kCard, 1));
         },
         (CardNumber(8) << 24) | kCard, ACCESS_DENIED_INVALID_FAMILY, 0, false, kRelayOtherDenied},
        {"long numbers accepted stay whole",
         [](AccessDecision& t) {
             t.controller->definition.facilityCode = 7;
             t.controller->definition.acceptLongCards = 1;
             // The card is stored under the whole number, and facility 8 is accepted although the
             // controller's code is 7.
             t.Add(t.Card((CardNumber(8) << 24) | kCard, 1));
         },
         (CardNumber(8) << 24) | kCard, ACCESS_GRANTED, 0, true, kRelayAccessGranted},
        {"hard anti-passback, card in sector 2 at a door from 1 to 2",
         [](AccessDecision& t) {
             t.AccessDoor([](DoorDefinition& d) { d.passbackMode = 2, d.fromSector = 1, d.toSector = 2; });
             CardRecord r = t.Card(kCard, 1);
             r.flags = kCardFlagAntiPassback;
             // The card is placed in sector 2, but the door leads out of sector 1, so the card is
             // in the wrong place for it.
             t.Add(r, 2);
         },
         kCard, ACCESS_DENIED_PASSBACK, 0, false, kRelayOtherDenied},
        {"soft anti-passback grants with the bad location",
         [](AccessDecision& t) {
             t.AccessDoor([](DoorDefinition& d) { d.passbackMode = 1, d.fromSector = 1, d.toSector = 2; });
             CardRecord r = t.Card(kCard, 1);
             r.flags = kCardFlagAntiPassback;
             t.Add(r, 2);
         },
         kCard, ACCESS_GRANTED_PASSBACK, 0, true, kRelayAccessGranted},
        {"anti-passback only counts when the controller always decides",
         [](AccessDecision& t) {
             t.AccessDoor([](DoorDefinition& d) { d.passbackMode = 2, d.fromSector = 1, d.toSector = 2; });
             t.controller->definition.localDecisionMode = 0;   // host lost: local, but not always
             // The status bit makes the controller decide for itself although the mode is 0. The
             // same card and door are denied under mode 1, so the grant comes from the mode.
             t.controller->SetStatusBits(1ull << 15, true);
             CardRecord r = t.Card(kCard, 1);
             r.flags = kCardFlagAntiPassback;
             t.Add(r, 2);
         },
         kCard, ACCESS_GRANTED, 0, true, kRelayAccessGranted},
        {"area full",
         [](AccessDecision& t) {
             t.AccessDoor([](DoorDefinition& d) { d.passbackMode = 2, d.fromSector = 1, d.toSector = 2; });
             // Array index 1 is sector 2. The first card fills its single place. The second card
             // stands correctly in sector 1, so only the limit can refuse it.
             t.controller->definition.sectors[1].cardLimit = 1;
             t.controller->definition.sectors[1].refuseWhenFull = 1;
             CardRecord r = t.Card(kOther, 1);
             r.flags = kCardFlagAntiPassback;
             t.Add(r, 2);
             r.cardNumber = kCard;
             t.Add(r, 1);
         },
         kCard, ACCESS_DENIED_AREA_FULL, 0, false, kRelayOtherDenied},
        {"interlock refusal is a denial with the interlock flag",
         [](AccessDecision& t) {
             t.AccessDoor([](DoorDefinition& d) { d.interlockSchedule = 1; });
             t.doors[0]->StartInterlockHold();
             t.Add(t.Card(kCard, 1));
         },
         kCard, ACCESS_DENIED, kAccessFlagInterlock, false, kRelayOtherDenied},
        {"traced card is flagged and drives the trace relay",
         [](AccessDecision& t) {
             CardRecord r = t.Card(kCard, 1);
             r.flags = kCardFlagTraced;
             t.Add(r);
         },
         kCard, ACCESS_GRANTED, kAccessFlagTraced, true, 266},
        {"extended unlock",
         [](AccessDecision& t) {
             CardRecord r = t.Card(kCard, 1);
             r.flags = kCardFlagExtendedUnlock;
             t.Add(r);
         },
         kCard, ACCESS_GRANTED, 0, true, kRelayExtendedGranted},
        {"host decides: reported, not unlocked",
         [](AccessDecision& t) {
             // In mode 2 the controller still evaluates the card and records a grant, but leaves
             // the lock alone.
             t.controller->definition.localDecisionMode = 2;
             t.Add(t.Card(kCard, 1));
         },
         kCard, ACCESS_GRANTED, 0, false, 0},
    };
    for (const CardCase& c : cases) {
        Fresh();
        // Undoes what rows above set on the door and the controller, since Fresh does not reset
        // these two itself.
        doors[0]->SetDisabled(false);
        controller->SetStatusBits(1ull << 15, false);
        c.prepare(*this);
        // Preparing a row may switch relays or write records, so both are cleared just before the
        // card is presented.
        relays.calls.clear();
        Reports();
        Present(c.presented);
        AccessReport r = OneReport();
        // Each expectation prints the row's description, because the line number is the same for
        // all rows.
        EXPECT_EQ(r.code, kAccessRecordAccess) << c.what;
        EXPECT_EQ(r.door, 0) << c.what;
        EXPECT_EQ(r.status(), c.status) << c.what;
        EXPECT_EQ(r.flags(), c.flags) << c.what;
        EXPECT_EQ(doors[0]->IsUnlocked(), c.unlocked) << c.what;
        // The lock output of door 0 is lock 1: driven (1) while unlocked.
        EXPECT_EQ(lockDevice.outputs[1], c.unlocked ? 1 : 3) << c.what;
        if (c.relayCode != 0) {
            EXPECT_TRUE(RelayCode(c.relayCode)) << c.what;
        }
        if (!c.unlocked) {
            EXPECT_FALSE(RelayCode(kRelayAccessGranted)) << c.what;
        }
        if (!IsGrantStatusForTest(c.status)) {
            EXPECT_EQ(access->GetSequenceCard(0), 0u) << c.what << ": a denial ends the sequence";
        }
    }
}

// The first presentation finds the card outside its dates and reports it as expired. That failure
// leaves a mark on the card, and with the mark the second presentation compares the start date and
// reports pending.
TEST_F(AccessDecision, NotYetValidCardReportsExpiredFirstThenPending)
{
    Fresh();
    CardRecord r = Card(kCard, 1);
    // 1 July is after the bench date of 15 June, and no end date is set.
    r.startDate = MakePackedDate(2024, 7, 1);
    Add(r);
    Present(kCard);
    EXPECT_EQ(OneReport().status(), ACCESS_DENIED_CARD_EXPIRED);
    Present(kCard);
    EXPECT_EQ(OneReport().status(), ACCESS_DENIED_CARD_PENDING);
    // Once the start date is reached the card passes and the mark clears.
    SYSTEMTIME later = {2024, 7, 1, 1, 8, 0, 0, 0};
    // Moves the clock to 8:00 on the start date itself, which shows that the first day is already
    // valid.
    ASSERT_TRUE(SetLocalTime(&later));
    Present(kCard);
    EXPECT_EQ(OneReport().status(), ACCESS_GRANTED);
    CardHandle* h = nullptr;
    cards->FindCard(kCard, h);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->record.flags & kCardFlagDateCheck, 0);
    EXPECT_TRUE(h->flags & kHandlePresented);
}

TEST_F(AccessDecision, GrantDrivesTheLockUntilTheUnlockTimeEnds)
{
    Fresh();
    Add(Card(kCard, 1));
    Present(kCard);
    EXPECT_TRUE(doors[0]->IsUnlocked());
    EXPECT_EQ(doors[0]->GetUnlockSource(), UNLOCK_SOURCE_ACCESS);
    EXPECT_TRUE(outputs.IsOn(0, DOOR_OUTPUT_ACCESS));
    // Five seconds is the door's normal unlock time, so the lock must be released exactly now.
    RunAccess(5);
    EXPECT_FALSE(doors[0]->IsUnlocked());
    EXPECT_EQ(lockDevice.outputs[1], 3);
}

// The door has no contact, so the passage counts as complete with the grant and the card moves
// from sector 1 to 2 at once. With a limit of 1 that also makes sector 2 full, which is signalled
// through a controller relay function.
TEST_F(AccessDecision, PassageMovesTheCardToTheDoorsSectorAndCountsIt)
{
    Fresh([](DoorDefinition& d) { d.passbackMode = 2, d.fromSector = 1, d.toSector = 2; });
    controller->definition.sectors[1].cardLimit = 1;
    CardRecord r = Card(kCard, 1);
    r.flags = kCardFlagAntiPassback;
    CardHandle* h = Add(r, 1);
    EXPECT_EQ(access->GetSectorCount(1), 1u);
    Present(kCard);
    EXPECT_EQ(OneReport().status(), ACCESS_GRANTED);
    EXPECT_EQ(h->flags & kHandleSectorMask, 2);
    EXPECT_EQ(access->GetSectorCount(1), 0u);
    EXPECT_EQ(access->GetSectorCount(2), 1u);
    EXPECT_TRUE(access->IsSectorFull(2));
    ASSERT_FALSE(controllerRelays.empty());
    EXPECT_EQ(controllerRelays.back(), (std::pair<uint32_t, uint32_t>{12, 1}));
    // The same card again at the same door is now in the wrong place.
    RunAccess(13);
    Present(kCard);
    EXPECT_EQ(OneReport().status(), ACCESS_DENIED_PASSBACK);
    EXPECT_TRUE(RelayCode(kRelayOtherDenied));
}

TEST_F(AccessDecision, SectorCountsAreReportedAfterTheirDelay)
{
    Fresh();
    Reports();
    // The last argument is the report delay in ticks. After the three moves sector 3 is back at 0
    // and sector 4 holds 2, so the second tick reports 2 for sector 4 and 0 for the other seven.
    access->MoveCardBetweenSectors(0, 3, 2);
    access->MoveCardBetweenSectors(3, 4, 2);
    access->MoveCardBetweenSectors(0, 4, 2);
    access->Tick();
    EXPECT_TRUE(Reports().empty());
    access->Tick();
    std::vector<AccessReport> all = Reports();
    ASSERT_EQ(all.size(), 8u);
    for (unsigned s = 0; s < 8; ++s) {
        EXPECT_EQ(all[s].code, kAccessRecordSectorCount);
        EXPECT_EQ(all[s].door, s + 1);
        EXPECT_EQ(all[s].number, s + 1 == 4 ? 2u : 0u) << s + 1;
    }
    // A count never wraps below zero; sectors outside 1..8 are ignored.
    access->MoveCardBetweenSectors(5, 9, 0);
    EXPECT_EQ(access->GetSectorCount(5), 0u);
    EXPECT_EQ(access->GetSectorCount(9), 0u);
    // The card database asks for the total after a change.
    Add(Card(kOther, 1));
    // Five ticks are enough for the total to fall due. It comes as one record with door 255 in
    // place of a sector number and counts the single card in the database.
    for (int i = 0; i < 5; ++i)
        access->Tick();
    all = Reports();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].door, 255);
    EXPECT_EQ(all[0].number, 1u);
    // The host read the counts: no report is due.
    access->MoveCardBetweenSectors(0, 1, 1);
    // The move asked for a report on the next tick; cancelling must prevent it, and the tick then
    // writes nothing.
    access->CancelSectorCountReport();
    access->Tick();
    EXPECT_TRUE(Reports().empty());
}

// Recounting derives the counts from the sector stored with each card: two cards in sector 3 and
// one in sector 5. A scheduled reset clears both the count and the cards' stored sector, but only
// for sectors tied to that schedule.
TEST_F(AccessDecision, RecountAndScheduledResetOfSectors)
{
    Fresh([](DoorDefinition& d) { d.passbackMode = 1; });
    CardRecord r = Card(kCard, 1);
    Add(r, 3);
    r.cardNumber = kOther;
    Add(r, 3);
    r.cardNumber = 77;
    Add(r, 5);
    access->RecountSectors();
    EXPECT_EQ(access->GetSectorCount(3), 2u);
    EXPECT_EQ(access->GetSectorCount(5), 1u);
    // Index 2 is sector 3. The call with false shows that a schedule that ends does not reset the
    // sector; only its start does.
    controller->definition.sectors[2].resetSchedule = 9;
    access->ResetSectorsOnSchedule(9, false);
    EXPECT_EQ(access->GetSectorCount(3), 2u);
    // Uses the controller's callback instead of a direct call, which also proves that registration
    // connected it.
    controller->onScheduleChanged(9, true, false);
    EXPECT_EQ(access->GetSectorCount(3), 0u);
    EXPECT_EQ(access->GetSectorCount(5), 1u);
    CardHandle* h = nullptr;
    cards->FindCard(kCard, h);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->flags & kHandleSectorMask, 0);
}

// Each case presents a card that needs a PIN, checks the wait and then posts the typed code. On a
// five-key pad each key stands for two digits, so an even digit is typed as the odd key before it
// and 0 as 9: 2480 becomes 1379.
TEST_F(AccessDecision, CardPlusPin)
{
    struct Case {
        const char* what;
        uint8_t keypadType;
        BcdPin cardPin;
        uint64_t entered;
        uint8_t status;
        CardNumber reported;
    } cases[] = {
        {"right PIN", 1, 0x1234, 0x1234, ACCESS_GRANTED, kCard},
        {"wrong PIN", 1, 0x1234, 0x1235, ACCESS_DENIED_BAD_KEYPAD_CODE, kCard},
        {"five-key pad: 2480 typed as 1379", 0, 0x2480, 0x1379, ACCESS_GRANTED, kCard},
        {"twelve-key pad: 1379 is not 2480", 1, 0x2480, 0x1379, ACCESS_DENIED_BAD_KEYPAD_CODE, kCard},
        {"five-key pad: an even card digit is not its own odd key below", 0, 0x2480, 0x3591,
         ACCESS_DENIED_BAD_KEYPAD_CODE, kCard},
    };
    for (const Case& c : cases) {
        Fresh();
        readerPresent[0] = true;
        readers[0].cardReader = 1;
        readers[0].keypadPresent = 1;
        readers[0].keypadType = c.keypadType;
        // Schedule 5 is valid, so the card's PIN flag takes effect; the last part of the test uses
        // schedule 6 to show the opposite.
        readers[0].cardPlusPinSchedule = 5;
        CardRecord r = Card(kCard, 1);
        r.flags = kCardFlagNeedsPin;
        r.pin = c.cardPin;
        Add(r);
        Present(kCard);
        AccessReport wait = OneReport();
        EXPECT_EQ(wait.status(), ACCESS_WAITING_KEYPAD) << c.what;
        EXPECT_EQ(keypads[0].pinWaits, 1) << c.what;
        EXPECT_TRUE(access->IsWaitingForPin(0)) << c.what;
        EXPECT_FALSE(doors[0]->IsUnlocked()) << c.what;
        // A card while the PIN is awaited is ignored.
        Present(kOther);
        EXPECT_TRUE(Reports().empty()) << c.what;
        Post(CONTROLLER_EVENT_PIN_ENTERED, 0, c.entered);
        AccessReport done = OneReport();
        EXPECT_EQ(done.status(), c.status) << c.what;
        EXPECT_EQ(done.number, c.reported) << c.what;
        EXPECT_EQ(doors[0]->IsUnlocked(), c.status == ACCESS_GRANTED) << c.what;
        // A wrong PIN must also reach the keypad's counter, which a lock-out depends on.
        EXPECT_EQ(keypads[0].wrong, c.status == ACCESS_GRANTED ? 0 : 1) << c.what;
        EXPECT_FALSE(access->IsWaitingForPin(0)) << c.what;
    }
    // Outside the card-plus-PIN schedule the card alone opens.
    Fresh();
    readerPresent[0] = true;
    // The fields in order: card reader, no two-card schedule, keypad present, option 0, twelve
    // keys, card-plus-PIN schedule 6.
    readers[0] = ReaderConfiguration{1, 0, 1, 0, 1, 6, {}};
    CardRecord r = Card(kCard, 1);
    r.flags = kCardFlagNeedsPin;
    Add(r);
    Present(kCard);
    EXPECT_EQ(OneReport().status(), ACCESS_GRANTED);
}

// The length decides how many digits are compared, counted from the end: with 3, 0x9234 and 0x1234
// both give 234 and match. A length of 0 or 9 is refused, even for equal values.
TEST_F(AccessDecision, ComparePinNeedsDigitsToCompare)
{
    Fresh();
    EXPECT_EQ(access->ComparePin(0, 0x1234, 0x1234, 4), 1);
    EXPECT_EQ(access->ComparePin(0, 0x9234, 0x1234, 3), 1) << "only the last digits count";
    EXPECT_EQ(access->ComparePin(0, 0x1234, 0x5678, 0), 0) << "length 0 matches nothing";
    EXPECT_EQ(access->ComparePin(0, 0x12345678, 0x12345678, 9), 0);
    // Through the decision: a PIN length of 0 never lets a card in.
    controller->definition.pinLength = 0;
    readerPresent[0] = true;
    readers[0] = ReaderConfiguration{1, 0, 1, 0, 1, 5, {}};
    CardRecord r = Card(kCard, 1);
    r.flags = kCardFlagNeedsPin;
    r.pin = 0x1234;
    Add(r);
    Present(kCard);
    Reports();
    // With a length of 0 no digits are left to compare, so a careless comparison would accept this
    // code. The door must stay locked.
    Post(CONTROLLER_EVENT_PIN_ENTERED, 0, 0x9999);
    EXPECT_EQ(OneReport().status(), ACCESS_DENIED_BAD_KEYPAD_CODE);
    EXPECT_FALSE(doors[0]->IsUnlocked());
}

// With card reading off, a typed PIN alone identifies the card. A match is recorded under the
// card's number, while an unknown or refused code is recorded with number 0.
TEST_F(AccessDecision, PinOnlyAccessAndTypedCodesAreNeverRecorded)
{
    Fresh();
    readerPresent[0] = true;
    readers[0] = ReaderConfiguration{0, 0, 1, 0, 1, 0, {}};
    CardRecord r = Card(kCard, 1);
    r.pin = 0x4711;
    Add(r);
    Post(CONTROLLER_EVENT_PIN_ENTERED, 0, 0x4711);
    AccessReport granted = OneReport();
    EXPECT_EQ(granted.status(), ACCESS_GRANTED);
    EXPECT_EQ(granted.number, kCard);
    EXPECT_TRUE(doors[0]->IsUnlocked());

    RunAccess(13);
    Post(CONTROLLER_EVENT_PIN_ENTERED, 0, 0x8642);
    AccessReport unknown = OneReport();
    EXPECT_EQ(unknown.status(), ACCESS_DENIED_INVALID_KEYPAD_CODE);
    EXPECT_EQ(unknown.number, 0u) << "the typed code stays out of the record";
    EXPECT_EQ(keypads[0].wrong, 1);

    // A locked-out keypad refuses the code with its own status.
    keypads[0].lockedOut = true;
    // The code is the one that opened the door above, so only the lock-out can be the reason for
    // the refusal.
    Post(CONTROLLER_EVENT_PIN_ENTERED, 0, 0x4711);
    AccessReport locked = OneReport();
    EXPECT_EQ(locked.status(), ACCESS_DENIED_KEYPAD_LOCKED);
    EXPECT_EQ(locked.number, 0u);
    EXPECT_FALSE(doors[0]->IsUnlocked());

    // A reader that reads cards takes no PIN alone.
    keypads[0].lockedOut = false;
    // The same PIN now gives neither a grant nor a denial: the event is dropped without a record.
    readers[0].cardReader = 1;
    Post(CONTROLLER_EVENT_PIN_ENTERED, 0, 0x4711);
    EXPECT_TRUE(Reports().empty());
}

TEST_F(AccessDecision, KeypadEvents)
{
    Fresh();
    readerPresent[0] = true;
    readers[0] = ReaderConfiguration{1, 0, 1, 0, 1, 5, {}};
    CardRecord r = Card(kCard, 1);
    r.flags = kCardFlagNeedsPin;
    Add(r);
    Present(kCard);
    Reports();
    // The time-out record names the card whose PIN was awaited, and the sequence ends, so the next
    // card starts afresh.
    Post(CONTROLLER_EVENT_KEYPAD_TIMEOUT, 0, 0);
    AccessReport timeout = OneReport();
    EXPECT_EQ(timeout.status(), ACCESS_TIMEOUT_KEYPAD);
    EXPECT_EQ(timeout.number, kCard);
    EXPECT_FALSE(access->IsWaitingForPin(0));
    EXPECT_EQ(access->GetSequenceCard(0), 0u);
    EXPECT_TRUE(outputs.IsOn(0, 4)) << "keypad statuses switch their output event whoever decides";

    // A card read on a locked-out keypad's reader.
    keypads[0].lockedOut = true;
    // The lock-out applies to the reader as a whole, so even a card read is refused.
    Present(kCard);
    AccessReport locked = OneReport();
    EXPECT_EQ(locked.status(), ACCESS_DENIED_KEYPAD_LOCKED);
    EXPECT_TRUE(outputs.IsOn(0, 27));

    // Locking and unlocking the keypad are written as door events, not as access records, so they
    // are checked in the door bench's list.
    records.clear();
    Post(CONTROLLER_EVENT_KEYPAD_LOCKED, 0, 0);
    Post(CONTROLLER_EVENT_KEYPAD_UNLOCKED, 0, 0);
    EXPECT_EQ(DoorEvents(), (std::vector<uint16_t>{28, 29}));
}

// Covers the four ways a pair can end or begin again: a different second card, the same card
// twice, a time-out and a new card after it. The first card never unlocks the door by itself.
TEST_F(AccessDecision, TwoCardRule)
{
    Fresh();
    readerPresent[0] = true;
    readers[0].cardReader = 1;
    readers[0].twoCardSchedule = 5;
    Add(Card(kCard, 1));
    Add(Card(kOther, 1));

    Present(kCard);
    AccessReport wait = OneReport();
    EXPECT_EQ(wait.status(), ACCESS_WAITING_SECOND_CARD);
    EXPECT_FALSE(doors[0]->IsUnlocked());
    EXPECT_TRUE(access->IsWaitingForSecondCard(0));
    Present(kOther);
    std::vector<AccessReport> both = Reports();
    // The second card is recorded before the first one, and both as granted, so the host sees who
    // took part.
    ASSERT_EQ(both.size(), 2u);
    EXPECT_EQ(both[0].status(), ACCESS_GRANTED);
    EXPECT_EQ(both[0].number, kOther);
    EXPECT_EQ(both[1].status(), ACCESS_GRANTED);
    EXPECT_EQ(both[1].number, kCard);
    EXPECT_TRUE(doors[0]->IsUnlocked());

    // The same card twice.
    RunAccess(13);
    Present(kCard);
    Reports();
    // One person must not pass as two: the repeated card is refused and the wait ends as well.
    Present(kCard);
    AccessReport same = OneReport();
    EXPECT_EQ(same.status(), ACCESS_DENIED_SECOND_CARD);
    EXPECT_FALSE(doors[0]->IsUnlocked());
    EXPECT_FALSE(access->IsWaitingForSecondCard(0));

    // No second card in time.
    Present(kCard);
    Reports();
    // The bench sets a wait of 30 seconds. After 29 nothing is reported, and one more second
    // brings the time-out.
    RunAccess(29);
    EXPECT_TRUE(Reports().empty());
    RunAccess(1);
    AccessReport late = OneReport();
    EXPECT_EQ(late.status(), ACCESS_TIMEOUT_SECOND_CARD);
    EXPECT_EQ(late.number, kCard);
    EXPECT_FALSE(access->IsWaitingForSecondCard(0));
    // A card after the time-out starts a new pair.
    Present(kOther);
    EXPECT_EQ(OneReport().status(), ACCESS_WAITING_SECOND_CARD);
}

// Deleting the waiting card must reach the access decision, or it would keep the number of a card
// that no longer exists. The next card then counts as a first card.
TEST_F(AccessDecision, DeletedFirstCardEndsThePair)
{
    Fresh();
    readerPresent[0] = true;
    readers[0].twoCardSchedule = 5;
    Add(Card(kCard, 1));
    Add(Card(kOther, 1));
    Present(kCard);
    Reports();
    cards->DeleteCard(kCard);
    EXPECT_FALSE(access->IsWaitingForSecondCard(0));
    EXPECT_EQ(access->GetFirstCard(0), 0u);
    cards->FreeDeletedCards();
    Present(kOther);
    EXPECT_EQ(OneReport().status(), ACCESS_WAITING_SECOND_CARD);
}

// While the alarm is armed only a card with the door's postpone level gets in: level 2 passes
// here, while level 1 is refused although it normally passes everywhere.
TEST_F(AccessDecision, AlarmSystemArmedAndCardUseLimit)
{
    Fresh([](DoorDefinition& d) { d.postponeLevel = 2; });
    bool armed = true;
    int limit = 0;
    // Both callbacks refer to the local variables, so changing armed or limit later in the test
    // changes their answers at once.
    access->Services().isAlarmArmed = [&](uint8_t) { return armed; };
    access->Services().checkCardUseCount = [&](uint8_t, CardNumber, bool) { return limit; };
    Add(Card(kCard, 1));
    Add(Card(kOther, 2));
    Present(kCard);
    EXPECT_EQ(OneReport().status(), ACCESS_DENIED_DOOR_ARMED);
    Present(kOther);
    EXPECT_EQ(OneReport().status(), ACCESS_GRANTED);
    RunAccess(13);
    armed = false;
    limit = 1;
    Present(kCard);
    EXPECT_EQ(OneReport().status(), ACCESS_DENIED_USE_LIMIT);
    EXPECT_FALSE(doors[0]->IsUnlocked());
}

TEST_F(AccessDecision, RemoteDecisionArmingAndPostpone)
{
    Fresh();
    // With all flags false the host's decision is a plain grant. The two calls after it set one
    // flag each and must leave the door locked.
    access->ProcessRemoteAccessDecision(0, false, false, false, 0, 0);
    EXPECT_TRUE(doors[0]->IsUnlocked());
    EXPECT_EQ(doors[0]->GetUnlockSource(), UNLOCK_SOURCE_ONE_TIME_ACCESS);
    EXPECT_TRUE(outputs.IsOn(0, DOOR_OUTPUT_ACCESS));
    RunAccess(13);
    access->ProcessRemoteAccessDecision(0, true, false, false, 0, 0);
    EXPECT_FALSE(doors[0]->IsUnlocked());
    EXPECT_TRUE(outputs.IsOn(0, 1));
    access->ProcessRemoteAccessDecision(0, false, true, false, 0, 0);
    EXPECT_FALSE(doors[0]->IsUnlocked());

    CardRecord r = Card(kCard, 1);
    // The arm command sent for this card carries its host value, so a distinctive number shows
    // where the code came from.
    r.hostValue = 4321;
    Add(r);
    Present(kCard);
    Reports();
    // An arm request carries no card number; the record names the card presented just before. The
    // value 1 means that the request was granted.
    Post(CONTROLLER_EVENT_ARM_REQUEST, 0, 1);
    AccessReport arm = OneReport();
    EXPECT_EQ(arm.status(), ACCESS_ARM_GRANTED);
    EXPECT_EQ(arm.number, kCard);
    EXPECT_EQ(armCodes, (std::vector<uint32_t>{4321}));
    Post(CONTROLLER_EVENT_POSTPONE_REQUEST, 0, 0);
    EXPECT_EQ(OneReport().status(), ACCESS_POSTPONE_DENIED);
    Post(CONTROLLER_EVENT_POSTPONE_REQUEST, 0, 1);
    EXPECT_EQ(OneReport().status(), ACCESS_POSTPONE_GRANTED);
    EXPECT_TRUE(RelayCode(279));
}

TEST_F(AccessDecision, ControllerEventsReachTheDecision)
{
    Fresh();
    // Door 0 comes from Fresh; door 5 is installed as well because the inverted read is expected
    // there.
    AccessDoor(nullptr, 5);
    Add(Card(kCard, 1));
    // Reader 1's inverted read belongs to door 5.
    Present(kCard, 1, CONTROLLER_EVENT_CARD_READ_INVERTED);
    AccessReport inverted = OneReport();
    EXPECT_EQ(inverted.door, 5);
    EXPECT_EQ(inverted.status(), ACCESS_GRANTED);
    EXPECT_TRUE(doors[5]->IsUnlocked());
    // An embedded date that has passed.
    Post(CONTROLLER_EVENT_CARD_DATE_EXPIRED, 0, kOther);
    AccessReport expired = OneReport();
    EXPECT_EQ(expired.status(), ACCESS_EMBEDDED_DATE_EXPIRED);
    EXPECT_EQ(expired.number, kOther);
    // Doors out of range and undefined doors are ignored.
    Present(kCard, 16);
    Post(CONTROLLER_EVENT_CARD_DATE_EXPIRED, 200, kOther);
    // Door 9 is within range but was not defined in this test, unlike 16 and 200, which lie
    // outside the table.
    Present(kCard, 9);
    EXPECT_TRUE(Reports().empty());
    // The tick reaches the sector reports.
    access->MoveCardBetweenSectors(0, 1, 1);
    // A delay of one tick is enough for one controller second to write the eight sector records.
    controller->OnSecondTick();
    EXPECT_EQ(Reports().size(), 8u);
}

// A door with a contact completes a passage only after the grant, so the card keeps its sector at
// first. The floor selection then writes the completion record, moves the card to sector 3 and
// ends the sequence.
TEST_F(AccessDecision, DoorWithContactCompletesThePassageOnFloorSelection)
{
    Fresh([](DoorDefinition& d) {
        d.contactIsInput = 1;
        d.contactNumber = 0;
        d.passbackMode = 2;
        d.toSector = 3;
    });
    CardRecord r = Card(kCard, 1);
    r.flags = kCardFlagAntiPassback;
    CardHandle* h = Add(r);
    Present(kCard);
    EXPECT_EQ(OneReport().status(), ACCESS_GRANTED);
    EXPECT_TRUE(doors[0]->IsUnlocked());
    EXPECT_EQ(h->flags & kHandleSectorMask, 0) << "no passage before the door opens";
    Post(CONTROLLER_EVENT_FLOOR_SELECTION, 0, 1);
    AccessReport done = OneReport();
    EXPECT_EQ(done.code, kAccessRecordCompleted);
    EXPECT_EQ(done.word & 1, 1);
    EXPECT_EQ(done.number, kCard);
    EXPECT_EQ(h->flags & kHandleSectorMask, 3);
    EXPECT_EQ(access->GetSequenceCard(0), 0u);
}

// The operator's unlock must survive a card grant. The record carries the door-open flag, the
// unlock source stays the operator, and the relay code for a grant is not sent, because the door
// was not unlocked anew.
TEST_F(AccessDecision, DoorHeldUnlockedIsFlaggedAndNotUnlockedAgain)
{
    Fresh();
    Add(Card(kCard, 1));
    doors[0]->PermanentAction(true, ACTIVATION_MODE_MANUAL, 0, UNLOCK_SOURCE_OPERATOR);
    // Removes the relay calls of the operator's unlock, so the final check sees only those of the
    // card.
    relays.calls.clear();
    Present(kCard);
    AccessReport r = OneReport();
    EXPECT_EQ(r.status(), ACCESS_GRANTED);
    EXPECT_EQ(r.flags(), kAccessFlagDoorOpen);
    EXPECT_EQ(doors[0]->GetUnlockSource(), UNLOCK_SOURCE_OPERATOR);
    EXPECT_FALSE(RelayCode(kRelayAccessGranted));
}
