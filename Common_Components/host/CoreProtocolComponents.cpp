// The host acting on and configuring the components beside the doors: the
// elevator floors of a door, relays, outputs, input shunts, the alarm
// arming of doors, and the definitions of relays, inputs, outputs and
// programmed actions. Every handler checks its numbers and the length of
// what it copies before anything changes and answers 1 (accepted) or 0
// (refused). The components' set operations post the component change that
// the delayed save follows.
#include <cstring>
#include "access/CAccess.h"
#include "access/CActions.h"
#include "access/CDoor.h"
#include "access/CElevator.h"
#include "access/CInput.h"
#include "access/COutput.h"
#include "access/CRelay.h"
#include "access/InputDefinition.h"
#include "core/CController.h"
#include "host/CCoreProtocol.h"
#include "host/HostCommandHelpers.h"
#include "host/HostPayload.h"
#include "platform/BoundedMemory.h"
#include "platform/DebugLog.h"

namespace {
const uint8_t kModeManual = 0;
const uint8_t kModeSchedule = 1;
const uint8_t kModeEvent = 2;
const uint8_t kAllDoors = 0;
const unsigned kArmingDoors = 16;

// Bytes each definition message must carry (code, length and record).
const unsigned kRelayDefinitionSize = 8;     // b2..b7
const unsigned kInputDefinitionSize = 26;    // b2..b25
const unsigned kOutputDefinitionSize = 21;   // b2..b20
const unsigned kActionDefinitionSize = 23;   // b2..b22

// The door and its elevator, when the door has one.
CElevator* DoorElevator(CDoor* door)
{
    return door != nullptr ? door->GetElevator() : nullptr;
}

// A floor-group byte: 0 stands for group 1.
uint8_t FloorGroup(uint8_t group)
{
    return group == 0 ? 1 : group;
}

// U32 gives bits 0 to 31 and the fifth byte bits 32 to 39. That byte is widened before the shift,
// since shifting a 32-bit int by 32 is undefined.
uint64_t Bits40(const HostPayload& m, unsigned at)
{
    return m.U32(at) | (static_cast<uint64_t>(m.B(at + 4)) << 32);
}
}  // namespace

// ---------------------------------------------------------------------------
// Elevator floors

int CCoreProtocol::ProcessPermanentElevatorAction(const uint8_t* message, unsigned size, uint8_t, uint8_t*)
{
    // Byte 3 holds the mode in bits 7 and 6, and its bits 4 and 1 override the floor group of byte
    // 4. A value of 0x50 means mode 1, floors from bytes 5 to 12 and, as bit 3 is clear, unlock.
    const HostPayload m(message, size);
    ZR5_LOG(5, "ProcessPermanentElevatorAction25\n");
    const uint8_t number = m.B(2), flags = m.B(3);
    CDoor* door = HostCommandDoor(number);
    CElevator* elevator = DoorElevator(door);
    const uint8_t mode = flags >> 6;
    // All refusals come before SetFloorSelection, so a refused message leaves the elevator's
    // selection as it was. Mode 3 is refused here, and m_access is required only for mode 2, the
    // one that uses it.
    if (elevator == nullptr || mode > kModeEvent || (mode == kModeEvent && m_access == nullptr))
        return HostCommandResult("ProcessPermanentElevatorAction", 0);
    uint8_t group = FloorGroup(m.B(4));
    // The floors are stored in the elevator before the door action runs, because the action gets
    // only the group code that stands for them.
    if (m.Bit(3, 4)) {
        elevator->SetFloorSelection(m.U64(5));
        group = CElevator::kSelectSelection;
    }
    // Tested after bit 4, so with both bits set the defined group wins, although the floors above
    // were stored.
    if (m.Bit(3, 1))
        group = CElevator::kSelectDefined;
    // Inverted for modes 0 and 1: a set bit 3 locks. Mode 2 passes the same bit on as it is.
    const bool unlock = m.Bit(3, 3) == 0;
    switch (mode) {
    case kModeSchedule:
        door->SetScheduleUnlock(unlock, group, UNLOCK_SOURCE_OPERATOR);
        break;
    case kModeManual:
        door->SetManualLockState(unlock, group);
        break;
    default:
        m_access->ProcessRemoteAccessDecision(number, m.Bit(3, 5) != 0, m.Bit(3, 3) != 0, m.Bit(3, 2) != 0, group,
                                              UNLOCK_SOURCE_NONE);
        break;
    }
    return HostCommandResult("ProcessPermanentElevatorAction", 1);
}

