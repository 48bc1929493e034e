/*
 * Wraps one dynamically loaded panel library per object and carries traffic both ways. Commands go
 * down through the bound entry point with the panel id as context, while requests come up through
 * a static callback that holds the controller's component lock. A request is either answered on
 * the spot or posted as a controller event carrying a handle in place of the block pointer. The
 * handles are shared by the whole process under a lock of their own, and the number of open
 * libraries decides when they are released.
 */
#include "host/CEpi.h"

#include <dlfcn.h>
#include <cstring>
#include <unordered_set>
#include "access/CCardReader.h"
#include "core/CController.h"
#include "platform/CHandleTable.h"
#include "platform/DebugLog.h"
#include "platform/MutexLocker.h"
#include "platform/PThreadMutex.h"

namespace {

// Indexed directly by the command number, so the order of the texts matters: an entry inserted in
// the middle would shift the log text of the commands after it.
const char* const kPanelCommandNames[] = {
    "> ARM STAY CMD",
    "> ARM STAY NO DELAY",
    "> ARM AWAY CMD",
    "> ARM AWAY NO DELAY CMD",
    "> ARM USER CODE CMD",
    "> DISARM CMD",
    "> ARM MULTI PARTITON CMD",
    "> DISARM MULTI PARTITION CMD",
    "> ARM_MULTI_PARTITION_WITH_DEFAULT_USER_CODE_CMD",
    "> DISARM_MULTI_PARTITION_WITH_DEFAULT_USER_CODE_CMD",
    "> LOCK_CMD",
    "> UNLOCK_CMD",
    "> VERSION_CMD",
    "> WAIT_FOR_KEYPAD_CMD",
    "> WAIT_FOR_SECOND_CARD_CMD",
    "> WIRELESS_LOCK_INTEGRATION_EXIST_CMD",
    "> ACCESS_DENIED_CMD",
};

const char* const kPanelEventNames[] = {
    "< ENTRY DELAY START",
    "< ENTRY DELAY STOP",
    "< EXIT DELAY START",
    "< EXIT DELAY STOP",
    "< PARTITION READY",
    "< PARTITION NOT READY",
    "< PARTITION ARMED",
    "< PARTITION DISARMED",
    "< PARTITION IN ALARM",
    "< USER OPENING",
    "< REQUEST_SIGNATURE_TABLE",
    "< REQUEST_COMPONENT_STATUS",
    "< RAW_CARD_NUMBER_EVENT",
    "< DOOR_OPEN_EVENT",
    "< DOOR_CLOSE_EVENT",
    "< DOOR_REX_SECURE_EVENT",
    "< DOOR_REX_ALARM_EVENT",
    "< VERSION_EVENT",
    "< WIRELESS_LOCK_INTEGRATION_EXIST_EVENT",
    "< REQUEST_DOOR_LOCK_STATE_EVENT",
    "< DOOR_UNLOCKED_EVENT",
    "< DOOR_LOCKED_EVENT",
};

// Request blocks of the libraries reach the request handler through
// handles. A block stays registered while any library is open (a library
// keeps its blocks valid until its requests are handled); when the last
// library closes, every block handle is released.
struct RequestBlocks {
    // Guards the other fields. Libraries may send requests on their own threads, so registering a
    // block can run at the same time as an open or a close.
    PThreadMutex lock;
    std::unordered_set<uint32_t> handles;
    unsigned openLibraries = 0;
    // Kept out of the handles set, so the board data stays registered when the last library
    // closes.
    uint32_t boardDataHandle = 0;
};

RequestBlocks& Blocks()
{
    // Created on first use and not deleted, so it still exists if a library is closed during
    // static destruction.
    static RequestBlocks* blocks = new RequestBlocks();
    return *blocks;
}

uint32_t RegisterRequestBlock(void* block)
{
    // Handle 0 stands for no block, so a null block takes no table entry.
    if (block == nullptr)
        return 0;
    RequestBlocks& b = Blocks();
    MutexLocker lock(b.lock);
    uint32_t handle = CHandleTable::Instance().Register(block);
    if (handle != 0)
        b.handles.insert(handle);
    return handle;
}

void LibraryOpened()
{
    RequestBlocks& b = Blocks();
    MutexLocker lock(b.lock);
    ++b.openLibraries;
}

void LibraryClosed()
{
    RequestBlocks& b = Blocks();
    MutexLocker lock(b.lock);
    // The count is tested before it is lowered, so an unmatched close cannot wrap it. With two
    // libraries open, the first close leaves 1 and keeps the handles; the second reaches 0 and
    // releases them.
    if (b.openLibraries > 0 && --b.openLibraries == 0) {
        for (uint32_t handle : b.handles)
            CHandleTable::Instance().Unregister(handle);
        b.handles.clear();
    }
}

uint32_t ReadU32(const void* p)
{
    uint32_t v;
    // Copied byte by byte because the block comes from a library and may not be aligned for a
    // 32-bit read.
    memcpy(&v, p, sizeof(v));
    return v;
}

template <typename T>
T Symbol(void* library, const char* name)
{
    // A name the library does not export gives a null function pointer, which the constructor
    // tests before use. The memcpy turns the data pointer into a function pointer without a cast
    // between the two kinds.
    void* address = dlsym(library, name);
    T function;
    static_assert(sizeof(function) == sizeof(address), "entry points are plain addresses");
    memcpy(&function, &address, sizeof(function));
    return function;
}
}  // namespace

