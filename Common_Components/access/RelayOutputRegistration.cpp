/*
 * Owns the relay and output objects in two static tables and connects them to the controller and
 * the doors. Registration rebuilds the tables, publishes them to CRelay and COutput, then installs
 * timers, events, file owners and chained callbacks. Doors reach relays and outputs through two
 * small adapters, and the controller holds the same relay pointers in its own table. Unregistering
 * therefore removes links and handlers first and deletes the objects afterwards. Since the tables
 * are static, one controller at a time can use them.
 */
#include "access/RelayOutputRegistration.h"

#include "access/COutput.h"
#include "access/CDoor.h"
#include "access/CRelay.h"
#include "core/CController.h"
#include "platform/TimerMessage.h"

namespace {
// The relays as the doors drive them.
class DoorRelayLinks : public IDoorRelays {
public:
    bool RelayExists(uint8_t relay) override { return CRelay::Get(relay) != nullptr; }
    void LinkAction(uint8_t relay, bool on, uint8_t mode, uint16_t code, uint32_t time, uint8_t option,
                    bool restart) override
    {
        // The door's mode is reduced to a flag: DOOR_RELAY_MODE_PULSE gives true and any other
        // mode gives false.
        CRelay::LinkAction(relay, on, mode == DOOR_RELAY_MODE_PULSE, code, time, option, true, restart);
    }
    void GroupLinkAction(uint8_t group, bool on, uint8_t mode, uint16_t code, uint32_t time, uint8_t option,
                         bool restart) override
    {
        CRelay::GroupLinkAction(group, on, mode == DOOR_RELAY_MODE_PULSE, code, time, option, restart);
    }
};

// The outputs as the doors and the access decision switch their events.
class DoorOutputEvents : public IDoorOutputs {
public:
    void ProcessOutputEvents(uint8_t door, uint8_t outputEvent, bool on) override
    {
        COutput::ProcessOutputEvents(door, outputEvent, on);
    }
};

DoorRelayLinks s_doorRelays;
DoorOutputEvents s_doorOutputs;
CRelay* s_relayTable[CRelay::kRelayCount] = {};
COutput* s_outputTable[COutput::kOutputCount] = {};

// Withdraws both tables before deleting their objects, so a lookup through them cannot return a
// deleted one. Slots are set to null, which makes a repeated call harmless.
void DeleteTables()
{
    CRelay::SetRelayTable(nullptr);
    COutput::SetOutputTable(nullptr);
    for (CRelay*& relay : s_relayTable) {
        delete relay;
        relay = nullptr;
    }
    for (COutput*& output : s_outputTable) {
        delete output;
        output = nullptr;
    }
}
}  // namespace

