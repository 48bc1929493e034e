/*
 * Puts the controller adapter itself first and its three hooks after it; without an adapter the
 * table ends at that failing check, as no hooks can be read.
 */
#include "osdp/OsdpServiceTable.h"

#include "osdp/ControllerWrapper.h"

CServiceTable OsdpServiceTable(const std::shared_ptr<ControllerWrapper>& listener)
{
    CServiceTable t("osdp");
    t.NeedCheck("controller adapter", [listener] { return listener != nullptr; });
    if (!listener)
        return t;
    ControllerWrapper::Hooks& h = listener->GetHooks();
    t.Need("ControllerWrapper.attachOutput", h.attachOutput);
    t.Need("ControllerWrapper.attachBoardOutputs", h.attachBoardOutputs);
    t.Need("ControllerWrapper.postDoorEvent", h.postDoorEvent);
    return t;
}
