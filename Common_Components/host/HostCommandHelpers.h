// Helpers shared by the host command handlers and links: the door a message
// names, the result line every handler logs and the component lock.
#pragma once
#include <memory>
#include "core/CController.h"
#include "platform/DebugLog.h"
#include "platform/MutexLocker.h"

// The door object of a number from the host; null past the door table or
// while the door has no object.
inline CDoor* HostCommandDoor(unsigned number)
{
    return g_Controller != nullptr && number < CController::kDoorCount ? g_Controller->Door(number) : nullptr;
}

// Logs "<name> Return code = <result>" and hands the result back.
inline int HostCommandResult(const char* name, int result)
{
    ZR5_LOG(5, "%s Return code = %d\n", name, result);
    return result;
}

