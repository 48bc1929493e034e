/*
 * Connects the 256 inputs to the controller and takes them off again. CreateInputs fills empty
 * table slots, then installs callbacks that route input events, shunt timers, schedule changes and
 * the inputs file to CInput. The controller's table is the only place the inputs are held, so
 * DeleteInputs must run while the controller still exists.
 */
#include "access/InputRegistration.h"

#include "access/CInput.h"
#include "core/CController.h"
#include "platform/DebugLog.h"
#include "platform/TimerMessage.h"

bool CreateInputs(CController* controller)
{
    if (controller == nullptr)
        return false;
    // Occupied slots are kept, so a second call creates no duplicate inputs.
    for (unsigned n = 0; n < CInput::kInputCount; ++n)
        if (controller->Input(n) == nullptr)
            controller->SetInput(n, new CInput(static_cast<uint16_t>(n)));

    controller->SetEventHandler(CONTROLLER_EVENT_INPUT, [controller](const ControllerEvent& e) {
        if (e.sub >= CInput::kInputCount) {
            ZR5_LOG(3, "input %u refused: inputs are 0 to %u\n", e.sub, CInput::kInputCount - 1);
            return;
        }
        if (CInput* input = controller->Input(e.sub))
            input->ProcessInputEvent(static_cast<uint8_t>(e.value & 0xFF));
    });
    controller->SetTimerHandler(CInput::kTimerShunt, [](uint32_t owner, const TimerMessage& message) {
        CInput::OnTimer(owner, message);
    });
    // The earlier callback is copied and called first, so other users of schedule changes still
    // get them.
    auto previous = controller->onScheduleChanged;
    controller->onScheduleChanged = [controller, previous](uint8_t schedule, bool valid, bool momentary) {
        if (previous)
            previous(schedule, valid, momentary);
        for (unsigned n = 0; n < CInput::kInputCount; ++n)
            if (CInput* input = controller->Input(n))
                input->OnScheduleChanged(schedule, valid);
    };
    controller->reevaluateAllShunts = [] { CInput::ReevaluateAllShunts(); };

    CController::ComponentOwner owner;
    owner.save = [](uint8_t) { return CInput::SaveInputs(); };
    owner.load = [] { return CInput::LoadInputs(); };
    owner.setDefault = [] { CInput::SetDefaultDefinitions(); };
    controller->SetComponentOwner(kInputsFileType, owner);
    return true;
}

void DeleteInputs(CController* controller)
{
    if (controller == nullptr)
        return;
    controller->SetEventHandler(CONTROLLER_EVENT_INPUT, CController::EventHandler());
    controller->SetTimerHandler(CInput::kTimerShunt, CController::TimerHandler());
    controller->SetComponentOwner(kInputsFileType, CController::ComponentOwner());
    controller->reevaluateAllShunts = nullptr;
    // The schedule callback stays installed but skips the slots emptied here.
    for (unsigned n = 0; n < CInput::kInputCount; ++n) {
        CInput* input = controller->Input(n);
        // The slot is emptied before the delete, so a lookup through the controller cannot return
        // an input that is being destroyed.
        controller->SetInput(n, nullptr);
        delete input;
    }
}
