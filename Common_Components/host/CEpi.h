// The controller's handle on one intrusion-panel plug-in library: opens the
// library with the dynamic loader, binds its entry points, hands it command
// buffers and takes its requests through the controller callback.
//
// Commands run on the caller's thread; the object has no lock of its own
// (its users hold the component lock). A library may call both callbacks
// on threads of its own, also while one of its commands runs.
#pragma once
#include <cstdint>
#include "host/EpiInterface.h"
#include "platform/AnsiString.h"

class CEpi {
public:
    // Result of a command that did not reach the library.
    static constexpr int kNotUsable = 32767;

    // Opens the library at path (a full path as the program opens it) for
    // the panel id, which is the context of every command.
    CEpi(const AnsiString& path, EpiEventCallback eventCallback, uint32_t panelId);
    // Sends EPI_EMB_DELETE_PANEL_CMD (to a usable library) and closes it.
    virtual ~CEpi();
    CEpi(const CEpi&) = delete;
    CEpi& operator=(const CEpi&) = delete;

    // The result of EPI_Command, or kNotUsable. out and count only with
    // EPI_EMB_GET_EVENT_CMD: *count holds the room of out (at most 240) and
    // receives the number of bytes written, never more than the room.
    virtual int Command(const uint8_t* buffer, uint32_t length, uint8_t* out = nullptr, uint8_t* count = nullptr);
    // EPI_EMB_FROM_CONTROLLER_CMD with the element, panel command and value;
    // true when the library answered 0.
    virtual bool SendControllerCommand(uint32_t element, uint32_t command, uint32_t value);
    void SendEndOfConfiguration();

    bool IsUsable() const { return m_usable != 0; }
    bool IsOpen() const { return m_library != nullptr; }
    uint32_t Context() const { return m_context; }
    // The library took the controller callback (it can send requests).
    bool TakesRequests() const { return m_setControllerCallback != nullptr; }

    // The controller callback given to every library.
    static void OnControllerRequest(void* requestBlock, uint32_t a, uint32_t code, uint32_t b);
    // Answers requests 10, 12 and 18 at once; false for a request that goes
    // on to the controller's request handler.
    static bool HandleControllerRequest(void* requestBlock, uint32_t a, uint32_t code, uint32_t b);
    // The handle resolver given to libraries that export EPI_SetHandleResolver.
    static void* ResolveHandle(uint32_t handle);

    // The factory board-data block whose handle request 10 hands out (null: none).
    static void SetBoardData(const void* boardData);

    // The texts of the panel commands (0..16) and of the request codes (0..21), "" past them.
    static const char* PanelCommandName(uint32_t command);
    static const char* PanelEventName(uint32_t code);

private:
    uint8_t m_usable;
    void* m_library;
    uint32_t m_context;
    EpiCommandFunction m_command;
    EpiSetEventCallbackFunction m_setEventCallback;
    EpiSetControllerCallbackFunction m_setControllerCallback;
};
