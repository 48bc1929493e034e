// The access decision: door by door, whether a presented card or an entered
// PIN opens the door. It checks the card in the card database and against
// the door, reports the outcome as an event record (code 9) and, when the
// controller decides locally, unlocks the door. It also keeps the card
// counts of the eight anti-passback sectors and reports them.
//
// Threads: the Execute thread (controller events, the one-second tick);
// host and web callers hold the controller's component lock.
#pragma once
#include <cstdint>
#include "access/AccessServices.h"
#include "access/CardRecord.h"
#include "access/DoorDefinition.h"
#include "core/ControllerEvent.h"

class CCardManager;
class CController;
class CDoor;
class CEventBuffer;
struct EventRecord;
struct TimerMessage;

// Access status codes (the high byte of the status word).
enum AccessStatus : uint8_t {
    ACCESS_GRANTED = 0,
    ACCESS_GRANTED_PASSBACK = 1,
    ACCESS_DENIED_CARD_UNKNOWN = 2,
    ACCESS_DENIED_INVALID_KEYPAD_CODE = 3,
    ACCESS_DENIED_INVALID_FAMILY = 4,
    ACCESS_DENIED_ACCESS_LEVEL = 5,
    ACCESS_DENIED_CARD_STATUS = 6,
    ACCESS_DENIED_DOOR_DISABLED = 7,
    ACCESS_DENIED_PASSBACK = 8,
    ACCESS_DENIED_PASSBACK_2 = 9,
    ACCESS_DENIED_CARD_DESTROYED = 10,
    ACCESS_DENIED_BAD_KEYPAD_CODE = 11,
    ACCESS_TIMEOUT_KEYPAD = 12,
    ACCESS_TIMEOUT_FLOOR = 13,
    ACCESS_WAITING_KEYPAD = 15,
    ACCESS_WAITING_SECOND_CARD = 16,
    ACCESS_TIMEOUT_SECOND_CARD = 17,
    ACCESS_DENIED_SECOND_CARD = 18,
    ACCESS_DENIED_KEYPAD_LOCKED = 19,
    ACCESS_DENIED_DOOR_ARMED = 20,
    ACCESS_ARM_GRANTED = 21,
    ACCESS_ARM_DENIED = 22,
    ACCESS_POSTPONE_GRANTED = 23,
    ACCESS_POSTPONE_DENIED = 24,
    ACCESS_DENIED_AREA_FULL = 25,
    ACCESS_DENIED_SCHEDULE = 26,
    ACCESS_DENIED_CARD_PENDING = 27,
    ACCESS_DENIED_CARD_EXPIRED = 28,
    ACCESS_EMBEDDED_DATE_EXPIRED = 37,
    ACCESS_GRANTED_BY_EXCEPTION = 48,
    ACCESS_DENIED_BY_EXCEPTION = 49,
    ACCESS_DENIED = 49,   // plain "Access denied"
    ACCESS_DENIED_LOST = 50,
    ACCESS_DENIED_USE_LIMIT = 51,
};

// Flags (the low byte of the status word).
static const uint8_t kAccessFlagInterlock = 0x02;
static const uint8_t kAccessFlagDoorOpen = 0x04;
static const uint8_t kAccessFlagTraced = 0x08;
static const uint8_t kAccessFlagFirstIn = 0x10;

// Event record codes written by the access decision.
static const uint8_t kAccessRecordAccess = 9;
static const uint8_t kAccessRecordCompleted = 10;
static const uint8_t kAccessRecordSectorCount = 19;

class CAccess {
public:
    static const unsigned kSectorCount = 8;
    static const uint8_t kTotalSector = 255;
    static const uint8_t kLevelListSize = 12;
    static const uint8_t kSectorReportDelay = 5;

    CAccess(CController* controller, CCardManager* cards, CEventBuffer* events);
    CAccess(const CAccess&) = delete;
    CAccess& operator=(const CAccess&) = delete;

    void SetServices(const AccessServices& services) { m_services = services; }
    AccessServices& Services() { return m_services; }

    // Entry points.
    void ProcessAccessEvent(ControllerEvent event);
    void ProcessCardRead(uint8_t door, CardNumber number, bool paired);
    void ProcessPinEntry(uint8_t door, uint64_t pin);
    void ProcessKeypadEvent(uint8_t door, uint16_t subEvent, uint64_t value);
    void ProcessFloorSelection(uint8_t door, bool completed);
    void ProcessArmRequest(uint8_t door, bool granted);
    void ProcessPostponeRequest(uint8_t door, bool granted);
    void ProcessRemoteAccessDecision(uint8_t door, bool deny, bool noUnlock, bool completeAtOnce, uint8_t floor,
                                     uint16_t source);
    // The single report routine (also used by the doors and the controller).
    void ReportAccessEvent(uint8_t door, CardNumber number, uint16_t statusWord, uint8_t outputEvent);
    void EndAccessSequence(uint8_t door, uint8_t relayFunction, uint8_t paired);
    // A card whose embedded date has passed (controller event 6).
    void ProcessEmbeddedDateExpired(uint8_t door, CardNumber number);
    // A fired second-card wait of a door; false when the owner is no door.
    bool OnSecondCardTimer(uint32_t owner);
    // A card leaves the database: every sequence holding it ends.
    void ForgetCard(const CardHandle* handle);

