// Schedule and holiday records of the controller.
#pragma once
#include <cstddef>
#include <cstdint>

#pragma pack(push, 1)
struct ScheduleInterval {
    uint8_t startHour;
    uint8_t startMinute;
    uint8_t endHour;
    uint8_t endMinute;
    uint8_t dayMask;       // bit d = week day d, 0 = Sunday
    uint8_t holidayMask;   // holiday types
};

struct ScheduleRecord {
    ScheduleInterval intervals[20];
    uint8_t state;      // 1 while valid
    uint8_t changed;    // set by an evaluation, cleared by the propagation
    uint8_t momentary;  // an interval starting and ending at the present minute
};

struct HolidayRecord {
    uint16_t year;       // year - 2000
    uint8_t month;
    uint8_t day;
    uint8_t types;
    uint8_t recurringMask;
};
#pragma pack(pop)

static_assert(sizeof(ScheduleInterval) == 6, "interval is 6 bytes");
static_assert(sizeof(ScheduleRecord) == 123, "ScheduleRecord is 123 bytes");
static_assert(offsetof(ScheduleRecord, state) == 120, "state at 120");
static_assert(sizeof(HolidayRecord) == 6, "HolidayRecord is 6 bytes");
static_assert(offsetof(HolidayRecord, types) == 4, "types at 4");

static const unsigned kScheduleCount = 128;
static const unsigned kHolidayCount = 366;
