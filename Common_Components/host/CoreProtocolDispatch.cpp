// The command side of the protocol object: one entry for every host
// message, dispatched by its code through the command table.
#include <cstring>
#include <memory>
#include "core/CController.h"
#include "host/CCoreProtocol.h"
#include "host/CCorvane485.h"
#include "platform/DebugLog.h"
#include "platform/MutexLocker.h"

namespace {
// The handler of a command code: the message (zero-extended to its table
// length), its size and the query answer buffer; non-zero when accepted.
typedef int (*CommandHandler)(CCoreProtocol& protocol, const uint8_t* message, unsigned size, uint8_t* answer);

struct CommandEntry {
    const char* name;
    CommandHandler handler;
    CommandEntry(const char* n, CommandHandler h = nullptr) : name(n), handler(h) {}
};

// Codes 24..99: the operation that serves each code. Operations whose
// handlers are not part of this build answer 0, as for a code that has no
// handler at all (the link then answers a message error).
const CommandEntry kCommands[HostMessage::kLastCommand - HostMessage::kFirstCommand + 1] = {
    "ProcessHostAccessDecision",                  // 24
    "ProcessPermanentElevatorAction",             // 25
    "LoadAndProcessCard",                         // 26
    "ProcessPermanentDoorAction",                 // 27
    "ProcessTemporaryDoorAction",                 // 28
    "ProcessEnableDisableDoor",                   // 29
    {"ReceiveComponentStatusRequest",             // 30
     [](CCoreProtocol& p, const uint8_t* m, unsigned n, uint8_t*) { return p.ReceiveComponentStatusRequest(m, n); }},
    "ProcessTemporaryElevatorAction",             // 31
    "ProcessEnableDisableFloorGroup",             // 32
    "ProcessPermanentRelayAction",                // 33
    "ProcessTemporaryRelayAction",                // 34
    "ProcessPermanentOutputAction",               // 35
    "ProcessTemporaryOutputAction",               // 36
    "ProcessOutputActionOnEvent",                 // 37
    "ProcessPermanentZoneShuntAction",            // 38
    "ProcessTemporaryZoneShunt",                  // 39
    {"ProcessCardAreaRequest",                    // 40
     [](CCoreProtocol& p, const uint8_t* m, unsigned n, uint8_t*) { return p.ProcessCardAreaRequest(m, n); }},
    "ReceiveEventsDefinition",                    // 41
    "ReceiveControllerDefinition",                // 42
    "ReceivePhysicalLogicalFloorCorrespondance",  // 43
    "ReceiveDoorDefinition",                      // 44
    "ReceiveRelayDefinition",                     // 45
    "ReceiveInputDefinition",                     // 46
    "ReceiveOutputDefinition",                    // 47
    "ReceiveCorporateCardDefinition",             // 48
    "ReceiveScheduleDefinition",                  // 49
    "ReceiveGlobalCardDefinition",                // 50
    "ReceiveAllDataOnOneDoor",                    // 51
    "ReceiveOneDataOnAllDoors",                   // 52
    "ReceiveAccessLevelGroups",                   // 53
    "ReceiveFloorGroups",                         // 54
    "ReceiveHolidaysDefinition",                  // 55
    "ReceiveRelayGroup",                          // 56
    "ReceiveZoneGroup",                           // 57
    "ReceiveReaderDriver",                        // 58
    "ReceiveFirmwareDownloadParameters",          // 59
    "queries",                                    // 60
    {"ReceiveDateAndTime",                        // 61
     [](CCoreProtocol& p, const uint8_t* m, unsigned n, uint8_t*) { return p.ReceiveDateAndTime(m, n); }},
    {"ProcessMaintenanceCommand",                 // 62
     [](CCoreProtocol& p, const uint8_t* m, unsigned n, uint8_t*) { return n >= 2 ? p.ProcessMaintenanceCommand(m[1]) : 0; }},
    "ReceiveFirmwareData",                        // 63
    "",                                           // 64
    "",                                           // 65
    "ProcessDoorArmingSequence",                  // 66
    "ReceiveSpiModuleDefinition",                 // 67
    "ReceiveWiFiNewDefinition",                   // 68
    "ReceiveTemperatureDefinition",               // 69
    "ReceiveRs485ModuleDefinition",               // 70
    "ProcessRs485ModuleDeletion",                 // 71
    "ReceiveRs485ModuleFirmware",                 // 72
    "",                                           // 73
    "ProcessRs485ModuleIdRequest",                // 74
    "ProcessRs485ModuleRequest",                  // 75
    "", "", "", "", "", "", "", "", "", "", "", "",   // 76..87
    "ProcessIntegrationPassthroughToPanel",       // 88
    "UpdateModuleClassFirmware",                  // 89
    "",                                           // 90
    "",                                           // 91
    "ReceiveActionDefinition",                    // 92
    "",                                           // 93
    "",                                           // 94
    "ReceiveOsdpReaderDefinition",                // 95
    "",                                           // 96
    "ProcessEnableDisableFloors",                 // 97
    "ReceiveNetworkDefinition",                   // 98
    "ReceiveFirmwareBinaryData",                  // 99
};
static_assert(sizeof(kCommands) / sizeof(kCommands[0]) == 76, "one entry per code 24..99");

const uint8_t kQueryChangeBaudRate = 6;
const uint8_t kServedLaterQueries[] = {7, 8, 30, 40, 41, 42};
}  // namespace

const char* CCoreProtocol::CommandName(uint8_t code)
{
    if (code < HostMessage::kFirstCommand || code > HostMessage::kLastCommand)
        return "";
    return kCommands[code - HostMessage::kFirstCommand].name;
}

int CCoreProtocol::ExecuteCommand(const uint8_t* message, unsigned size, uint8_t header, uint8_t* answer)
{
    if (message == nullptr || size < 1)
        return 0;
    const uint8_t code = message[0] & HostMessage::kCodeMask;
    const uint8_t sub = size >= 2 ? message[1] : 0;
    ZR5_LOG(5, "CommandId = %d[%02X]: SubComamnd = %d[%02X]\n", code, code, sub, sub);
    if (code < HostMessage::kFirstCommand || code > HostMessage::kLastCommand)
        return 0;
    // A host command holds the component lock while it runs.
    std::unique_ptr<MutexLocker> lock;
    if (g_Controller != nullptr)
        lock.reset(new MutexLocker(g_Controller->ComponentLock()));
    if (code == HostMessage::kQuery)
        return ExecuteQuery(message, size, header, answer);
    const CommandEntry& entry = kCommands[code - HostMessage::kFirstCommand];
    if (entry.handler != nullptr)
        return entry.handler(*this, message, size, answer);
    const char* name = entry.name;
    if (*name == '\0')
        return 0;
    ZR5_LOG(5, "CCoreProtocol::%s is not served by this build\n", name);
    return 0;
}

int CCoreProtocol::ExecuteQuery(const uint8_t* message, unsigned size, uint8_t, uint8_t*)
{
    if (size < 2)
        return 0;
    const uint8_t sub = message[1];
    if (sub == kQueryChangeBaudRate) {
        if (size < 3)
            return 0;
        const bool rs485 = g_Controller != nullptr && g_Controller->definition.hostLinkMode == 1;
        CCorvane485* link = rs485 ? m_rs485 : m_rs232;
        if (link == nullptr)
            return 0;
        return link->ChangeBaudRate(message) ? 1 : 0;
    }
    for (uint8_t served : kServedLaterQueries)
        if (sub == served) {
            ZR5_LOG(5, "query 60/%u is not served by this build\n", sub);
            return 0;
        }
    return 0;
}