    // The door's card or the first card of its pair has the extended unlock.
    bool HasExtendedAccess(uint8_t door) const;

    // 1 when the entered PIN matches the card's over length digits.
    uint8_t ComparePin(uint8_t door, uint64_t entered, BcdPin cardPin, unsigned length) const;

    // Sectors (1..8; 0 is "no sector").
    uint32_t GetSectorCount(unsigned sector) const { return sector <= kSectorCount ? m_sectors[sector].count : 0; }
    bool IsSectorFull(unsigned sector) const { return sector <= kSectorCount && m_sectors[sector].full != 0; }
    void CancelSectorCountReport() { m_sectorReportCountdown = 0; }
    void RecountSectors();
    void ClearSectorCounters();
    void MoveCardBetweenSectors(uint8_t oldSector, uint8_t newSector, uint8_t reportDelay);
    void ResetSectorsOnSchedule(uint8_t schedule, bool valid);
    void SetCardCountReport(uint8_t seconds) { m_totalReportCountdown = seconds; }
    uint8_t SectorReportCountdown() const { return m_sectorReportCountdown; }
    // Once a second.
    void Tick();

    // Door sequence state that the keypads and readers read.
    bool IsWaitingForPin(uint8_t door) const { return door < kDoorCount && m_seq[door].waitingForPin; }
    bool IsWaitingForSecondCard(uint8_t door) const { return door < kDoorCount && m_seq[door].secondCardWait; }
    uint8_t GetPairedByte(uint8_t door) const { return door < kDoorCount ? m_seq[door].pairedByte : 0; }
    // Ends every step of the door's access sequence (a keypad entry that timed out).
    void ResetSequenceState(uint8_t door)
    {
        if (door < kDoorCount)
            ResetAccessState(door);
    }
    // The card the door's sequence holds (0 when none) and its two-card slot.
    CardNumber GetSequenceCard(uint8_t door) const;
    CardNumber GetFirstCard(uint8_t door) const;

private:
    struct SeqCard {
        CardHandle* handle;
        CardNumber number;
    };
    struct DoorSequence {
        SeqCard card;        // the door's card
        SeqCard first;       // two-card slot: the first card of a pair
        bool cardPaired;     // the door's card came from the paired reader
        bool waitingForPin;
        bool secondCardWait;
        uint8_t pairedByte;
    };
    struct Sector {
        uint32_t count;
        uint8_t full;
    };

    CDoor* Door(uint8_t door) const;
    const ReaderConfiguration* Reader(uint8_t door) const;
    IAccessKeypad* Keypad(uint8_t door) const;
    bool DecidesLocally() const;
    bool AlwaysLocal() const;
    bool WebUsers() const;
    bool ScheduleValid(CDoor* door, uint8_t schedule) const;

    void Deny(uint8_t door, CardNumber number, uint8_t status, uint8_t outputEvent, uint8_t paired,
              uint8_t relayFunction = DOOR_RELAY_OTHER_ACCESS_DENIED);
    uint8_t CheckCardStatus(uint8_t door, CardHandle* handle);
    void CheckCardAccess(uint8_t door, CardHandle* handle, bool paired);
    void DecideAccess(uint8_t door, CardHandle* handle, uint8_t status, uint8_t level, bool paired,
                      const uint8_t* levels);
    void GrantAccess(uint8_t door, uint8_t status, uint8_t flags, uint8_t level, const uint8_t* levels);
    uint8_t CountPassage(uint8_t door);
    bool VerifySequenceCards(uint8_t door);
    uint8_t DoorOpenState(CDoor* door) const;
    bool PinDue(uint8_t door) const;
    bool CardHasLevel(const CardRecord& record, bool group, uint8_t level) const;
    uint8_t GetValidAccessLevel(CDoor* door, const CardRecord& record) const;
    void CollectValidAccessLevels(CDoor* door, const CardRecord& record, uint8_t level, uint8_t* out) const;
    void StartSecondCardWait(uint8_t door);
    void EndSecondCardWait(uint8_t door);
    void ResetAccessSequence(uint8_t door);
    void ResetAccessState(uint8_t door);
    void RecordCardAtDoor(uint8_t door, CardHandle* handle, CardNumber number);
    void KeypadWait(uint8_t door, uint8_t setting);
    void WriteRecord(EventRecord& record);
    // Code, door, a 16-bit word and a 64-bit value (card number or count).
    void WriteAccessRecord(uint8_t code, uint16_t door, uint16_t word, uint64_t value);
    void RefreshFullFlags();
    void ReportSectors();

    CController* m_controller;
    CCardManager* m_cards;
    CEventBuffer* m_events;
    AccessServices m_services;
    Sector m_sectors[kSectorCount + 1] = {};
    uint8_t m_sectorReportCountdown = 0;
    uint8_t m_totalReportCountdown = 0;
    DoorSequence m_seq[kDoorCount] = {};
};
