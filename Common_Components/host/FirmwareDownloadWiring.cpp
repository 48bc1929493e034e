/*
 * Ties the controller to the host protocol's firmware receive buffer through stored lambdas: two
 * callbacks lend and release the buffer, three events start an application update, an OS image
 * update or unpacking, and two component owners save it to the RAM disk. The lambdas hold raw
 * pointers, so both objects must outlive any later call.
 */
#include "host/FirmwareDownloadWiring.h"

#include "core/CController.h"
#include "host/CCoreProtocol.h"

void RegisterFirmwareDownload(CController* controller, CCoreProtocol* protocol)
{
    if (controller == nullptr || protocol == nullptr)
        return;
    controller->firmwareReceive.buffer = [protocol](uint32_t* length) { return protocol->FirmwareReceiveBuffer(length); };
    controller->firmwareReceive.release = [protocol] { protocol->ReleaseFirmwareReceiveBuffer(); };
    controller->SetEventHandler(CONTROLLER_EVENT_UPDATE_APPLICATION,
                                [controller](const ControllerEvent&) { controller->UpdateApplication(); });
    // The event carries the offset of the OS image in the receive buffer.
    controller->SetEventHandler(CONTROLLER_EVENT_UPDATE_OS_IMAGE, [controller, protocol](const ControllerEvent& e) {
        uint32_t length = 0;
        const uint8_t* buffer = protocol->FirmwareReceiveBuffer(&length);
        // With a 500-byte buffer, offset 499 is passed on, while 500 or a missing buffer gives
        // UpdateOsImage null.
        const uint64_t offset = e.value;
        controller->UpdateOsImage(buffer != nullptr && offset < length ? buffer + offset : nullptr);
    });
    controller->SetEventHandler(CONTROLLER_EVENT_DECOMPRESS_FIRMWARE, [protocol](const ControllerEvent& e) {
        // Unpacking comes before the choice of end step; a sub-code outside the four cases only
        // unpacks.
        protocol->DecompressFirmwareReceiveBuffer();
        switch (e.sub) {
        case CCoreProtocol::kDownloadApplicationCompressed:
        case 29:
            protocol->ApplicationDownloadEnd();
            break;
        case CCoreProtocol::kDownloadOsImageCompressed:
        case 30:
            protocol->ImageDownloadEnd();
            break;
        default:
            break;
        }
    });
    for (uint32_t type : {26u, 27u}) {
        CController::ComponentOwner owner;
        // Capturing type by value lets each owner keep its own number after the loop ends.
        owner.save = [protocol, type](uint8_t) { return protocol->SaveFirmwareReceiveBufferToRamDisk(type); };
        controller->SetComponentOwner(type, owner);
    }
}
