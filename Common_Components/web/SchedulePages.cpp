// The schedule and holiday pages: 20 web schedules (controller schedules 2
// to 21) of 5 intervals each, and 25 holidays in up to 8 holiday banks.
#include <cstdio>
#include "core/CController.h"
#include "platform/BoundedMemory.h"
#include "web/CWebLanguage.h"
#include "web/CWebProtocol.h"
#include "web/ComponentPages.h"
#include "web/ComponentPagesCommon.h"
#include "web/WebValueConversions.h"

using namespace componentpages;

namespace {
const uint16_t kSchedulesFileType = 12;
const uint16_t kHolidaysFileType = 11;
// Web schedule n is controller schedule n + 2 (0 and 1 are fixed).
const unsigned kFirstWebSchedule = 2;
// The bit above the seven weekday bits 0 to 6 of dayMask.
const uint8_t kHolidayDayBit = 0x80;

// Intervals count from 1 in the keys, so prefix "I1" and interval 3 give "I1-3".
AnsiString IntervalKey(const AnsiString& prefix, unsigned interval)
{
    return prefix + "-" + NumberText(interval);
}

AnsiString HolidayDateText(const HolidayRecord& h)
{
    char text[24];
    // The record holds the year as an offset from 2000: 24 is printed as 2024.
    snprintf(text, sizeof text, "%04u/%02u/%02u", h.year + 2000u, h.month, h.day);
    return text;
}

// Turns the type bits into a bank number from 1 to 8, or 0 when no bit is set, which marks a free
// slot. The highest bit wins: 0x04 gives bank 3, and so does 0x05.
uint8_t BankOf(const HolidayRecord& h)
{
    uint8_t bank = 0;
    for (uint8_t bit = 0; bit < 8; ++bit)
        if (h.types & (1u << bit))
            bank = static_cast<uint8_t>(bit + 1);
    return bank;
}
}  // namespace

// The result 0 stands for a free slot as well as for a number out of range or no controller.
uint8_t HolidayTypeOf(unsigned holiday)
{
    if (g_Controller == nullptr || holiday >= kWebHolidayCount)
        return 0;
    return BankOf(g_Controller->holidays[holiday]);
}

AnsiString WebGetSchedule(CWebProtocol&, uint16_t number, bool asSave)
{
    if (number >= kWebScheduleCount || g_Controller == nullptr)
        return kJsonResultError;
    // The record is copied under the lock and turned into text after its release, which keeps the
    // lock short.
    ScheduleRecord record;
    {
        auto lock = LockComponents();
        // Web schedule 0 reads index 2, and web schedule 19 reads index 21.
        record = g_Controller->schedules[number + kFirstWebSchedule];
    }
    AnsiString answer = GetAnswerHead("WebGetSchedule", "WebSaveSchedule", asSave, number);
    for (unsigned k = 1; k <= kWebScheduleIntervals; ++k) {
        const ScheduleInterval& interval = record.intervals[k - 1];
        answer += JSON::AddValuePair(IntervalKey("I1", k), HourMinuteText(interval.startHour, interval.startMinute),
                                     false);
        answer += JSON::AddValuePair(IntervalKey("I0", k), HourMinuteText(interval.endHour, interval.endMinute),
                                     false);
        for (unsigned d = 0; d < 7; ++d)
            answer += JSON::AddValuePair(IntervalKey(ScheduleDayKeys[d], k), FlagText(interval.dayMask & (1u << d)),
                                         false);
        // The holiday pair of the last interval closes the object, so it has to stay the last pair
        // written in the loop.
        answer += JSON::AddValuePair(IntervalKey(ScheduleHolidayKey, k), FlagText(interval.holidayMask & 1u),
                                     k == kWebScheduleIntervals);
    }
    return answer;
}

// Builds the whole schedule from the request and replaces the stored one with it. Nothing is
// merged with the old record.
AnsiString WebSaveSchedule(CWebProtocol& web, uint16_t number)
{
    if (number >= kWebScheduleCount || g_Controller == nullptr)
        return kJsonResultError;
    const JSON& request = web.Request();
    ScheduleRecord record;
    // Starting from zero matters because the masks below are only ever added to, and parts that
    // the page does not fill must end up empty.
    kmemset_s(&record, sizeof record, 0, sizeof record);
    for (unsigned k = 1; k <= kWebScheduleIntervals; ++k) {
        ScheduleInterval& interval = record.intervals[k - 1];
        const uint32_t start = ParseTimeText(request.AnsiStringFromFieldName(IntervalKey("I1", k)));
        const uint32_t end = ParseTimeText(request.AnsiStringFromFieldName(IntervalKey("I0", k)));
        // The parsed time counts minutes from midnight: 510 is split into hour 8 and minute 30.
        interval.startHour = static_cast<uint8_t>(start / 60);
        interval.startMinute = static_cast<uint8_t>(start % 60);
        interval.endHour = static_cast<uint8_t>(end / 60);
        interval.endMinute = static_cast<uint8_t>(end % 60);
        if (request.BoolFromFieldName(IntervalKey(ScheduleHolidayKey, k), 2))
            interval.holidayMask |= 1;
        for (unsigned d = 0; d < 7; ++d)
            if (request.BoolFromFieldName(IntervalKey(ScheduleDayKeys[d], k), 2))
                interval.dayMask |= static_cast<uint8_t>(1u << d);
        // An interval valid on holidays also carries bit 7 in its day mask: weekday bit 0 plus
        // holiday gives 0x81. WebGetSchedule reads only bits 0 to 6 as days, so the page does not
        // see this bit as a weekday.
        if (interval.holidayMask != 0)
            interval.dayMask |= kHolidayDayBit;
    }
    {
        // The lock ends with this block, before the change is reported. A refused record returns
        // from inside it, so no change is reported for it.
        auto lock = LockComponents();
        if (!g_Controller->SetSchedule(number + kFirstWebSchedule, record))
            return kJsonResultError;
    }
    ReportModified(kSchedulesFileType);
    return kJsonResultSuccess;
}

