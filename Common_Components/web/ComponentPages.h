// The component pages of the web interface: the relay and input settings,
// the display names of the components, the schedules and holidays, and the
// main settings page with the network configuration.
//
// Every handler runs on the web server thread under the dispatcher's request
// mutex and takes the controller's component lock around its work on the
// component objects and tables. The get handlers also write their answer as
// the matching save request (asSave) for the configuration file.
#pragma once
#include <cstdint>
#include <functional>
#include "platform/AnsiString.h"

class CWebProtocol;
class CIpConfig;

// What the main settings page reads beside the controller.
struct ComponentPagesSources {
    // The IP configuration; unset: the controller's own (null: none).
    std::function<CIpConfig*()> ipConfig;
    // The factory board block retained at start-up (PCB_DATA); null: none.
    const uint8_t* boardData = nullptr;
};

// Installs the handlers of "WebGetRelay", "WebSaveRelay", "WebGetInput",
// "WebSaveInput", "SaveComponentName", "WebGetSchedule", "WebSaveSchedule",
// "WebGetHoliday", "WebSaveHoliday", "WebGetHolidayList", "WebGetMain",
// "WebSaveMain", "WebGetWiFi", "WebSaveWiFi", "WebGetCloudConfig" and
// "WebSaveCloudConfig".
// Also "GetComponentList", and the web protocol's component-list rebuild.
void RegisterComponentPages(CWebProtocol& web, const ComponentPagesSources& sources = ComponentPagesSources());

// ---- relay and input pages, component names ----
AnsiString WebGetRelay(CWebProtocol& web, uint16_t relay, bool asSave);
AnsiString WebSaveRelay(CWebProtocol& web, uint16_t relay);
AnsiString WebGetInput(CWebProtocol& web, uint16_t input, bool asSave);
AnsiString WebSaveInput(CWebProtocol& web, uint16_t input);
AnsiString SaveComponentName(CWebProtocol& web, const AnsiString& kind, uint32_t number, const AnsiString& name);
AnsiString MakeComponentNameRequest(const AnsiString& kind, unsigned number, const AnsiString& name);

// ---- schedules and holidays ----
static const unsigned kWebScheduleCount = 20;
static const unsigned kWebScheduleIntervals = 5;
static const unsigned kWebHolidayCount = 25;
AnsiString WebGetSchedule(CWebProtocol& web, uint16_t schedule, bool asSave);
AnsiString WebSaveSchedule(CWebProtocol& web, uint16_t schedule);
AnsiString WebGetHoliday(CWebProtocol& web, uint32_t holiday, bool asSave);
AnsiString WebSaveHoliday(CWebProtocol& web, uint32_t holiday);
AnsiString WebGetHolidayList(CWebProtocol& web);
// The web operation "GetHolidayIndex": {"HI":"n"} with the first free
// holiday number, or {"Result":"Error"} when all are defined.
AnsiString GetHolidayIndex(CWebProtocol& web);
// The bank (1..8) of a holiday, 0 when it is not defined or out of range.
uint8_t HolidayTypeOf(unsigned holiday);

// ---- main settings page ----
AnsiString WebGetMain(CWebProtocol& web, const ComponentPagesSources& sources, bool asSave);
AnsiString SaveWebConfig(CWebProtocol& web, const ComponentPagesSources& sources, bool theRestore);
// The first IPv4 address of the name as dotted text, or the empty text.
AnsiString ResolveDomainName(const AnsiString& name);
