/*
 * Keeps the card database in memory and on the RAM disk, and checks cards against their dates.
 * Records live in pooled chunks of handles; the card index maps a number to a slot value, a second
 * index holds sectors and a third holds deleted cards. Records enter from the host or the card
 * file through AddOrUpdateCard or the loader's faster path, and sector changes run through
 * ChangeSector, which keeps flags, counters and sector index together. A deleted card is parked
 * until the controller's event calls FreeDeletedCards, so its handle stays readable meanwhile.
 * Cards must be loaded before the sector entries are applied.
 */
#include "access/CCardManager.h"

#include <cstddef>
#include <cstring>
#if defined(__GLIBC__)
#include <malloc.h>
#endif
#include <new>
#include "core/CController.h"
#include "platform/AnsiString.h"
#include "platform/BoardPath.h"
#include "platform/CMemoryAllocation.h"
#include "platform/CSortedIndex.h"
#include "platform/DebugLog.h"
#include "platform/TFileStreamParity.h"
#include "platform/WinApi.h"

namespace {
const char* const kCardsFile = "/RamDisk/Cards.DAT";
const char* const kCardSyncsFile = "/RamDisk/CardSyncs.DAT";
const unsigned kCardIndexCapacity = 10000;
const unsigned kSyncIndexCapacity = 10000;
const unsigned kDeletedIndexCapacity = 1000;
// Sectors 1 to 8 have an entry in the sector index; sector 0 is expressed by having no entry.
const uint8_t kMaxSector = 8;

inline uint32_t Low(CardNumber n) { return static_cast<uint32_t>(n); }
inline uint32_t High(CardNumber n) { return static_cast<uint32_t>(n >> 32); }

// A local time as one number that orders like the time itself. Calendar
// fields are compared directly so that dates up to 2127 (the packed year's
// range) need no 32-bit seconds count.
uint64_t TimeKey(unsigned year, unsigned month, unsigned day, unsigned hour, unsigned minute, unsigned second)
{
    // Every step shifts by two decimal digits, so fields below 100 cannot run into each other:
    // 2024-05-06 07:08:09 becomes 20240506070809. That is beyond 32 bits, hence the widening of
    // the year before the first multiplication.
    return ((((static_cast<uint64_t>(year) * 100 + month) * 100 + day) * 100 + hour) * 100 + minute) * 100 + second;
}

// Seconds are 0, so the key stands for the first instant of that minute; comparing with >= makes
// the limit itself already count as reached.
uint64_t DateKey(PackedDate d, unsigned hour, unsigned minute)
{
    return TimeKey(PackedDateYear(d), PackedDateMonth(d), PackedDateDay(d), hour, minute, 0);
}

// Reads byte by byte, lowest first, so p needs no alignment and the result does not depend on the
// processor's byte order.
uint32_t GetU32(const uint8_t* p)
{
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
           (static_cast<uint32_t>(p[3]) << 24);
}

void PutU32(uint8_t* p, uint32_t v)
{
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
    p[2] = static_cast<uint8_t>(v >> 16);
    p[3] = static_cast<uint8_t>(v >> 24);
}

inline uint8_t* Bytes(CardRecord& r) { return reinterpret_cast<uint8_t*>(&r); }
// The record's own flag decides how many bytes count. Copies use this size so that whatever lies
// behind a basic record is never taken as extended data.
inline unsigned RecordSize(const CardRecord& r)
{
    return (r.flags & kCardFlagExtended) ? kExtendedCardRecordSize : kBasicCardRecordSize;
}
}  // namespace

CCardManager::CCardManager(CController* controller)
    : m_ready(0), m_cards(nullptr), m_deleted(nullptr), m_syncs(nullptr), m_controller(controller), m_parkedCount(0)
{
    // Initialize returns 0 on success; after a failure the object exists without indexes, and the
    // methods fall back on their null tests.
    if (Initialize() == 0)
        m_ready = 1;
}

CCardManager::~CCardManager()
{
    // The other components may be gone already.
    onMoveCardBetweenSectors = nullptr;
    onClearSectorCounters = nullptr;
    onRecountSectors = nullptr;
    onCardCountReport = nullptr;
    onForgetCard = nullptr;
    // ReleaseCards, called from here, would report each card through onForgetCard, so the
    // callbacks have to be emptied before this call.
    Destroy();
}

int CCardManager::Initialize()
{
    // A repeated call starts from nothing: existing cards, parked slots and indexes go first, so
    // no old slot value survives into the new indexes.
    Destroy();
    m_cards = new (std::nothrow) CSortedIndex(kCardIndexCapacity, true);
    if (m_cards != nullptr && m_cards->IsInitialized())
        m_syncs = new (std::nothrow) CSortedIndex(AnsiString(kCardSyncsFile), kSyncIndexCapacity, true);
    if (m_syncs != nullptr && m_syncs->IsInitialized())
        m_deleted = new (std::nothrow) CSortedIndex(kDeletedIndexCapacity, true);
    // Each index is made only if the one before it succeeded, so a failure at any stage leaves
    // m_deleted null or uninitialized and this one test covers all three.
    if (m_deleted == nullptr || !m_deleted->IsInitialized()) {
        ZR5_LOG(3, "card database: indexes cannot be made\n");
        Destroy();
        return kInitializeFailed;
    }
    return 0;
}