bool RegisterRelaysAndOutputs(CController* controller, const RelayOutputServices& services,
                              CTimerService* timerService)
{
    if (controller == nullptr)
        return false;
    // The timer service is settled before any object is created, since relays and outputs share
    // the same one.
    if (timerService == nullptr)
        timerService = controller->TimerService();
    // A repeated registration starts from empty tables; without this the objects of the earlier
    // call would leak.
    DeleteTables();
    CRelay::SetController(controller);
    CRelay::SetTimerService(timerService);
    CRelay::SetServices(services);
    COutput::SetController(controller);
    COutput::SetTimerService(timerService);
    for (unsigned n = 0; n < CRelay::kRelayCount; ++n)
        s_relayTable[n] = new CRelay(static_cast<uint16_t>(n));
    for (unsigned n = 0; n < COutput::kOutputCount; ++n) {
        s_outputTable[n] = new COutput(static_cast<uint8_t>(n));
        s_outputTable[n]->SetDefaultDefinition();
    }
    // The tables are handed over only when each slot is filled, so no lookup meets a partly built
    // table.
    CRelay::SetRelayTable(s_relayTable);
    COutput::SetOutputTable(s_outputTable);
    // The controller's relay functions reach the relays of its table.
    for (unsigned n = 0; n < CRelay::kRelayCount; ++n)
        controller->SetRelay(n, s_relayTable[n]);

    controller->SetTimerHandler(kTimerRelay, [](uint32_t owner, const TimerMessage& message) {
        CRelay::OnTimerMessage(owner, message);
    });
    controller->SetTimerHandler(kTimerOutput, [](uint32_t owner, const TimerMessage& message) {
        COutput::OnTimerMessage(owner, message);
    });
    // A board relay's change goes to the board and also to the module callback if one is set.
    // Higher relay numbers reach the module callback only. The state is the low byte of the value.
    controller->SetEventHandler(CONTROLLER_EVENT_RELAY_OUTPUT, [](const ControllerEvent& e) {
        uint8_t state = static_cast<uint8_t>(e.value & 0xFF);
        if (e.sub < CRelay::kBoardRelayCount)
            CRelay::SetBoardRelay(e.sub, state);
        if (CRelay::Services().moduleRelayOutput)
            CRelay::Services().moduleRelayOutput(e.sub, state);
    });

    CController::ComponentOwner outputs;
    outputs.save = [](uint8_t) { return COutput::SaveOutputs(); };
    outputs.load = [] { return COutput::LoadOutputs(); };
    outputs.setDefault = [] { COutput::SetDefaultDefinitions(); };
    controller->SetComponentOwner(COutput::kFileType, outputs);
    CController::ComponentOwner relays;
    relays.save = [](uint8_t) { return CRelay::SaveRelays(); };
    relays.load = [] { return CRelay::LoadRelays(); };
    relays.setDefault = [] { CRelay::SetDefaultDefinitions(); };
    controller->SetComponentOwner(CRelay::kFileType, relays);

    // The callback found here is kept and run first. The same pattern serves schedule changes and
    // switching off, so handlers installed earlier stay in effect.
    auto previousRefresh = controller->onRefreshOutputs;
    controller->onRefreshOutputs = [previousRefresh]() {
        if (previousRefresh)
            previousRefresh();
        CRelay::RefreshAllOutputs();
    };
    auto previousSchedule = controller->onScheduleChanged;
    controller->onScheduleChanged = [previousSchedule](uint8_t schedule, bool valid, bool momentary) {
        if (previousSchedule)
            previousSchedule(schedule, valid, momentary);
        CRelay::ScheduleChanged(schedule, valid);
    };
    auto previousOff = controller->onSwitchOutputsOff;
    // The flag governs the board relays only; the outputs are turned off in both cases.
    controller->onSwitchOutputsOff = [previousOff](bool all) {
        if (previousOff)
            previousOff(all);
        // The restart no longer dispatches controller events: the board
        // relays are written here rather than through event 23.
        if (all)
            for (unsigned n = 0; n < CRelay::kBoardRelayCount; ++n)
                if (CRelay* relay = CRelay::Get(n)) {
                    relay->ManualAction(0, RELAY_CODE_OPERATOR);
                    // The relay's output is read back after the manual action, so the board gets
                    // the state the relay really holds.
                    CRelay::SetBoardRelay(n, relay->GetOutput());
                }
        for (unsigned n = 0; n < COutput::kOutputCount; ++n)
            if (COutput* output = COutput::Get(n))
                output->TurnOff();
    };

    CDoor::Services().relays = &s_doorRelays;
    CDoor::Services().outputs = &s_doorOutputs;
    return true;
}

void UnregisterRelaysAndOutputs(CController* controller)
{
    // The link is removed only if it is still this adapter, so a replacement set by someone else
    // survives.
    if (CDoor::Services().relays == &s_doorRelays)
        CDoor::Services().relays = nullptr;
    if (CDoor::Services().outputs == &s_doorOutputs)
        CDoor::Services().outputs = nullptr;
    if (controller != nullptr) {
        controller->SetTimerHandler(kTimerRelay, nullptr);
        controller->SetTimerHandler(kTimerOutput, nullptr);
        controller->SetEventHandler(CONTROLLER_EVENT_RELAY_OUTPUT, nullptr);
        controller->SetComponentOwner(COutput::kFileType, CController::ComponentOwner());
        controller->SetComponentOwner(CRelay::kFileType, CController::ComponentOwner());
        // The controller's copies of the relay pointers must go before DeleteTables frees the
        // relays.
        for (unsigned n = 0; n < CRelay::kRelayCount; ++n)
            controller->SetRelay(n, nullptr);
    }
    DeleteTables();
    CRelay::SetServices(RelayOutputServices());
    CRelay::SetTimerService(nullptr);
    CRelay::SetController(nullptr);
    COutput::SetTimerService(nullptr);
    COutput::SetController(nullptr);
}

void AttachOutputControl(std::shared_ptr<IOutputControl> control, unsigned first, unsigned count)
{
    // The range is cut at the end of the table: first 60 with count 8 reaches outputs 60 to 63.
    for (unsigned n = first; n < first + count && n < COutput::kOutputCount; ++n) {
        COutput* output = COutput::Get(n);
        if (output == nullptr)
            continue;
        output->SetOutputControl(control);
        // The definition is applied after the driver is set, so it can take effect through that
        // driver. All outputs of the range share one driver object.
        output->ApplyDefinition();
    }
}
