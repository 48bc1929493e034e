#include "web/WebServiceTable.h"

#include "web/CFirmwareReload.h"
#include "web/CWebProtocol.h"

// Not listed: WebProtocolHooks.parseTimeText (unset, the text's decimal
// value is taken; a unit-test seam). The page services (ControllerPageHooks, AdministrationPage-
// Services, WebOperationPageServices, WebBackupServices, StatusPageSources)
// are handed over by value when main/ registers the pages and live on only
// inside the page handlers; main/Components.cpp (RegisterWebPages) is the
// one place that fills them.

CServiceTable WebServiceTable(CWebProtocol* web, const CFirmwareReload* reload)
{
    CServiceTable t("web");
    if (web == nullptr)
        return t;
    const WebProtocolHooks& h = web->Hooks();
    t.Gap("WebProtocolHooks.unpackWebSite", h.unpackWebSite,
          "the web site and its language texts are not unpacked at start-up");
    t.Need("WebProtocolHooks.scanUserPhotos", h.scanUserPhotos);
    t.Gap("WebProtocolHooks.buildComponentList", h.buildComponentList,
          "the web component list is not built at start-up");
    t.Need("WebProtocolHooks.buildUserListStep", h.buildUserListStep);
    t.Need("WebProtocolHooks.deleteArchives", h.deleteArchives);
    t.Need("WebProtocolHooks.archiveEvents", h.archiveEvents);
    t.Need("WebProtocolHooks.actionsListStep", h.actionsListStep);
    t.Gap("WebProtocolHooks.sendSsdpAlive", h.sendSsdpAlive,
          "the web server sends no SSDP alive announcement");
    t.Gap("WebProtocolHooks.sendSsdpByeBye", h.sendSsdpByeBye,
          "the web server sends no SSDP bye-bye announcement");
    t.Need("WebProtocolHooks.deleteBackupFile", h.deleteBackupFile);
    t.Need("WebProtocolHooks.writeUserList", h.writeUserList);
    t.Need("WebProtocolHooks.saveConfigurationFile", h.saveConfigurationFile);
    t.Need("WebProtocolHooks.restoreConfigurationFile", h.restoreConfigurationFile);

    t.NeedCheck("firmware reload", [reload] { return reload != nullptr; });
    if (reload != nullptr) {
        const FirmwareReloadServices& r = reload->Services();
        t.NeedCheck("FirmwareReloadServices.protocol", [&r] { return r.protocol != nullptr; });
        t.Need("FirmwareReloadServices.queueConfigurationSave", r.queueConfigurationSave);
        t.Gap("FirmwareReloadServices.setModuleFirmware", r.setModuleFirmware,
              "a module firmware uploaded through the web pages is not handed to the module poller");
    }
    return t;
}