// Frees every card and the indexes. The sector file keeps what it holds:
// the cards' sectors are still known at the next start.
void CCardManager::Destroy()
{
    // Cards and parked slots are given back while the chunks still exist, since both need Slot to
    // reach their handles; ReleaseAllSlots therefore comes last.
    ReleaseCards();
    delete m_cards;
    m_cards = nullptr;
    if (m_deleted != nullptr) {
        uint32_t position = 0, value = 0;
        uint64_t key = 0;
        while (m_deleted->GetNext(position, key, value))
            ReleaseSlot(value);
    }
    delete m_deleted;
    m_deleted = nullptr;
    delete m_syncs;
    m_syncs = nullptr;
    // These values need no separate release, because the chunks holding their handles are freed
    // just below.
    m_parkedExtra.clear();
    m_parkedCount = 0;
    ReleaseAllSlots();
}

// Slot values count from 1, so that 0 can mean "none". Value 1 is the first handle of the first
// chunk; the high bits of value - 1 choose the chunk and the low bits the place in it. Chunks do
// not move when more are added, so a returned pointer holds until the slot is released or the
// chunks are freed.
CardHandle* CCardManager::Slot(uint32_t value) const
{
    if (value == 0)
        return nullptr;
    uint32_t slot = value - 1;
    uint32_t chunk = slot >> kChunkShift;
    if (chunk >= m_chunks.size())
        return nullptr;
    return &m_chunks[chunk][slot & (kChunkSlots - 1)];
}

// Takes a value from the free list and adds a whole chunk when the list is empty. Returns 0 when
// there is no memory. The caller owns the slot until it is put into an index or handed to
// ReleaseSlot.
uint32_t CCardManager::NewSlot()
{
    if (m_freeSlots.empty()) {
        void* block = g_MemoryAllocation.Allocate(kChunkSlots * sizeof(CardHandle));
        if (block == nullptr) {
            ZR5_LOG(3, "card database: out of memory\n");
            return 0;
        }
        // The pool hands its blocks out cleared.
        uint32_t base = static_cast<uint32_t>(m_chunks.size()) << kChunkShift;
        m_chunks.push_back(static_cast<CardHandle*>(block));
        m_freeSlots.reserve(m_freeSlots.size() + kChunkSlots);
        // Pushed from high to low, so that the back of the list, which is taken first, is the
        // lowest value: the first chunk hands out 1, 2, 3 and so on.
        for (uint32_t i = kChunkSlots; i > 0; --i)
            m_freeSlots.push_back(base + i);
    }
    // Free slots are kept cleared: a new chunk comes cleared, a slot given
    // back is cleared then.
    uint32_t value = m_freeSlots.back();
    m_freeSlots.pop_back();
    return value;
}

// Each value may be given back only once per NewSlot, since a value listed twice would later serve
// two cards. Clearing also sets valid to 0, which hides the slot from the PIN search.
void CCardManager::ReleaseSlot(uint32_t value)
{
    CardHandle* handle = Slot(value);
    if (handle == nullptr)
        return;
    memset(handle, 0, sizeof(CardHandle));
    m_freeSlots.push_back(value);
}

// Makes every handle pointer and slot value void at once, so the caller must have emptied the
// indexes and have nothing parked that is still needed.
void CCardManager::ReleaseAllSlots()
{
    for (CardHandle* chunk : m_chunks)
        g_MemoryAllocation.Free(chunk);
    m_chunks.clear();
    // Swapping with empty vectors gives back their capacity too, which clear() would keep.
    std::vector<CardHandle*>().swap(m_chunks);
    std::vector<uint32_t>().swap(m_freeSlots);
}

// Without a controller the event is dropped. FreeDeletedCards is reached through such an event, so
// parked cards then wait for a direct call or Destroy.
void CCardManager::Post(uint16_t type, uint16_t sub, uint64_t value)
{
    if (m_controller != nullptr)
        m_controller->PostControllerEvent(type, sub, value, nullptr);
}

// The result is the handle's valid byte, 0 for an unknown number. The out pointer can be set even
// when the result is 0, so callers go by the result.
uint8_t CCardManager::FindCard(CardNumber number, CardHandle*& out)
{
    out = nullptr;
    uint32_t value = 0;
    if (m_cards == nullptr || !m_cards->Find(Low(number), High(number), &value))
        return 0;
    out = Slot(value);
    return out != nullptr ? out->valid : 0;
}

