// The relay page, the input page and the display names of the components.
#include <cstring>
#include "access/CInput.h"
#include "access/CRelay.h"
#include "core/CController.h"
#include "platform/BoundedMemory.h"
#include "platform/DebugLog.h"
#include "web/CWebProtocol.h"
#include "web/ComponentPages.h"
#include "web/ComponentPagesCommon.h"
#include "web/WebValueConversions.h"

using namespace componentpages;

namespace {
// Upper limit for the input numbers that SaveComponentName accepts.
const unsigned kNameTableInputs = 16;

// The controller's web input count, never more than the panel's inputs.
unsigned InputCount()
{
    // A count of 0 without a controller makes every input number invalid, and PageInput relies on
    // that.
    if (g_Controller == nullptr)
        return 0;
    const unsigned count = g_Controller->definition.webInputCount;
    return count < CController::kInputCount ? count : CController::kInputCount;
}

// The input object of a page number below the web input count, or null.
CInput* PageInput(uint16_t number)
{
    // The comparison also guards the pointer: it can only be true when g_Controller is not null.
    return number < InputCount() ? g_Controller->Input(number) : nullptr;
}

// The reverse of ReadLink. The page counts relays from 1 and keeps 0 for no relay, so a set link
// with stored number 2 is shown as "3", and a clear flag gives "0" whatever number is stored.
AnsiString LinkText(const InputRelayLink& link)
{
    return link.relayFlag == 0 ? AnsiString("0") : NumberText(link.relayOrGroupNumber + 1u);
}

// The page's relay number n: 0 no relay, else relay n - 1 (16 bits).
void ReadLink(const JSON& request, const char* key, InputRelayLink& link)
{
    // A page value of 3 sets the flag and stores number 2. The cast comes before the test for 0,
    // so 65536 also means no relay. The member temporary is not touched here; the caller sets it.
    const uint16_t n = static_cast<uint16_t>(request.ValueFromFieldName(key));
    link.relayFlag = n == 0 ? 0 : 1;
    link.relayOrGroupNumber = n == 0 ? 0 : static_cast<uint16_t>(n - 1);
}

// Stores the "Defined" flag (default 1); a change makes the component list stale.
void ReadDefined(const JSON& request, uint8_t& defined)
{
    // Reduced to 0 or 1 before the comparison, so an unchanged setting keeps the component list.
    // Both callers hold the component lock here.
    const uint8_t flag = Flag(request, "Defined", 1) ? 1 : 0;
    if (flag != defined) {
        defined = flag;
        DeleteComponentList();
    }
}

uint16_t ReadTime(const JSON& request, const char* key)
{
    // Only the low 16 bits of the parsed time are kept, so the largest value is 65535.
    return static_cast<uint16_t>(ParseTimeText(request.AnsiStringFromFieldName(key)));
}
}  // namespace

AnsiString WebGetRelay(CWebProtocol&, uint16_t number, bool asSave)
{
    // The number is checked before it is used to look up the relay.
    if (number >= CRelay::kBoardRelayCount)
        return kJsonResultError;
    auto lock = LockComponents();
    CRelay* relay = CRelay::Get(number);
    if (relay == nullptr)
        return kJsonResultError;
    RelayDefinition d;
    // The answer is built from a copy of the definition, taken and used under the lock.
    relay->GetDefinition(&d);
    AnsiString answer = GetAnswerHead("WebGetRelay", "WebSaveRelay", asSave, number);
    answer += JSON::AddValuePair("Defined", FlagText(d.defined != 0), false);
    answer += JSON::AddValuePair("RelayInvert", FlagText(d.RelayInvert != 0), false);
    answer += JSON::AddValuePair("ActivationSchedule", NumberText(d.ActivationSchedule), false);
    answer += JSON::AddValuePair("DeactivationSchedule", NumberText(d.DeactivationSchedule), false);
    answer += JSON::AddValuePair("TemporaryActivationTime", SecondsText(d.TemporaryActivationTime), true);
    return answer;
}

