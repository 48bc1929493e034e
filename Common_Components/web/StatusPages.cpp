/*
 * Binds page names to one status page object, which the handlers share through a shared pointer.
 * The dispatcher looks a handler up by name and passes it the parsed call.
 */
#include "web/StatusPages.h"

#include <memory>
#include "web/CWebProtocol.h"

void RegisterStatusPages(CWebProtocol& web, const StatusPageSources& sources)
{
    std::shared_ptr<CWebStatusPages> pages(new CWebStatusPages(web, sources));
    web.SetPageHandler("WebGetCoStatus", [pages](CWebProtocol& w, const WebPageCall& call) {
        return pages->WebGetCoStatus(w.Request().AnsiStringFromFieldName("OperationType"), call.component);
    });
    web.SetPageHandler("ModuleStatus", [pages](CWebProtocol&, const WebPageCall& call) {
        // The module address is one byte: a component of 0x0105 reaches module 5.
        return pages->ModuleStatus(static_cast<uint8_t>(call.component & 0xFF));
    });
    // Capturing the bare pointer is fine because it points at a string literal, which outlives the
    // loop.
    for (const char* reset : {"ModuleSoftReset", "ModuleHardReset"})
        web.SetPageHandler(reset, [pages, reset](CWebProtocol&, const WebPageCall& call) {
            return pages->ModuleReset(reset, static_cast<uint8_t>(call.component & 0xFF));
        });
    web.SetPageHandler("ControllerStatus",
                       [pages](CWebProtocol&, const WebPageCall&) { return pages->ControllerStatus(); });
}
