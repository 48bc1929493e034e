// The working state of the host protocol: the card list the host asked for
// and the component-status request. Cleared at start-up and when host
// communication is lost.
#pragma once
#include <cstddef>
#include <cstdint>

#pragma pack(push, 1)
struct ComponentStatusRequest {
    uint8_t pending;
    uint8_t answered;          // the last answer ended the request
    uint8_t answerCarriedData;
    uint8_t abnormalOnly;
    uint8_t definedOnly;
    uint8_t typeFlags[10];     // input, controller, door status, door lock, door disabled,
                               // relay, output, sector counters, controller information, Wi-Fi
    uint8_t endMarker;
    uint16_t resumeIndex;
    uint8_t extendedStatus;
    uint8_t spare;
};

struct HostProtocolState {
    uint8_t cardListRequested;
    uint8_t cardListComplete;
    uint8_t cardListProduced;
    uint8_t rawCaptureMode;
    uint32_t cardAreaFilter;   // area + 1, 0 = every area
    uint32_t cardCountAtRequest;
    uint32_t cardListCursor;
    ComponentStatusRequest status;
};
#pragma pack(pop)
static_assert(sizeof(ComponentStatusRequest) == 20, "ComponentStatusRequest is 20 bytes");
static_assert(offsetof(ComponentStatusRequest, typeFlags) == 5, "type flags at 5");
static_assert(offsetof(ComponentStatusRequest, resumeIndex) == 16, "resume index at 16");
static_assert(offsetof(ComponentStatusRequest, extendedStatus) == 18, "extended status at 18");
static_assert(sizeof(HostProtocolState) == 36, "HostProtocolState is 36 bytes");
static_assert(offsetof(HostProtocolState, cardAreaFilter) == 4, "card-area filter at 4");
static_assert(offsetof(HostProtocolState, status) == 16, "component-status request at 16");

// Ends a card list: its fields cleared, the raw-capture flag kept.
inline void ClearCardListFields(HostProtocolState& state)
{
    const uint8_t raw = state.rawCaptureMode;
    state.cardListRequested = 0;
    state.cardListComplete = 0;
    state.cardListProduced = 0;
    state.cardAreaFilter = 0;
    state.cardCountAtRequest = 0;
    state.cardListCursor = 0;
    state.rawCaptureMode = raw;
}