CEpi::CEpi(const AnsiString& path, EpiEventCallback eventCallback, uint32_t panelId)
    : m_usable(0),
      m_library(nullptr),
      m_context(panelId),
      m_command(nullptr),
      m_setEventCallback(nullptr),
      m_setControllerCallback(nullptr)
{
    // RTLD_NOW makes a library with unresolved symbols fail here and not in a later command.
    // RTLD_LOCAL keeps the equal entry names of several libraries apart.
    m_library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (m_library == nullptr) {
        const char* error = dlerror();
        ZR5_LOG(3, "panel %u: library %s not opened: %s\n", panelId, path.c_str(), error != nullptr ? error : "");
        return;
    }
    // Counted only after a successful open, matching the m_library test in the destructor. It
    // comes before the callbacks are handed over, because requests may arrive from then on.
    LibraryOpened();
    m_command = Symbol<EpiCommandFunction>(m_library, EPI_COMMAND_ENTRY);
    m_setEventCallback = Symbol<EpiSetEventCallbackFunction>(m_library, EPI_SET_EVENT_CALLBACK_ENTRY);
    m_setControllerCallback = Symbol<EpiSetControllerCallbackFunction>(m_library, EPI_SET_CONTROLLER_CALLBACK_ENTRY);
    EpiSetHandleResolverFunction setResolver =
        Symbol<EpiSetHandleResolverFunction>(m_library, EPI_SET_HANDLE_RESOLVER_ENTRY);
    // Drops the error text that a missing optional entry leaves behind, so a later dlerror() does
    // not report it.
    dlerror();
    try {
        if (setResolver != nullptr)
            setResolver(&CEpi::ResolveHandle);
        // Usable means that both required entries exist and the library answered 0 to the event
        // callback. A refused controller callback only clears its pointer, which TakesRequests()
        // reports.
        if (m_command != nullptr && m_setEventCallback != nullptr && m_setEventCallback(eventCallback) == 0)
            m_usable = 1;
        if (m_setControllerCallback != nullptr && m_setControllerCallback(&CEpi::OnControllerRequest) != 0)
            m_setControllerCallback = nullptr;
    } catch (...) {
        ZR5_LOG(3, "panel %u: library %s failed while it was set up\n", panelId, path.c_str());
    }
    if (m_usable == 0)
        ZR5_LOG(3, "panel %u: library %s is not usable\n", panelId, path.c_str());
}

CEpi::~CEpi()
{
    const uint8_t command = EPI_EMB_DELETE_PANEL_CMD;
    // Has to go out while m_usable is still set and the library is mapped. Command() drops it for
    // a library that never became usable.
    Command(&command, 1);
    m_usable = 0;
    if (m_library != nullptr) {
        dlclose(m_library);
        m_library = nullptr;
        LibraryClosed();
    }
}

int CEpi::Command(const uint8_t* buffer, uint32_t length, uint8_t* out, uint8_t* count)
{
    if (m_usable == 0 || m_command == nullptr)
        return kNotUsable;
    // The library overwrites *count, so the room is remembered first. With a room of 240 and a
    // reported 250, the caller gets 240 and does not read past its buffer.
    const uint8_t room = count != nullptr ? *count : 0;
    int result;
    try {
        result = m_command(m_context, buffer, length, out, count);
    } catch (...) {
        ZR5_LOG(3, "panel %u: command %u failed in the library\n", m_context, length > 0 ? buffer[0] : 0u);
        result = kNotUsable;
    }
    if (count != nullptr && *count > room) {
        ZR5_LOG(3, "panel %u: %u event bytes reported for a room of %u\n", m_context, *count, room);
        *count = room;
    }
    return result;
}

