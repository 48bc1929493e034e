/*
 * Connects the action table to the controller: the run event becomes a call of Run, and saving,
 * loading and resetting the component go to the table through a raw pointer, so the table must
 * outlive these hooks.
 */
#include "access/ActionsRegistration.h"

#include "access/CActions.h"
#include "core/CController.h"

bool RegisterActions(CController* controller, CActions* actions)
{
    if (controller == nullptr || actions == nullptr)
        return false;
    // sub = mode * 256 + target, value = event key.
    controller->SetEventHandler(CONTROLLER_EVENT_RUN_ACTIONS, [actions](const ControllerEvent& e) {
        // A sub of 0x0203 runs mode 2 for target 3.
        actions->Run(static_cast<uint8_t>(e.sub >> 8), static_cast<uint8_t>(e.sub & 0xFF), e.value);
    });
    CController::ComponentOwner owner;
    owner.save = [actions](uint8_t) { return actions->SaveActionDefs(); };
    owner.load = [actions] { return actions->LoadActionDefs(); };
    owner.setDefault = [actions] { actions->ClearAll(); };
    controller->SetComponentOwner(CActions::kComponentType, owner);
    return true;
}

CActions* CreateActions(CController* controller)
{
    if (controller == nullptr)
        return nullptr;
    CActions* actions = new CActions(controller);
    RegisterActions(controller, actions);
    return actions;
}