// Byte 3 is the group, bytes 4 and 5 the time, byte 6 the flags and bytes 7 to 14 the floors. Bit
// 2 of the flags wins over bit 1. A missing door is refused, while a door without elevator is not.
int CCoreProtocol::ProcessTemporaryElevatorAction(const uint8_t* message, unsigned size, uint8_t, uint8_t*)
{
    const HostPayload m(message, size);
    ZR5_LOG(5, "ProcessTemporaryElevatorAction31\n");
    CDoor* door = HostCommandDoor(m.B(2));
    if (door == nullptr)
        return HostCommandResult("ProcessTemporaryElevatorAction", 0);
    CElevator* elevator = DoorElevator(door);
    // A door without elevator has nothing to do here; the message is taken.
    if (elevator == nullptr)
        return HostCommandResult("ProcessTemporaryElevatorAction", 1);
    uint8_t group = FloorGroup(m.B(3));
    if (m.Bit(6, 1)) {
        elevator->SetFloorSelection(m.U64(7));
        group = CElevator::kSelectSelection;
    }
    if (m.Bit(6, 2))
        group = CElevator::kSelectDefined;
    door->TemporaryAction(m.U16(4), m.Bit(6, 0) != 0, UNLOCK_SOURCE_OPERATOR, group);
    return HostCommandResult("ProcessTemporaryElevatorAction", 1);
}

// Disabling takes the group from byte 4 as it stands, without the mapping of 0 to 1 that the
// elevator actions use. Enabling ignores byte 4 and passes the code for all floors.
int CCoreProtocol::ProcessEnableDisableFloorGroup(const uint8_t* message, unsigned size, uint8_t, uint8_t*)
{
    const HostPayload m(message, size);
    ZR5_LOG(5, "ProcessEnableDisableFloorGroup32\n");
    CElevator* elevator = DoorElevator(HostCommandDoor(m.B(2)));
    if (elevator == nullptr)
        return HostCommandResult("ProcessEnableDisableFloorGroup", 0);
    const bool disable = m.Bit(3, 5) != 0;
    elevator->SetFloorGroupDisabled(disable, disable ? m.B(4) : CElevator::kSelectAll);
    return HostCommandResult("ProcessEnableDisableFloorGroup", 1);
}

// Any non-zero byte 3 disables here, where the floor group message looks at bit 5 alone.
int CCoreProtocol::ProcessEnableDisableFloors(const uint8_t* message, unsigned size, uint8_t, uint8_t*)
{
    const HostPayload m(message, size);
    ZR5_LOG(5, "ProcessEnableDisableFloors97\n");
    CElevator* elevator = DoorElevator(HostCommandDoor(m.B(2)));
    if (elevator == nullptr)
        return HostCommandResult("ProcessEnableDisableFloors", 0);
    elevator->SetFloorSelection(m.U64(4));
    elevator->SetFloorGroupDisabled(m.B(3) != 0, CElevator::kSelectDefined);
    return HostCommandResult("ProcessEnableDisableFloors", 1);
}

// ---------------------------------------------------------------------------
// Relays, outputs and input shunts

int CCoreProtocol::ProcessPermanentRelayAction(const uint8_t* message, unsigned size, uint8_t, uint8_t*)
{
    // Bits 7 and 6 of byte 3 are the mode and bit 5 the flag: 0xA0 gives mode 2 with the flag set.
    const HostPayload m(message, size);
    ZR5_LOG(5, "ProcessPermanentRelayAction33\n");
    CRelay* relay = CRelay::Get(m.B(2));
    const uint8_t mode = m.B(3) >> 6;
    // Mode 3 is no activation mode: refused rather than taken and ignored.
    if (relay == nullptr || mode > kModeEvent)
        return HostCommandResult("ProcessPermanentRelayAction", 0);
    relay->PermanentAction(mode, m.Bit(3, 5) != 0);
    return HostCommandResult("ProcessPermanentRelayAction", 1);
}

