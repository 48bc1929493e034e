// What crosses the interface between the controller and an intrusion-panel
// plug-in library: the entry points a library exports, the two callbacks
// the controller gives it, and the codes and buffers of both directions.
// A plug-in library includes this header and nothing else of the firmware.
//
// Every record field that refers to memory of the other side (the action
// description in the value of a panel command, the board-data block written
// into a request block) holds a 32-bit handle, not an address, so that the
// records keep their layout on 64-bit builds. A library turns a handle back
// into an address with the resolver the controller hands to its optional
// entry point EPI_SetHandleResolver; the resolver gives null for a handle
// that is no longer valid.
#pragma once
#include <cstddef>
#include <cstdint>

extern "C" {
// The library holds an event of that kind with that many data bytes for the host.
typedef void (*EpiEventCallback)(uint32_t panelId, uint32_t kind, uint32_t length);
// A request of the library to the controller (EpiPanelEvent codes); the block
// is the library's and stays valid until the request has been handled.
typedef void (*EpiControllerCallback)(void* requestBlock, uint32_t a, uint32_t code, uint32_t b);
// A handle of a field back to the address of its record; null when unknown.
typedef void* (*EpiHandleResolver)(uint32_t handle);

// The entry points, found by their names.
typedef int (*EpiCommandFunction)(uint32_t context, const uint8_t* buffer, uint32_t length, uint8_t* out,
                                  uint8_t* count);
typedef int (*EpiSetEventCallbackFunction)(EpiEventCallback callback);
typedef int (*EpiSetControllerCallbackFunction)(EpiControllerCallback callback);
typedef int (*EpiSetHandleResolverFunction)(EpiHandleResolver resolver);
}

#define EPI_COMMAND_ENTRY "EPI_Command"
#define EPI_SET_EVENT_CALLBACK_ENTRY "EPI_SetEventCallback"
#define EPI_SET_CONTROLLER_CALLBACK_ENTRY "EPI_SetControllerCallback"
#define EPI_SET_HANDLE_RESOLVER_ENTRY "EPI_SetHandleResolver"

// Byte 0 of every command buffer. 0, 8 and 10 are reserved; any other code
// that the host sends is passed through unchanged.
enum EpiCommandCode : uint8_t {
    EPI_EMB_DELETE_PANEL_CMD = 1,
    EPI_EMB_COMM_STATUS_CMD = 2,
    EPI_EMB_CONFIG_PANEL_CMD = 3,
    EPI_EMB_CONFIG_COMPONENT_CMD = 4,
    EPI_EMB_GET_EVENT_CMD = 5,
    EPI_EMB_DOWNLOAD_DLL_START_CMD = 6,   // for the controller itself, never a library
    EPI_EMB_DOWNLOAD_DLL_BLOCK_CMD = 7,   // the same
    EPI_EMB_FROM_CONTROLLER_CMD = 9,
    EPI_EMB_END_OF_CONFIG_CMD = 11,
    EPI_EMB_DELETE_COMPONENT_CMD = 12,
    EPI_EMB_VIRTUAL_ZONE_TRIGGER_CMD = 13,
};

// The panel command of an EPI_EMB_FROM_CONTROLLER_CMD buffer (the senders
// also use 17 and 18; every value is sent).
enum EpiPanelCommand : uint32_t {
    EPI_ARM_STAY = 0,
    EPI_ARM_STAY_NO_DELAY = 1,
    EPI_ARM_AWAY = 2,
    EPI_ARM_AWAY_NO_DELAY = 3,
    EPI_ARM_USER_CODE = 4,
    EPI_DISARM = 5,
    EPI_ARM_MULTI_PARTITION = 6,
    EPI_DISARM_MULTI_PARTITION = 7,
    EPI_ARM_MULTI_PARTITION_DEFAULT_USER = 8,
    EPI_DISARM_MULTI_PARTITION_DEFAULT_USER = 9,
    EPI_LOCK = 10,
    EPI_UNLOCK = 11,
    EPI_VERSION = 12,
    EPI_WAIT_FOR_KEYPAD = 13,
    EPI_WAIT_FOR_SECOND_CARD = 14,
    EPI_WIRELESS_LOCK_INTEGRATION_EXIST = 15,
    EPI_ACCESS_DENIED = 16,
    EPI_UNDECODED_CARD = 17,
    EPI_REQUEST_ANSWER = 18,
    EPI_RAW_STATUS = 19,   // a raw buffer, not a panel command: sent unchanged
};

