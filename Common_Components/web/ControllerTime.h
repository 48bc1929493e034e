// The controller's clock set from the web pages.
#pragma once
#include <cstdint>
#include <functional>
#include "json/JSON.h"
#include "platform/AnsiString.h"

class CActions;

struct ControllerTimeServices {
    // The timed actions that are caught up after the clock moved (may be null).
    CActions* actions = nullptr;
    // Recomputes the daylight-saving dates (argument: skip today).
    std::function<void(bool skipToday)> applyDaylightSavingDates;
    // Asks for the action list file to be rebuilt (request 3).
    std::function<void(uint8_t request)> requestActionListRebuild;
};

// Sets the clock from a date text "year/month/day" and a time text
// "hh:mm:ss" (a time text that does not read as three numbers keeps the
// present time of day), then recomputes the daylight-saving dates and
// catches up the timed actions. False when the clock refused the date and
// time (nothing else is done then).
bool SetControllerTime(const AnsiString& dateText, const AnsiString& timeText, const ControllerTimeServices& services);

// Handler of the web operation "SetControllerTime": the request's
// "DelayOnAction" text is the date and the time separated by the first "|"
// (without one the date is empty). {"Result":"Success"} when the clock was
// set, else {"Result":"Error"}.
AnsiString SetControllerTime(const JSON& request, const ControllerTimeServices& services);
