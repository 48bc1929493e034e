/*
 * Drives a card manager through adding, finding, deleting, converting host records, and saving and
 * loading its two files, and checks results down to single bytes. Each fixture test gets a fresh
 * board root, then a controller, then a manager built on that controller. Changes post events into
 * the controller's queue, and the tests drain that queue to see what was announced and in which
 * order. Callbacks on the manager record card moves, forgotten handles and counter resets. Tests
 * that go through the controller, by component id, event or factory defaults, first register the
 * manager as its owner. The card and sector files in the RamDisk folder are the state that passes
 * from one manager to the next.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <vector>
#include "access/CCardManager.h"
#include "core/CController.h"
#include "core/tests/TempBoardRoot.h"
#include "platform/CSortedIndex.h"
#include "platform/TFileStreamParity.h"

namespace {

// A file that cannot be opened gives an empty vector, so a missing file shows up as a failed
// comparison and not as an exception.
std::vector<uint8_t> ReadFile(const std::string& path)
{
    std::ifstream f(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// Replaces the whole file. The stream closes on return, so the bytes are on disk before the next
// call loads them.
void WriteFile(const std::string& path, const std::vector<uint8_t>& bytes)
{
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Writes the low byte first whatever the host's byte order: 75 becomes 4B 00 00 00.
void PutU32(std::vector<uint8_t>& v, uint32_t x)
{
    for (int i = 0; i < 4; ++i)
        v.push_back(static_cast<uint8_t>(x >> (8 * i)));
}

// Appends the checksum trailer of the checksummed file stream.
std::vector<uint8_t> WithChecksum(std::vector<uint8_t> v)
{
    // The sum is worked out as an argument, before PutU32 appends anything, so it covers the
    // content without the trailer itself.
    PutU32(v, TFileStreamParity::Checksum(v.data(), v.size()));
    return v;
}

// Zeroes every byte first, because later tests compare whole records with memcmp and against file
// bytes. The extended flag stays off, which makes this a basic record.
CardRecord Basic(CardNumber number, BcdPin pin = 0)
{
    CardRecord r;
    memset(&r, 0, sizeof(r));
    r.cardNumber = number;
    r.pin = pin;
    r.accessLevel = 1;
    return r;
}

// Lets a temporary be passed where a pointer is wanted. The temporary dies at the end of the full
// expression, so the pointer must not be kept past the call.
const CardRecord* Ptr(const CardRecord& r) { return &r; }

SYSTEMTIME At(int y, int mo, int d, int h, int mi, int s)
{
    SYSTEMTIME t = {};
    t.wYear = static_cast<WORD>(y);
    t.wMonth = static_cast<WORD>(mo);
    t.wDay = static_cast<WORD>(d);
    t.wHour = static_cast<WORD>(h);
    t.wMinute = static_cast<WORD>(mi);
    t.wSecond = static_cast<WORD>(s);
    return t;
}

// The tests share one controller and one manager, and the helpers below read them only through
// public calls. The manager keeps working on the controller it was given, so the controller has to
// outlive it.
class CardManager : public TempBoardRoot {
protected:
    void SetUp() override
    {
        // The root must exist before the manager is built, since the constructor already reads
        // CardSyncs.DAT from it.
        TempBoardRoot::SetUp();
        controller.reset(new CController(false));
        manager.reset(new CCardManager(controller.get()));
        ASSERT_TRUE(manager->IsReady());
    }
    void TearDown() override
    {
        // Teardown runs in the reverse order of SetUp: the manager goes while its controller and
        // the board root are still there.
        manager.reset();
        controller.reset();
        TempBoardRoot::TearDown();
    }
    // The events posted so far as (type, sub) pairs.
    std::vector<std::pair<uint16_t, uint16_t>> Events()
    {
        // Taking an event removes it from the queue, so each call returns only what was posted
        // since the last one. A bare Events() call therefore serves to discard the noise of a
        // test's preparation.
        std::vector<std::pair<uint16_t, uint16_t>> out;
        ControllerEvent e;
        while (controller->TakeControllerEvent(&e))
            out.emplace_back(e.type, e.sub);
        return out;
    }
    // Walks the database from position 0 until GetNextCard reports the end. The order is kept as
    // delivered, so the tests can check sorting as well as content.
    std::vector<CardNumber> Numbers()
    {
        std::vector<CardNumber> out;
        uint32_t position = 0;
        CardNumber key = 0;
        CardHandle* handle = nullptr;
        while (manager->GetNextCard(position, key, handle))
            out.push_back(key);
        return out;
    }
    // 0xFF marks an unknown card and keeps it apart from sector 0, which a known card without a
    // sector has.
    uint8_t SectorOf(CardNumber n)
    {
        CardHandle* h = nullptr;
        return manager->FindCard(n, h) ? (h->flags & kHandleSectorMask) : 0xFF;
    }

    std::unique_ptr<CController> controller;
    std::unique_ptr<CCardManager> manager;
};

// Ids 21 and 22 are the same component types that the save tests pass to SaveComponentTypeById: 21
// for the cards, 22 for the card syncs.
typedef std::pair<uint16_t, uint16_t> Ev;
const Ev kCardsModified(CONTROLLER_EVENT_COMPONENT_MODIFIED, 21);
const Ev kSyncsModified(CONTROLLER_EVENT_COMPONENT_MODIFIED, 22);
const Ev kFreeDeleted(CONTROLLER_EVENT_FREE_DELETED_CARDS, 0);

}  // namespace

TEST(CardConventions, BcdAndPackedDates)
{
    // Each decimal digit takes one nibble, so 1234 reads the same in hexadecimal. Eight digits
    // fill the 32 bits.
    EXPECT_EQ(CCardManager::BinaryToBcd(1234), 0x1234u);
    EXPECT_EQ(BcdToBinary(CCardManager::BinaryToBcd(1234)), 1234u);
    // Nine digits: the ninth (leading) digit is lost.
    EXPECT_EQ(CCardManager::BinaryToBcd(987654321), 0x87654321u);
    // 0x1F is 1 * 10 + 15 = 25: the nibble is weighted without a range check.
    EXPECT_EQ(BcdToBinary(0x0000001Fu), 25u);   // a nibble above 9 is taken as it is

    // March is binary 011. Its lowest bit goes to bit 7 of the first byte, giving 21 + 128 = 0x95,
    // and the remaining 01 to the bottom of the second, giving 40 + 1 = 0x29.
    PackedDate d = MakePackedDate(2021, 3, 5);
    uint8_t bytes[2];
    memcpy(bytes, &d, 2);
    EXPECT_EQ(bytes[0], 21 | 0x80);        // year, lowest month bit
    EXPECT_EQ(bytes[1], (5 << 3) | 1);     // day, upper month bits
    EXPECT_TRUE(PackedDateIsSet(d));
    // A date counts as set only with both a month and a day, so a zero in either one means no
    // date.
    EXPECT_FALSE(PackedDateIsSet(MakePackedDate(2021, 0, 5)));
    EXPECT_FALSE(PackedDateIsSet(MakePackedDate(2021, 3, 0)));
}

// The results are 0 for valid, 1 for not yet started and 2 for expired. The time is passed in,
// which lets each limit be tested one second to either side.
TEST(CardValidity, DatesTable)
{
    struct Case {
        const char* what;
        PackedDate start, end;
        uint8_t endTime;
        unsigned level;
        PackedDate levelEnd;   // of level 3
        SYSTEMTIME now;
        int expected;
    };
    const PackedDate mar5 = MakePackedDate(2021, 3, 5);
    const PackedDate jun1 = MakePackedDate(2021, 6, 1);
    // End time 0x4F expires the card at 15:15:00, while 0x8A on a level end date expires it at
    // 10:00:00. Level 13 lies past the twelve levels a record holds and counts as expired. The
    // 2040 dates lie beyond the range of a signed 32-bit time, where a wrapped value would turn
    // both answers round.
    const Case cases[] = {
        {"before the start day", mar5, 0, 0, 0, 0, At(2021, 3, 4, 23, 59, 59), 1},
        {"start day from midnight", mar5, 0, 0, 0, 0, At(2021, 3, 5, 0, 0, 0), 0},
        {"end time 0x4F, a second early", 0, mar5, 0x4F, 0, 0, At(2021, 3, 5, 15, 14, 59), 0},
        {"end time 0x4F reached", 0, mar5, 0x4F, 0, 0, At(2021, 3, 5, 15, 15, 0), 2},
        {"after the end day", 0, mar5, 0x4F, 0, 0, At(2021, 3, 6, 0, 0, 0), 2},
        {"level 13 whatever the dates", 0, 0, 0, 13, 0, At(2021, 1, 1, 0, 0, 0), 2},
        {"day 0 imposes nothing", MakePackedDate(2099, 3, 0), MakePackedDate(2001, 3, 0), 0, 0, 0,
         At(2021, 1, 1, 0, 0, 0), 0},
        {"month 0 imposes nothing", MakePackedDate(2099, 0, 5), MakePackedDate(2001, 0, 5), 0, 0, 0,
         At(2021, 1, 1, 0, 0, 0), 0},
        {"level end uses the hour only", 0, 0, 0x8A, 3, jun1, At(2021, 6, 1, 9, 59, 59), 0},
        {"level end hour reached", 0, 0, 0x8A, 3, jun1, At(2021, 6, 1, 10, 0, 0), 2},
        {"level 0 ignores level dates", 0, 0, 0x8A, 0, jun1, At(2021, 7, 1, 0, 0, 0), 0},
        {"end date past 2038", 0, MakePackedDate(2040, 1, 1), 0, 0, 0, At(2039, 6, 1, 12, 0, 0), 0},
        {"start date past 2038", MakePackedDate(2040, 1, 1), 0, 0, 0, 0, At(2039, 6, 1, 12, 0, 0), 1},
    };
    for (const Case& c : cases) {
        CardRecord r = Basic(1);
        r.startDate = c.start;
        r.endDate = c.end;
        r.endTime = c.endTime;
        // Levels count from 1 and the array from 0, so level 3 has its end date at index 2. The
        // level 0 case sets the same date and must ignore it.
        r.levelEndDates[2] = c.levelEnd;
        EXPECT_EQ(CCardManager::CheckValidityDates(r, c.level, c.now), c.expected) << c.what;
    }
    // The local-time form: a card without dates is valid now.
    EXPECT_EQ(CCardManager::CheckValidityDates(Basic(1), 0), 0);
}

// The third argument of AddOrUpdateCard asks for a modified event. The first four adds leave it
// off, so the list at the end holds only the later ones.
TEST_F(CardManager, AddUpdateFindIterateInOrder)
{
    // The numbers come unsorted. 0x100000000 has 32 zero low bits, so a comparison cut to 32 bits
    // would take it for 0 and sort it first.
    for (CardNumber n : {5ull, 1ull, 0x100000000ull, 3ull})
        EXPECT_EQ(manager->AddOrUpdateCard(Ptr(Basic(n)), 0, false, false), 1);
    // Number 0 is refused, and although an event is asked for, none is posted.
    CardRecord zero = Basic(0);
    EXPECT_EQ(manager->AddOrUpdateCard(&zero, 0, true, false), 0);
    EXPECT_EQ(Numbers(), (std::vector<CardNumber>{1, 3, 5, 0x100000000ull}));
    EXPECT_EQ(manager->GetCardCount(), 4u);
    // The unary plus copies the field into a plain value. The record is packed, and the test
    // macros take references, which cannot bind to a packed field.
    EXPECT_EQ(+manager->GetCardAtPosition(1)->record.cardNumber, 3u);
    EXPECT_EQ(manager->GetCardAtPosition(4), nullptr);

    CardHandle* h = nullptr;
    ASSERT_EQ(manager->FindCard(3, h), 1);
    CardHandle* before = h;
    // A newly added card carries the changed flag, which later decides whether it may be evicted
    // without force.
    EXPECT_EQ(h->flags & kHandleChanged, kHandleChanged);
    // A failed search also sets the handle to null, so an old result cannot be mistaken for a hit.
    EXPECT_EQ(manager->FindCard(4, h), 0);
    EXPECT_EQ(h, nullptr);

    // An update keeps the handle; a basic record leaves no extended bytes.
    CardRecord ext = Basic(3, 0x4321);
    ext.flags = kCardFlagExtended;
    ext.levels[11] = 9;
    ASSERT_EQ(manager->AddOrUpdateCard(&ext, 0, true, false), 1);
    ASSERT_EQ(manager->FindCard(3, h), 1);
    EXPECT_EQ(h, before);
    EXPECT_EQ(+h->record.pin, 0x4321u);
    EXPECT_EQ(h->record.levels[11], 9);
    ASSERT_EQ(manager->AddOrUpdateCard(Ptr(Basic(3)), 0, true, false), 1);
    // Read through the old handle without a new search: the basic update overwrote the same record
    // and zeroed the extended part.
    EXPECT_EQ(h->record.levels[11], 0);
    EXPECT_EQ(manager->GetCardCount(), 4u);
    EXPECT_EQ(Events(), (std::vector<Ev>{kCardsModified, kCardsModified}));
}

// Deleting takes a card out of the database at once but keeps its handle in memory until the free
// event is processed, because others may still hold the pointer.
TEST_F(CardManager, DeletedCardIsParkedUntilEvent28)
{
    // Without this registration the controller would have no manager to hand the free event to.
    RegisterCardManagerOwner(controller.get(), manager.get());
    std::vector<CardHandle*> forgotten;
    manager->onForgetCard = [&](CardHandle* h) { forgotten.push_back(h); };
    int recounts = 0;
    manager->onRecountSectors = [&] { ++recounts; };
    ASSERT_EQ(manager->AddOrUpdateCard(Ptr(Basic(7)), 2, false, false), 1);
    ASSERT_EQ(manager->AddOrUpdateCard(Ptr(Basic(8)), 0, false, false), 1);
    Events();
    CardHandle* held = nullptr;
    ASSERT_EQ(manager->FindCard(7, held), 1);

    // The result is 0 although the card existed and is gone afterwards, so it must not be read as
    // a failure.
    EXPECT_EQ(manager->DeleteCard(7), 0);
    EXPECT_EQ(forgotten, std::vector<CardHandle*>{held});
    EXPECT_EQ(held->valid, 0);   // still readable: parked, not freed
    EXPECT_EQ(+held->record.cardNumber, 7u);
    EXPECT_EQ(manager->DeletedCardCount(), 1u);
    EXPECT_EQ(manager->CardSyncCount(), 0u);
    CardHandle* h = nullptr;
    EXPECT_EQ(manager->FindCard(7, h), 0);
    EXPECT_EQ(manager->GetCardCount(), 1u);
    std::vector<Ev> events = Events();
    // Card 7 sat in sector 2, so its sync entry is removed first and announced before the card
    // change. The request to free comes last.
    EXPECT_EQ(events, (std::vector<Ev>{kSyncsModified, kCardsModified, kFreeDeleted}));

    // An unknown card still posts both events.
    manager->DeleteCard(99);
    EXPECT_EQ(Events(), (std::vector<Ev>{kCardsModified, kFreeDeleted}));

    // A number deleted twice before the free keeps both handles parked.
    ASSERT_EQ(manager->AddOrUpdateCard(Ptr(Basic(7)), 0, false, false), 1);
    manager->DeleteCard(7);
    // The count is 2 and not 3: deleting the unknown card 99 parked nothing.
    EXPECT_EQ(manager->DeletedCardCount(), 2u);

    // The event is handed over directly, as this controller runs no thread that would take it from
    // the queue.
    ControllerEvent e = {};
    e.type = CONTROLLER_EVENT_FREE_DELETED_CARDS;
    controller->ProcessControllerEvent(e);
    // From here on the held pointer must not be used, since its slot may go to another card.
    EXPECT_EQ(manager->DeletedCardCount(), 0u);
    EXPECT_EQ(recounts, 1);
    // Freed slots are used again.
    ASSERT_EQ(manager->AddOrUpdateCard(Ptr(Basic(9)), 0, false, false), 1);
    ASSERT_EQ(manager->AddOrUpdateCard(Ptr(Basic(10)), 0, false, false), 1);
    ASSERT_EQ(manager->FindCard(10, h), 1);
    EXPECT_EQ(Numbers(), (std::vector<CardNumber>{8, 9, 10}));
}

TEST_F(CardManager, FindByPinFirstInNumberOrderAndNeverByZero)
{
    // Card 50 is added before card 20 with the same PIN, so a search in order of arrival would
    // give the wrong one.
    manager->AddOrUpdateCard(Ptr(Basic(50, 0x1234)), 0, false, false);
    manager->AddOrUpdateCard(Ptr(Basic(20, 0x1234)), 0, false, false);
    manager->AddOrUpdateCard(Ptr(Basic(30, 0x9999)), 0, false, false);
    manager->AddOrUpdateCard(Ptr(Basic(10)), 0, false, false);   // no PIN
    ASSERT_NE(manager->FindCardByPin(0x1234), nullptr);
    EXPECT_EQ(+manager->FindCardByPin(0x1234)->record.cardNumber, 20u);
    EXPECT_EQ(+manager->FindCardByPin(0x9999)->record.cardNumber, 30u);
    EXPECT_EQ(manager->FindCardByPin(0x5555), nullptr);
    // Card 10 does hold PIN 0, yet the search must not return it: 0 means that the card has no
    // PIN.
    EXPECT_EQ(manager->FindCardByPin(0), nullptr);
    manager->DeleteCard(20);
    // Once card 20 is deleted, the next card with that PIN takes over.
    EXPECT_EQ(+manager->FindCardByPin(0x1234)->record.cardNumber, 50u);
}

// A sector assignment lives in two places, the handle's flags and the card sync list, and each
// real change is also reported to the sector counters through the callback.
TEST_F(CardManager, SectorsFollowCardSyncsAndCounters)
{
    std::vector<std::vector<int>> moves;
    // Records old sector, new sector and the third value. SetCardSector passes its own last
    // argument on as that value.
    manager->onMoveCardBetweenSectors = [&](uint8_t o, uint8_t n, uint8_t d) { moves.push_back({o, n, d}); };
    manager->AddOrUpdateCard(Ptr(Basic(1)), 3, false, false);
    manager->AddOrUpdateCard(Ptr(Basic(2)), 15, false, false);   // 15 on a new card: none
    manager->AddOrUpdateCard(Ptr(Basic(3)), 9, false, false);    // out of range: none
    EXPECT_EQ(SectorOf(1), 3);
    EXPECT_EQ(SectorOf(2), 0);
    EXPECT_EQ(SectorOf(3), 0);
    EXPECT_EQ(manager->CardSyncCount(), 1u);
    Events();

    CardHandle* h = nullptr;
    manager->FindCard(2, h);
    manager->SetCardSector(h, 4, 1);
    manager->SetCardSector(h, 15, 1);   // keep
    manager->SetCardSector(h, 4, 1);    // unchanged: nothing
    // Three calls give one event: 15 means keep the sector, and setting the sector a card already
    // has is no change.
    EXPECT_EQ(Events(), std::vector<Ev>{kSyncsModified});
    manager->AddOrUpdateCard(Ptr(Basic(2)), 15, false, false);   // update keeps it
    EXPECT_EQ(SectorOf(2), 4);

    // The target comes first and the source second: cards in sector 3 go to 6, and card 2 in
    // sector 4 stays.
    manager->MoveSectorCards(6, 3);
    EXPECT_EQ(SectorOf(1), 6);
    EXPECT_EQ(SectorOf(2), 4);
    // Source 255 stands for every sector. Moving to sector 0 also drops the sync entries.
    manager->MoveSectorCards(0, 255);
    EXPECT_EQ(SectorOf(1), 0);
    EXPECT_EQ(SectorOf(2), 0);
    EXPECT_EQ(manager->CardSyncCount(), 0u);
    // One event for each MoveSectorCards call, not for each card: the second call moved two cards.
    EXPECT_EQ(Events(), (std::vector<Ev>{kSyncsModified, kSyncsModified}));
    // The refused sectors 15 and 9 leave no trace here, so the counters are not told of a move
    // from 0 to 0.
    EXPECT_EQ(moves, (std::vector<std::vector<int>>{{0, 3, 5}, {0, 4, 1}, {3, 6, 5}, {6, 0, 5}, {4, 0, 5}}));
}

TEST_F(CardManager, CapacityAndEviction)
{
    // Multiples of ten leave gaps, so 7 and 8 are new cards later on and sort before all the
    // others.
    for (CardNumber n = 1; n <= CCardManager::kMaxCards; ++n)
        ASSERT_EQ(manager->AddOrUpdateCard(Ptr(Basic(n * 10)), 0, false, false), 1);
    ASSERT_EQ(manager->GetCardCount(), CCardManager::kMaxCards);
    // Every card carries the changed flag: only force evicts, and it takes the first.
    EXPECT_EQ(manager->AddOrUpdateCard(Ptr(Basic(7)), 0, true, false), 0);
    // The event is posted even though the card was refused, so it does not prove that something
    // was stored.
    EXPECT_EQ(Events(), std::vector<Ev>{kCardsModified});
    CardHandle* h = nullptr;
    EXPECT_EQ(manager->FindCard(7, h), 0);
    EXPECT_EQ(manager->AddOrUpdateCard(Ptr(Basic(7)), 0, false, true), 1);
    // Forced eviction took card 10, the lowest number at that moment.
    EXPECT_EQ(manager->FindCard(10, h), 0);
    EXPECT_EQ(manager->FindCard(7, h), 1);
    EXPECT_EQ(manager->GetCardCount(), CCardManager::kMaxCards);
    // Updating a known card needs no room.
    EXPECT_EQ(manager->AddOrUpdateCard(Ptr(Basic(20, 0x11)), 0, false, false), 1);

    // Without force, the last card lacking the changed flag goes.
    for (CardNumber n : {30ull, 500ull, 9000ull}) {
        // Three cards lose the flag, so the test can tell the last candidate from the first: 9000
        // must go while 500 stays.
        ASSERT_EQ(manager->FindCard(n, h), 1);
        h->flags &= static_cast<uint8_t>(~kHandleChanged);
    }
    EXPECT_EQ(manager->AddOrUpdateCard(Ptr(Basic(8)), 0, false, false), 1);
    EXPECT_EQ(manager->FindCard(9000, h), 0);
    EXPECT_EQ(manager->FindCard(500, h), 1);
    EXPECT_EQ(manager->GetCardCount(), CCardManager::kMaxCards);
}

// The host sends two layouts that share the same bytes. The extended flag of the output record
// selects between them, and the length decides how much of the extended one is read.
TEST_F(CardManager, HostRecordConversion)
{
    HostCardRecord in;
    memset(&in, 0, sizeof(in));
    // The input is 0x65. Bit 5 comes out as 0x40, the incoming bit 6 is dropped and the low bits
    // 0x05 pass through, which gives 0x45.
    in.hostFlags = 0x20 | 0x40 | 0x05;   // web flag, ignored bit 6, flags 0 and 2
    in.accessLevel = 7;
    in.pin = 98765;
    // Bit 25 is lost in the conversion while long numbers are not accepted, leaving 0x123456. With
    // acceptLongCards set, all 64 bits are kept.
    in.cardNumber = (1ull << 25) | 0x123456;   // 26 bits
    in.startDate = MakePackedDate(2021, 1, 2);
    in.endDate = MakePackedDate(2022, 3, 4);
    uint8_t* b = reinterpret_cast<uint8_t*>(&in);
    b[kHostBasicValue] = 0xAA;
    b[kHostBasicDoors + 15] = 0x85;
    b[kHostBasicEndTime] = 0x4F;

    CardRecord out;
    memset(&out, 0, sizeof(out));
    manager->ConvertHostCardRecord(out, in, 40);
    EXPECT_EQ(+out.cardNumber, 0x123456u);   // long numbers not accepted
    EXPECT_EQ(out.flags, 0x45);
    EXPECT_EQ(+out.pin, 0x98765u);
    EXPECT_EQ(out.accessLevel, 7);
    EXPECT_EQ(+out.startDate, +in.startDate);
    EXPECT_EQ(+out.endDate, +in.endDate);
    EXPECT_EQ(+out.hostValue, 0xAAu);
    EXPECT_EQ(out.doorExceptions[15], 0x85);
    EXPECT_EQ(out.endTime, 0x4F);
    controller->definition.acceptLongCards = 1;
    in.cardNumber = 0x1122334455667788ull;
    manager->ConvertHostCardRecord(out, in, 40);
    EXPECT_EQ(+out.cardNumber, 0x1122334455667788ull);

    // Extended layout; levels 7-12 only with 43 bytes or more.
    memset(b + 19, 0, sizeof(in) - 19);
    // Each slot gets its own value, so a wrong offset or a swapped block shows in the result. Only
    // the low byte of each two-byte date is filled.
    for (int i = 0; i < 6; ++i) {
        b[kHostExtLevels1 + i] = static_cast<uint8_t>(i + 1);
        b[kHostExtLevels7 + i] = static_cast<uint8_t>(i + 7);
        b[kHostExtDates1 + 2 * i] = static_cast<uint8_t>(0x10 + i);
        b[kHostExtDates7 + 2 * i] = static_cast<uint8_t>(0x20 + i);
    }
    b[kHostExtDoors] = 0x81;
    // The value is stored low byte first, so its fourth byte ends up on top: 0xBB000000.
    b[kHostExtValue + 3] = 0xBB;
    b[kHostExtEndTime] = 0x0C;
    // 42 and 43 are the two sides of the limit. At 42 bytes levels 7 to 12 and their dates must
    // stay zero, while the first six are still taken.
    for (unsigned length : {42u, 43u}) {
        memset(&out, 0, sizeof(out));
        // Set before the call, since the host flags used here do not carry the extended bit. The
        // conversion has to leave it in place.
        out.flags = kCardFlagExtended;
        manager->ConvertHostCardRecord(out, in, length);
        EXPECT_EQ(out.flags & kCardFlagExtended, kCardFlagExtended);
        EXPECT_EQ(out.levels[5], 6);
        EXPECT_EQ(out.levelEndDates[5] & 0xFF, 0x15);
        EXPECT_EQ(out.levels[6], length >= 43 ? 7 : 0) << length;
        EXPECT_EQ(out.levelEndDates[11] & 0xFF, length >= 43 ? 0x25 : 0) << length;
        EXPECT_EQ(out.doorExceptions[0], 0x81);
        EXPECT_EQ(+out.hostValue, 0xBB000000u);
        EXPECT_EQ(out.endTime, 0x0C);
    }
}

TEST_F(CardManager, HostLoadAndProcessCard)
{
    std::vector<uint8_t> doorsAsked;
    // Only door 2 has a reader. The list of questions also shows for which doors the manager asks
    // at all.
    manager->doorHasReader = [&](uint8_t door) {
        doorsAsked.push_back(door);
        return door == 2;
    };
    HostCardRecord in;
    memset(&in, 0, sizeof(in));
    in.hostFlags = 0x80;
    in.cardNumber = 4242;
    in.sector = 5;
    // 75 bytes is the longest record taken. At 76 nothing is stored and no door is asked.
    EXPECT_EQ(manager->ProcessHostCardRecord(true, in, true, 2, 76), 0);   // too long: ignored
    EXPECT_EQ(manager->GetCardCount(), 0u);
    EXPECT_EQ(manager->ProcessHostCardRecord(true, in, true, 2, 75), 1);
    CardHandle* h = nullptr;
    ASSERT_EQ(manager->FindCard(4242, h), 1);
    EXPECT_EQ(h->record.flags & kCardFlagExtended, kCardFlagExtended);
    EXPECT_EQ(h->flags & kHandleSectorMask, 5);
    // The queue is read by hand because Events() drops the value, which carries the card number
    // here.
    ControllerEvent e;
    bool cardRead = false;
    while (controller->TakeControllerEvent(&e))
        if (e.type == CONTROLLER_EVENT_CARD_READ) {
            cardRead = true;
            EXPECT_EQ(e.sub, 2);
            EXPECT_EQ(e.value, 4242u);
        }
    EXPECT_TRUE(cardRead);
    // No reader on door 3, and door 16 is out of range: nothing presented.
    EXPECT_EQ(manager->ProcessHostCardRecord(false, in, true, 3, 75), 1);
    manager->ProcessHostCardRecord(false, in, true, 16, 75);
    EXPECT_EQ(manager->FindCard(4242, h), 0);
    for (const Ev& ev : Events())
        EXPECT_NE(ev.first, CONTROLLER_EVENT_CARD_READ);
    // Door 16 is missing from the list: its range is tested before the callback is called.
    EXPECT_EQ(doorsAsked, (std::vector<uint8_t>{2, 3}));
}

TEST_F(CardManager, CardsFileByteForByteAndBack)
{
    RegisterCardManagerOwner(controller.get(), manager.get());
    // Eight different bytes make any mistake in the byte order of the number visible.
    CardRecord ext = Basic(0x0102030405060708ull, 0x1234);
    ext.flags = kCardFlagExtended | kCardFlagTraced;
    ext.levels[0] = 3;
    ext.levelEndDates[11] = MakePackedDate(2030, 12, 31);
    ext.endTime = 0x4F;
    CardRecord basic = Basic(9, 0x77);
    basic.doorExceptions[3] = 0x82;
    basic.levels[0] = 0xEE;   // beyond a basic record: never stored
    manager->AddOrUpdateCard(&ext, 0, false, false);
    manager->AddOrUpdateCard(&basic, 0, false, false);
    ASSERT_TRUE(controller->SaveComponentTypeById(21, 0));

    std::vector<uint8_t> expected;
    PutU32(expected, 21);
    PutU32(expected, 75);
    CardRecord basicBlock = basic;
    // A basic record ends at byte 39, and 39 + 36 = 75 fills the block. This wipes the 0xEE, just
    // as the manager does when it stores the card.
    memset(reinterpret_cast<uint8_t*>(&basicBlock) + 39, 0, 36);
    // The file follows number order, so card 9 comes first although it was added second.
    for (const CardRecord* r : {&basicBlock, &ext}) {
        const uint8_t* p = reinterpret_cast<const uint8_t*>(r);
        expected.insert(expected.end(), p, p + 75);
    }
    EXPECT_EQ(ReadFile(Path("/RamDisk/Cards.DAT")), WithChecksum(expected));

    // A second manager reads the file, so the comparison covers what was written and not what the
    // first one still holds in memory.
    CCardManager loaded(controller.get());
    EXPECT_EQ(loaded.LoadCards(), 1);
    ASSERT_EQ(loaded.GetCardCount(), 2u);
    CardHandle* h = nullptr;
    ASSERT_EQ(loaded.FindCard(+ext.cardNumber, h), 1);
    EXPECT_EQ(memcmp(&h->record, &ext, 75), 0);
    ASSERT_EQ(loaded.FindCard(9, h), 1);
    EXPECT_EQ(memcmp(&h->record, &basicBlock, 75), 0);
}

TEST_F(CardManager, DamagedCardsFilesAreRefused)
{
    // The cut is made before the checksum is added, so the sum still matches and only the form of
    // the file is wrong.
    auto file = [](uint32_t type, uint32_t size, std::vector<CardRecord> records, size_t cut) {
        std::vector<uint8_t> v;
        PutU32(v, type);
        PutU32(v, size);
        for (const CardRecord& r : records) {
            const uint8_t* p = reinterpret_cast<const uint8_t*>(&r);
            v.insert(v.end(), p, p + 75);
        }
        v.resize(v.size() - cut);
        return WithChecksum(v);
    };
    std::vector<uint8_t> good = file(21, 75, {Basic(1), Basic(2)}, 0);
    std::vector<uint8_t> badSum = good;
    // Byte 20 lies in the first record, behind the 8 header bytes. The sum was made before the bit
    // was flipped and no longer fits.
    badSum[20] ^= 1;
    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
        bool beforeAnyRecord;   // refused before a record is read
    } cases[] = {
        {"checksum", badSum, true},
        {"type", file(22, 75, {Basic(1)}, 0), true},
        {"record size 39", file(21, 39, {Basic(1)}, 0), true},
        {"part of a block", file(21, 75, {Basic(1), Basic(2)}, 10), true},
        {"card number 0", file(21, 75, {Basic(1), Basic(0), Basic(3)}, 0), false},
        {"header only, cut", std::vector<uint8_t>(WithChecksum({21, 0, 0})), true},
        {"empty", {}, true},
    };
    for (const Case& c : cases) {
        WriteFile(Path("/RamDisk/Cards.DAT"), c.bytes);
        EXPECT_EQ(manager->LoadCards(), 0) << c.what;
        // This holds for the card number 0 case too, where a good record comes before the bad one:
        // a load that fails midway leaves no cards behind.
        EXPECT_EQ(manager->GetCardCount(), 0u) << c.what;
    }
    // Into cards already held, the sum and the form are tested before any
    // record is taken: the held cards stay as they were.
    manager->AddOrUpdateCard(Ptr(Basic(7)), 0, false, false);
    for (const Case& c : cases) {
        // A file that fails midway has already touched the database, so the promise about held
        // cards does not cover it.
        if (!c.beforeAnyRecord)
            continue;
        WriteFile(Path("/RamDisk/Cards.DAT"), c.bytes);
        EXPECT_EQ(manager->LoadCards(), 0) << c.what;
        EXPECT_EQ(Numbers(), std::vector<CardNumber>{7}) << c.what;
    }
    manager->DeleteAllCards(false);
    unlink(Path("/RamDisk/Cards.DAT").c_str());
    EXPECT_EQ(manager->LoadCards(), 0);
    WriteFile(Path("/RamDisk/Cards.DAT"), good);
    EXPECT_EQ(manager->LoadCards(), 1);
    EXPECT_EQ(manager->GetCardCount(), 2u);
    // Out of order, a number twice: the later block wins.
    manager->DeleteAllCards(false);
    CardRecord again = Basic(5, 0x55);
    WriteFile(Path("/RamDisk/Cards.DAT"), file(21, 75, {Basic(5), Basic(2), again}, 0));
    EXPECT_EQ(manager->LoadCards(), 1);
    // Loading sorts the blocks itself and does not rely on the order in the file.
    EXPECT_EQ(Numbers(), (std::vector<CardNumber>{2, 5}));
    EXPECT_EQ(+manager->GetCardAtPosition(1)->record.pin, 0x55u);
    // More cards than the database holds: refused before any is added.
    manager->DeleteAllCards(false);
    std::vector<uint8_t> huge;
    PutU32(huge, 21);
    PutU32(huge, 75);
    // Filling with 1 gives every block the same nonzero number. Added one by one they would make a
    // single card, so only a check of the file's size can refuse them.
    huge.resize(8 + 75ull * (CCardManager::kMaxCards + 1), 1);
    WriteFile(Path("/RamDisk/Cards.DAT"), WithChecksum(huge));
    EXPECT_EQ(manager->LoadCards(), 0);
    EXPECT_EQ(manager->GetCardCount(), 0u);
}

TEST_F(CardManager, FailedSaveIsReportedAndOldFileKept)
{
    manager->AddOrUpdateCard(Ptr(Basic(1)), 0, false, false);
    ASSERT_EQ(manager->SaveCards(), 1);
    std::vector<uint8_t> before = ReadFile(Path("/RamDisk/Cards.DAT"));
    manager->AddOrUpdateCard(Ptr(Basic(2)), 0, false, false);
    // The replacement cannot be put in place over a folder of that name.
    ASSERT_EQ(rename(Path("/RamDisk/Cards.DAT").c_str(), Path("/RamDisk/keep").c_str()), 0);
    ASSERT_EQ(mkdir(Path("/RamDisk/Cards.DAT").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(Path("/RamDisk/Cards.DAT/x").c_str(), 0755), 0);
    EXPECT_EQ(manager->SaveCards(), 0);
    RegisterCardManagerOwner(controller.get(), manager.get());
    // The failure must also travel up through the controller to whoever asked it to save.
    EXPECT_FALSE(controller->SaveComponentTypeById(21, 0));
    EXPECT_EQ(ReadFile(Path("/RamDisk/keep")), before);
}

TEST_F(CardManager, CardSyncsSavedAppliedAndValidated)
{
    RegisterCardManagerOwner(controller.get(), manager.get());
    // Card n gets sector n + 1, so the three cards are in sectors 2, 3 and 4.
    for (CardNumber n : {1ull, 2ull, 3ull})
        manager->AddOrUpdateCard(Ptr(Basic(n)), static_cast<uint8_t>(n + 1), false, false);
    ASSERT_TRUE(controller->SaveComponentTypeById(22, 0));
    ASSERT_EQ(manager->SaveCards(), 1);
    std::vector<uint8_t> expected;
    // The header is 9 bytes: magic, a zero byte and the count. Each entry has 12 bytes: the
    // number's low and high half, then the sector.
    PutU32(expected, CSortedIndex::kFileMagic);
    expected.push_back(0);
    PutU32(expected, 3);
    for (uint32_t n : {1u, 2u, 3u}) {
        PutU32(expected, n);
        PutU32(expected, 0);
        PutU32(expected, n + 1);
    }
    std::vector<uint8_t> syncs = ReadFile(Path("/RamDisk/CardSyncs.DAT"));
    EXPECT_EQ(syncs, expected);
    // The first manager must be gone before the file is edited, so that it cannot write its own
    // list over the edit.
    manager.reset();

    // Entry 2 holds sector 9; entry 3 names card 4, which is unknown.
    std::vector<uint8_t> edited = expected;
    // 9 + 12 + 8 = 29 is the sector of the second entry, and 9 + 24 = 33 the card number of the
    // third.
    edited[9 + 12 + 8] = 9;
    edited[9 + 24] = 4;
    WriteFile(Path("/RamDisk/CardSyncs.DAT"), edited);
    CCardManager loaded(controller.get());
    RegisterCardManagerOwner(controller.get(), &loaded);
    ASSERT_EQ(loaded.LoadCards(), 1);
    // Reading the file tests only its form. The bad sector and the unknown card are still counted
    // until ApplyCardSyncs checks them against the cards.
    EXPECT_EQ(loaded.CardSyncCount(), 3u);
    Events();
    EXPECT_EQ(loaded.ApplyCardSyncs(), 1);
    // Two entries are dropped, but the change is announced once.
    EXPECT_EQ(Events(), std::vector<Ev>{kSyncsModified});
    EXPECT_EQ(loaded.CardSyncCount(), 1u);
    CardHandle* h = nullptr;
    ASSERT_EQ(loaded.FindCard(1, h), 1);
    EXPECT_EQ(h->flags & kHandleSectorMask, 2);
    for (CardNumber n : {2ull, 3ull}) {
        ASSERT_EQ(loaded.FindCard(n, h), 1);
        EXPECT_EQ(h->flags & kHandleSectorMask, 0);
    }

    // Files whose size or order does not hold up are not trusted.
    std::vector<uint8_t> shortFile = expected;
    // Twelve bytes are one entry, so the count says 3 while only 2 follow.
    shortFile.resize(shortFile.size() - 12);
    std::vector<uint8_t> unordered = expected;
    unordered[9] = 5;   // entry 1: card 5 before card 2
    std::vector<uint8_t> longCount = expected;
    // Byte 5 is the low byte of the count, which now claims 255 entries.
    longCount[5] = 0xFF;
    for (const auto& bad : {shortFile, unordered, longCount}) {
        WriteFile(Path("/RamDisk/CardSyncs.DAT"), bad);
        CSortedIndex probe(AnsiString("/RamDisk/CardSyncs.DAT"), 10, true);
        EXPECT_EQ(probe.Count(), 0u);
        // Written again because the probe has already opened the same path, and the manager should
        // meet the bad file as it was.
        WriteFile(Path("/RamDisk/CardSyncs.DAT"), bad);
        CCardManager m(nullptr);
        EXPECT_EQ(m.CardSyncCount(), 0u);
        // With an empty list there is nothing to apply, which counts as success even without a
        // controller.
        EXPECT_EQ(m.ApplyCardSyncs(), 1);
    }
}

// Nothing is saved explicitly: the sector has to be on disk by the time the first manager is gone.
TEST_F(CardManager, SectorFileSurvivesShutdown)
{
    manager->AddOrUpdateCard(Ptr(Basic(11)), 6, false, false);
    manager.reset();
    CCardManager again(controller.get());
    // The cards themselves were not saved, so card 11 is added anew. Sector 0 on this add must not
    // erase the entry read from the file, or ApplyCardSyncs would have nothing to restore.
    again.AddOrUpdateCard(Ptr(Basic(11)), 0, false, false);
    again.ApplyCardSyncs();
    CardHandle* h = nullptr;
    ASSERT_EQ(again.FindCard(11, h), 1);
    EXPECT_EQ(h->flags & kHandleSectorMask, 6);
}

TEST_F(CardManager, FullCardSyncsStillChangesAndRemoves)
{
    std::vector<uint8_t> v;
    PutU32(v, CSortedIndex::kFileMagic);
    v.push_back(0);
    PutU32(v, CCardManager::kMaxCards);
    // The numbers have to ascend, since a list out of order is refused as a whole.
    for (uint32_t n = 1; n <= CCardManager::kMaxCards; ++n) {
        PutU32(v, n);
        PutU32(v, 0);
        PutU32(v, 1);
    }
    // The old manager goes before the file is written, and the new one reads it in its
    // constructor.
    manager.reset();
    WriteFile(Path("/RamDisk/CardSyncs.DAT"), v);
    manager.reset(new CCardManager(controller.get()));
    ASSERT_EQ(manager->CardSyncCount(), CCardManager::kMaxCards);
    manager->UpdateCardSync(200000, 3, false);   // a new entry: refused
    EXPECT_EQ(manager->CardSyncCount(), CCardManager::kMaxCards);
    manager->UpdateCardSync(5, 4, false);
    // Sector 0 removes the entry, while the line before only changes one. Together they lower the
    // count by exactly one.
    manager->UpdateCardSync(6, 0, false);
    EXPECT_EQ(manager->CardSyncCount(), CCardManager::kMaxCards - 1);
    // An event is asked for here, yet none may appear: card 0 is turned away before anything is
    // posted.
    manager->UpdateCardSync(0, 3, true);   // card 0: ignored
    EXPECT_TRUE(Events().empty());
}

TEST_F(CardManager, DeleteAllCardsAndFactoryDefaults)
{
    RegisterCardManagerOwner(controller.get(), manager.get());
    int forgotten = 0, cleared = 0;
    manager->onForgetCard = [&](CardHandle*) { ++forgotten; };
    manager->onClearSectorCounters = [&] { ++cleared; };
    manager->AddOrUpdateCard(Ptr(Basic(1)), 2, false, false);
    manager->AddOrUpdateCard(Ptr(Basic(2)), 0, false, false);
    Events();
    // Each card is reported as forgotten, but the sector counters are cleared once for the whole
    // run. The syncs are announced before the cards, as in a single delete.
    manager->DeleteAllCards(true);
    EXPECT_EQ(manager->GetCardCount(), 0u);
    EXPECT_EQ(manager->CardSyncCount(), 0u);
    EXPECT_EQ(forgotten, 2);
    EXPECT_EQ(cleared, 1);
    EXPECT_EQ(Events(), (std::vector<Ev>{kSyncsModified, kCardsModified}));

    manager->AddOrUpdateCard(Ptr(Basic(3)), 0, false, false);
    // The reset reaches the manager through its registration. The add that follows shows that the
    // emptied database can be used again at once.
    controller->SetFactoryDefaults();
    EXPECT_EQ(manager->GetCardCount(), 0u);
    EXPECT_EQ(manager->FindCardByPin(1), nullptr);
    EXPECT_EQ(manager->AddOrUpdateCard(Ptr(Basic(4)), 0, false, false), 1);
    EXPECT_EQ(Numbers(), std::vector<CardNumber>{4});
}
