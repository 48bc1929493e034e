/*
 * Joins the controller, access, supervision and host protocol by storing small lambdas in the hook
 * tables through which they call each other. Wiring itself runs none of that work; a hook looks up
 * its door, input, relay or output by number when it is called. Several lambdas keep raw pointers
 * to the objects passed in, so those objects must stay alive as long as the hooks can be called.
 * The controller must not be null, while access, supervision and protocol may be, in which case
 * their part is left out or answers with a default.
 */
#include "main/ControllerWiring.h"

#include "access/CAccess.h"
#include "access/CCardReader.h"
#include "access/CDoor.h"
#include "access/CInput.h"
#include "access/CKeypad.h"
#include "access/COutput.h"
#include "access/CRelay.h"
#include "core/CController.h"
#include "core/CSupervision.h"
#include "host/CCoreProtocol.h"

namespace {

// The flag byte of an input's component-status section.
enum : uint8_t {
    kSectionShuntedTemporarily = 0x01,
    kSectionAuxiliary = 0x02,
    kSectionTamper = 0x04,
    kSectionTrouble = 0x08,
    kSectionSupervised = 0x20,
    kSectionShunted = 0x40,
    kSectionAlarm = 0x80,
};

// What the panels ask with their component-status request.
enum : uint16_t {
    kPanelStatusInput = 0,
    kPanelStatusDoor = 2,
};

uint8_t SectionFlags(const CInput& input)
{
    // The bits are independent and add up: an input that is shunted and in tamper gives 0x40 |
    // 0x04 = 0x44.
    uint8_t flags = 0;
    if (input.IsShuntedTemporarily())
        flags |= kSectionShuntedTemporarily;
    if (input.GetAuxiliaryFlag() != 0)
        flags |= kSectionAuxiliary;
    if (input.IsInTamper())
        flags |= kSectionTamper;
    if (input.IsInTrouble())
        flags |= kSectionTrouble;
    if (input.IsSupervised())
        flags |= kSectionSupervised;
    if (input.IsShunted())
        flags |= kSectionShunted;
    if (input.GetState() == CInput::kStateAlarm)
        flags |= kSectionAlarm;
    return flags;
}

// The door number doubles as the reader number. Null means either no reader or a reader without a
// keypad, so callers must test the result.
CKeypad* DoorKeypad(unsigned door)
{
    CCardReader* reader = CCardReader::GetReader(door);
    return reader != nullptr && reader->HasKeypad() ? reader->GetKeypad() : nullptr;
}

}  // namespace

void WireControllerRelayFunctions(CController* controller, CAccess* access, CSupervision* supervision)
{
    CController::RelayHooks& relays = controller->relayHooks;
    // Any nonzero state counts as on, so 1 and 2 have the same effect here.
    relays.linkAction = [](uint16_t relay, uint32_t state, uint16_t code, uint8_t option) {
        CRelay::LinkAction(relay, state != 0, false, code, 0, option, true, false);
    };
    relays.groupLinkAction = [](uint16_t group, uint32_t state, uint16_t code, uint8_t option) {
        CRelay::GroupLinkAction(group, state != 0, false, code, 0, option, false);
    };
    relays.evaluateAllEventActivations = [] { CRelay::EvaluateAllEventActivations(); };
    relays.evaluateSchedules = [] { CRelay::EvaluateAllSchedules(); };
    relays.refreshAllOutputs = [] { CRelay::RefreshAllOutputs(); };

    // A relay stays held by a controller trouble only while supervision
    // reports it, and by a full sector while the access decision counts it so.
    RelayOutputServices& services = CRelay::Services();
    // Without supervision no status bit holds a relay back. The services are reached through the
    // relay class, not through this controller, so the captured pointer must stay valid while
    // relays can still ask.
    services.suppressed = [supervision](uint64_t statusBit) {
        return supervision != nullptr && supervision->HoldsBack(statusBit);
    };
    // The relay hooks above are already set, so a controller without access still drives its
    // relays; only the two links below are left untouched.
    if (access == nullptr)
        return;
    services.sectorFull = [access](unsigned sector) { return access->IsSectorFull(sector); };
    access->Services().activateControllerRelay = [controller](uint32_t function, uint32_t state) {
        controller->ActivateControllerRelay(function, state);
    };
}

