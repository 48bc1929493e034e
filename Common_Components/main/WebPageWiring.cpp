/*
 * Connects the web pages to the rest of the controller by filling the hook and service structures
 * of each page group and registering the group on the web link. Page handlers reach the module
 * poller, the user pages and the action pages through a lookup at call time, while the parts
 * passed in are captured once at registration. Objects the handlers need after registration has
 * returned live in the caller's WebPageState, which the handlers reach by plain pointer. The
 * backup reuses the pages' own get handlers, keyed by name, to write the configuration file.
 */
#include "main/WebPageWiring.h"

#include "access/CActions.h"
#include "core/CController.h"
#include "devices/CModulesPoll.h"
#include "devices/ModulesPollRegistration.h"
#include "host/CCoreProtocol.h"
#include "platform/BoundedMemory.h"
#include "platform/CMemoryAllocation.h"
#include "platform/MutexLocker.h"
#include "web/ActionPages.h"
#include "web/AdministrationPage.h"
#include "web/CFirmwareReload.h"
#include "web/CWebActionPages.h"
#include "web/CWebUserPages.h"
#include "web/ComponentPages.h"
#include "web/ControllerPages.h"
#include "web/DoorPages.h"
#include "web/StatusPages.h"
#include "web/UserPages.h"
#include "web/WebOperationPages.h"

WebPageState::WebPageState() = default;
WebPageState::~WebPageState() = default;