// Edits a copy of the current definition and hands it back whole, so members the page does not
// show keep their values. The lock is held from the read to SetDefinition; otherwise a change made
// in between by another thread would be overwritten with old values.
AnsiString WebSaveRelay(CWebProtocol& web, uint16_t number)
{
    if (number >= CRelay::kBoardRelayCount)
        return kJsonResultError;
    const JSON& request = web.Request();
    auto lock = LockComponents();
    CRelay* relay = CRelay::Get(number);
    // Without the relay object there is nothing to install the record in.
    if (relay == nullptr)
        return kJsonResultError;
    RelayDefinition d;
    // Makes any byte that GetDefinition might leave unset zero rather than stack content.
    kmemset_s(&d, sizeof d, 0, sizeof d);
    relay->GetDefinition(&d);
    d.RelayInvert = Flag(request, "RelayInvert") ? 1 : 0;
    d.ActivationSchedule = Byte(request, "ActivationSchedule");
    d.DeactivationSchedule = Byte(request, "DeactivationSchedule");
    d.TemporaryActivationTime = ReadTime(request, "TemporaryActivationTime");
    ReadDefined(request, d.defined);
    // The relay can refuse the record. The error then goes to the page, and the edits made to the
    // copy are dropped with it.
    if (!relay->SetDefinition(d, true)) {
        ZR5_LOG(4, "WebSaveRelay: relay %u refused its definition\n", number);
        return kJsonResultError;
    }
    return kJsonResultSuccess;
}

AnsiString WebGetInput(CWebProtocol&, uint16_t number, bool asSave)
{
    // Taken before PageInput, so that the count, the pointer and the definition are read under one
    // lock.
    auto lock = LockComponents();
    CInput* input = PageInput(number);
    if (input == nullptr)
        return kJsonResultError;
    InputDefinition d;
    input->GetDefinition(&d);
    AnsiString answer = GetAnswerHead("WebGetInput", "WebSaveInput", asSave, number);
    answer += JSON::AddValuePair("Defined", FlagText(d.defined != 0), false);
    answer += JSON::AddValuePair("ZoneMonitoringSchedule", NumberText(d.ZoneMonitoringSchedule), false);
    // Only the stored value 1 is shown as set; another nonzero value shows as clear.
    answer += JSON::AddValuePair("AlarmContactType", FlagText(d.AlarmContactType == 1), false);
    // A stored wiring above 2 has no counterpart on the page, so the pair is left out instead of
    // sending a number the save would not take.
    if (d.Configuration <= 2)
        answer += JSON::AddValuePair("Configuration", NumberText(d.Configuration), false);
    answer += JSON::AddValuePair("ActivateRelayOrGroupNumber", LinkText(d.activateLink), false);
    answer += JSON::AddValuePair("ActivateRelayTemporaryAction", FlagText(d.activateLink.temporary != 0), false);
    answer += JSON::AddValuePair("TamperRelayOrGroupNumber", LinkText(d.tamperLink), false);
    answer += JSON::AddValuePair("TamperRelayTemporaryAction", FlagText(d.tamperLink.temporary != 0), false);
    answer += JSON::AddValuePair("TroubleRelayOrGroupNumber", LinkText(d.troubleLink), false);
    answer += JSON::AddValuePair("TroubleRelayTemporaryAction", FlagText(d.troubleLink.temporary != 0), true);
    return answer;
}

