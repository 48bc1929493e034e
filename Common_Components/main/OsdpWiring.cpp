#include "main/OsdpWiring.h"

#include <pthread.h>
#include <utility>
#include <vector>
#include "access/CDoor.h"
#include "access/RelayOutputRegistration.h"
#include "core/CController.h"
#include "osdp/ControllerWrapper.h"
#include "osdp/OsdpController.h"
#include "osdp/OsdpImpl.h"
#include "platform/DebugLog.h"
#include "platform/MutexLocker.h"
#include "platform/PThreadMutex.h"
#include "platform/WinApi.h"

namespace {
const char* const kOsdpFolder = "/RamDisk/";

// Door events from the reader line that came while the reader side was
// stopping with the component lock held by the one who stops it (a mode
// change inside a host command): the dispatch thread cannot wait for that
// lock, since the stop waits for the dispatch thread. They are handed to the
// doors by the next one who holds the lock here.
PThreadMutex g_deferredLock(false);
std::vector<std::pair<unsigned, uint8_t>> g_deferredDoorEvents;

// With the component lock held.
void PostToDoor(CController* controller, unsigned door, uint8_t event)
{
    if (CDoor* d = controller->Door(door))
        d->PostDoorEvent(event, 0);
}

// With the component lock held: the deferred door events, in their order.
void PostDeferredDoorEvents(CController* controller)
{
    std::vector<std::pair<unsigned, uint8_t>> events;
    {
        MutexLocker lock(g_deferredLock);
        events.swap(g_deferredDoorEvents);
    }
    for (const auto& e : events)
        PostToDoor(controller, e.first, e.second);
}

bool ReaderSideRunning()
{
    std::shared_ptr<OsdpController> osdp = OsdpController::GetInstance();
    std::shared_ptr<OsdpImpl> engine = osdp ? osdp->Engine() : nullptr;
    return engine && engine->IsRunning();
}

// On the reply dispatch thread. It takes the component lock while the
// reader side runs; once a stop is under way it does not wait for the lock
// (its holder may be the stop, waiting for this thread) but leaves the event
// for the holder.
void PostDoorEventFromReader(CController* controller, unsigned door, uint8_t event)
{
    PThreadMutex& component = controller->ComponentLock();
    while (pthread_mutex_trylock(component.Native()) != 0) {
        if (!ReaderSideRunning()) {
            MutexLocker lock(g_deferredLock);
            g_deferredDoorEvents.emplace_back(door, event);
            return;
        }
        Sleep(1);
    }
    PostDeferredDoorEvents(controller);
    PostToDoor(controller, door, event);
    component.Unlock();
}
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
    if (controller != nullptr) {
        MutexLocker lock(controller->ComponentLock());
        PostDeferredDoorEvents(controller);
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
        PostDoorEventFromReader(controller, door, event);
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
    controller->onDeleteCommLinks = [controller, deleteLinks] {
        if (deleteLinks)
            deleteLinks();
        if (std::shared_ptr<OsdpController> osdp = OsdpController::GetInstance())
            osdp->Stop();
        MutexLocker lock(controller->ComponentLock());
        PostDeferredDoorEvents(controller);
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
    {
        MutexLocker lock(controller->ComponentLock());
        PostDeferredDoorEvents(controller);
    }
    controller->onOsdpModeChange = nullptr;
    controller->onOsdpBaudRate = nullptr;
    controller->SetComponentOwner(OsdpController::kComponentType, CController::ComponentOwner());
}