// The position is a copy: the step GetNext makes does not reach the caller, unlike in GetNextCard.
CardHandle* CCardManager::GetCardAtPosition(uint32_t position)
{
    uint32_t value = 0;
    uint64_t key = 0;
    if (m_cards == nullptr || !m_cards->GetNext(position, key, value))
        return nullptr;
    return Slot(value);
}

// A PIN of 0 is what every card without a PIN holds; it never matches, so
// that an empty entry cannot open a door through the first such card.
CardHandle* CCardManager::FindCardByPin(BcdPin pin)
{
    if (pin == 0)
        return nullptr;
    // Slots are in the order they were handed out, not in number order, so all chunks are searched
    // to the end and the lowest card number wins when several cards share a PIN. Free and parked
    // slots drop out through their valid byte.
    CardHandle* best = nullptr;
    for (CardHandle* chunk : m_chunks) {
        for (CardHandle* h = chunk; h != chunk + kChunkSlots; ++h) {
            if (h->valid == 1 && h->record.pin == pin &&
                (best == nullptr || h->record.cardNumber < best->record.cardNumber))
                best = h;
        }
    }
    return best;
}

// Start with position 0 and pass the same variable again for the next card. A result of 0 ends the
// walk; key is left as it was when the index has no further entry.
uint8_t CCardManager::GetNextCard(uint32_t& position, CardNumber& key, CardHandle*& handle)
{
    handle = nullptr;
    uint32_t value = 0;
    uint64_t k = 0;
    if (m_cards == nullptr || !m_cards->GetNext(position, k, value))
        return 0;
    key = k;
    handle = Slot(value);
    return handle != nullptr ? handle->valid : 0;
}

uint32_t CCardManager::GetCardCount()
{
    return m_cards != nullptr ? m_cards->Count() : 0;
}

uint32_t CCardManager::CardSyncCount()
{
    return m_syncs != nullptr ? m_syncs->Count() : 0;
}

// Replaces the record of a known number in its slot, so pointers to the handle stay good, or
// passes a new number to AddNewCard. Returns nonzero when the card is held afterwards. The record
// must not be the stored one itself, because that is cleared before the copy.
int CCardManager::AddOrUpdateCard(const CardRecord* record, uint8_t sector, bool notify, bool force)
{
    if (record == nullptr || m_cards == nullptr || record->cardNumber == 0)
        return 0;
    CardNumber number = record->cardNumber;
    unsigned size = RecordSize(*record);
    CardHandle* handle = nullptr;
    if (FindCard(number, handle)) {
        // A basic record leaves no extended bytes behind: memory stays as a
        // reload of the saved file would give it.
        memset(Bytes(handle->record), 0, sizeof(CardRecord));
        memcpy(Bytes(handle->record), record, size);
        // With kKeepSector the card stays where it is; any other sector in range moves it along
        // with its counters and sector entry.
        ChangeSector(handle, sector, kReportDelay, true);
        handle->flags |= kHandleChanged;
        if (notify)
            Post(CONTROLLER_EVENT_COMPONENT_MODIFIED, kCardsType);
        return handle->valid;
    }
    return AddNewCard(record, sector, notify, force);
}

// Steps for a number that is not in the database.
int CCardManager::AddNewCard(const CardRecord* record, uint8_t sector, bool notify, bool force)
{
    CardNumber number = record->cardNumber;
    unsigned size = RecordSize(*record);
    // A full database makes room first. DeleteCard takes the victim out of the index at once, so
    // the count falls here although its slot is parked and the new card needs another one.
    if (m_cards->Count() > kMaxCards - 1 && !EvictOneCard(force)) {
        if (notify)
            Post(CONTROLLER_EVENT_COMPONENT_MODIFIED, kCardsType);
        return 0;
    }
    uint32_t value = NewSlot();
    if (value == 0)
        return 0;
    CardHandle* handle = Slot(value);
    // The slot comes cleared, so after a basic record the extended bytes are 0 without further
    // work.
    memcpy(Bytes(handle->record), record, size);
    if (m_cards->Insert(Low(number), High(number), value) != CSortedIndex::kInserted) {
        ZR5_LOG(3, "card database: card index cannot grow\n");
        // The slot is in no index yet, so nothing else would ever give it back.
        ReleaseSlot(value);
        return 0;
    }
    // Set after the index has accepted the number, so that a card refused there is never seen as
    // valid.
    handle->valid = 1;
    ChangeSector(handle, sector == kKeepSector ? 0 : sector, kReportDelay, true);
    handle->flags |= kHandleChanged;
    if (onCardCountReport)
        onCardCountReport(kReportDelay);
    if (notify)
        Post(CONTROLLER_EVENT_COMPONENT_MODIFIED, kCardsType);
    return 1;
}

