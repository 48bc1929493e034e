// The command side of the protocol object: one entry for every host
// message, dispatched by its code through the command table.
#include <cstring>
#include <memory>
#include "core/CController.h"
#include "host/CCoreProtocol.h"
#include "host/CCorvane485.h"
#include "platform/DebugLog.h"
#include "platform/MutexLocker.h"

// Codes 24..99: the operation that serves each code. Operations whose
// handlers are not part of this build answer 0, as for a code that has no
// handler at all (the link then answers a message error).
const CCoreProtocol::CommandEntry
    CCoreProtocol::s_commands[HostMessage::kLastCommand - HostMessage::kFirstCommand + 1] = {
    {"ProcessHostAccessDecision", &CCoreProtocol::ProcessHostAccessDecision},  // 24
    {"ProcessPermanentElevatorAction", &CCoreProtocol::ProcessPermanentElevatorAction},  // 25
    {"LoadAndProcessCard", &CCoreProtocol::LoadAndProcessCard},  // 26
    {"ProcessPermanentDoorAction", &CCoreProtocol::ProcessPermanentDoorAction},  // 27
    {"ProcessTemporaryDoorAction", &CCoreProtocol::ProcessTemporaryDoorAction},  // 28
    {"ProcessEnableDisableDoor", &CCoreProtocol::ProcessEnableDisableDoor},  // 29
    {"ReceiveComponentStatusRequest", &CCoreProtocol::HandleComponentStatusRequest},  // 30
    {"ProcessTemporaryElevatorAction", &CCoreProtocol::ProcessTemporaryElevatorAction},  // 31
    {"ProcessEnableDisableFloorGroup", &CCoreProtocol::ProcessEnableDisableFloorGroup},  // 32
    {"ProcessPermanentRelayAction", &CCoreProtocol::ProcessPermanentRelayAction},  // 33
    {"ProcessTemporaryRelayAction", &CCoreProtocol::ProcessTemporaryRelayAction},  // 34
    {"ProcessPermanentOutputAction", &CCoreProtocol::ProcessPermanentOutputAction},  // 35
    {"ProcessTemporaryOutputAction", &CCoreProtocol::ProcessTemporaryOutputAction},  // 36
    {"ProcessOutputActionOnEvent", &CCoreProtocol::ProcessOutputActionOnEvent},  // 37
    {"ProcessPermanentZoneShuntAction", &CCoreProtocol::ProcessPermanentZoneShuntAction},  // 38
    {"ProcessTemporaryZoneShunt", &CCoreProtocol::ProcessTemporaryZoneShunt},  // 39
    {"ProcessCardAreaRequest", &CCoreProtocol::HandleCardAreaRequest},  // 40
    {"ReceiveEventsDefinition", &CCoreProtocol::ReceiveEventsDefinition},  // 41
    {"ReceiveControllerDefinition", &CCoreProtocol::ReceiveControllerDefinition},  // 42
    {"ReceivePhysicalLogicalFloorCorrespondance", &CCoreProtocol::ReceivePhysicalLogicalFloorCorrespondance},  // 43
    {"ReceiveDoorDefinition", &CCoreProtocol::ReceiveDoorDefinition},  // 44
    {"ReceiveRelayDefinition", &CCoreProtocol::ReceiveRelayDefinition},  // 45
    {"ReceiveInputDefinition", &CCoreProtocol::ReceiveInputDefinition},  // 46
    {"ReceiveOutputDefinition", &CCoreProtocol::ReceiveOutputDefinition},  // 47
    {"ReceiveCorporateCardDefinition", &CCoreProtocol::ReceiveCorporateCardDefinition},  // 48
    {"ReceiveScheduleDefinition", &CCoreProtocol::ReceiveScheduleDefinition},  // 49
    {"ReceiveGlobalCardDefinition", &CCoreProtocol::ReceiveGlobalCardDefinition},  // 50
    {"ReceiveAllDataOnOneDoor", &CCoreProtocol::ReceiveAllDataOnOneDoor},  // 51
    {"ReceiveOneDataOnAllDoors", &CCoreProtocol::ReceiveOneDataOnAllDoors},  // 52
    {"ReceiveAccessLevelGroups", &CCoreProtocol::ReceiveAccessLevelGroups},  // 53
    {"ReceiveFloorGroups", &CCoreProtocol::ReceiveFloorGroups},  // 54
    {"ReceiveHolidaysDefinition", &CCoreProtocol::ReceiveHolidaysDefinition},  // 55
    {"ReceiveRelayGroup", &CCoreProtocol::ReceiveRelayGroup},  // 56
    {"ReceiveZoneGroup", &CCoreProtocol::ReceiveZoneGroup},  // 57
    {"ReceiveReaderDriver", &CCoreProtocol::ReceiveReaderDriver},  // 58
    {"ReceiveFirmwareDownloadParameters", &CCoreProtocol::ReceiveFirmwareDownloadParameters},  // 59
    {"queries", nullptr},  // 60
    {"ReceiveDateAndTime", &CCoreProtocol::HandleDateAndTime},  // 61
    {"ProcessMaintenanceCommand", &CCoreProtocol::HandleMaintenanceCommand},  // 62
    {"ReceiveFirmwareData", &CCoreProtocol::ReceiveFirmwareData},  // 63
    {"", nullptr},  // 64
    {"", nullptr},  // 65
    {"ProcessDoorArmingSequence", &CCoreProtocol::ProcessDoorArmingSequence},  // 66
    {"ReceiveSpiModuleDefinition", &CCoreProtocol::ReceiveSpiModuleDefinition},  // 67
    {"ReceiveWiFiNewDefinition", nullptr},  // 68
    {"ReceiveTemperatureDefinition", &CCoreProtocol::ReceiveTemperatureDefinition},  // 69
    {"ReceiveRs485ModuleDefinition", &CCoreProtocol::ReceiveRs485ModuleDefinition},  // 70
    {"ProcessRs485ModuleDeletion", &CCoreProtocol::ProcessRs485ModuleDeletion},  // 71
    {"ReceiveRs485ModuleFirmware", &CCoreProtocol::ReceiveRs485ModuleFirmware},  // 72
    {"", nullptr},  // 73
    {"ProcessRs485ModuleIdRequest", &CCoreProtocol::ProcessRs485ModuleIdRequest},  // 74
    {"ProcessRs485ModuleRequest", &CCoreProtocol::ProcessRs485ModuleRequest},  // 75
    {"", nullptr},  // 76
    {"", nullptr},  // 77
    {"", nullptr},  // 78
    {"", nullptr},  // 79
    {"", nullptr},  // 80
    {"", nullptr},  // 81
    {"", nullptr},  // 82
    {"", nullptr},  // 83
    {"", nullptr},  // 84
    {"", nullptr},  // 85
    {"", nullptr},  // 86
    {"", nullptr},  // 87
    {"ProcessIntegrationPassthroughToPanel", &CCoreProtocol::ProcessIntegrationPassthroughToPanel},  // 88
    {"UpdateModuleClassFirmware", &CCoreProtocol::UpdateModuleClassFirmware},  // 89
    {"", nullptr},  // 90
    {"", nullptr},  // 91
    {"ReceiveActionDefinition", &CCoreProtocol::ReceiveActionDefinition},  // 92
    {"", nullptr},  // 93
    {"", nullptr},  // 94
    {"ReceiveOsdpReaderDefinition", &CCoreProtocol::ReceiveOsdpReaderDefinition},  // 95
    {"", nullptr},  // 96
    {"ProcessEnableDisableFloors", &CCoreProtocol::ProcessEnableDisableFloors},  // 97
    {"ReceiveNetworkDefinition", &CCoreProtocol::ReceiveNetworkDefinition},  // 98
    {"ReceiveFirmwareBinaryData", &CCoreProtocol::ReceiveFirmwareBinaryData},  // 99
};
namespace {
// This query is kept out of the switch in ExecuteQuery because it goes to a serial link object
// instead of a method of this class.
const uint8_t kQueryChangeBaudRate = 6;
// Fetches its file from a URL before it takes the component lock itself.
const uint8_t kFirmwareByUrl = 99;
}  // namespace

