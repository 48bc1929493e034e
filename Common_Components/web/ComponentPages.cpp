// Installs the component page handlers in the web protocol's dispatcher.
#include "web/ComponentPages.h"

#include "core/CController.h"
#include "platform/MutexLocker.h"
#include "web/CWebProtocol.h"
#include "web/ComponentList.h"
#include "web/ControllerPages.h"

namespace {
// The component list's model: names from the web definitions, the fixed
// choices from the loaded language, defined flags from the components.
ComponentListModel WebComponentListModel(CWebProtocol& web)
{
    // The model holds its own copies of the texts, so the caller can format and write the list
    // after the locks are released.
    ComponentListModel model;
    // The names change under the component lock (the pages, a restore);
    // the list is built on the service and server threads.
    auto lock = LockComponents();
    const WebDefinitions& d = web.Definitions();
    model.controllerName = CWebProtocol::FieldText(d.ControllerName);
    for (unsigned i = 0; i < ComponentListModel::kRelays; ++i)
        model.relayNames[i] = CWebProtocol::FieldText(d.RelayNames[i]);
    for (unsigned i = 0; i < ComponentListModel::kInputNames; ++i)
        model.inputNames[i] = CWebProtocol::FieldText(d.InputNames[i]);
    for (unsigned i = 0; i < ComponentListModel::kDoors; ++i)
        model.doorNames[i] = CWebProtocol::FieldText(d.DoorNames[i]);
    for (unsigned i = 0; i < ComponentListModel::kSchedules; ++i)
        model.scheduleNames[i] = CWebProtocol::FieldText(d.ScheduleNames[i]);
    {
        // The text lock is taken while the component lock is already held; code that needs both
        // must keep this order, or two threads can block each other. The inner scope ends it
        // before EventsPieceText is called.
        MutexLocker texts(web.TextLock());
        for (unsigned i = 0; i < ComponentListModel::kMultiswipeOptions; ++i)
            model.multiswipeOptions[i] = web.aMultiswipeOptions[i];
    }
    model.alwaysValidText = web.EventsPieceText(31);
    // Without a controller the model keeps its defaults: no component is marked as defined and all
    // 16 input names are listed.
    if (g_Controller != nullptr)
        ReadComponentFlags(*g_Controller, &model);
    // An empty result is allowed here; BuildComponentList then puts an array with just the fixed
    // choice in its place.
    model.driverList = BuildDriverList(web);
    return model;
}
}  // namespace

// Each lambda adapts the dispatcher's common call form to the handler's own parameters, picking
// the component number, the record number or the save and restore flags from the call.
void RegisterComponentPages(CWebProtocol& web, const ComponentPagesSources& sources)
{
    typedef const WebPageCall& Call;
    web.SetPageHandler("WebGetRelay", [](CWebProtocol& w, Call c) { return WebGetRelay(w, c.component, c.asSave); });
    web.SetPageHandler("WebSaveRelay", [](CWebProtocol& w, Call c) { return WebSaveRelay(w, c.component); });
    web.SetPageHandler("WebGetInput", [](CWebProtocol& w, Call c) { return WebGetInput(w, c.component, c.asSave); });
    web.SetPageHandler("WebSaveInput", [](CWebProtocol& w, Call c) { return WebSaveInput(w, c.component); });
    // This handler takes its arguments from the request's own keys instead of the parsed call, as
    // the component kind is a text.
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
    // The sources are captured by value in this handler and in the save handler, so the caller's
    // struct may go away after registration. That copies only the boardData pointer: the block it
    // points to must stay valid as long as the handlers are installed.
    web.SetPageHandler("WebGetMain",
                       [sources](CWebProtocol& w, Call c) { return WebGetMain(w, sources, c.asSave); });
    web.SetPageHandler("WebSaveMain",
                       [sources](CWebProtocol& w, Call c) { return SaveWebConfig(w, sources, c.restore); });
    // Capturing w by reference is sound because GetComponentList calls the inner lambda, if at
    // all, before it returns. The names and flags are therefore read at request time, and only
    // when the cached file cannot be used.
    web.SetPageHandler("GetComponentList", [](CWebProtocol& w, Call) {
        return GetComponentList(w.Request(), [&w] { return WebComponentListModel(w); });
    });
    // The hook outlives this function, so it carries the object's address by value; the protocol
    // object must still exist whenever the hook is run.
    CWebProtocol* webp = &web;
    // Unlike the page handler, the hook builds without looking at the cached file, so an existing
    // list is replaced. The returned text is dropped, as the written file is what counts here.
    web.Hooks().buildComponentList = [webp] { BuildComponentList(WebComponentListModel(*webp)); };
    // The Wi-Fi and cloud pages of this family are not served by this panel.
    for (const char* name : {"WebGetWiFi", "WebSaveWiFi", "WebGetCloudConfig", "WebSaveCloudConfig"})
        web.SetPageHandler(name, [](CWebProtocol&, Call) { return AnsiString(kJsonResultError); });
}
