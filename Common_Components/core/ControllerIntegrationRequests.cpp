// Requests from intrusion-panel integrations, the status reports sent back
// to the panels, and door availability for them.
#include <cstring>
#include "core/CController.h"
#include "platform/CHandleTable.h"
#include "platform/DebugLog.h"

namespace {
// Offsets in the door's definition record.
const unsigned kDoorDefinedOffset = 0;
const unsigned kContactIsInputOffset = 1;
const unsigned kContactNumberOffset = 4;
const unsigned kFirstRexEnabledOffset = 56;
const unsigned kFirstRexInputOffset = 58;
const unsigned kLockIntegrationOffset = 794;

// Panel commands.
const uint32_t kPanelLocked = 10;
const uint32_t kPanelUnlocked = 11;
const uint32_t kPanelVersion = 12;
const uint32_t kPanelAnswer = 18;
const uint32_t kPanelRawStatus = 19;

// Answer results of requests 13 to 16.
const uint8_t kResultDone = 0;
const uint8_t kResultInputOutOfRange = 6;
const uint8_t kResultNoInput = 7;

const unsigned kReaderBlockSize = 36;
const unsigned kStatusRecordSize = 10;

// Takes bits 32 to 47, not the topmost word: 0x0003000200000001 gives 2. The panel requests carry
// their door, reader or kind number there.
uint16_t HighWord(uint64_t value)
{
    return static_cast<uint16_t>(value >> 32);
}

// Low byte first, and read by bytes so that the field may lie at an odd offset of the record.
uint16_t ReadU16(const uint8_t* p)
{
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

// Hands a record to the panels under a handle that is valid for the call.
void SendRecord(const std::function<void(uint32_t, uint32_t, uint32_t)>& send, uint32_t component, uint32_t code,
                void* record, bool recordIsComponent, uint32_t value)
{
    if (!send)
        return;
    CHandleTable& table = CHandleTable::Instance();
    uint32_t handle = table.Register(record);
    // The handle takes the place of the component or of the value, depending on how the panel
    // command expects its record. It is withdrawn once the call returns, so receivers must look it
    // up during the call.
    if (recordIsComponent)
        send(handle, code, value);
    else
        send(component, code, handle);
    table.Unregister(handle);
}
}  // namespace

// Takes a door number counted from 0. The result is 0 for a door with lock integration, 1 for a
// number out of range, 2 for a door without a definition and 3 for a defined door whose lock
// integration is not 1. Requests 13 to 16 pass these codes on to the panel.
uint8_t CController::GetDoorAvailability(uint32_t door) const
{
    if (door >= kDoorCount)
        return 1;
    const uint8_t* def = doorHooks.definition ? doorHooks.definition(door) : nullptr;
    if (def == nullptr || def[kDoorDefinedOffset] == 0)
        return 2;
    return def[kLockIntegrationOffset] == 1 ? 0 : 3;
}

// Requests 0 to 9 go to every existing door and need local decision mode 1. The higher ones
// address a single item, whose number is in the high word of the value, or ask for the version.
void CController::ProcessIntegrationRequest(uint16_t request, uint64_t value)
{
    if (request <= 9) {
        if (definition.localDecisionMode != 1 || !doorHooks.partition)
            return;
        for (unsigned d = 0; d < kDoorCount; ++d) {
            if (m_doors[d] == nullptr)
                continue;
            auto act = [&](PartitionAction action, bool flag) { doorHooks.partition(d, action, flag, value); };
            switch (request) {
            case 0: act(PartitionAction::EntryDelayStart, false); break;
            case 1:
            case 3: act(PartitionAction::DelayStop, false); break;
            // The exit delay is started before the door is marked as armed.
            case 2:
                act(PartitionAction::ExitDelayStart, false);
                act(PartitionAction::Armed, true);
                break;
            case 4: act(PartitionAction::NotReady, false); break;
            case 5: act(PartitionAction::NotReady, true); break;
            case 6: act(PartitionAction::Armed, true); break;
            case 7: act(PartitionAction::Armed, false); break;
            case 8: act(PartitionAction::Alarm, true); break;
            default:
                act(PartitionAction::Alarm, false);
                act(PartitionAction::Armed, false);
                break;
            }
        }
        return;
    }

    uint16_t high = HighWord(value);
    switch (request) {
    // Accepted without effect, and so not logged as unknown.
    case 10:
    case 18:
        return;
    case 11:
        ReportComponentStatus(high, static_cast<uint16_t>(value >> 48));
        return;
    case 12: {
        // Panels count readers from 1, while the event posted below counts them from 0: reader 1
        // is sent on as 0.
        if (high < 1 || high > kReaderCount) {
            ZR5_LOG(3, "panel reader data for reader %u refused\n", high);
            return;
        }
        // The low 32 bits of the value are a handle, not an address, and a handle that yields no
        // block is refused.
        const uint8_t* block = static_cast<const uint8_t*>(CHandleTable::Instance().Lookup(static_cast<uint32_t>(value)));
        if (block == nullptr) {
            ZR5_LOG(3, "panel reader data without a data block refused\n");
            return;
        }
        uint8_t payload[32];
        static_assert(sizeof(payload) + 2 <= kReaderBlockSize, "reader data lies inside the block");
        memcpy(payload, block + 2, sizeof(payload));
        PostControllerEvent(CONTROLLER_EVENT_READER_DATA, static_cast<uint16_t>(high - 1), 0, payload);
        return;
    }
    case 13:
    case 14:
    case 15:
    case 16: {
        // Door numbers arrive counted from 1. Number 0 wraps to 65535 and is left to the range
        // check in GetDoorAvailability.
        uint32_t door = static_cast<uint16_t>(high - 1);
        uint8_t result = GetDoorAvailability(door);
        if (result == 0) {
            // Availability 0 proves that the hook is set and returned a definition, so neither is
            // tested again here.
            const uint8_t* def = doorHooks.definition(door);
            // Requests 13 and 14 act on the door contact, 15 and 16 on the first REX input. The
            // kind posted below is 2 for 13 and 16 and 0 for 14 and 15, so the order is reversed
            // between the two pairs.
            bool contact = request <= 14;
            uint8_t present = def[contact ? kContactIsInputOffset : kFirstRexEnabledOffset];
            uint16_t input = ReadU16(def + (contact ? kContactNumberOffset : kFirstRexInputOffset));
            if (present == 0) {
                result = kResultNoInput;
            } else if (input >= kInputCount) {
                result = kResultInputOutOfRange;
            } else {
                uint8_t kind = (request == 13 || request == 16) ? 2 : 0;
                PostControllerEvent(CONTROLLER_EVENT_INPUT, input, kind, nullptr);
                result = kResultDone;
            }
        }
        // An answer goes out for failures too, with the request number in it so that it can be
        // matched to its request.
        uint8_t answer[4] = {4, 0, static_cast<uint8_t>(request), result};
        SendRecord(sendToPanels, 0, kPanelAnswer, answer, false, 0);
        return;
    }
    case 17: {
        uint8_t answer[4];
        uint32_t bcd = VersionTextToBcd(GetFirmwareVersion());
        memcpy(answer, &bcd, sizeof(answer));
        SendRecord(sendToPanels, 0, kPanelVersion, answer, false, 0);
        return;
    }
    case 19: {
        uint32_t door = static_cast<uint16_t>(high - 1);
        uint8_t answer[kStatusRecordSize] = {};
        answer[0] = 10;
        answer[1] = static_cast<uint8_t>(high);
        // A door that is not available is still answered, with 2 here and as locked, unless the
        // unlock hook says otherwise for a number in range.
        answer[kStatusRecordSize - 1] = GetDoorAvailability(door) == 0 ? 1 : 2;
        bool unlocked = door < kDoorCount && doorHooks.isUnlocked && doorHooks.isUnlocked(door);
        SendRecord(sendToPanels, 0, unlocked ? kPanelUnlocked : kPanelLocked, answer, false, 0);
        return;
    }
    case 20:
    case 21: {
        uint32_t door = static_cast<uint16_t>(high - 1);
        // Nothing is sent back to the panel when the door is not available.
        if (GetDoorAvailability(door) == 0 && doorHooks.postDoorEvent)
            doorHooks.postDoorEvent(door, request == 20 ? 54 : 53);
        return;
    }
    default:
        ZR5_LOG(4, "panel request %u not known\n", request);
        return;
    }
}

// Fetches the present status and sends it in the same form as a status event. The limits on kind
// and index make sure that both fit the packed sub: kind 2 with index 5 gives 517, which is split
// into 2 and 5 again when reported.
void CController::ReportComponentStatus(uint16_t kind, uint16_t index)
{
    uint64_t value = 0;
    if (kind > 4 || index > 0xFF || !componentStatus || !componentStatus(kind, index, &value))
        return;
    ControllerEvent record = {};
    record.type = CONTROLLER_EVENT_INTEGRATION_STATUS;
    record.sub = static_cast<uint16_t>(kind * 256 + index);
    record.value = value;
    ReportIntegrationStatus(record);
}

// Also serves as the handler for status events, so the kind is checked here again and an unknown
// one is logged and dropped.
void CController::ReportIntegrationStatus(const ControllerEvent& record)
{
    if (!sendToPanels)
        return;
    uint8_t kind = static_cast<uint8_t>(record.sub >> 8);
    uint8_t number = static_cast<uint8_t>(record.sub);
    uint64_t value = record.value;
    uint8_t status[kStatusRecordSize] = {};
    status[0] = 13;
    status[1] = kind;
    switch (kind) {
    case 0:
        // Input: the flags of its event record (alarm, shunted, supervised,
        // links applied, tamper, trouble, auxiliary, temporarily shunted).
        status[2] = number;
        status[3] = static_cast<uint8_t>(value & 0xFF);
        break;
    case 1:
        status[2] = number;
        // Kind 1 sends bits 8 to 15 of the value, where kinds 0 and 2 send the low byte. A value
        // of 0x0104 is reported as 1 for kind 1 and as 4 for kind 2.
        status[3] = static_cast<uint8_t>(value >> 8);
        break;
    case 2:
        status[2] = number;
        status[3] = static_cast<uint8_t>(value);
        break;
    case 3:
        // This kind sends no component number; the value takes its place in the record.
        status[2] = static_cast<uint8_t>(value);
        break;
    case 4: {
        // The lower 48 bits of the value fill bytes 2 to 7, so there is no room for the number and
        // the top 16 bits are not sent.
        uint32_t low = static_cast<uint32_t>(value);
        uint16_t high = static_cast<uint16_t>(value >> 32);
        memcpy(status + 2, &low, 4);
        memcpy(status + 6, &high, 2);
        break;
    }
    default:
        ZR5_LOG(4, "integration status of kind %u not known\n", kind);
        return;
    }
    // The record's handle goes out in place of the component, so the 0 given here is not used, and
    // the record size travels as the value.
    SendRecord(sendToPanels, 0, kPanelRawStatus, status, true, kStatusRecordSize);
}
