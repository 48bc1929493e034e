/*
 * Creates one user page object per call and shares it between the page handlers, the service hooks
 * and a registry keyed by the web protocol. UserPagesOf reads that registry, so other code can
 * reach the same object after registration.
 */
#include "web/UserPages.h"

#include <memory>
#include "web/CWebProtocol.h"
#include "web/CWebUserPages.h"
#include "web/PageObjectRegistry.h"

void RegisterUserPages(CWebProtocol& web)
{
    std::shared_ptr<CWebUserPages> pages(new CWebUserPages(web));
    PageObjectRegistry<CWebUserPages>::Put(web, pages);
    web.SetPageHandler("WebGetUser", [pages](CWebProtocol&, const WebPageCall& call) {
        return pages->WebGetUser(call.component, call.asSave);
    });
    // The record is the user index that the dispatcher read from the request's "UI" field; restore
    // marks a replayed request.
    web.SetPageHandler("WebSaveUser", [pages](CWebProtocol&, const WebPageCall& call) {
        return pages->WebSaveUser(call.record, call.restore);
    });
    web.SetPageHandler("GetUserIndex", [pages](CWebProtocol&, const WebPageCall&) { return pages->GetUserIndex(); });
    // These hooks capture the shared pointer too, so the object stays alive while they are
    // installed.
    web.Hooks().scanUserPhotos = [pages] { pages->ScanUserPhotos(); };
    web.Hooks().buildUserListStep = [pages] { return pages->BuildUserListStep(); };
    web.Hooks().writeUserList = [pages] { pages->WriteUserList(); };
}

CWebUserPages* UserPagesOf(CWebProtocol& web)
{
    return PageObjectRegistry<CWebUserPages>::Find(web);
}