int CCoreProtocol::ProcessTemporaryRelayAction(const uint8_t* message, unsigned size, uint8_t, uint8_t*)
{
    const HostPayload m(message, size);
    ZR5_LOG(5, "ProcessTemporaryRelayAction34\n");
    CRelay* relay = CRelay::Get(m.B(2));
    // The time is read as signed, so 32768 and above is refused. 0xFFFF is -1 and would turn into
    // 4294967295 in the unsigned call below. The longest time taken is 32767, and 0 is passed on.
    const int16_t time = static_cast<int16_t>(m.U16(3));
    // A negative time would run the relay for years.
    if (relay == nullptr || time < 0)
        return HostCommandResult("ProcessTemporaryRelayAction", 0);
    relay->ActivateTemporarily(static_cast<uint32_t>(time), RELAY_CODE_TEMPORARY_OPERATOR);
    return HostCommandResult("ProcessTemporaryRelayAction", 1);
}

int CCoreProtocol::ProcessPermanentOutputAction(const uint8_t* message, unsigned size, uint8_t, uint8_t*)
{
    const HostPayload m(message, size);
    ZR5_LOG(5, "ProcessPermanentOutputAction35\n");
    COutput* output = COutput::Get(m.B(2));
    if (output == nullptr)
        return HostCommandResult("ProcessPermanentOutputAction", 0);
    // The index is two bits, 0 to 3, so it cannot leave the table. Modes 1 and 2 of the message
    // become 2 and 1 for the output, and 3 is treated like 2; no mode is refused, unlike for
    // relays.
    static const uint8_t kOutputMode[4] = {0, 2, 1, 1};
    output->PermanentAction(kOutputMode[m.B(3) >> 6], m.Bit(3, 5) != 0);
    return HostCommandResult("ProcessPermanentOutputAction", 1);
}

int CCoreProtocol::ProcessTemporaryOutputAction(const uint8_t* message, unsigned size, uint8_t, uint8_t*)
{
    const HostPayload m(message, size);
    ZR5_LOG(5, "ProcessTemporaryOutputAction36\n");
    // A missing output has nothing to do; the message is taken.
    if (COutput* output = COutput::Get(m.B(2)))
        output->TemporaryAction(m.U16(3));
    return HostCommandResult("ProcessTemporaryOutputAction", 1);
}

// Bit 0 of byte 3 sets or ends the shunt. The second argument is 0 where the temporary message
// passes its time.
int CCoreProtocol::ProcessPermanentZoneShuntAction(const uint8_t* message, unsigned size, uint8_t, uint8_t*)
{
    const HostPayload m(message, size);
    ZR5_LOG(5, "ProcessPermanentZoneShuntAction38\n");
    CInput* input = CInput::GetInput(m.B(2));
    if (input == nullptr)
        return HostCommandResult("ProcessPermanentZoneShuntAction", 0);
    input->SetShunt(m.Bit(3, 0) != 0, 0);
    return HostCommandResult("ProcessPermanentZoneShuntAction", 1);
}

// This message can start a shunt but not end one; that takes the permanent message with bit 0
// clear. A time of 0 makes the same call as the permanent message with bit 0 set.
int CCoreProtocol::ProcessTemporaryZoneShunt(const uint8_t* message, unsigned size, uint8_t, uint8_t*)
{
    const HostPayload m(message, size);
    ZR5_LOG(5, "ProcessTemporaryZoneShunt39\n");
    CInput* input = CInput::GetInput(m.B(2));
    if (input == nullptr)
        return HostCommandResult("ProcessTemporaryZoneShunt", 0);
    input->SetShunt(true, m.U16(3));
    return HostCommandResult("ProcessTemporaryZoneShunt", 1);
}

// ---------------------------------------------------------------------------
// Door arming

int CCoreProtocol::ProcessDoorArmingSequence(const uint8_t* message, unsigned size, uint8_t, uint8_t*)
{
    // Door numbers count from 1 here, and 0 stands for all: 3 reaches door index 2, 17 is refused.
    // A single door that does not exist is refused, while among all doors the missing ones are
    // skipped and the answer is still 1.
    const HostPayload m(message, size);
    ZR5_LOG(5, "ProcessDoorArmingSequence66\n");
    const uint8_t number = m.B(2);
    const bool arm = m.B(3) != 0;
    // The test for 0 comes first, as 0 - 1u would wrap to the largest unsigned number.
    if (number > kArmingDoors || (number != kAllDoors && HostCommandDoor(number - 1u) == nullptr))
        return HostCommandResult("ProcessDoorArmingSequence", 0);
    for (unsigned d = 0; d < kArmingDoors; ++d) {
        if (number != kAllDoors && d != number - 1u)
            continue;
        CDoor* door = HostCommandDoor(d);
        if (door == nullptr)
            continue;
        if (arm) {
            ZR5_LOG(5, "ProcessDoorArmingRequest Door %d\n", d + 1);
            door->RequestArming();
        } else {
            ZR5_LOG(5, "ProcessDoorDisarmingRequest Door %d\n", d + 1);
            door->RequestDisarming(true);
        }
    }
    return HostCommandResult("ProcessDoorArmingSequence", 1);
}