// Looks for a card without the changed flag and deletes it. When all carry the flag, force
// decides: with it the first card of the index goes, without it nothing does and 0 is returned.
int CCardManager::EvictOneCard(bool force)
{
    if (m_cards == nullptr)
        return 0;
    uint32_t position = 0, value = 0;
    uint64_t key = 0;
    bool found = false;
    CardNumber victim = 0;
    while (m_cards->GetNext(position, key, value)) {
        CardHandle* handle = Slot(value);
        if (handle != nullptr && !(handle->flags & kHandleChanged)) {
            // The walk goes on after a hit, so the last unchanged card in index order is taken:
            // with 10, 20 and 30 held and only 30 changed, 20 goes.
            victim = key;
            found = true;
        }
    }
    if (!found) {
        // The search has run to the end of the index, so the walk has to restart to reach the
        // first card.
        position = 0;
        if (!force || !m_cards->GetNext(position, key, value))
            return 0;
        victim = key;
    }
    DeleteCard(victim);
    return 1;
}

// Keeps a deleted card's slot until FreeDeletedCards. If card 500 is deleted in slot 7, added
// again in slot 9 and deleted once more before that, the index can hold just one value for it: 7
// moves to m_parkedExtra and 9 takes its place.
void CCardManager::Park(CardNumber number, uint32_t value)
{
    uint32_t older = 0;
    if (m_deleted->Find(Low(number), High(number), &older) && older != 0)
        m_parkedExtra.push_back(older);
    if (m_deleted->Insert(Low(number), High(number), value) != CSortedIndex::kInserted)
        m_parkedExtra.push_back(value);
    ++m_parkedCount;
}

// Takes the card out of all lookups but leaves its slot untouched apart from the valid byte. The
// events are posted for an unknown number as well, and the result is 0 in both cases.
int CCardManager::DeleteCard(CardNumber number)
{
    uint32_t value = 0;
    if (m_cards != nullptr && m_cards->Find(Low(number), High(number), &value) && value != 0) {
        CardHandle* handle = Slot(value);
        // Moving to sector 0 first lets the sector counters drop the card and removes its sector
        // entry while the handle is still complete.
        ChangeSector(handle, 0, kReportDelay, true);
        m_cards->Remove(Low(number), High(number));
        // Catches an entry whose sector was never applied to the handle: such a card is in sector
        // 0 already, so ChangeSector returned early and left the entry.
        if (m_syncs->Remove(Low(number), High(number)))
            Post(CONTROLLER_EVENT_COMPONENT_MODIFIED, kCardSyncsType);
        handle->valid = 0;
        Park(number, value);
        if (onCardCountReport)
            onCardCountReport(kReportDelay);
        // The handle is still readable during this call, with valid at 0, because its slot is only
        // parked.
        if (onForgetCard)
            onForgetCard(handle);
    }
    Post(CONTROLLER_EVENT_COMPONENT_MODIFIED, kCardsType);
    // Puts the release off until the controller handles this event, so a handle pointer in use now
    // does not suddenly show a cleared or reused slot.
    Post(CONTROLLER_EVENT_FREE_DELETED_CARDS, 0);
    return 0;
}

// Final step of a deletion. Clears the parked slots and returns them to the free list, after which
// pointers to them must no longer be used.
void CCardManager::FreeDeletedCards()
{
    if (m_deleted != nullptr) {
        uint32_t position = 0, value = 0;
        uint64_t key = 0;
        while (m_deleted->GetNext(position, key, value))
            ReleaseSlot(value);
        m_deleted->Clear();
    }
    for (uint32_t value : m_parkedExtra)
        ReleaseSlot(value);
    m_parkedExtra.clear();
    m_parkedCount = 0;
    // With no card held and nothing parked any more, no slot value is left in use, so the chunks
    // themselves can go.
    if (GetCardCount() == 0)
        ReleaseAllSlots();
    if (onRecountSectors)
        onRecountSectors();
}

// Releases every card; a door that holds one forgets it first.
void CCardManager::ReleaseCards()
{
    if (m_cards == nullptr)
        return;
    uint32_t position = 0, value = 0;
    uint64_t key = 0;
    while (m_cards->GetNext(position, key, value)) {
        CardHandle* handle = Slot(value);
        if (handle == nullptr)
            continue;
        handle->valid = 0;
        // Called before the slot is cleared, so the receiver can still compare or read the handle.
        if (onForgetCard)
            onForgetCard(handle);
        ReleaseSlot(value);
    }
    // The entries name slots already released, so they must vanish before any slot is handed out
    // again. Sector entries are not touched here.
    m_cards->Clear();
}

// Empties the card and sector indexes. Parked cards stay parked.
void CCardManager::ClearIndexes()
{
    if (m_cards == nullptr)
        return;
    ReleaseCards();
    m_syncs->Clear();
    // Parked handles lie in the same chunks; with any of them waiting, the memory stays until
    // FreeDeletedCards.
    if (m_parkedCount == 0)
        ReleaseAllSlots();
}

