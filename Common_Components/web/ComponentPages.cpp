// Installs the component page handlers in the web protocol's dispatcher.
#include "web/ComponentPages.h"

#include "web/CWebProtocol.h"

void RegisterComponentPages(CWebProtocol& web, const ComponentPagesSources& sources)
{
    typedef const WebPageCall& Call;
    web.SetPageHandler("WebGetRelay", [](CWebProtocol& w, Call c) { return WebGetRelay(w, c.component, c.asSave); });
    web.SetPageHandler("WebSaveRelay", [](CWebProtocol& w, Call c) { return WebSaveRelay(w, c.component); });
    web.SetPageHandler("WebGetInput", [](CWebProtocol& w, Call c) { return WebGetInput(w, c.component, c.asSave); });
    web.SetPageHandler("WebSaveInput", [](CWebProtocol& w, Call c) { return WebSaveInput(w, c.component); });
    web.SetPageHandler("SaveComponentName", [](CWebProtocol& w, Call) {
        const JSON& r = w.Request();
        return SaveComponentName(w, r.AnsiStringFromFieldName("Key"),
                                 static_cast<uint32_t>(r.ValueFromFieldName("ComponentNumber")),
                                 r.AnsiStringFromFieldName("ComponentName"));
    });
    web.SetPageHandler("WebGetSchedule",
                       [](CWebProtocol& w, Call c) { return WebGetSchedule(w, c.component, c.asSave); });
    web.SetPageHandler("WebSaveSchedule", [](CWebProtocol& w, Call c) { return WebSaveSchedule(w, c.component); });
    web.SetPageHandler("WebGetHoliday", [](CWebProtocol& w, Call c) { return WebGetHoliday(w, c.component, c.asSave); });
    web.SetPageHandler("WebSaveHoliday", [](CWebProtocol& w, Call c) { return WebSaveHoliday(w, c.record); });
    web.SetPageHandler("WebGetHolidayList", [](CWebProtocol& w, Call) { return WebGetHolidayList(w); });
    web.SetPageHandler("WebGetMain",
                       [sources](CWebProtocol& w, Call c) { return WebGetMain(w, sources, c.asSave); });
    web.SetPageHandler("WebSaveMain",
                       [sources](CWebProtocol& w, Call c) { return SaveWebConfig(w, sources, c.restore); });
    // The Wi-Fi and cloud pages of this family are not served by this panel.
    for (const char* name : {"WebGetWiFi", "WebSaveWiFi", "WebGetCloudConfig", "WebSaveCloudConfig"})
        web.SetPageHandler(name, [](CWebProtocol&, Call) { return AnsiString(kJsonResultError); });
}
