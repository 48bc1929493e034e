#include "main/OsdpWiring.h"

#include "access/CDoor.h"
#include "access/RelayOutputRegistration.h"
#include "core/CController.h"
#include "osdp/ControllerWrapper.h"
#include "osdp/OsdpController.h"
#include "platform/DebugLog.h"
#include "platform/MutexLocker.h"

namespace {
const char* const kOsdpFolder = "/RamDisk/";
}  // namespace

void SetOsdpMode(CController* controller, const std::shared_ptr<ControllerWrapper>& listener, bool on)
{
    std::shared_ptr<OsdpController> osdp = OsdpController::GetInstance();
    if (osdp) {
        if (!on)
            osdp->Stop();
        else if (!osdp->Initialize())
            ZR5_LOG(3, "OSDP readers did not start\n");
    }
    if (listener && controller != nullptr)
        listener->AttachReaderOutputs(on);
}

void WireOsdpReaders(CController* controller, std::shared_ptr<ControllerWrapper> listener,
                     std::function<void()> attachBoardOutputs)
{
    if (controller == nullptr || !listener)
        return;
    ControllerWrapper::Hooks& hooks = listener->GetHooks();
    hooks.attachOutput = [controller](unsigned output, std::shared_ptr<IOutputControl> driver) {
        MutexLocker lock(controller->ComponentLock());
        AttachOutputControl(std::move(driver), output, 1);
    };
    hooks.attachBoardOutputs = [controller, attachBoardOutputs] {
        if (!attachBoardOutputs)
            return;
        MutexLocker lock(controller->ComponentLock());
        attachBoardOutputs();
    };
    hooks.postDoorEvent = [controller](unsigned door, uint8_t event) {
        MutexLocker lock(controller->ComponentLock());
        if (CDoor* d = controller->Door(door))
            d->PostDoorEvent(event, 0);
    };
    std::weak_ptr<ControllerWrapper> weak = listener;
    controller->onOsdpModeChange = [controller, weak](bool on) { SetOsdpMode(controller, weak.lock(), on); };
    controller->onOsdpBaudRate = [](uint32_t baud) {
        if (std::shared_ptr<OsdpController> osdp = OsdpController::GetInstance())
            osdp->SetBaudRate(baud);
    };
    CController::ComponentOwner owner;
    owner.save = [](uint8_t) {
        std::shared_ptr<OsdpController> osdp = OsdpController::GetInstance();
        return osdp && osdp->Save(kOsdpFolder);
    };
    owner.load = [] {
        std::shared_ptr<OsdpController> osdp = OsdpController::GetInstance();
        return osdp && osdp->Load(kOsdpFolder);
    };
    owner.setDefault = [] {
        if (std::shared_ptr<OsdpController> osdp = OsdpController::GetInstance())
            osdp->ApplyDefinitions(OsdpController::DefinitionList());
    };
    controller->SetComponentOwner(OsdpController::kComponentType, owner);
    std::function<void()> deleteLinks = controller->onDeleteCommLinks;
    controller->onDeleteCommLinks = [deleteLinks] {
        if (deleteLinks)
            deleteLinks();
        if (std::shared_ptr<OsdpController> osdp = OsdpController::GetInstance())
            osdp->Stop();
    };
}

void UnwireOsdpReaders(CController* controller, const std::shared_ptr<ControllerWrapper>& listener)
{
    if (std::shared_ptr<OsdpController> osdp = OsdpController::GetInstance())
        osdp->Stop();
    if (listener)
        listener->GetHooks() = ControllerWrapper::Hooks();
    if (controller == nullptr)
        return;
    controller->onOsdpModeChange = nullptr;
    controller->onOsdpBaudRate = nullptr;
    controller->SetComponentOwner(OsdpController::kComponentType, CController::ComponentOwner());
}
