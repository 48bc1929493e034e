// The card record of the card database, the host's form of it, and the
// value conventions that the access code shares: card numbers, BCD PINs and
// packed card dates.
#pragma once
#include <cstddef>
#include <cstdint>
#include "access/CardNumber.h"

// Up to 8 decimal digits as packed BCD, the units digit in the lowest nibble.
typedef uint32_t BcdPin;
// A card date in 16 bits: bits 0-6 year - 2000, bits 7-10 month, bits 11-15
// day. A month or day of 0 means "not set".
typedef uint16_t PackedDate;

inline PackedDate MakePackedDate(unsigned year, unsigned month, unsigned day)
{
    return static_cast<PackedDate>(((year - 2000) & 0x7F) | ((month & 0x0F) << 7) | ((day & 0x1F) << 11));
}
inline unsigned PackedDateYear(PackedDate d) { return 2000 + (d & 0x7F); }
inline unsigned PackedDateMonth(PackedDate d) { return (d >> 7) & 0x0F; }
inline unsigned PackedDateDay(PackedDate d) { return (d >> 11) & 0x1F; }
inline bool PackedDateIsSet(PackedDate d) { return PackedDateMonth(d) != 0 && PackedDateDay(d) != 0; }

// Packed BCD back to a plain number: nibble i counts 10^i, nibbles above 9
// are taken as they are.
inline uint32_t BcdToBinary(uint32_t bcd)
{
    uint32_t value = 0, scale = 1;
    for (int i = 0; i < 8; ++i, bcd >>= 4, scale *= 10)
        value += (bcd & 0x0F) * scale;
    return value;
}

#pragma pack(push, 1)
// One card as it is kept and as it is stored in Cards.DAT (75-byte blocks).
// A basic record uses the first 39 bytes.
struct CardRecord {
    CardNumber cardNumber;          // 0
    BcdPin pin;                     // 8
    uint8_t accessLevel;            // 12: 0 none, 1 every door at any time, 2..249 level
    uint32_t hostValue;             // 13: carried over from the host record
    uint8_t flags;                  // 17: kCardFlag*
    PackedDate startDate;           // 18
    PackedDate endDate;             // 20
    uint8_t doorExceptions[16];     // 22: bits 0-6 schedule, bit 7 grant
    uint8_t endTime;                // 38: bits 0-5 hour, bits 6-7 quarter
    uint8_t levels[12];             // 39: extended only, additional levels 1..12
    PackedDate levelEndDates[12];   // 51: extended only, one per additional level
};
#pragma pack(pop)
static_assert(sizeof(CardRecord) == 75, "CardRecord is 75 bytes");
static_assert(offsetof(CardRecord, pin) == 8, "pin at 8");
static_assert(offsetof(CardRecord, accessLevel) == 12, "accessLevel at 12");
static_assert(offsetof(CardRecord, hostValue) == 13, "hostValue at 13");
static_assert(offsetof(CardRecord, flags) == 17, "flags at 17");
static_assert(offsetof(CardRecord, startDate) == 18, "startDate at 18");
static_assert(offsetof(CardRecord, endDate) == 20, "endDate at 20");
static_assert(offsetof(CardRecord, doorExceptions) == 22, "doorExceptions at 22");
static_assert(offsetof(CardRecord, endTime) == 38, "endTime at 38");
static_assert(offsetof(CardRecord, levels) == 39, "levels at 39");
static_assert(offsetof(CardRecord, levelEndDates) == 51, "levelEndDates at 51");

static const unsigned kBasicCardRecordSize = 39;
static const unsigned kExtendedCardRecordSize = 75;

// CardRecord::flags
static const uint8_t kCardFlagDateCheck = 0x01;       // the last validity check failed
static const uint8_t kCardFlagTraced = 0x02;
static const uint8_t kCardFlagNeedsPin = 0x04;        // card plus PIN
static const uint8_t kCardFlagAntiPassback = 0x08;
static const uint8_t kCardFlagExtendedUnlock = 0x10;
static const uint8_t kCardFlagExtended = 0x20;        // 75-byte record
static const uint8_t kCardFlagWeb = 0x40;             // host flag bit 5
static const uint8_t kCardFlagLost = 0x80;            // lost or stolen

#pragma pack(push, 1)
// A card record as the host sends it: 40 bytes basic, up to 76 extended.
// The bytes from offset 19 on are laid out differently for the two kinds
// (see kHost* offsets).
struct HostCardRecord {
    uint8_t hostFlags;     // 0: bits 0-4 flags 0-4, bit 5 flag 6, bit 7 extended
    uint8_t accessLevel;   // 1
    uint8_t sector;        // 2: 1..8, 15 = keep
    uint32_t pin;          // 3: plain number
    CardNumber cardNumber; // 7
    PackedDate startDate;  // 15
    PackedDate endDate;    // 17
    uint8_t body[57];      // 19..75
};
#pragma pack(pop)
static_assert(sizeof(HostCardRecord) == 76, "HostCardRecord is 76 bytes");
static_assert(offsetof(HostCardRecord, pin) == 3, "pin at 3");
static_assert(offsetof(HostCardRecord, cardNumber) == 7, "cardNumber at 7");
static_assert(offsetof(HostCardRecord, startDate) == 15, "startDate at 15");
static_assert(offsetof(HostCardRecord, endDate) == 17, "endDate at 17");
static_assert(offsetof(HostCardRecord, body) == 19, "body at 19");

// Record offsets inside a HostCardRecord.
static const unsigned kHostBasicValue = 19;
static const unsigned kHostBasicDoors = 23;
static const unsigned kHostBasicEndTime = 39;
static const unsigned kHostExtLevels1 = 19;
static const unsigned kHostExtDates1 = 25;
static const unsigned kHostExtLevels7 = 37;
static const unsigned kHostExtDates7 = 43;
static const unsigned kHostExtDoors = 55;
static const unsigned kHostExtValue = 71;
static const unsigned kHostExtEndTime = 75;
static const uint8_t kHostFlagExtended = 0x80;

#pragma pack(push, 1)
// The value behind a card number: the card's record block and its state.
// Handles stay at the same address for as long as they are in use; a
// deleted card's handle is parked (valid 0) until FreeDeletedCards.
struct CardHandle {
    uint8_t valid;         // 1 while the card is in the database
    uint8_t flags;         // kHandle*
    CardRecord record;     // always the full 75-byte block
};
#pragma pack(pop)
static_assert(sizeof(CardHandle) == 77, "CardHandle is 77 bytes");
static_assert(offsetof(CardHandle, record) == 2, "record at 2");

// CardHandle::flags
static const uint8_t kHandleSectorMask = 0x0F;  // current sector, 0 none, 1..8
static const uint8_t kHandlePresented = 0x10;   // presented at a door since load
static const uint8_t kHandleChanged = 0x20;     // added or updated (or matched a level)