void CCardManager::DeleteAllCards(bool notify)
{
    if (m_cards == nullptr)
        return;
    ClearIndexes();
    Post(CONTROLLER_EVENT_COMPONENT_MODIFIED, kCardSyncsType);
    // ReleaseCards does not move cards out of their sectors one by one, so the counters are reset
    // in one call.
    if (onClearSectorCounters)
        onClearSectorCounters();
    if (notify)
        Post(CONTROLLER_EVENT_COMPONENT_MODIFIED, kCardsType);
}

void CCardManager::SetCardSector(CardHandle* handle, uint8_t sector, uint8_t reportDelay)
{
    ChangeSector(handle, sector, reportDelay, true);
}

// The one path by which a running sector change reaches the handle's flags, the counters and the
// sector index. kKeepSector and a null handle do nothing, and a sector above 8 is logged and
// refused.
void CCardManager::ChangeSector(CardHandle* handle, uint8_t sector, uint8_t reportDelay, bool notify)
{
    if (handle == nullptr || sector == kKeepSector)
        return;
    if (sector > kMaxSector) {
        ZR5_LOG(3, "card database: sector %u refused\n", sector);
        return;
    }
    uint8_t old = handle->flags & kHandleSectorMask;
    // Besides saving work, this protects stored sector entries at start: a new card loaded with
    // sector 0 returns here, so its entry survives until ApplyCardSyncs reads it.
    if (old == sector)
        return;
    // Just the sector bits are replaced; kHandleChanged and the other flags keep their state.
    handle->flags = static_cast<uint8_t>((handle->flags & ~kHandleSectorMask) | sector);
    if (onMoveCardBetweenSectors)
        onMoveCardBetweenSectors(old, sector, reportDelay);
    UpdateCardSync(handle->record.cardNumber, sector, notify);
}

// Only adding a sector entry is refused at the limit: changing or removing
// one must stay possible so that no stale sector comes back after a restart.
void CCardManager::UpdateCardSync(CardNumber number, uint8_t sector, bool notify)
{
    if (number == 0 || m_syncs == nullptr || sector > kMaxSector)
        return;
    if (sector != 0) {
        // A known number is overwritten, which does not raise the count, so the limit is tested
        // for new entries alone.
        bool known = m_syncs->Find(Low(number), High(number), nullptr);
        if (known || m_syncs->Count() <= kMaxCards - 1) {
            if (m_syncs->Insert(Low(number), High(number), sector) != CSortedIndex::kInserted)
                ZR5_LOG(3, "card database: sector index cannot grow\n");
        }
    } else {
        m_syncs->Remove(Low(number), High(number));
    }
    if (notify)
        Post(CONTROLLER_EVENT_COMPONENT_MODIFIED, kCardSyncsType);
}

void CCardManager::MoveSectorCards(uint8_t newSector, uint8_t oldSector)
{
    if (m_cards == nullptr || newSector > kMaxSector)
        return;
    uint32_t position = 0, value = 0;
    uint64_t key = 0;
    // ChangeSector alters flags and the sector index but not the card index, so this walk is not
    // disturbed by the moves it makes.
    while (m_cards->GetNext(position, key, value)) {
        CardHandle* handle = Slot(value);
        if (handle != nullptr && (oldSector == kAllSectors || (handle->flags & kHandleSectorMask) == oldSector))
            ChangeSector(handle, newSector, kReportDelay, false);
    }
    // The moves run with notify off, so a change of thousands of cards posts one event instead of
    // one for each.
    Post(CONTROLLER_EVENT_COMPONENT_MODIFIED, kCardSyncsType);
}

// Entries of unknown cards, and entries whose sector is out of range, are
// dropped.
int CCardManager::ApplyCardSyncs()
{
    if (m_syncs == nullptr)
        return 1;
    std::vector<uint64_t> stale;
    uint32_t position = 0, value = 0;
    uint64_t key = 0;
    while (m_syncs->GetNext(position, key, value)) {
        CardHandle* handle = nullptr;
        if (value >= 1 && value <= kMaxSector && FindCard(key, handle))
            handle->flags = static_cast<uint8_t>((handle->flags & ~kHandleSectorMask) | value);
        else
            stale.push_back(key);
    }
    // Removed after the walk, so the index does not change while GetNext is stepping through it.
    for (uint64_t k : stale)
        m_syncs->Remove(Low(k), High(k));
    Post(CONTROLLER_EVENT_COMPONENT_MODIFIED, kCardSyncsType);
    return 1;
}

int CCardManager::SaveCardSyncs()
{
    return m_syncs != nullptr && m_syncs->Flush() ? 1 : 0;
}

// Turns a binary number into eight decimal digits of four bits each. Digits enter at the top,
// lowest first, and sink as later ones follow: 1234 gives 0x00001234. Digits above the eighth are
// lost.
uint32_t CCardManager::BinaryToBcd(uint32_t value)
{
    uint32_t result = 0;
    for (int i = 0; i < 8; ++i) {
        result = (result >> 4) | ((value % 10) << 28);
        value /= 10;
    }
    return result;
}