AnsiString WebGetHoliday(CWebProtocol& web, uint32_t number, bool asSave)
{
    if (number >= kWebHolidayCount || g_Controller == nullptr)
        return kJsonResultError;
    HolidayRecord h;
    {
        auto lock = LockComponents();
        h = g_Controller->holidays[number];
    }
    const uint8_t bank = BankOf(h);
    AnsiString answer("{");
    answer += JSON::AddValuePair("FunctionCall", asSave ? "WebSaveHoliday" : "WebGetHoliday", false);
    answer += JSON::AddValuePair("HI", NumberText(number), false);
    answer += JSON::AddValuePair("Des", CWebProtocol::FieldText(web.Definitions().HolidayNames[number]), false);
    answer += JSON::AddValuePair("Bank", NumberText(bank), false);
    // A free slot gives an empty date, since its zero fields would otherwise print as 2000/00/00.
    answer += JSON::AddValuePair("YMD", bank == 0 ? AnsiString() : HolidayDateText(h), false);
    answer += JSON::AddValuePair("Recuring", FlagText(bank != 0 && h.recurringMask != 0), true);
    return answer;
}

AnsiString WebSaveHoliday(CWebProtocol& web, uint32_t number)
{
    if (number >= kWebHolidayCount || g_Controller == nullptr)
        return kJsonResultError;
    const JSON& request = web.Request();
    // Only the low 8 bits count, so 256 acts like bank 0.
    const uint8_t bank = static_cast<uint8_t>(request.ValueFromFieldName("Bank"));
    const bool recurring = request.BoolFromFieldName("Recuring", 2);
    const PackedDate date = ParseDateText(request.AnsiStringFromFieldName("YMD"));
    HolidayRecord h;
    // With bank 0 the record stays all zero and the description empty, so saving bank 0 deletes
    // the holiday together with its name.
    kmemset_s(&h, sizeof h, 0, sizeof h);
    AnsiString description;
    if (bank != 0) {
        // The packed date holds the year in bits 0 to 6, the month in bits 7 to 10 and the day in
        // bits 11 to 15. For 2024/12/25 that is 24 + 12 * 128 + 25 * 2048 = 52760.
        h.year = static_cast<uint16_t>(date & 0x7F);
        h.month = static_cast<uint8_t>((date >> 7) & 0x0F);
        h.day = static_cast<uint8_t>((date >> 11) & 0x1F);
        // Bank 3 becomes 0x04, the form BankOf turns back into 3. A bank above 8 gives 0, which
        // keeps the shift within the byte and reads back as a free slot.
        h.types = static_cast<uint8_t>(bank <= 8 ? 1u << (bank - 1) : 0);
        h.recurringMask = recurring ? h.types : 0;
        description = request.AnsiStringFromFieldName("Des");
    }
    {
        // Date and name change under one lock, so WebGetHolidayList, which holds it through its
        // loop, cannot pair a new date with an old name.
        auto lock = LockComponents();
        g_Controller->holidays[number] = h;
        description.CopyToCharArray(web.Definitions().HolidayNames[number], kWebTextSize, true);
    }
    // Posted after the table is updated, so the handler of the event finds the new record.
    g_Controller->PostControllerEvent(CONTROLLER_EVENT_DAY_CHANGE, 0, 0, nullptr);
    // Two reports are needed because the date lies in the holiday table and the name in the web
    // definitions.
    ReportModified(kHolidaysFileType);
    ReportModified(kWebDefinitionsComponentType);
    return kJsonResultSuccess;
}

AnsiString WebGetHolidayList(CWebProtocol& web)
{
    AnsiString answer("{");
    answer += JSON::AddValuePair("ControllerDateTime", CurrentDateTimeText(), false);
    // The array is put together by hand, so the commas between its objects are too; first
    // suppresses the one before the first object.
    answer += "\"List\":[";
    bool first = true;
    auto lock = LockComponents();
    for (unsigned n = 0; g_Controller != nullptr && n < kWebHolidayCount; ++n) {
        const HolidayRecord& h = g_Controller->holidays[n];
        // Free slots are skipped but the numbering is kept: with slots 0 and 3 in use, the list
        // holds "HI" 0 and 3.
        if (BankOf(h) == 0)
            continue;
        if (!first)
            answer += ",";
        first = false;
        answer += "{";
        answer += JSON::AddValuePair("HI", NumberText(n), false);
        answer += JSON::AddValuePair("Des", CWebProtocol::FieldText(web.Definitions().HolidayNames[n]), false);
        answer += JSON::AddValuePair("YMD", HolidayDateText(h), false);
        answer += JSON::AddValuePair("Recuring", FlagText(h.recurringMask != 0), true);
    }
    answer += "]}";
    return answer;
}

// Gives the lowest free slot, or the error result when all are taken or there is no controller.
// The slot is not reserved: the same number comes back until a holiday with a bank is saved in it.
AnsiString GetHolidayIndex(CWebProtocol&)
{
    auto lock = LockComponents();
    for (unsigned n = 0; g_Controller != nullptr && n < kWebHolidayCount; ++n)
        if (BankOf(g_Controller->holidays[n]) == 0)
            return AnsiString("{") + JSON::AddValuePair("HI", NumberText(n), true);
    return kJsonResultError;
}
