// The configuration the door-path tests run on, which the panel fuzz
// targets save as their database too: Tuesday 10 March 2026, 10:00;
// schedule 2 runs 8:00-12:00 and schedule 3 20:00-22:00 every day; door 0
// (reader 1, lock 1) with its contact on input 0 and its request to exit on
// input 1, unlocked 3 s, open 6 s with a reported pre-alarm; access levels 5
// (schedule 2 at door 0: valid now) and 6 (schedule 3: not valid now); five
// cards: valid, expired, not yet valid, lost, and of the level out of
// schedule. The caller holds the component lock; each step is false when
// the controller refused it.
#pragma once
#include <cstdint>
#include "access/CCardManager.h"
#include "access/CDoor.h"
#include "access/CardRecord.h"
#include "core/CController.h"
#include "core/ScheduleRecords.h"
#include "platform/WinApi.h"

namespace doorpath {

const uint8_t kLevelInSchedule = 5;
const uint8_t kLevelOutOfSchedule = 6;

const CardNumber kKnownCard = 0x0A0001;
const CardNumber kExpiredCard = 0x0A0002;
const CardNumber kNotYetValidCard = 0x0A0003;
const CardNumber kLostCard = 0x0A0004;
const CardNumber kOutOfScheduleCard = 0x0A0005;

// The board's clock, and the controller's time of day and holidays of it.
inline bool SetTheClock(CController& controller)
{
    SYSTEMTIME now = {};
    now.wYear = 2026;
    now.wMonth = 3;
    now.wDay = 10;
    now.wHour = 10;
    if (!SetLocalTime(&now))
        return false;
    controller.UpdateTimeOfDay();
    controller.EvaluateTodayHolidays();
    return true;
}

inline bool SetTheSchedules(CController& controller)
{
    ScheduleRecord morning = {};
    morning.intervals[0] = {8, 0, 12, 0, 0x7F, 0};
    ScheduleRecord evening = {};
    evening.intervals[0] = {20, 0, 22, 0, 0x7F, 0};
    if (!controller.SetSchedule(2, morning) || !controller.SetSchedule(3, evening))
        return false;
    controller.EvaluateSchedules();
    return true;
}

inline bool DefineTheDoor()
{
    CDoor* door = CDoor::GetDoor(0);
    if (door == nullptr)
        return false;
    DoorDefinition d;
    door->GetDefinition(&d);
    d.defined = 1;
    d.contactIsInput = 1;
    d.contactIsGroup = 0;
    d.contactNumber = 0;
    d.rex[0].enabled = 1;
    d.rex[0].input = 1;
    d.rex[0].schedule = 1;
    d.rex[0].unlocksDoor = 1;
    d.DoorUnlockTime = 3;
    d.DoorOpeningTime = 6;
    d.preAlarmTime = 0;
    d.preAlarmReporting = 1;
    d.accessLevelSchedules[kLevelInSchedule] = 2;
    d.accessLevelSchedules[kLevelOutOfSchedule] = 3;
    return door->SetDefinition(d, true);
}

inline CardRecord Card(CardNumber number, uint8_t level, PackedDate start, PackedDate end, uint8_t flags = 0)
{
    CardRecord r = {};
    r.cardNumber = number;
    r.accessLevel = level;
    r.startDate = start;
    r.endDate = end;
    r.flags = flags;
    return r;
}

inline bool AddTheCards(CController& controller)
{
    CCardManager* manager = controller.CardManager();
    if (manager == nullptr)
        return false;
    const PackedDate jan2026 = MakePackedDate(2026, 1, 1), dec2026 = MakePackedDate(2026, 12, 31);
    const CardRecord cards[] = {
        Card(kKnownCard, kLevelInSchedule, jan2026, dec2026),
        Card(kExpiredCard, kLevelInSchedule, MakePackedDate(2025, 1, 1), MakePackedDate(2026, 3, 1)),
        Card(kNotYetValidCard, kLevelInSchedule, MakePackedDate(2026, 6, 1), dec2026),
        Card(kLostCard, kLevelInSchedule, jan2026, dec2026, kCardFlagLost),
        Card(kOutOfScheduleCard, kLevelOutOfSchedule, jan2026, dec2026),
    };
    for (const CardRecord& r : cards)
        if (manager->AddOrUpdateCard(&r, 0, false, false) != 1)
            return false;
    return true;
}

}  // namespace doorpath