// Returns 0 for a card in its period, 1 when it has not started and 2 when it has ended. This form
// uses the local time; the other takes the time from its caller.
int CCardManager::CheckValidityDates(const CardRecord& record, unsigned level)
{
    SYSTEMTIME now;
    GetLocalTime(&now);
    return CheckValidityDates(record, level, now);
}

int CCardManager::CheckValidityDates(const CardRecord& record, unsigned level, const SYSTEMTIME& now)
{
    uint64_t current = TimeKey(now.wYear, now.wMonth, now.wDay, now.wHour, now.wMinute, now.wSecond);
    PackedDate start = record.startDate;
    PackedDate end = record.endDate;
    // The end time packs the hour in the low six bits and quarter hours in the top two: 0x91 has
    // 17 below and 2 above, which is 17:30. A card ending then is good at 17:29:59 and ended at
    // 17:30:00.
    unsigned hour = record.endTime & 0x3F;
    unsigned minute = 15u * (record.endTime >> 6);
    if (PackedDateIsSet(start) && current < DateKey(start, 0, 0))
        return 1;
    if (PackedDateIsSet(end) && current >= DateKey(end, hour, minute))
        return 2;
    // Level 0 has no end date of its own, so the card's dates alone decide. Levels 1 to 12 use
    // entry level - 1, and a higher level counts as ended, which also keeps the index inside the
    // table.
    if (level == 0)
        return 0;
    if (level > 12)
        return 2;
    PackedDate levelEnd = record.levelEndDates[level - 1];
    if (PackedDateIsSet(levelEnd) && current >= DateKey(levelEnd, hour, 0))
        return 2;
    return 0;
}

// The record's extended flag, set by the caller, chooses the host layout.
void CCardManager::ConvertHostCardRecord(CardRecord& out, const HostCardRecord& in, unsigned length)
{
    const uint8_t* b = reinterpret_cast<const uint8_t*>(&in);
    // Saved before the record is cleared, since it chooses the layout below and has to be in the
    // result.
    uint8_t extended = out.flags & kCardFlagExtended;
    memset(Bytes(out), 0, sizeof(out));
    out.flags = static_cast<uint8_t>(extended | (in.hostFlags & 0x1F) | ((in.hostFlags & 0x20) ? kCardFlagWeb : 0));
    CardNumber number = in.cardNumber;
    // Without long cards, or without a controller, the number is cut to its low 24 bits: 0x1234567
    // becomes 0x234567. If those bits are all 0, AddOrUpdateCard refuses the record.
    bool acceptLong = m_controller != nullptr && m_controller->definition.acceptLongCards != 0;
    if (!acceptLong && number > 0xFFFFFF)
        number &= 0xFFFFFF;
    out.cardNumber = number;
    // PINs are held in decimal-digit form, the form FindCardByPin compares with.
    out.pin = BinaryToBcd(in.pin);
    out.accessLevel = in.accessLevel;
    out.startDate = in.startDate;
    out.endDate = in.endDate;
    uint8_t* o = Bytes(out);
    if (!extended) {
        out.hostValue = GetU32(b + kHostBasicValue);
        memcpy(o + offsetof(CardRecord, doorExceptions), b + kHostBasicDoors, 16);
        out.endTime = b[kHostBasicEndTime];
        return;
    }
    memcpy(o + offsetof(CardRecord, levels), b + kHostExtLevels1, 6);
    memcpy(o + offsetof(CardRecord, levelEndDates), b + kHostExtDates1, 12);
    // A shorter extended record ends after the first six levels; the other six levels and their
    // dates then stay 0 from the clearing above.
    if (length >= 43) {
        memcpy(o + offsetof(CardRecord, levels) + 6, b + kHostExtLevels7, 6);
        memcpy(o + offsetof(CardRecord, levelEndDates) + 12, b + kHostExtDates7, 12);
    }
    memcpy(o + offsetof(CardRecord, doorExceptions), b + kHostExtDoors, 16);
    out.hostValue = GetU32(b + kHostExtValue);
    out.endTime = b[kHostExtEndTime];
}

// Converts one host record and adds or deletes its card, then, if asked, posts a card read for the
// door. A record that is too long gives 0 and changes nothing; a deletion gives 1 whether or not
// the card was known.
int CCardManager::ProcessHostCardRecord(bool add, const HostCardRecord& in, bool process, uint8_t door,
                                        unsigned length)
{
    if (length > kExtendedCardRecordSize)
        return 0;
    CardRecord record;
    memset(Bytes(record), 0, sizeof(record));
    // Must be set before the conversion, which reads the layout from this flag.
    record.flags = (in.hostFlags & kHostFlagExtended) ? kCardFlagExtended : 0;
    ConvertHostCardRecord(record, in, length);
    int result = 1;
    if (add)
        result = AddOrUpdateCard(&record, in.sector, true, true);
    else
        DeleteCard(record.cardNumber);
    // Uses the converted number, so the event names the card as the database stores it. It does
    // not depend on the result of the add.
    if (process && door < CController::kDoorCount && doorHasReader && doorHasReader(door))
        Post(CONTROLLER_EVENT_CARD_READ, door, record.cardNumber);
    return result;
}

