/*
 * Sets the controller's clock from page texts and brings what depends on it up to date. The
 * request handler splits one text into date and time and passes them to the other overload, which
 * builds a full time, sets the clock and then recomputes the daylight-saving dates before it
 * catches up the timed actions. A refused time ends the work before these follow-up steps.
 */
#include "web/ControllerTime.h"

#include <cstdio>
#include <memory>
#include "access/CActions.h"
#include "core/CController.h"
#include "platform/DebugLog.h"
#include "platform/MutexLocker.h"
#include "platform/WinApi.h"

namespace {

// "year/month/day" as a packed date (year - 2000 in bits 0-6, month in
// 7-10, day in 11-15, each field taken modulo its width); 0 unless three
// numbers are read.
uint16_t PackDateText(const AnsiString& text)
{
    int year = 0;
    int month = 0;
    int day = 0;
    if (sscanf(text.c_str(), "%d/%d/%d", &year, &month, &day) != 3)
        return 0;
    // "2024/3/15" gives 24 + (3 << 7) + (15 << 11) = 31128.
    return static_cast<uint16_t>(((year - 2000) & 0x7F) | ((month & 0x0F) << 7) | ((day & 0x1F) << 11));
}

}  // namespace

bool SetControllerTime(const AnsiString& dateText, const AnsiString& timeText, const ControllerTimeServices& services)
{
    // An unreadable date packs to 0 and unpacks to month 0 and day 0, which is no calendar date,
    // so the clock refuses it.
    const uint16_t date = PackDateText(dateText);
    SYSTEMTIME now;
    GetLocalTime(&now);
    SYSTEMTIME wanted = SYSTEMTIME();
    wanted.wYear = static_cast<WORD>(2000 + (date & 0x7F));
    wanted.wMonth = static_cast<WORD>((date >> 7) & 0x0F);
    wanted.wDay = static_cast<WORD>((date >> 11) & 0x1F);
    int hour = 0;
    int minute = 0;
    int second = 0;
    if (sscanf(timeText.c_str(), "%2d:%2d:%2d", &hour, &minute, &second) == 3) {
        // Out-of-range numbers make the clock refuse the whole request.
        wanted.wHour = static_cast<WORD>(hour < 0 ? 0xFFFF : hour);
        wanted.wMinute = static_cast<WORD>(minute < 0 ? 0xFFFF : minute);
        wanted.wSecond = static_cast<WORD>(second < 0 ? 0xFFFF : second);
    } else {
        // Only the date was given: the time of day stays.
        wanted.wHour = now.wHour;
        wanted.wMinute = now.wMinute;
        wanted.wSecond = now.wSecond;
    }
    wanted.wMilliseconds = 0;
    if (!SetLocalTime(&wanted)) {
        ZR5_LOG(3, "clock not set from \"%s\" \"%s\"\n", dateText.c_str(), timeText.c_str());
        return false;
    }
    // Taken after the clock is set and held to the end of the function. The pointer makes the lock
    // optional, as there may be no controller yet.
    std::unique_ptr<MutexLocker> components;
    if (g_Controller != nullptr)
        components.reset(new MutexLocker(g_Controller->ComponentLock()));
    if (services.applyDaylightSavingDates)
        services.applyDaylightSavingDates(false);
    if (services.actions != nullptr) {
        for (uint32_t i = 0; i < CActions::kActionCount; ++i)
            services.actions->CatchUpAction(i);
        if (services.requestActionListRebuild)
            services.requestActionListRebuild(3);
    }
    return true;
}

AnsiString SetControllerTime(const JSON& request, const ControllerTimeServices& services)
{
    const AnsiString text = request.AnsiStringFromFieldName("DelayOnAction");
    const int bar = text.Pos("|");
    // Pos counts from 1 and SubString from 0. In "2024/3/15|10:30:00" the bar is at 10, so the
    // date is the first 9 characters and the time starts at index 10, just after the bar.
    const AnsiString date = bar == 0 ? AnsiString() : text.SubString(0, bar - 1);
    const AnsiString time = bar == 0 ? text : text.SubString(bar, text.Length());
    return AnsiString(SetControllerTime(date, time, services) ? kJsonResultSuccess : kJsonResultError);
}