// Table forms of the report and maintenance operations.
int CCoreProtocol::HandleComponentStatusRequest(const uint8_t* message, unsigned size, uint8_t, uint8_t*)
{
    // The command table needs one signature for all its handlers. This form drops the header and
    // answer arguments, which the operation behind it does not take, and returns its result
    // unchanged.
    return ReceiveComponentStatusRequest(message, size);
}

int CCoreProtocol::HandleCardAreaRequest(const uint8_t* message, unsigned size, uint8_t, uint8_t*)
{
    return ProcessCardAreaRequest(message, size);
}

// Date and time go through the same kind of adapter, with the message and its size passed on as
// they came.
int CCoreProtocol::HandleDateAndTime(const uint8_t* message, unsigned size, uint8_t, uint8_t*)
{
    return ReceiveDateAndTime(message, size);
}

int CCoreProtocol::HandleMaintenanceCommand(const uint8_t* message, unsigned size, uint8_t, uint8_t*)
{
    // The operation takes just the sub-code, so its presence is checked here. A one-byte message
    // answers 0 without reading past its end.
    return size >= 2 ? ProcessMaintenanceCommand(message[1]) : 0;
}

// Gives the table's name for a code, and an empty string for a code outside the range or an unused
// row, so the caller gets text in each case. The text belongs to the table and must not be freed.
const char* CCoreProtocol::CommandName(uint8_t code)
{
    // 99 - 24 + 1 is 76. This checks the size of the range, not the order of the rows: a row's
    // position is its code, so row 20 must serve code 44. Unused codes need their row too, with an
    // empty name.
    static_assert(sizeof(s_commands) / sizeof(s_commands[0]) == 76, "one entry per code 24..99");
    // Must come before the subtraction below, which would give an index outside the table for a
    // code under 24 or over 99.
    if (code < HostMessage::kFirstCommand || code > HostMessage::kLastCommand)
        return "";
    return s_commands[code - HostMessage::kFirstCommand].name;
}