void WireLocalDecisions(CController* controller, CAccess* access)
{
    CController::DoorHooks& doors = controller->doorHooks;
    doors.startLocalDecisions = [] { CDoor::StartLocalDecisions(); };
    doors.initializeAllLockOutputs = [] { CDoor::InitializeAllLockOutputs(); };
    doors.clearInterlocks = [] { CDoor::ClearAllInterlocks(); };
    controller->evaluateOutputDoorEvents = [] {
        // Numbers without an output are skipped. The lookup is repeated on each call, so no output
        // pointer is kept between calls.
        for (unsigned n = 0; n < COutput::kOutputCount; ++n)
            if (COutput* output = COutput::Get(n))
                output->EvaluateDoorEvents();
    };
    if (access != nullptr)
        controller->recountSectors = [access] { access->RecountSectors(); };
}

void WireComponentStatus(CController* controller, CCoreProtocol* protocol)
{
    if (protocol != nullptr) {
        HostComponentHooks& hooks = protocol->ComponentHooks();
        hooks.inputStatus = [](unsigned number, HostInputStatus* out) {
            CInput* input = CInput::GetInput(number);
            // False means there is no such input and leaves the result unwritten. An input that
            // exists but is not defined still returns true, with defined set to false.
            if (input == nullptr || out == nullptr)
                return false;
            out->defined = input->IsDefined();
            out->state = input->GetState();
            out->flags = SectionFlags(*input);
            out->shuntSource = input->GetShuntSource();
            return true;
        };
        hooks.relayStatus = [](unsigned number, HostRelayStatus* out) {
            CRelay* relay = CRelay::Get(number);
            if (relay == nullptr || out == nullptr)
                return false;
            out->defined = relay->IsDefined() != 0;
            out->active = relay->IsActive() != 0;
            out->activationCode = relay->GetLastActivationCode();
            out->activationMode = relay->GetActivationMode();
            return true;
        };
        hooks.doorArmed = [](unsigned number) {
            CDoor* door = CDoor::GetDoor(number);
            // A missing door gives the same answer as an unarmed one; the caller cannot tell them
            // apart.
            return door != nullptr && door->IsArmed();
        };
        hooks.keypadLockedOut = [](unsigned number) {
            CKeypad* keypad = DoorKeypad(number);
            return keypad != nullptr && keypad->IsLockedOut();
        };
    }
    // The panels' request: an input's flag word as its report carries it, a
    // door's state as the door event that stands for it.
    controller->componentStatus = [](uint16_t kind, uint16_t index, uint64_t* value) {
        // The value is written only when true is returned, and its pointer must be valid because
        // it is not checked.
        if (kind == kPanelStatusInput) {
            CInput* input = CInput::GetInput(index);
            if (input == nullptr)
                return false;
            *value = input->StatusWord(0, false);
            return true;
        }
        if (kind == kPanelStatusDoor) {
            CDoor* door = CDoor::GetDoor(index);
            if (door == nullptr)
                return false;
            *value = door->GetStateEvent();
            return true;
        }
        // Kinds other than 0 and 2 are refused, so kind 1 returns false whatever the index.
        return false;
    };
}

void WireStatusLight()
{
    // The readers outlive a controller; the flash goes to the one that runs.
    CCardReader::Hooks().flashStatusLed = [](unsigned value) {
        // The global is read at each flash instead of being captured, so a replaced controller
        // gets the next one. With no controller running the flash is dropped.
        if (g_Controller != nullptr)
            g_Controller->FlashStatusLight(value);
    };
}
