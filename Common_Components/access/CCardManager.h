// The card database: every card the controller knows, reached through a
// sorted index keyed by card number, the sector (area) each card was last
// seen in (CardSyncs, kept in its own file), and the deleted cards parked
// until the controller thread frees them. Saved and loaded as Cards.DAT.
//
// No lock of its own: callers hold the controller's component lock; each
// sorted index serialises its own operations.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>
#include "access/CardRecord.h"
#include "platform/AtomicPointer.h"
#include "platform/WinTypes.h"

class CController;
class CSortedIndex;
extern AtomicPointer<CController> g_Controller;

class CCardManager {
public:
    static constexpr unsigned kMaxCards = 100000;
    static constexpr int kInitializeFailed = 1521;
    static constexpr uint32_t kCardsType = 21;
    static constexpr uint32_t kCardSyncsType = 22;
    static constexpr uint8_t kKeepSector = 15;
    static constexpr uint8_t kAllSectors = 255;
    static constexpr uint8_t kReportDelay = 5;

    // Runs Initialize; IsReady() tells whether it succeeded. Events go to the
    // given controller (none when null).
    explicit CCardManager(CController* controller = g_Controller);
    ~CCardManager();
    CCardManager(const CCardManager&) = delete;
    CCardManager& operator=(const CCardManager&) = delete;

    bool IsReady() const { return m_ready != 0; }
    // 0, or 1521 when an index could not be made (nothing is kept then).
    int Initialize();

    // The handle's valid byte (0: not in the database; out is then null).
    uint8_t FindCard(CardNumber number, CardHandle*& out);
    CardHandle* GetCardAtPosition(uint32_t position);
    // The first card in number order with that PIN; null when none. A PIN
    // of 0 (no PIN) never matches.
    CardHandle* FindCardByPin(BcdPin pin);
    // One step in ascending number order from position (start at 0); the
    // handle's valid byte, 0 at the end.
    uint8_t GetNextCard(uint32_t& position, CardNumber& key, CardHandle*& handle);
    uint32_t GetCardCount();

    // 1 stored, 0 refused (number 0, or the database full and nothing evicted).
    int AddOrUpdateCard(const CardRecord* record, uint8_t sector, bool notify, bool force);
    // Parks a known card until FreeDeletedCards; 0 always.
    int DeleteCard(CardNumber number);
    void DeleteAllCards(bool notify);
    void ClearIndexes();
    void FreeDeletedCards();
    // 1 when a card was removed to make room.
    int EvictOneCard(bool force);

    void SetCardSector(CardHandle* handle, uint8_t sector, uint8_t reportDelay);
    void MoveSectorCards(uint8_t newSector, uint8_t oldSector);
    void UpdateCardSync(CardNumber number, uint8_t sector, bool notify);
    int ApplyCardSyncs();
    // 1 when the CardSyncs file is up to date on storage, 0 when its write failed.
    int SaveCardSyncs();

    void ConvertHostCardRecord(CardRecord& out, const HostCardRecord& in, unsigned length);
    // The host's load-and-process-card: add (1) or delete (0) the card,
    // then, with process set, present it at door. 1 when done, 0 refused.
    // The whole 76-byte structure is read, whatever length says.
    int ProcessHostCardRecord(bool add, const HostCardRecord& in, bool process, uint8_t door, unsigned length);

    // Cards.DAT: 1 written / loaded, 0 failed (the old file is then kept,
    // and a refused file adds no card to an empty database).
    int SaveCards();
    int LoadCards();

    // 0 valid, 1 not yet valid, 2 expired; now is the local time.
    static int CheckValidityDates(const CardRecord& record, unsigned level);
    static int CheckValidityDates(const CardRecord& record, unsigned level, const SYSTEMTIME& now);
    // 8 BCD digits of value; digits above the eighth are lost.
    static uint32_t BinaryToBcd(uint32_t value);

    uint32_t CardSyncCount();
    // Parked (deleted, not yet freed) cards.
    uint32_t DeletedCardCount() const { return m_parkedCount; }

    // Links to components that are not part of the card database. Each
    // does nothing until its owner sets it.
    std::function<void(uint8_t oldSector, uint8_t newSector, uint8_t reportDelay)> onMoveCardBetweenSectors;
    std::function<void()> onClearSectorCounters;
    std::function<void()> onRecountSectors;
    // Sets the access decision's total-count report countdown (seconds).
    std::function<void(uint8_t seconds)> onCardCountReport;
    // A door that holds this handle (current card or two-card slot) ends
    // its access sequence.
    std::function<void(CardHandle* handle)> onForgetCard;
    // True when the door (0..15) and its reader exist.
    std::function<bool(uint8_t door)> doorHasReader;

private:
    static constexpr unsigned kChunkShift = 10;
    static constexpr unsigned kChunkSlots = 1u << kChunkShift;

    CardHandle* Slot(uint32_t value) const;
    uint32_t NewSlot();
    void ReleaseSlot(uint32_t value);
    void ReleaseAllSlots();
    void Park(CardNumber number, uint32_t value);
    void ChangeSector(CardHandle* handle, uint8_t sector, uint8_t reportDelay, bool notify);
    int AddNewCard(const CardRecord* record, uint8_t sector, bool notify, bool force);
    void Post(uint16_t type, uint16_t sub, uint64_t value = 0);
    void ReleaseCards();
    void Destroy();

    uint8_t m_ready;
    CSortedIndex* m_cards;
    CSortedIndex* m_deleted;
    CSortedIndex* m_syncs;
    CController* m_controller;

    // Handle storage: fixed blocks of kChunkSlots handles that never move.
    // Index values are slot number + 1 (0 = none).
    std::vector<CardHandle*> m_chunks;
    std::vector<uint32_t> m_freeSlots;
    // Parked handles that the deleted-card index could not hold (a number
    // deleted twice before the free, or an index that could not grow).
    std::vector<uint32_t> m_parkedExtra;
    uint32_t m_parkedCount;
};

// Hands the card database's files (types 21 and 22) and the free of deleted
// cards (controller event 28) to the controller.
void RegisterCardManagerOwner(CController* controller, CCardManager* manager);