// ---------------------------------------------------------------------------
// Definitions

int CCoreProtocol::ReceiveRelayDefinition(const uint8_t* message, unsigned size, uint8_t, uint8_t*)
{
    const HostPayload m(message, size);
    ZR5_LOG(5, "ReceiveRelayDefinition45 %d\n", m.B(2));
    CRelay* relay = CRelay::Get(m.B(2));
    if (relay == nullptr || m.Size() < kRelayDefinitionSize)
        return HostCommandResult("ReceiveRelayDefinition", 0);
    RelayDefinition def;
    def.defined = m.Bit(3, 7);
    def.RelayInvert = m.Bit(3, 6);
    def.ActivationSchedule = m.B(4);
    def.DeactivationSchedule = m.B(5);
    def.TemporaryActivationTime = m.U16(6);
    return HostCommandResult("ReceiveRelayDefinition", relay->SetDefinition(def, true) ? 1 : 0);
}

// Bytes 3, 9, 14 and 23 are packed flags, and the numbers that go with them are in bytes of their
// own. The activate, tamper and trouble links share one shape: relay, group and temporary flags
// and one number for relay or group.
int CCoreProtocol::ReceiveInputDefinition(const uint8_t* message, unsigned size, uint8_t, uint8_t*)
{
    const HostPayload m(message, size);
    ZR5_LOG(5, "ReceiveInputDefinition46 %d\n", m.B(2));
    CInput* input = CInput::GetInput(m.B(2));
    if (input == nullptr || m.Size() < kInputDefinitionSize)
        return HostCommandResult("ReceiveInputDefinition", 0);
    InputDefinition def;
    kmemset_s(&def, sizeof(def), 0, sizeof(def));
    def.defined = m.Bit(3, 7);
    def.AlarmContactType = m.Bit(3, 6);
    def.hardwareOption2 = m.Bit(3, 5);
    def.Configuration = m.B(3) & 3u;
    // Fixed at 1: it is not taken from the message.
    def.hardwareOption4 = 1;
    def.hardwareTime1 = m.U16(4);
    def.hardwareTime2 = m.U16(6);
    def.ZoneMonitoringSchedule = m.B(8);
    def.reportOnlySupervised = m.Bit(9, 0);
    // Byte 9 is shared: bits 3 to 1 describe this link, bits 7 to 4 the shunt link further down,
    // and bit 0 the reporting option.
    def.activateLink.relayFlag = m.Bit(9, 3);
    def.activateLink.groupFlag = m.Bit(9, 2);
    def.activateLink.temporary = m.Bit(9, 1);
    def.activateLink.relayOrGroupNumber = m.B(13);
    // Byte 23 serves two links, tamper in bits 2 to 0 and trouble in bits 6 to 4, with their
    // numbers in bytes 24 and 25.
    def.tamperLink.relayFlag = m.Bit(23, 2);
    def.tamperLink.groupFlag = m.Bit(23, 1);
    def.tamperLink.temporary = m.Bit(23, 0);
    def.tamperLink.relayOrGroupNumber = m.B(24);
    def.troubleLink.relayFlag = m.Bit(23, 6);
    def.troubleLink.groupFlag = m.Bit(23, 5);
    def.troubleLink.temporary = m.Bit(23, 4);
    def.troubleLink.relayOrGroupNumber = m.B(25);
    def.eventLinkRelay = m.Bit(14, 4);
    def.eventLinkGroup = m.Bit(14, 3);
    def.eventLinkNumber = m.B(15);
    def.eventLinkOption = m.B(14) >> 6;
    def.shuntLinkInput = m.Bit(9, 7);
    def.shuntLinkGroup = m.Bit(9, 6);
    def.shuntLinkNumber = m.B(10);
    def.temporaryShuntTime = m.U16(11);
    def.shuntLinkTemporary = m.Bit(9, 5);
    def.temporaryShuntRetrigger = m.Bit(9, 4);
    def.floorInputSchedule = m.B(16);
    def.floorInputFloor = m.B(19);
    // One bit for each entry, starting with bit 0: 0x0005 marks entries 0 and 2.
    const uint16_t doors = m.U16(17);
    for (unsigned n = 0; n < 16; ++n)
        def.floorInputOfDoor[n] = static_cast<uint8_t>((doors >> n) & 1u);
    return HostCommandResult("ReceiveInputDefinition", input->SetDefinition(def, true) ? 1 : 0);
}

