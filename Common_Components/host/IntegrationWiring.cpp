/*
 * Connects the bridge to the integration panels with the rest of the program by installing
 * callbacks, and takes them out again on release. The controller, the access decision and the card
 * drivers share one send callback; the doors get their own, because their command carries a memory
 * block that must first be turned into a handle. These callbacks hold a plain pointer to the
 * bridge, so none may run or stay installed once it is deleted.
 */
#include "host/IntegrationWiring.h"

#include "access/CAccess.h"
#include "access/CDoor.h"
#include "access/CardDriverHooks.h"
#include "core/CController.h"
#include "host/CCoreProtocol.h"
#include "host/CIntegration.h"
#include "platform/CHandleTable.h"

namespace {
// A door's lock command carries its action description by handle for the call.
void SendDoorCommand(CIntegration* integration, uint8_t command, const uint8_t* block)
{
    // SendToPanels takes a 32-bit value, so the block travels as a handle. A block that already
    // had a handle keeps it; one registered just for this call is unregistered after the send, so
    // receivers must not keep that handle.
    CHandleTable& table = CHandleTable::Instance();
    void* record = const_cast<uint8_t*>(block);
    const bool known = table.HandleOf(record) != 0;
    const uint32_t handle = table.Register(record);
    integration->SendToPanels(0, command, handle);
    if (!known)
        table.Unregister(handle);
}
}  // namespace

CIntegration* CreateIntegration(CController* controller, CCoreProtocol* protocol, CAccess* access,
                                const void* boardData)
{
    if (controller == nullptr)
        return nullptr;
    CIntegration* integration = new CIntegration();
    integration->SetLock(&controller->ComponentLock());
    CEpi::SetBoardData(boardData);
    auto send = [integration](uint32_t component, uint32_t code, uint32_t value) {
        integration->SendToPanels(component, code, value);
    };
    controller->sendToPanels = send;
    CController::ComponentOwner owner;
    owner.save = [integration](uint8_t) { return integration->Save(); };
    owner.load = [integration] { return integration->Load(); };
    owner.setDefault = [integration] { integration->ClearAll(); };
    controller->SetComponentOwner(CEpiMgr::kComponentType, owner);
    if (protocol != nullptr)
        protocol->SetIntegration(integration);
    CDoor::Services().sendToPanels = [integration](uint8_t command, const uint8_t* block, unsigned) {
        SendDoorCommand(integration, command, block);
    };
    if (access != nullptr)
        access->Services().sendToPanels = send;
    CardDriverHooks& cards = GetCardDriverHooks();
    cards.sendToPanels = send;
    cards.doorIntegrationNotice = [](unsigned door) {
        CDoor* d = CDoor::GetDoor(door);
        return d != nullptr && d->Definition().lockIntegration == 1;
    };
    return integration;
}

void ReleaseIntegration(CController* controller, CCoreProtocol* protocol, CAccess* access, CIntegration* integration)
{
    if (controller != nullptr) {
        controller->sendToPanels = nullptr;
        controller->SetComponentOwner(CEpiMgr::kComponentType, CController::ComponentOwner());
    }
    // The protocol is cleared only if it still points to this bridge, so another one set since
    // then stays connected.
    if (protocol != nullptr && protocol->Integration() == integration)
        protocol->SetIntegration(nullptr);
    CDoor::Services().sendToPanels = nullptr;
    if (access != nullptr)
        access->Services().sendToPanels = nullptr;
    GetCardDriverHooks().sendToPanels = nullptr;
    GetCardDriverHooks().doorIntegrationNotice = nullptr;
    CEpi::SetBoardData(nullptr);
    delete integration;
}