// Takes a message from its first byte to its handler: code, range check, lock, then the query
// branch or the table. The result 0 covers a malformed message, an unknown code and a handler's
// own refusal alike.
int CCoreProtocol::ExecuteCommand(const uint8_t* message, unsigned size, uint8_t header, uint8_t* answer)
{
    if (message == nullptr || size < 1)
        return 0;
    // Only the bits under the mask form the code, so whatever else the first byte carries has no
    // effect on the choice of handler.
    const uint8_t code = message[0] & HostMessage::kCodeMask;
    // Used for the log line only. A message of one byte shows as sub-code 0, and ExecuteQuery
    // reads the byte again after its own size check.
    const uint8_t sub = size >= 2 ? message[1] : 0;
    ZR5_LOG(5, "CommandId = %d[%02X]: SubComamnd = %d[%02X]\n", code, code, sub, sub);
    // Codes out of range leave before the lock is taken, so they never wait for a running command.
    if (code < HostMessage::kFirstCommand || code > HostMessage::kLastCommand)
        return 0;
    // A host command holds the component lock while it runs.
    std::unique_ptr<MutexLocker> lock;
    // The locker is held by a pointer declared outside this condition, so it lives until the
    // function returns and is released on every path. Without a controller there is no lock to
    // take, and the command runs without one.
    if (g_Controller != nullptr && code != kFirmwareByUrl)
        lock.reset(new MutexLocker(g_Controller->ComponentLock()));
    // Queries are told apart by their second byte, so they branch off before the table is used.
    // They run under the same lock.
    if (code == HostMessage::kQuery)
        return ExecuteQuery(message, size, header, answer);
    const CommandEntry& entry = s_commands[code - HostMessage::kFirstCommand];
    // An empty name marks an unused code and answers 0 without a log line. The name is read
    // without a null test, so every row needs at least an empty string.
    if (*entry.name == '\0')
        return 0;
    // A row with a name but no handler, such as code 68, is logged before it answers 0. Calling
    // through the null member pointer would be undefined.
    if (entry.handler == nullptr) {
        ZR5_LOG(5, "CCoreProtocol::%s is not served by this build\n", entry.name);
        return 0;
    }
    // The handler is a pointer to a member function, so it is called on this object. The lock
    // stays held until it has returned.
    return (this->*entry.handler)(message, size, header, answer);
}

// Serves the query code by its sub-code. ExecuteCommand calls it with the component lock already
// held when there is a controller.
int CCoreProtocol::ExecuteQuery(const uint8_t* message, unsigned size, uint8_t header, uint8_t* answer)
{
    if (size < 2)
        return 0;
    const uint8_t sub = message[1];
    if (sub == kQueryChangeBaudRate) {
        // ChangeBaudRate is given the message without its size, so the third byte has to be
        // checked for here.
        if (size < 3)
            return 0;
        // The link is chosen by the installed host link mode, the same rule that
        // ReceiveControllerDefinition uses for the time-outs. Without a controller the choice
        // falls to m_rs232.
        const bool rs485 = g_Controller != nullptr && g_Controller->definition.hostLinkMode == 1;
        CCorvane485* link = rs485 ? m_rs485 : m_rs232;
        // Either link may be absent. The query then answers 0 and no rate is changed.
        if (link == nullptr)
            return 0;
        return link->ChangeBaudRate(message) ? 1 : 0;
    }
    // The size has been checked for two bytes only, so an operation that reads further must test
    // the size it is given.
    switch (sub) {
    case 7:
        return ProcessCardQuery(message, size, header, answer);
    case 8:
        return ProcessFirmwareProgressQuery(message, size, header, answer);
    case 30:
        return ProcessSetControllerAddress(message, size, header, answer);
    case 40:
        return ProcessNetworkIdentityQuery(message, size, header, answer);
    case 41:
        return ProcessIdentityAccept(message, size, header, answer);
    case 42:
        return ProcessIdentityReject(message, size, header, answer);
    // A sub-code without an operation answers 0, the same as an unknown command code.
    default:
        return 0;
    }
}