// Header (type, record size), one 75-byte block per card in number order,
// then the file checksum. The old file stays until the new one is complete.
int CCardManager::SaveCards()
{
    if (m_cards == nullptr)
        return 0;
    TFileStreamParity file(AnsiString(BoardPath(kCardsFile)), TFileStreamParity::modeCreate, false);
    if (!file.IsValidFile()) {
        ZR5_LOG(3, "%s cannot be written\n", kCardsFile);
        return 0;
    }
    uint8_t header[8];
    PutU32(header, kCardsType);
    PutU32(header + 4, kExtendedCardRecordSize);
    bool ok = file.Write(header, sizeof(header)) == sizeof(header);
    uint32_t position = 0, value = 0;
    uint64_t key = 0;
    while (ok && m_cards->GetNext(position, key, value)) {
        CardHandle* handle = Slot(value);
        if (handle == nullptr)
            continue;
        CardRecord block;
        memset(Bytes(block), 0, sizeof(block));
        // Extended bytes of a basic record are written as 0, so equal cards give equal blocks.
        memcpy(Bytes(block), &handle->record, RecordSize(handle->record));
        ok = file.Write(&block, sizeof(block)) == sizeof(block);
    }
    // Close stands first so that it runs after a failed write too; either failure makes the result
    // 0.
    ok = file.Close() && ok;
    if (!ok)
        ZR5_LOG(3, "%s: write failed\n", kCardsFile);
    return ok ? 1 : 0;
}