// Works like WebSaveRelay: copy the definition, replace the page's values, install it under the
// same lock. The number is limited by the web input count, which can be lower than the number of
// inputs on the panel.
AnsiString WebSaveInput(CWebProtocol& web, uint16_t number)
{
    const JSON& request = web.Request();
    auto lock = LockComponents();
    CInput* input = PageInput(number);
    if (input == nullptr)
        return kJsonResultError;
    InputDefinition d;
    input->GetDefinition(&d);
    d.ZoneMonitoringSchedule = Byte(request, "ZoneMonitoringSchedule");
    d.AlarmContactType = Flag(request, "AlarmContactType") ? 1 : 0;
    // Only the three wirings are taken; another number keeps the stored one.
    const AnsiString configuration = request.AnsiStringFromFieldName("Configuration");
    const int wiring = request.ValueFromFieldName("Configuration");
    // Empty text is tested apart from the number because it has its own meaning: it selects wiring
    // 0, while a 5 leaves the stored wiring alone.
    if (configuration.IsEmpty())
        d.Configuration = 0;
    else if (wiring >= 0 && wiring <= 2)
        d.Configuration = static_cast<uint8_t>(wiring);
    // Each link takes two steps: ReadLink sets the flag and number, then the temporary action is
    // stored, even when the link has no relay.
    ReadLink(request, "ActivateRelayOrGroupNumber", d.activateLink);
    d.activateLink.temporary = Flag(request, "ActivateRelayTemporaryAction") ? 1 : 0;
    ReadLink(request, "TamperRelayOrGroupNumber", d.tamperLink);
    d.tamperLink.temporary = Flag(request, "TamperRelayTemporaryAction") ? 1 : 0;
    ReadLink(request, "TroubleRelayOrGroupNumber", d.troubleLink);
    d.troubleLink.temporary = Flag(request, "TroubleRelayTemporaryAction") ? 1 : 0;
    ReadDefined(request, d.defined);
    if (!input->SetDefinition(d, true)) {
        ZR5_LOG(4, "WebSaveInput: input %u refused its definition\n", number);
        return kJsonResultError;
    }
    return kJsonResultSuccess;
}

// Finds the name field for a kind and number, then copies the name into it. The kind is matched by
// a word contained in it, and the first match in the order below wins, so a text containing both
// "Door" and "Input" names a door. For the controller the number is ignored.
AnsiString SaveComponentName(CWebProtocol& web, const AnsiString& kind, uint32_t number, const AnsiString& name)
{
    WebDefinitions& d = web.Definitions();
    auto lock = LockComponents();
    // The smaller of the two limits applies: with 24 web inputs the last number accepted is 15,
    // with 8 it is 7.
    const unsigned inputs = InputCount() < kNameTableInputs ? InputCount() : kNameTableInputs;
    char* field = nullptr;
    if (kind.Pos("Controller") != 0)
        field = d.ControllerName;
    else if (kind.Pos("Door") != 0)
        field = number < 4 ? d.DoorNames[number] : nullptr;
    else if (kind.Pos("Input") != 0)
        field = number < inputs ? d.InputNames[number] : nullptr;
    else if (kind.Pos("Relay") != 0)
        field = number < 4 ? d.RelayNames[number] : nullptr;
    else if (kind.Pos("Schedule") != 0)
        field = number < kWebScheduleCount ? d.ScheduleNames[number] : nullptr;
    else if (kind.Pos("Holiday") != 0)
        field = number < kWebHolidayCount ? d.HolidayNames[number] : nullptr;
    // Reached for an unknown kind and for a number out of range; nothing has been changed yet.
    if (field == nullptr)
        return kJsonResultError;
    // One size serves all the name tables, so each name field must have room for kWebTextSize
    // characters.
    name.CopyToCharArray(field, kWebTextSize, true);
    // The list is dropped because a name has changed, and the web definitions that hold the names
    // are reported as modified.
    DeleteComponentList();
    ReportModified(kWebDefinitionsComponentType);
    return kJsonResultSuccess;
}

// Builds the request text for a rename, with the kind under "Key". Neither kind nor number is
// checked here; SaveComponentName does that when it receives them.
AnsiString MakeComponentNameRequest(const AnsiString& kind, unsigned number, const AnsiString& name)
{
    return AnsiString("{") + JSON::AddValuePair("FunctionCall", "SaveComponentName", false) +
           JSON::AddValuePair("Key", kind, false) + JSON::AddValuePair("ComponentNumber", NumberText(number), false) +
           JSON::AddValuePair("ComponentName", name, true);
}
