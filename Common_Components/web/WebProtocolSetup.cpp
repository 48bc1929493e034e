/*
 * Creates the web protocol object and ties it to the controller and door access through callbacks,
 * and undoes both on release. The callbacks hold the bare object pointer, so the object must stay
 * alive while they are installed. The caller owns the result and ends it with ReleaseWebProtocol,
 * passing the same controller and access objects, since a null one is skipped and its callbacks
 * stay in place.
 */
#include "web/WebProtocolSetup.h"

#include "access/CAccess.h"
#include "core/CController.h"

CWebProtocol* CreateWebProtocol(CController* controller, const WebProtocolSettings& settings, CAccess* access)
{
    if (controller == nullptr)
        return nullptr;
    const uint8_t mode = controller->definition.hostLinkMode;
    // Only host link modes 0 and 4 get a web protocol; callers must expect null for the others.
    if (mode != 0 && mode != 4)
        return nullptr;
    // Works on a copy, so the controller argument overrides the one in the caller's settings,
    // which stay unchanged.
    WebProtocolSettings own = settings;
    own.controller = controller;
    CWebProtocol* web = new CWebProtocol(own);
    // The block starts from its factory values (the logins above all); a
    // saved WebDefinitions.DAT replaces them when the database loads.
    web->SetDefaultWebDefinitions();

    CController::ComponentOwner owner;
    owner.save = [web](uint8_t) { return web->SaveWebDefinitions(); };
    owner.load = [web] { return web->LoadWebDefinitions(); };
    owner.setDefault = [web] { web->SetDefaultWebDefinitions(); };
    controller->SetComponentOwner(kWebDefinitionsComponentType, owner);
    controller->onApplyDaylightSavingDates = [web](bool skipToday) { web->ApplyDaylightSavingDates(skipToday); };
    if (access != nullptr) {
        AccessServices& services = access->Services();
        services.getUserDoorRights = [web](CardNumber card, uint8_t door) { return web->GetUserDoorRights(card, door); };
        services.checkCardUseCount = [web](uint8_t door, CardNumber card, bool count) {
            return web->CheckCardUseCount(door, card, count);
        };
    }
    return web;
}

void ReleaseWebProtocol(CController* controller, CWebProtocol* web, CAccess* access)
{
    if (web == nullptr)
        return;
    // The callbacks are removed before the delete, because a later call through one would reach a
    // destroyed object.
    if (access != nullptr) {
        access->Services().getUserDoorRights = nullptr;
        access->Services().checkCardUseCount = nullptr;
    }
    if (controller != nullptr) {
        controller->SetComponentOwner(kWebDefinitionsComponentType, CController::ComponentOwner());
        controller->onApplyDaylightSavingDates = nullptr;
    }
    delete web;
}