void RegisterWebPages(CWebProtocol& web, const WebPageParts& parts, WebPageState& state)
{
    ControllerPageHooks controllerHooks;
    // The poller is looked up on every call and not captured, so a request that arrives while
    // there is none returns false instead of using a stale pointer.
    controllerHooks.setModuleDefinition = [](uint8_t address, const uint8_t* record) {
        CModulesPoll* poller = ModulePoller();
        return poller != nullptr && poller->SetModuleDefinition(address, record);
    };
    controllerHooks.deleteModule = [](uint8_t address) {
        CModulesPoll* poller = ModulePoller();
        return poller != nullptr && poller->DeleteModule(address);
    };
    RegisterControllerPages(web, controllerHooks);
    RegisterDoorPages(web);

    ComponentPagesSources sources;
    sources.ipConfig = parts.ipConfig;
    sources.boardData = parts.boardData;
    RegisterComponentPages(web, sources);

    FirmwareReloadServices reload;
    CCoreProtocol* protocol = parts.protocol;
    reload.protocol = protocol;
    CWebProtocol* webp = &web;
    reload.queueConfigurationSave = [webp] {
        WebJob job;
        job.kind = 1;
        job.subkind = 1;
        webp->PushJob(job);
    };
    // A module firmware from the web takes the place of the host's module
    // upload, from which the module poller stores and sends it.
    reload.setModuleFirmware = [protocol](const uint8_t* image, uint32_t length) {
        // At least 10 bytes are needed because the module class is read from image[9]: a 9-byte
        // image is refused, a 10-byte one just reaches its last byte.
        if (ModulePoller() == nullptr || protocol == nullptr || image == nullptr || length < 10)
            return false;
        // The copy is made before the earlier upload is released, so a failed allocation returns
        // false and leaves that upload as it was.
        uint8_t* copy = static_cast<uint8_t*>(g_MemoryAllocation.Allocate(length));
        if (copy == nullptr)
            return false;
        kmemcpy_s(copy, length, image, length);
        protocol->ReleaseModuleFirmwareUpload();
        ModuleFirmwareUpload& upload = protocol->ModuleUpload();
        // Starting from a default record clears whatever the previous upload left in the other
        // fields before buffer, total and class are set.
        upload = ModuleFirmwareUpload();
        upload.buffer = copy;
        upload.total = length;
        upload.moduleClass = image[9];
        return true;
    };
    // On a second registration this destroys the previous reload object. It has to come before the
    // operation pages are registered, since they receive the raw pointer taken from state below.
    state.firmwareReload.reset(new CFirmwareReload(reload));
    WebOperationPageServices operations;
    operations.administration.boardData = parts.boardData;
    operations.administration.userListHeaderChanged = [webp] {
        if (CWebUserPages* users = UserPagesOf(*webp))
            users->SetUserListHeaderChanged();
    };
    operations.firmwareReload = state.firmwareReload.get();
    RegisterWebOperationPages(web, operations);

    RegisterUserPages(web);
    StatusPageSources status;
    status.boardData = parts.boardData;
    status.application = parts.application;
    status.moduleData = parts.moduleData;
    status.postModuleRequest = parts.postModuleRequest;
    RegisterStatusPages(web, status);
    RegisterActionPages(web, parts.actions);

    // The saved pages' get handlers make the configuration file.
    WebBackupServices backup;
    backup.controller = parts.controller;
    backup.boardData = parts.boardData;
    backup.actions = parts.actions;
    backup.getters["WebGetRelay"] = [](CWebProtocol& w, const WebPageCall& c) { return WebGetRelay(w, c.component, c.asSave); };
    backup.getters["WebGetInput"] = [](CWebProtocol& w, const WebPageCall& c) { return WebGetInput(w, c.component, c.asSave); };
    backup.getters["WebGetSchedule"] = [](CWebProtocol& w, const WebPageCall& c) {
        return WebGetSchedule(w, c.component, c.asSave);
    };
    backup.getters["WebGetHoliday"] = [](CWebProtocol& w, const WebPageCall& c) { return WebGetHoliday(w, c.record, c.asSave); };
    // The sources are captured by value because the local structure is gone by the time a backup
    // calls this getter; the administration services below are copied for the same reason.
    backup.getters["WebGetMain"] = [sources](CWebProtocol& w, const WebPageCall& c) { return WebGetMain(w, sources, c.asSave); };
    backup.getters["WebGetController"] = [](CWebProtocol& w, const WebPageCall& c) { return WebGetController(w, c.asSave); };
    backup.getters["WebGetDoor"] = [](CWebProtocol& w, const WebPageCall& c) { return WebGetDoor(w, c.component, c.asSave); };
    AdministrationPageServices admin = operations.administration;
    backup.getters["WebGetAdmin"] = [admin](CWebProtocol& w, const WebPageCall& c) { return WebGetAdmin(w, c.asSave, admin); };
    // Without user pages on the link the getter yields an empty string; the action getter does
    // likewise.
    backup.getters["WebGetUser"] = [](CWebProtocol& w, const WebPageCall& c) {
        CWebUserPages* users = UserPagesOf(w);
        return users != nullptr ? users->WebGetUser(c.component, c.asSave) : AnsiString();
    };
    backup.getters["WebGetAction"] = [](CWebProtocol& w, const WebPageCall& c) {
        CWebActionPages* actions = ActionPagesOf(w);
        return actions != nullptr ? actions->WebGetAction(c.component, c.asSave) : AnsiString();
    };
    backup.requestActionListRebuild = [webp](uint8_t kind) {
        if (CWebActionPages* actions = ActionPagesOf(*webp))
            actions->RequestRebuild(kind);
    };
    // Handlers hold the state's address and not its members, so they use the firmware reload and
    // events backup that are in the state when they run, including ones put there by a later
    // registration.
    WebPageState* kept = &state;
    backup.installPendingImage = [kept] { return kept->firmwareReload && kept->firmwareReload->InstallPendingImage(); };
    backup.clearModuleDefinitions = [] {
        if (CModulesPoll* poller = ModulePoller()) {
            // The poller's lock is held for the whole clearing, so code that takes the same lock
            // never sees the definitions half cleared.
            MutexLocker lock(poller->Lock());
            poller->ClearModuleDefinitions();
        }
    };
    state.eventsBackup = RegisterEventsBackupPages(web, backup);
    // Each handler captures its own copy of the name, so one lambda body serves the three
    // operations and passes on the right one, for example DeleteEvents, together with the request.
    for (const char* operation : {"GetEvents", "DeleteEvents", "GetBackupSerialNumber"}) {
        AnsiString name(operation);
        web.SetPageHandler(name, [name, kept](CWebProtocol& w, const WebPageCall&) {
            return kept->eventsBackup.Operation(name, w.Request());
        });
    }
    web.SetPageHandler("GetHolidayIndex", [](CWebProtocol& w, const WebPageCall&) { return GetHolidayIndex(w); });
}
