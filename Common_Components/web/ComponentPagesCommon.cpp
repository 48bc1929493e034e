// Helpers shared by the component page handlers.
#include "web/ComponentPagesCommon.h"

#include <unistd.h>
#include <cerrno>
#include <cstdio>
#include "core/CController.h"
#include "core/ControllerEvent.h"
#include "platform/BoardPath.h"
#include "platform/DebugLog.h"
#include "web/ComponentList.h"

namespace componentpages {

void ReportModified(uint16_t componentType)
{
    // Without a controller the change is not posted.
    if (g_Controller != nullptr)
        g_Controller->PostControllerEvent(CONTROLLER_EVENT_COMPONENT_MODIFIED, componentType, 0, nullptr);
}

void DeleteComponentList()
{
    const std::string path = BoardPath(std::string(kWebsitePath) + kComponentListFile);
    // A file that is already absent counts as success, since the next request rebuilds the list
    // either way.
    if (unlink(path.c_str()) != 0 && errno != ENOENT)
        ZR5_LOG(3, "the component list %s could not be deleted (errno %d)\n", path.c_str(), errno);
}

AnsiString GetAnswerHead(const char* getName, const char* saveName, bool asSave, unsigned number)
{
    // Both pairs are written as not the last, so the caller must add further pairs and close the
    // object.
    return AnsiString("{") + JSON::AddValuePair("FunctionCall", asSave ? saveName : getName, false) +
           JSON::AddValuePair("ComponentNumber", NumberText(number), false);
}

AnsiString SecondsText(uint16_t seconds)
{
    char text[16];
    // Hours are not wrapped at 24, but 16 bits end at 65535, shown as "18:12:15"; 3725 gives
    // "01:02:05".
    snprintf(text, sizeof text, "%02d:%02d:%02d", seconds / 3600, seconds / 60 % 60, seconds % 60);
    return text;
}

AnsiString HourMinuteText(unsigned hour, unsigned minute)
{
    char text[16];
    // The remainders limit each part to three digits, so the text always fits the buffer.
    snprintf(text, sizeof text, "%02u:%02u", hour % 1000, minute % 1000);
    return text;
}

}  // namespace componentpages
