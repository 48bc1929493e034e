/*
 * Builds one announcer from the factory data and hangs it on two hooks of the web protocol. Both
 * lambdas hold the shared pointer, so the announcer outlives this function and lasts as long as
 * either hook. The socket is opened before the hooks are set.
 */
#include "web/SsdpAnnouncements.h"

#include <memory>
#include "platform/BoardData.h"
#include "platform/DebugLog.h"
#include "web/CSsdpAnnouncer.h"
#include "web/CWebProtocol.h"
#include "web/ControllerIdentity.h"

void RegisterSsdpAnnouncer(CWebProtocol& web, const uint8_t* boardData)
{
    if (boardData == nullptr) {
        ZR5_LOG(4, "no factory block: the controller is not announced on the network\n");
        return;
    }
    const PCB_DATA& pcb = *reinterpret_cast<const PCB_DATA*>(boardData);
    std::shared_ptr<CSsdpAnnouncer> announcer(new CSsdpAnnouncer(SsdpIdentity::FromBoardData(
        pcb, CWebProtocol::SerialNumberText(PackedSerialNumber(&pcb)), web.MacAddressText())));
    announcer->OpenSsdpSocket();
    web.Hooks().sendSsdpAlive = [announcer](unsigned maxAge) { announcer->SendSsdpAlive(maxAge); };
    web.Hooks().sendSsdpByeBye = [announcer] { announcer->SendSsdpByeBye(); };
}
