/*
 * Creates the single SPI expansion modules object, joins it to the controller's hooks and takes it
 * down again. Registration first removes any earlier object, fills in missing services, wraps the
 * input setters in the component lock and then installs the hooks. Some hooks hold the object's
 * pointer directly and must be replaced before it is deleted; others look up g_modules at each
 * call and do nothing while it is null.
 */
#include "devices/SpiModulesRegistration.h"

#include "core/CController.h"
#include "devices/CMcuCoProcessor.h"
#include "platform/MutexLocker.h"

namespace {
CSpiExpansionModules* g_modules = nullptr;
// The controller whose tick and restart hooks already reach the modules.
CController* g_chained = nullptr;
}

CSpiExpansionModules* SpiExpansionModules()
{
    return g_modules;
}

void SpiModulesRelayOutput(uint16_t, uint8_t)
{
    if (g_modules != nullptr)
        g_modules->BuildOutputImage();
}

CSpiExpansionModules* RegisterSpiExpansionModules(CController* controller, CMcuCoProcessor* link,
                                                  SpiModuleServices services,
                                                  std::function<void(uint16_t door)> alsoOnFloorOutputs)
{
    if (controller == nullptr)
        return nullptr;
    // The earlier object goes first, so two objects never exist side by side here.
    UnregisterSpiExpansionModules(controller);
    if (!services.post)
        services.post = [controller](uint16_t type, uint16_t sub, uint64_t value) {
            controller->PostControllerEvent(type, sub, value, nullptr);
        };
    // Without a link the exchange service stays empty, and the object is still created.
    if (!services.exchange && link != nullptr)
        services.exchange = [link](const uint8_t* transmit, uint8_t* receive, unsigned length) {
            return link->ExpansionExchange(transmit, receive, length);
        };
    // The exchange thread reaches the inputs: under the component lock.
    for (auto* setter : {&services.setInputTamper, &services.setInputTrouble}) {
        if (!*setter)
            continue;
        // The inner setter is copied because *setter is overwritten next; a reference to it would
        // make the wrapper call itself.
        auto inner = *setter;
        *setter = [controller, inner](unsigned input, bool on) {
            MutexLocker lock(controller->ComponentLock());
            inner(input, on);
        };
    }
    g_modules = new CSpiExpansionModules(services);
    CSpiExpansionModules* modules = g_modules;

    CController::ComponentOwner owner;
    // These three callbacks keep the raw pointer, which is why UnregisterSpiExpansionModules
    // installs an empty owner before the delete.
    owner.save = [modules](uint8_t) { return modules->Save(); };
    owner.load = [modules] { return modules->Load(); };
    owner.setDefault = [modules] { modules->ClearModuleTable(); };
    controller->SetComponentOwner(CSpiExpansionModules::kComponentType, owner);
    controller->SetEventHandler(CONTROLLER_EVENT_FLOOR_OUTPUTS, [modules, alsoOnFloorOutputs](const ControllerEvent& e) {
        modules->Refresh();
        if (alsoOnFloorOutputs)
            alsoOnFloorOutputs(e.sub);
    });
    controller->spiHasModuleType = [](uint8_t type) { return g_modules != nullptr && g_modules->HasModuleType(type); };
    if (g_chained == controller)
        return modules;
    g_chained = controller;
    auto previousRefresh = controller->onRefreshOutputs;
    // The earlier hook runs first. The object is looked up at call time, so this hook may stay
    // installed after the object is gone.
    controller->onRefreshOutputs = [previousRefresh] {
        if (previousRefresh)
            previousRefresh();
        if (g_modules != nullptr)
            g_modules->Refresh();
    };
    auto previousOff = controller->onSwitchOutputsOff;
    controller->onSwitchOutputsOff = [previousOff](bool all) {
        if (previousOff)
            previousOff(all);
        // Only a hard reset or a power-off releases the expansion outputs.
        if (all && g_modules != nullptr)
            g_modules->AllOutputsOff();
    };
    return modules;
}

void UnregisterSpiExpansionModules(CController* controller)
{
    if (controller != nullptr && g_modules != nullptr) {
        controller->SetComponentOwner(CSpiExpansionModules::kComponentType, CController::ComponentOwner());
        controller->SetEventHandler(CONTROLLER_EVENT_FLOOR_OUTPUTS, CController::EventHandler());
        controller->spiHasModuleType = nullptr;
    }
    // Deleted only after the owner and the event handler that hold its pointer have been replaced.
    delete g_modules;
    g_modules = nullptr;
    // A controller made later may take the same address: its hooks are
    // chained anew.
    if (g_chained == controller)
        g_chained = nullptr;
}