// Kinds announced through the event callback (0 to 2 reserved).
enum EpiEventKind : uint32_t {
    EPI_EMB_COMM_STATUS_EVENT = 3,
    EPI_EMB_DOWNLOAD_DLL_START_EVENT = 4,
    EPI_EMB_DOWNLOAD_DLL_BLOCK_EVENT = 5,
    EPI_EMB_MESSAGE_EVENT = 6,
};

// Request codes of the controller callback (other codes are passed on too).
enum EpiPanelEvent : uint32_t {
    EPI_ENTRY_DELAY_START = 0,
    EPI_ENTRY_DELAY_STOP = 1,
    EPI_EXIT_DELAY_START = 2,
    EPI_EXIT_DELAY_STOP = 3,
    EPI_PARTITION_READY = 4,
    EPI_PARTITION_NOT_READY = 5,
    EPI_PARTITION_ARMED = 6,
    EPI_PARTITION_DISARMED = 7,
    EPI_PARTITION_IN_ALARM = 8,
    EPI_USER_OPENING = 9,
    EPI_REQUEST_SIGNATURE_TABLE = 10,
    EPI_REQUEST_COMPONENT_STATUS = 11,
    EPI_RAW_CARD_NUMBER_EVENT = 12,
    EPI_DOOR_OPEN_EVENT = 13,
    EPI_DOOR_CLOSE_EVENT = 14,
    EPI_DOOR_REX_SECURE_EVENT = 15,
    EPI_DOOR_REX_ALARM_EVENT = 16,
    EPI_VERSION_EVENT = 17,
    EPI_WIRELESS_LOCK_INTEGRATION_EXIST_EVENT = 18,
    EPI_REQUEST_DOOR_LOCK_STATE_EVENT = 19,
    EPI_DOOR_UNLOCKED_EVENT = 20,
    EPI_DOOR_LOCKED_EVENT = 21,
};

// Guard values of the requests that the controller answers at once: request
// 10 carries kEpiSignatureGuardA in a and kEpiSignatureGuardB in b, request
// 12 carries kEpiReaderGuard in b.
const uint32_t kEpiSignatureGuardA = 0x5A35;
const uint32_t kEpiSignatureGuardB = 0x4550;
const uint32_t kEpiReaderGuard = 0x5244;

// Room of a request block: request 10 writes its first u32 (the handle of
// the board-data block), request 12 its byte 35 (the door's availability);
// the reader data of request 12 are bytes 2 to 33.
const unsigned kEpiRequestBlockSize = 36;
const unsigned kEpiRequestAvailabilityOffset = 35;

// Room of the out buffer of EPI_EMB_GET_EVENT_CMD.
const unsigned kEpiMaxEventData = 240;

#pragma pack(push, 1)
// EPI_EMB_FROM_CONTROLLER_CMD, 13 bytes.
struct EpiControllerCommand {
    uint8_t code;        // 9
    uint32_t element;    // a panel id, a component id, a user code or 0
    uint32_t command;    // EpiPanelCommand
    uint32_t value;
};

// The action description that the value of panel commands 10 and 11 refers to.
struct EpiActionDescription {
    uint8_t length;           // 10
    uint8_t door;             // door number + 1
    uint8_t activation;       // bit 1 manual, bit 2 schedule, bit 3 event
    uint32_t remainingTime;   // remaining unlock time
    uint16_t element;         // 257..272 an unlock source, 1..256 a zone, 0 none
    uint8_t result;           // 0 none, 1 "OK", 2 "Dll Requested", 3 "Invalid dll Rq."
};
#pragma pack(pop)
static_assert(sizeof(EpiControllerCommand) == 13, "EpiControllerCommand is 13 bytes");
static_assert(offsetof(EpiControllerCommand, element) == 1, "element at 1");
static_assert(offsetof(EpiControllerCommand, command) == 5, "command at 5");
static_assert(offsetof(EpiControllerCommand, value) == 9, "value at 9");
static_assert(sizeof(EpiActionDescription) == 10, "EpiActionDescription is 10 bytes");
static_assert(offsetof(EpiActionDescription, remainingTime) == 3, "remaining time at 3");
static_assert(offsetof(EpiActionDescription, element) == 7, "element at 7");
static_assert(offsetof(EpiActionDescription, result) == 9, "result at 9");
