// The web definitions block (component type 32): the web logins, options,
// daylight-saving dates, display names and the web users, kept as one
// packed record and written to its file whole.
#pragma once
#include <cstddef>
#include <cstdint>

// Also serves as the version word when the definitions file is written and read.
constexpr uint32_t kWebDefinitionsComponentType = 32;
constexpr uint32_t kCardCountersVersion = 1002;
// Sizes both the Users array and the card counters, so a change alters the length of two files.
constexpr unsigned kWebUserCount = 2000;
constexpr unsigned kWebTextSize = 33;      // 32 characters and room for a NUL
// 128 slots of two bytes fill offsets 170 to 425.
constexpr unsigned kWebDstDateCount = 128;

#pragma pack(push, 1)
// One web user. The position in the Users array is the user's index, and the same index selects
// the counter in CardCounters. The card index skips a record whose UserName is empty, whatever
// InUse says.
struct WebUserRecord {
    uint8_t InUse;                    // 0
    char UserName[kWebTextSize];      // 1
    // Sixteen bits cover doors 0 to 15; GetUserDoorRights refuses higher door numbers.
    uint16_t ArmingDoors;             // 34, bit d: door d
    uint16_t DisarmingDoors;          // 36
    // Both numbers lead to the same user in the card index, where each is stored as a low and a
    // high 32-bit half.
    uint64_t CardNumber1;             // 38, 0 = no card
    uint64_t CardNumber2;             // 46
    uint32_t Photo;                   // 54
    // 0 means no limit. Another value is what CheckCardUseCount returns once the limit is reached.
    uint8_t UseRestriction;           // 58
    // With a limit of 3, three uses are counted and the fourth is refused. The limit has no effect
    // while UseRestriction is 0.
    uint32_t MaxCardUse;              // 59
};

// Saved and loaded as raw bytes, so this layout is the file format: moving or resizing a field
// makes existing files unreadable or misread. The size adds up as 6185 + 2000 * 63 = 132185.
struct WebDefinitions {
    char InUser[kWebTextSize];                      // 0
    char OpUser[kWebTextSize];                      // 33
    char InPassword[kWebTextSize];                  // 66, stored form (see WebPassword.h)
    char OpPassword[kWebTextSize];                  // 99
    // Multiplied by 60 when a session is refreshed: 15 gives a countdown of 900 seconds.
    uint8_t SessionTimeout;                         // 132, minutes
    uint8_t CF1;                                    // 133
    uint8_t CF2;                                    // 134
    uint8_t AllowPinDuplication;                    // 135
    // 0 makes ApplyDaylightSavingDates clear the change dates in the controller definition.
    uint8_t UseDST;                                 // 136
    char DaylightSavingTimeZone[kWebTextSize];      // 137
    // Bits 0 to 6 hold the year from 2000, bits 7 to 10 the month, bits 11 to 15 the day. 9 March
    // 2025 is 25 + 3 * 128 + 9 * 2048 = 18841.
    uint16_t DaylightSavingTimeDates[kWebDstDateCount];  // 170, packed dates, 0 = empty
    uint8_t DateFormat;                             // 426
    uint8_t EventArchivesOverflow;                  // 427
    uint16_t EventArchiveNumber;                    // 428
    char ControllerName[kWebTextSize];              // 430
    char RelayNames[4][kWebTextSize];               // 463
    char InputNames[16][kWebTextSize];              // 595
    char DoorNames[4][kWebTextSize];                // 1123
    char ScheduleNames[20][kWebTextSize];           // 1255
    char HolidayNames[25][kWebTextSize];            // 1915
    char ActionDescriptions[100][kWebTextSize];     // 2740
    uint8_t SiteLanguage;                           // 6040
    char SmartcardReaderSerial[4][9];               // 6041
    // Fills the gap up to Users: 6077 + 108 = 6185. A new field placed here must take its bytes
    // from this array, or the users move.
    uint8_t reserved[108];                          // 6077
    WebUserRecord Users[kWebUserCount];             // 6185
};
#pragma pack(pop)

// These checks stop the build when packing or a changed field shifts the stored layout.
static_assert(sizeof(WebUserRecord) == 63, "WebUserRecord is 63 bytes");
static_assert(offsetof(WebUserRecord, UserName) == 1, "UserName at 1");
static_assert(offsetof(WebUserRecord, ArmingDoors) == 34, "ArmingDoors at 34");
static_assert(offsetof(WebUserRecord, DisarmingDoors) == 36, "DisarmingDoors at 36");
static_assert(offsetof(WebUserRecord, CardNumber1) == 38, "CardNumber1 at 38");
static_assert(offsetof(WebUserRecord, CardNumber2) == 46, "CardNumber2 at 46");
static_assert(offsetof(WebUserRecord, Photo) == 54, "Photo at 54");
static_assert(offsetof(WebUserRecord, UseRestriction) == 58, "UseRestriction at 58");
static_assert(offsetof(WebUserRecord, MaxCardUse) == 59, "MaxCardUse at 59");

static_assert(sizeof(WebDefinitions) == 132185, "WebDefinitions is 132185 bytes");
static_assert(offsetof(WebDefinitions, OpUser) == 33, "OpUser at 33");
static_assert(offsetof(WebDefinitions, InPassword) == 66, "InPassword at 66");
static_assert(offsetof(WebDefinitions, OpPassword) == 99, "OpPassword at 99");
static_assert(offsetof(WebDefinitions, SessionTimeout) == 132, "SessionTimeout at 132");
static_assert(offsetof(WebDefinitions, UseDST) == 136, "UseDST at 136");
static_assert(offsetof(WebDefinitions, DaylightSavingTimeZone) == 137, "time zone at 137");
static_assert(offsetof(WebDefinitions, DaylightSavingTimeDates) == 170, "DST dates at 170");
static_assert(offsetof(WebDefinitions, DateFormat) == 426, "DateFormat at 426");
static_assert(offsetof(WebDefinitions, EventArchiveNumber) == 428, "EventArchiveNumber at 428");
static_assert(offsetof(WebDefinitions, ControllerName) == 430, "ControllerName at 430");
static_assert(offsetof(WebDefinitions, RelayNames) == 463, "RelayNames at 463");
static_assert(offsetof(WebDefinitions, InputNames) == 595, "InputNames at 595");
static_assert(offsetof(WebDefinitions, DoorNames) == 1123, "DoorNames at 1123");
static_assert(offsetof(WebDefinitions, ScheduleNames) == 1255, "ScheduleNames at 1255");
static_assert(offsetof(WebDefinitions, HolidayNames) == 1915, "HolidayNames at 1915");
static_assert(offsetof(WebDefinitions, ActionDescriptions) == 2740, "ActionDescriptions at 2740");
static_assert(offsetof(WebDefinitions, SiteLanguage) == 6040, "SiteLanguage at 6040");
static_assert(offsetof(WebDefinitions, SmartcardReaderSerial) == 6041, "reader serials at 6041");
static_assert(offsetof(WebDefinitions, reserved) == 6077, "reserved at 6077");
static_assert(offsetof(WebDefinitions, Users) == 6185, "Users at 6185");

// The card-use counters of the web users, by user index.
struct CardCounters {
    // Kept outside WebDefinitions, so counting a card use does not call for rewriting the large
    // block.
    uint32_t counts[kWebUserCount];
};
static_assert(sizeof(CardCounters) == 8000, "CardCounters is 8000 bytes");