// Three maps of 5 bytes carry one bit per event: bytes 6 to 10 tell which events are followed, 11
// to 15 hold the high and 16 to 20 the low bit of the mode. Bytes 3 and 4 can name up to two
// doors.
int CCoreProtocol::ReceiveOutputDefinition(const uint8_t* message, unsigned size, uint8_t, uint8_t*)
{
    const HostPayload m(message, size);
    const uint8_t number = m.B(2);
    ZR5_LOG(5, "ReceiveOutputDefinition47 %d\n", number + 1);
    COutput* output = COutput::Get(number);
    if (output == nullptr || m.Size() < kOutputDefinitionSize)
        return HostCommandResult("ReceiveOutputDefinition", 0);
    OutputDefinition def;
    kmemset_s(&def, sizeof(def), 0, sizeof(def));
    def.defined = m.Bit(5, 7);
    def.idleOption = m.Bit(5, 6);
    // Doors 1..16; any other number follows no door.
    for (unsigned at = 3; at <= 4; ++at)
        if (m.B(at) >= 1 && m.B(at) <= sizeof(def.followsDoor))
            def.followsDoor[m.B(at) - 1u] = 1;
    const uint64_t a = Bits40(m, 6), b = Bits40(m, 11), c = Bits40(m, 16);
    // An event with its bit set in b and clear in c gets mode 2; set in both gives 3. The maps
    // have 40 bits, so an event from 40 on would read as 0.
    for (unsigned e = 0; e < kOutputEventCount; ++e) {
        def.followsEvent[e] = static_cast<uint8_t>((a >> e) & 1u);
        def.mode[e] = static_cast<uint8_t>(((c >> e) & 1u) + 2u * ((b >> e) & 1u));
    }
    output->SetDefinition(def, true);
    // Once the checks have passed the answer is 1, unlike for relays and inputs, which answer with
    // the result of SetDefinition.
    return HostCommandResult("ReceiveOutputDefinition", 1);
}

// Bit 0 of byte 4 marks a defined action. With it clear the zeroed definition is stored at the
// index, but the message must still have its 23 bytes.
int CCoreProtocol::ReceiveActionDefinition(const uint8_t* message, unsigned size, uint8_t, uint8_t*)
{
    const HostPayload m(message, size);
    const uint16_t index = m.U16(2);
    ZR5_LOG(5, "ReceiveActionDefinition92 %d\n", index);
    if (m_actions == nullptr || index >= CActions::kActionCount || m.Size() < kActionDefinitionSize)
        return HostCommandResult("ReceiveActionDefinition", 0);
    ActionDefinition def;
    kmemset_s(&def, sizeof(def), 0, sizeof(def));
    if (m.Bit(4, 0)) {
        // Bit 0 of this word is the defined flag, so the date is the upper 15 bits: 0x0A07 gives
        // 0x0503, stored as 0x03 and 0x05.
        const uint16_t date = static_cast<uint16_t>(m.U16(4) >> 1);
        def.when[0] = static_cast<uint8_t>(date);
        def.when[1] = static_cast<uint8_t>(date >> 8);
        def.when[2] = m.B(6);
        def.when[3] = m.B(7);
        def.repeatCount = m.U16(8);
        def.eventKey = m.U64(10);
        def.type = m.B(18);
        def.target = m.B(19);
        def.parameter = m.U16(20);
        def.trigger = m.B(22);
    }
    return HostCommandResult("ReceiveActionDefinition", m_actions->SetAction(def, index, true) ? 1 : 0);
}
