// A plug-in library for the integration tests: it records every command it
// receives, hands out settable event data, and lets the test raise events
// and controller requests as a library's own thread would. Built in three
// forms: complete, without EPI_SetEventCallback (EPI_TEST_NO_EVENT_CALLBACK)
// and refusing the controller callback (EPI_TEST_REFUSE_CONTROLLER).
#include <cstring>
#include <mutex>
#include <vector>
#include "host/EpiInterface.h"

namespace {
struct Recorded {
    uint32_t context;
    std::vector<uint8_t> bytes;
    std::vector<uint8_t> resolved;   // the record a panel command's value refers to
};

std::mutex g_lock;
std::vector<Recorded> g_commands;
std::vector<uint8_t> g_eventData;
uint8_t g_reportedCount = 0;   // 0: the number of bytes written
EpiEventCallback g_event = nullptr;
EpiControllerCallback g_controller = nullptr;
EpiHandleResolver g_resolver = nullptr;
// A request sent from within the next command (code + 1; 0: none).
uint32_t g_requestInCommand = 0;

uint32_t U32(const uint8_t* p)
{
    uint32_t v;
    memcpy(&v, p, sizeof(v));
    return v;
}

// Size of the record behind the value of a panel command.
unsigned RecordSize(uint32_t command)
{
    switch (command) {
    case EPI_LOCK:
    case EPI_UNLOCK:
        return sizeof(EpiActionDescription);
    case EPI_VERSION:
    case EPI_REQUEST_ANSWER:
        return 4;
    default:
        return 0;
    }
}
}  // namespace

extern "C" {

int EPI_Command(uint32_t context, const uint8_t* buffer, uint32_t length, uint8_t* out, uint8_t* count)
{
    uint32_t request = 0;
    {
        std::lock_guard<std::mutex> lock(g_lock);
        Recorded r;
        r.context = context;
        r.bytes.assign(buffer, buffer + length);
        if (length == sizeof(EpiControllerCommand) && buffer[0] == EPI_EMB_FROM_CONTROLLER_CMD && g_resolver != nullptr) {
            const unsigned size = RecordSize(U32(buffer + 5));
            const uint8_t* record = static_cast<const uint8_t*>(g_resolver(U32(buffer + 9)));
            if (size != 0 && record != nullptr)
                r.resolved.assign(record, record + size);
        }
        g_commands.push_back(r);
        if (length >= 1 && buffer[0] == EPI_EMB_GET_EVENT_CMD && out != nullptr && count != nullptr) {
            const unsigned n = g_eventData.size() < *count ? static_cast<unsigned>(g_eventData.size()) : *count;
            memcpy(out, g_eventData.data(), n);
            *count = g_reportedCount != 0 ? g_reportedCount : static_cast<uint8_t>(n);
        }
        request = g_requestInCommand;
        g_requestInCommand = 0;
    }
    if (request != 0 && g_controller != nullptr)
        g_controller(nullptr, 0, request - 1, 0);
    return 0;
}

#ifndef EPI_TEST_NO_EVENT_CALLBACK
int EPI_SetEventCallback(EpiEventCallback callback)
{
    g_event = callback;
    return 0;
}
#endif

int EPI_SetControllerCallback(EpiControllerCallback callback)
{
#ifdef EPI_TEST_REFUSE_CONTROLLER
    (void)callback;
    return 1;
#else
    g_controller = callback;
    return 0;
#endif
}

int EPI_SetHandleResolver(EpiHandleResolver resolver)
{
    g_resolver = resolver;
    return 0;
}

// --- the test's side ---------------------------------------------------

void EpiTest_Reset()
{
    std::lock_guard<std::mutex> lock(g_lock);
    g_commands.clear();
}

unsigned EpiTest_CommandCount()
{
    std::lock_guard<std::mutex> lock(g_lock);
    return static_cast<unsigned>(g_commands.size());
}

// Command i: its bytes into out (room bytes), its context; the byte count.
unsigned EpiTest_Command(unsigned i, uint32_t* context, uint8_t* out, unsigned room)
{
    std::lock_guard<std::mutex> lock(g_lock);
    if (i >= g_commands.size())
        return 0;
    *context = g_commands[i].context;
    const unsigned n = static_cast<unsigned>(g_commands[i].bytes.size());
    memcpy(out, g_commands[i].bytes.data(), n < room ? n : room);
    return n;
}

// The record that the value of command i referred to while it ran.
unsigned EpiTest_Resolved(unsigned i, uint8_t* out, unsigned room)
{
    std::lock_guard<std::mutex> lock(g_lock);
    if (i >= g_commands.size())
        return 0;
    const unsigned n = static_cast<unsigned>(g_commands[i].resolved.size());
    memcpy(out, g_commands[i].resolved.data(), n < room ? n : room);
    return n;
}

// Data of the next events; reported (not 0) is the count the library claims.
void EpiTest_SetEventData(const uint8_t* data, unsigned n, uint8_t reported)
{
    std::lock_guard<std::mutex> lock(g_lock);
    g_eventData.assign(data, data + n);
    g_reportedCount = reported;
}

void EpiTest_RaiseEvent(uint32_t panel, uint32_t kind, uint32_t length)
{
    if (g_event != nullptr)
        g_event(panel, kind, length);
}

int EpiTest_Request(void* block, uint32_t a, uint32_t code, uint32_t b)
{
    if (g_controller == nullptr)
        return 0;
    g_controller(block, a, code, b);
    return 1;
}

void EpiTest_RequestInNextCommand(uint32_t code)
{
    std::lock_guard<std::mutex> lock(g_lock);
    g_requestInCommand = code + 1;
}

int EpiTest_HasControllerCallback()
{
    return g_controller != nullptr;
}
}
