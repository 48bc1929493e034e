// Helpers shared by the component page handlers: the component lock, the
// value forms of the pages and the component list refresh.
#pragma once
#include <cstdint>
#include <memory>
#include "json/JSON.h"
#include "platform/AnsiString.h"
#include "platform/MutexLocker.h"
#include "platform/PThreadMutex.h"

class CController;

namespace componentpages {

// Posts controller event 26 with the component type, value 0, no payload.
void ReportModified(uint16_t componentType);
// Deletes the cached component list so that the next request rebuilds it.
void DeleteComponentList();

inline AnsiString FlagText(bool on)
{
    return on ? "1" : "0";
}
inline AnsiString NumberText(unsigned value)
{
    char text[16];
    snprintf(text, sizeof text, "%u", value);
    return text;
}
// The opening of a get answer: "{", the "FunctionCall" pair (the save
// request's name when asSave is set) and the "ComponentNumber" pair.
AnsiString GetAnswerHead(const char* getName, const char* saveName, bool asSave, unsigned number);
// "%02d:%02d:%02d" of seconds.
AnsiString SecondsText(uint16_t seconds);
// "%02d:%02d" of hours and minutes.
AnsiString HourMinuteText(unsigned hour, unsigned minute);

// A request number cut to the field's width.
inline uint8_t Byte(const JSON& request, const char* key)
{
    return static_cast<uint8_t>(request.ValueFromFieldName(key));
}
inline bool Flag(const JSON& request, const char* key, uint8_t defaultValue = 0)
{
    return request.BoolFromFieldName(key, defaultValue);
}

}  // namespace componentpages