bool CEpi::SendControllerCommand(uint32_t element, uint32_t command, uint32_t value)
{
    EpiControllerCommand c;
    c.code = EPI_EMB_FROM_CONTROLLER_CMD;
    c.element = element;
    c.command = command;
    c.value = value;
    uint8_t buffer[sizeof(c)];
    memcpy(buffer, &c, sizeof(buffer));
    ZR5_LOG(5, "panel %u: %s (%u) element %u value %u\n", m_context, PanelCommandName(command), command, element,
            value);
    // kNotUsable is not 0, so a command that never reached the library also gives false.
    return Command(buffer, sizeof(buffer)) == 0;
}

void CEpi::SendEndOfConfiguration()
{
    const uint8_t command = EPI_EMB_END_OF_CONFIG_CMD;
    Command(&command, 1);
}

void CEpi::OnControllerRequest(void* requestBlock, uint32_t a, uint32_t code, uint32_t b)
{
    CController* controller = g_Controller;
    if (controller == nullptr)
        return;
    // A library call holds the component lock while it runs, as a host
    // command does (the lock is recursive: a library may call back from
    // within one of its commands).
    MutexLocker lock(controller->ComponentLock());
    ZR5_LOG(5, "%s (%u) a %u b %u\n", PanelEventName(code), code, a, b);
    if (HandleControllerRequest(requestBlock, a, code, b))
        return;
    // The low half holds the block handle, the high half a and b: a = 3 and b = 2 give 131075
    // there. The two can be split again only while a is below 65536.
    const uint64_t value = RegisterRequestBlock(requestBlock) |
                           (static_cast<uint64_t>(static_cast<uint32_t>(a + b * 65536u)) << 32);
    controller->PostControllerEvent(CONTROLLER_EVENT_INTEGRATION_REQUEST, static_cast<uint16_t>(code), value, nullptr);
}

bool CEpi::HandleControllerRequest(void* requestBlock, uint32_t a, uint32_t code, uint32_t b)
{
    CController* controller = g_Controller;
    switch (code) {
    case EPI_REQUEST_SIGNATURE_TABLE: {
        // True ends the request even when the guard values do not match; the block is then left
        // untouched.
        if (a != kEpiSignatureGuardA || b != kEpiSignatureGuardB || requestBlock == nullptr)
            return true;
        if (ReadU32(requestBlock) != 0)
            return true;
        uint32_t handle;
        {
            // The handle is copied under the lock because SetBoardData() may replace it from
            // another thread. It is 0 while no board data is set.
            RequestBlocks& blocks = Blocks();
            MutexLocker lock(blocks.lock);
            handle = blocks.boardDataHandle;
        }
        memcpy(requestBlock, &handle, sizeof(handle));
        return true;
    }
    case EPI_RAW_CARD_NUMBER_EVENT: {
        if (requestBlock == nullptr || b != kEpiReaderGuard || controller == nullptr)
            return false;
        // Doors count from 1 in the request and from 0 here, so a = 1 is door 0.
        const uint32_t door = (a - 1u) & 0xFFFFu;
        uint8_t availability = controller->GetDoorAvailability(door);
        // A nonzero availability is the answer itself. With 0, a ready reader sends the request on
        // to the controller's handler, while a missing or unready one is answered with 4.
        if (availability == 0) {
            CCardReader* reader = CCardReader::GetReader(door);
            if (reader != nullptr && reader->IsReady())
                return false;
            availability = 4;
        }
        static_cast<uint8_t*>(requestBlock)[kEpiRequestAvailabilityOffset] = availability;
        return true;
    }
    case EPI_WIRELESS_LOCK_INTEGRATION_EXIST_EVENT:
        if (controller != nullptr && controller->sendToPanels)
            controller->sendToPanels(0, EPI_WIRELESS_LOCK_INTEGRATION_EXIST, 1);
        return true;
    default:
        return false;
    }
}

void* CEpi::ResolveHandle(uint32_t handle)
{
    return CHandleTable::Instance().Lookup(handle);
}

void CEpi::SetBoardData(const void* boardData)
{
    RequestBlocks& blocks = Blocks();
    MutexLocker lock(blocks.lock);
    if (blocks.boardDataHandle != 0)
        CHandleTable::Instance().Unregister(blocks.boardDataHandle);
    blocks.boardDataHandle = CHandleTable::Instance().Register(const_cast<void*>(boardData));
}

const char* CEpi::PanelCommandName(uint32_t command)
{
    // The array size is the limit, so command 17 gives "" and does not read past the table.
    return command < sizeof(kPanelCommandNames) / sizeof(kPanelCommandNames[0]) ? kPanelCommandNames[command] : "";
}

const char* CEpi::PanelEventName(uint32_t code)
{
    return code < sizeof(kPanelEventNames) / sizeof(kPanelEventNames[0]) ? kPanelEventNames[code] : "";
}