// A file that fails its checksum, has another type or record size, does not
// end on a whole block, holds more cards than the database can, or holds a
// block that is refused, is refused. When the database was empty before,
// it stays empty then.
int CCardManager::LoadCards()
{
    if (m_cards == nullptr)
        return 0;
    const bool wasEmpty = GetCardCount() == 0;
    // Into an empty database the file is read once: its sum is taken as the
    // cards go in, and a file whose sum does not match takes them all out
    // again. Into cards already held, the stream tests the sum first.
    TFileStreamParity file(AnsiString(BoardPath(kCardsFile)), TFileStreamParity::modeRead, wasEmpty);
    if (!file.IsValidFile())
        return 0;
    uint64_t payload = file.GetFileLengthWithoutChecksumParity();
    uint8_t header[8];
    // When the sum is taken here, the four trailing bytes are still in the length. A file with one
    // card has 8 + 75 + 4 = 87 bytes: 83 remain here and 75 after the header, exactly one block.
    if (wasEmpty)
        payload = payload >= 4 ? payload - 4 : 0;   // the trailer, read at the end
    if (payload < sizeof(header) || file.Read(header, sizeof(header)) != static_cast<int>(sizeof(header)))
        return 0;
    // The running sum starts with the header and is carried on through each read, so it covers the
    // same bytes as the trailer.
    uint32_t sum = TFileStreamParity::Checksum(header, sizeof(header));
    if (GetU32(header) != kCardsType || GetU32(header + 4) != kExtendedCardRecordSize) {
        ZR5_LOG(3, "%s: type %u size %u refused\n", kCardsFile, GetU32(header), GetU32(header + 4));
        return 0;
    }
    payload -= sizeof(header);
    if (payload % kExtendedCardRecordSize != 0 || payload / kExtendedCardRecordSize > kMaxCards) {
        ZR5_LOG(3, "%s: %llu bytes of records refused\n", kCardsFile, static_cast<unsigned long long>(payload));
        return 0;
    }
    CardNumber last = 0;
    uint64_t left = payload / kExtendedCardRecordSize;
    // The index takes the whole file at once instead of growing step by step.
    if (!m_cards->Reserve(static_cast<uint32_t>(GetCardCount() + left)))
        ZR5_LOG(3, "%s: no memory to index %llu cards at once\n", kCardsFile, static_cast<unsigned long long>(left));
    // Whole blocks only, so no record is split between two reads.
    const unsigned kBlocksPerRead = TFileStreamParity::kCacheSize / kExtendedCardRecordSize;
    std::vector<uint8_t> buffer(kBlocksPerRead * kExtendedCardRecordSize);
    bool ok = true;
    // The index entries of the new cards of one read, appended in one go.
    std::vector<SortedIndexEntry> run;
    run.reserve(kBlocksPerRead);
    // Appends the collected entries to the index and empties the run; an empty run counts as
    // success. After a failure the slots are released here, because without an index entry
    // ReleaseCards could not find them.
    auto FlushRun = [&] {
        if (run.empty())
            return true;
        if (m_cards->AppendSorted(run.data(), static_cast<uint32_t>(run.size())) != CSortedIndex::kInserted) {
            ZR5_LOG(3, "card database: card index cannot grow\n");
            for (const SortedIndexEntry& entry : run)
                ReleaseSlot(entry.value);
            run.clear();
            return false;
        }
        run.clear();
        return true;
    };
    while (ok && left > 0) {
        unsigned blocks = left < kBlocksPerRead ? static_cast<unsigned>(left) : kBlocksPerRead;
        unsigned bytes = blocks * kExtendedCardRecordSize;
        if (file.Read(buffer.data(), bytes) != static_cast<int>(bytes)) {
            ok = false;
            break;
        }
        if (wasEmpty)
            sum = TFileStreamParity::Checksum(buffer.data(), bytes, sum);
        for (unsigned i = 0; i < blocks && ok; ++i) {
            const uint8_t* block = buffer.data() + i * kExtendedCardRecordSize;
            CardNumber number;
            // Copied rather than read in place, since 75-byte steps leave the number at unaligned
            // addresses.
            memcpy(&number, block + offsetof(CardRecord, cardNumber), sizeof(number));
            // A saved file is in ascending order: into an empty database,
            // a number above the last one is new without a look-up and its
            // index entry joins the run of this read.
            if (wasEmpty && number > last && number != 0) {
                const uint32_t value = NewSlot();
                ok = value != 0;
                if (ok) {
                    CardHandle* handle = Slot(value);
                    const bool extended = (block[offsetof(CardRecord, flags)] & kCardFlagExtended) != 0;
                    memcpy(Bytes(handle->record), block, extended ? kExtendedCardRecordSize : kBasicCardRecordSize);
                    // A new handle is in sector 0 already: no sector to change.
                    handle->valid = 1;
                    handle->flags |= kHandleChanged;
                    run.push_back(SortedIndexEntry{Low(number), High(number), value});
                    // Stays the highest number taken so far, which keeps the run ascending and
                    // above the whole index. In 5, 9, 7, 10 the 7 goes through the look-up, last
                    // remains 9, and 10 is quick again.
                    last = number;
                }
            } else {
                CardRecord record;
                memcpy(Bytes(record), block, sizeof(record));
                // The run goes in first, because the number may be among its entries and the
                // look-up would miss it there. A number of 0 also comes this way and is refused by
                // AddOrUpdateCard.
                ok = FlushRun() && AddOrUpdateCard(&record, 0, false, false) == 1;
            }
        }
        // FlushRun stands first so that it runs after a refused record too: the slots already
        // filled reach the index, where ReleaseCards can find them.
        ok = FlushRun() && ok;
        left -= blocks;
    }
    if (ok && wasEmpty) {
        uint8_t trailer[4];
        ok = file.Read(trailer, sizeof(trailer)) == static_cast<int>(sizeof(trailer)) && GetU32(trailer) == sum;
        if (!ok)
            ZR5_LOG(3, "%s: the sum does not match the records; no card taken\n", kCardsFile);
    } else if (!ok) {
        ZR5_LOG(3, "%s: a record was refused\n", kCardsFile);
    }
    if (!ok) {
        // Undoes the load only where nothing was held before. Otherwise old and new cards can no
        // longer be told apart here, and those already taken stay.
        if (wasEmpty) {
            ReleaseCards();
            if (m_parkedCount == 0)
                ReleaseAllSlots();
        }
        return 0;
    }
    // Reported once for the whole file; the quick path makes no report for single cards.
    if (onCardCountReport)
        onCardCountReport(kReportDelay);
#if defined(__GLIBC__)
    // The card index grew step by step while loading: give the pages of its
    // old arrays back to the system.
    malloc_trim(0);
#endif
    return 1;
}

// Connects saving, loading, defaults and the deferred release to the controller. The functions
// keep the plain manager pointer, so the manager must live as long as the controller may call
// them.
void RegisterCardManagerOwner(CController* controller, CCardManager* manager)
{
    if (controller == nullptr || manager == nullptr)
        return;
    CController::ComponentOwner cards;
    cards.save = [manager](uint8_t) { return manager->SaveCards() == 1; };
    cards.load = [manager]() { return manager->LoadCards() == 1; };
    cards.setDefault = [manager]() { manager->DeleteAllCards(false); };
    controller->SetComponentOwner(CCardManager::kCardsType, std::move(cards));
    // No default is set for the sectors: the cards' default, DeleteAllCards, empties the sector
    // index along with the cards.
    CController::ComponentOwner syncs;
    syncs.save = [manager](uint8_t) { return manager->SaveCardSyncs() == 1; };
    syncs.load = [manager]() { return manager->ApplyCardSyncs() == 1; };
    controller->SetComponentOwner(CCardManager::kCardSyncsType, std::move(syncs));
    // Closes the loop DeleteCard opens by posting this event; without the handler, parked slots
    // would pile up.
    controller->SetEventHandler(CONTROLLER_EVENT_FREE_DELETED_CARDS,
                                [manager](const ControllerEvent&) { manager->FreeDeletedCards(); });
}
