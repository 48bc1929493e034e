/*
 * Each handler is a lambda that unpacks the WebPageCall into what its target takes: the asSave or
 * restore flag for the administration functions, the current request for the firmware reload
 * object.
 */
#include "web/WebOperationPages.h"

#include "web/CFirmwareReload.h"
#include "web/CWebProtocol.h"

void RegisterWebOperationPages(CWebProtocol& web, const WebOperationPageServices& services)
{
    // Captured by value, so the handlers stay usable after the caller's services are gone.
    const AdministrationPageServices admin = services.administration;
    web.SetPageHandler("WebGetAdmin",
                       [admin](CWebProtocol& w, const WebPageCall& call) { return WebGetAdmin(w, call.asSave, admin); });
    web.SetPageHandler("WebSaveAdmin", [admin](CWebProtocol& w, const WebPageCall& call) {
        return WebSaveAdmin(w, call.restore, admin);
    });
    CFirmwareReload* reload = services.firmwareReload;
    if (reload == nullptr)
        return;
    web.SetPageHandler("ReloadFirmware",
                       [reload](CWebProtocol& w, const WebPageCall&) { return reload->ReloadFirmware(w.Request()); });
    web.SetPageHandler("ReloadModuleFirmware", [reload](CWebProtocol& w, const WebPageCall&) {
        return reload->ReloadModuleFirmware(w.Request());
    });
}
