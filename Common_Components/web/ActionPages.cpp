/*
 * Creates one actions page object, files it in the registry under its web protocol, and routes
 * three page handlers and the action list hook to it, so ActionPagesOf finds the same object that
 * the handlers use.
 */
#include "web/ActionPages.h"

#include <memory>
#include "core/CController.h"
#include "web/CWebActionPages.h"
#include "web/CWebProtocol.h"
#include "web/PageObjectRegistry.h"

void RegisterActionPages(CWebProtocol& web, CActions* actions)
{
    // Each lambda below copies this shared pointer, so the page object lives as long as a handler
    // or the hook can still call it.
    std::shared_ptr<CWebActionPages> pages(new CWebActionPages(web, actions));
    PageObjectRegistry<CWebActionPages>::Put(web, pages);
    web.SetPageHandler("WebGetAction", [pages](CWebProtocol&, const WebPageCall& call) {
        return pages->WebGetAction(call.component, call.asSave);
    });
    web.SetPageHandler("WebSaveAction", [pages](CWebProtocol&, const WebPageCall& call) {
        return pages->WebSaveAction(call.record, call.restore);
    });
    web.SetPageHandler("GetActionIndex",
                       [pages](CWebProtocol&, const WebPageCall&) { return pages->GetActionIndex(); });
    web.Hooks().actionsListStep = [pages] { pages->BuildActionsFile(); };
    // The list is built once at start-up when the pages are the host.
    if (g_Controller != nullptr && g_Controller->CurrentHostLinkMode() == 4)
        pages->RequestRebuild(CWebActionPages::kStartUp);
}

CWebActionPages* ActionPagesOf(CWebProtocol& web)
{
    return PageObjectRegistry<CWebActionPages>::Find(web);
}
