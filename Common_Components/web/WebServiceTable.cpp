#include "web/WebServiceTable.h"

#include "web/CFirmwareReload.h"
#include "web/CWebProtocol.h"

// The page services (ControllerPageHooks, AdministrationPage-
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
    t.Need("WebProtocolHooks.scanUserPhotos", h.scanUserPhotos);
    t.Need("WebProtocolHooks.buildComponentList", h.buildComponentList);
    t.Need("WebProtocolHooks.buildUserListStep", h.buildUserListStep);
    t.Need("WebProtocolHooks.deleteArchives", h.deleteArchives);
    t.Need("WebProtocolHooks.archiveEvents", h.archiveEvents);
    t.Need("WebProtocolHooks.actionsListStep", h.actionsListStep);
    // Without a factory block there is nothing to announce.
    auto announced = [web] { return !web->MacAddressText().IsEmpty(); };
    t.NeedInMode("WebProtocolHooks.sendSsdpAlive", h.sendSsdpAlive, announced, "a factory block is present");
    t.NeedInMode("WebProtocolHooks.sendSsdpByeBye", h.sendSsdpByeBye, announced, "a factory block is present");
    t.Need("WebProtocolHooks.deleteBackupFile", h.deleteBackupFile);
    t.Need("WebProtocolHooks.writeUserList", h.writeUserList);
    t.Need("WebProtocolHooks.saveConfigurationFile", h.saveConfigurationFile);
    t.Need("WebProtocolHooks.restoreConfigurationFile", h.restoreConfigurationFile);

    t.NeedCheck("firmware reload", [reload] { return reload != nullptr; });
    if (reload != nullptr) {
        const FirmwareReloadServices& r = reload->Services();
        t.NeedCheck("FirmwareReloadServices.protocol", [&r] { return r.protocol != nullptr; });
        t.Need("FirmwareReloadServices.queueConfigurationSave", r.queueConfigurationSave);
        t.Need("FirmwareReloadServices.setModuleFirmware", r.setModuleFirmware);
    }
    return t;
}
