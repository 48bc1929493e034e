/*
 * Serves the page requests for the web's timed actions and keeps the encrypted list file in step
 * with them. Requests read and write the action table and the descriptions under the component
 * lock, and a save outside a restore raises the rebuild request. The service thread copies both
 * under that lock, compares the copy with the last one built, and formats and writes the file
 * after letting the lock go. The atomic request carries the reason and is cleared only once the
 * file was written or removed, so a failure is tried again.
 */
#include "web/CWebActionPages.h"

#include <sys/stat.h>
#include <unistd.h>
#include <cstdio>
#include <cstring>
#include <memory>
#include "access/CActions.h"
#include "core/CController.h"
#include "core/ControllerEvent.h"
#include "platform/BoardPath.h"
#include "platform/BoundedMemory.h"
#include "platform/DebugLog.h"
#include "platform/MutexLocker.h"
#include "web/CWebProtocol.h"
#include "web/WebPageSupport.h"
#include "web/WebValueConversions.h"

const char* const CWebActionPages::kListFolder = "/RamDisk/HTML/";
const char* const CWebActionPages::kListFile = "Actions.json";

namespace {
const unsigned kLastActionType = 9;
const unsigned kDoorCount = 16;
const unsigned kTargetCount = 256;

// The types whose target is a door number: WebSaveAction limits these to 0..15, while the others
// may use 0..255.
bool IsDoorAction(unsigned type)
{
    return type == ACTION_ARM_DOOR || type == ACTION_TOGGLE_DOOR || type == ACTION_UNLOCK_DOOR_FOR_TIME ||
           type == ACTION_LOCK_DOOR || type == ACTION_UNLOCK_DOOR;
}

AnsiString DateText(const ActionDefinition& e)
{
    char text[24];
    // The entry counts years from 2000: year 24, month 3, day 5 gives "2024/03/05".
    snprintf(text, sizeof text, "%4u/%02u/%02u", 2000 + e.Year(), e.Month(), e.Day());
    return text;
}

AnsiString TimeText(const ActionDefinition& e)
{
    char text[16];
    snprintf(text, sizeof text, "%02u:%02u", e.Hour(), e.Minute());
    return text;
}

// 1 daily, 2 weekly, 3 monthly, 4 yearly; 0 when none.
int RecurrenceKind(const ActionDefinition& e)
{
    const uint8_t bits = e.Recurrence();
    // If several bits are set the shortest period wins. The numbers are the ones WebSaveAction
    // takes as "RTy".
    return bits & kActionDaily ? 1 : bits & kActionWeekly ? 2 : bits & kActionMonthly ? 3 : bits & kActionYearly ? 4 : 0;
}

// A whole decimal number of the request within 0..limit ("" reads 0).
bool ReadNumber(const JSON& request, const char* key, long limit, long& out)
{
    const AnsiString text = request.AnsiStringFromFieldName(key);
    char* end = nullptr;
    // Written even when the text is refused, so the caller must test the result before using it.
    out = text.IsEmpty() ? 0 : strtol(text.c_str(), &end, 10);
    // Text without digits ("abc") and text with a tail ("12a") are both refused. An overflowing
    // number comes back from strtol as the largest or smallest long and fails the range test.
    return (text.IsEmpty() || (end != text.c_str() && *end == 0)) && out >= 0 && out <= limit;
}
}  // namespace

CWebActionPages::CWebActionPages(CWebProtocol& web, CActions* actions) : m_web(web), m_actions(actions) {}

AnsiString CWebActionPages::GetActionIndex()
{
    auto lock = LockComponents();
    if (m_actions == nullptr)
        return kJsonResultError;
    // Entries from 100 on do not belong to the web, so a free slot there counts as none.
    const uint32_t index = m_actions->FindFreeSlot();
    if (index >= kWebActionCount)
        return kJsonResultError;
    return AnsiString("{") + JSON::AddValuePair("AI", AnsiString(static_cast<int>(index)), true);
}

// With asSave the answer is itself a WebSaveAction request that a configuration file can hold and
// replay. The field names must therefore stay the ones WebSaveAction reads.
AnsiString CWebActionPages::WebGetAction(uint16_t index, bool asSave)
{
    auto lock = LockComponents();
    if (m_actions == nullptr || index >= kWebActionCount)
        return kJsonResultError;
    ActionDefinition e;
    m_actions->GetAction(&e, index);
    AnsiString a("{");
    if (asSave) {
        a += JSON::AddValuePair("FunctionCall", "WebSaveAction", false);
        a += JSON::AddValuePair("DeleteAddAction", "1", false);
    } else {
        a += JSON::AddValuePair("FunctionCall", "WebGetAction", false);
    }
    a += JSON::AddValuePair("AI", AnsiString(static_cast<int>(index)), false);
    // The page counts action types from 0 and the table from 1: type 3 goes out as 2, and
    // WebSaveAction adds the 1 again.
    a += JSON::AddValuePair("Act", AnsiString(static_cast<int>(e.type) - 1), false);
    char delay[24] = "";
    // The parameter is in seconds: 3725 becomes "01:02:05". A delay of 0 goes out as empty text.
    if (e.parameter != 0)
        snprintf(delay, sizeof delay, "%02d:%02d:%02d", e.parameter / 3600, e.parameter / 60 % 60, e.parameter % 60);
    a += JSON::AddValuePair("Del", delay, false);
    a += JSON::AddValuePair("Com", AnsiString(static_cast<int>(e.target)), false);
    a += JSON::AddValuePair("Dat", DateText(e), false);
    a += JSON::AddValuePair("Tim", TimeText(e), false);
    const int kind = RecurrenceKind(e);
    if (kind != 0 && e.Recurs()) {
        a += JSON::AddValuePair("RTy", AnsiString(kind), false);
        a += JSON::AddValuePair("RCn", AnsiString(static_cast<int>(e.repeatCount)), false);
    }
    a += JSON::AddValuePair("Des", CWebProtocol::FieldText(m_web.Definitions().ActionDescriptions[index]), true);
    return a;
}

// Handles adding and deleting. Without the add flag the zeroed entry and an empty description
// overwrite the slot, and the other fields of the request are not looked at.
AnsiString CWebActionPages::WebSaveAction(uint32_t index, bool restore)
{
    if (index >= kWebActionCount)
        return kJsonResultError;
    const JSON& r = m_web.Request();
    const bool add = r.BoolFromFieldName("DeleteAddAction", 2);
    ActionDefinition e;
    kmemset_s(&e, sizeof e, 0, sizeof e);
    AnsiString description;
    if (add) {
        // Numbers that would name no action type, no door or relay, or not fit
        // their fields are refused before anything changes.
        long type = 0, target = 0, repeat = 0;
        // The delay has to fit the 16-bit parameter, so "18:12:15" (65535 seconds) is the longest
        // one accepted.
        const uint32_t delay = ParseTimeText(r.AnsiStringFromFieldName("Del"));
        // The door test comes last because it relies on type and target having been read
        // successfully.
        if (!ReadNumber(r, "Act", kLastActionType - 1, type) || !ReadNumber(r, "Com", kTargetCount - 1, target) ||
            !ReadNumber(r, "RCn", 0xFFFF, repeat) || delay > 0xFFFF ||
            (IsDoorAction(static_cast<unsigned>(type + 1)) && target >= static_cast<long>(kDoorCount))) {
            ZR5_LOG(4, "web action %u: a value of the save was refused\n", index);
            return kJsonResultError;
        }
        e.trigger = ACTION_TRIGGER_TIME;
        e.type = static_cast<uint8_t>(type + 1);
        e.parameter = static_cast<uint16_t>(delay);
        e.target = static_cast<uint8_t>(target);
        const PackedDate date = ParseDateText(r.AnsiStringFromFieldName("Dat"));
        e.SetDate(PackedDateYear(date) - 2000, PackedDateMonth(date), PackedDateDay(date));
        // Two-part text yields minutes, where the three-part delay yields seconds: "14:30" gives
        // 870, which splits into hour 14 and minute 30.
        const uint32_t minutes = ParseTimeText(r.AnsiStringFromFieldName("Tim"));
        e.SetTime(minutes / 60, minutes % 60);
        const uint8_t kind = static_cast<uint8_t>(r.ValueFromFieldName("RTy") & 0xFF);
        if (kind != 0) {
            uint8_t bits = kActionRecurring;
            // Relies on the four period flags being neighbouring bits in this order: kind 3 shifts
            // by 2 and gives monthly. A kind above 4 sets the recurring flag alone.
            if (kind >= 1 && kind <= 4)
                bits |= static_cast<uint8_t>(kActionDaily << (kind - 1));
            e.SetRecurrence(bits);
            e.repeatCount = static_cast<uint16_t>(repeat);
        }
        description = r.AnsiStringFromFieldName("Des");
    }
    // Taken only after the request is parsed and checked. Description and entry then change under
    // one lock, so Snapshot cannot see the one without the other.
    auto lock = LockComponents();
    CWebProtocol::SetFieldText(m_web.Definitions().ActionDescriptions[index], description);
    if (m_actions != nullptr && !m_actions->SetAction(e, index, true))
        ZR5_LOG(3, "web action %u was not stored in the action table\n", index);
    if (g_Controller != nullptr)
        g_Controller->PostControllerEvent(CONTROLLER_EVENT_COMPONENT_MODIFIED, kWebDefinitionsComponentType, 0,
                                          nullptr);
    // A restore replays many saves and asks for a single rebuild at its end instead.
    if (!restore)
        m_request = kPageSave;
    return kJsonResultSuccess;
}

bool CWebActionPages::Snapshot(ActionDefinition (&entries)[kWebActionCount], Descriptions& descriptions)
{
    auto lock = LockComponents();
    // Cleared first, so that bytes GetAction might leave alone cannot look like a change to the
    // memcmp in BuildActionsFile.
    kmemset_s(entries, sizeof entries, 0, sizeof entries);
    // The parameter is a reference to the array, so sizeof gives the full table; with a pointer
    // parameter it would give the size of the pointer.
    kmemcpy_s(descriptions, sizeof descriptions, m_web.Definitions().ActionDescriptions, sizeof descriptions);
    if (m_actions == nullptr)
        return false;
    for (uint32_t i = 0; i < kWebActionCount; ++i)
        m_actions->GetAction(&entries[i], i);
    return true;
}

AnsiString CWebActionPages::ActionsListText()
{
    ActionDefinition entries[kWebActionCount];
    Descriptions descriptions;
    Snapshot(entries, descriptions);
    return ListText(entries, descriptions);
}

AnsiString CWebActionPages::ListText(const ActionDefinition (&entries)[kWebActionCount],
                                     const Descriptions& descriptions)
{
    AnsiString text;
    for (uint32_t i = 0; i < kWebActionCount; ++i) {
        const ActionDefinition& e = entries[i];
        if (e.trigger == ACTION_TRIGGER_FREE)
            continue;
        // Empty text doubles as the mark for the first used entry: that one gets the opening of
        // the list, later ones a comma. With no used entry the text stays empty, which
        // BuildActionsFile takes as "delete the file".
        text += text.IsEmpty() ? AnsiString("{") + JSON::AddValueName("List") + "[" : AnsiString(",");
        text += AnsiString("{") + JSON::AddValuePair("AI", AnsiString(static_cast<int>(i)), false);
        text += JSON::AddValuePair("Des", CWebProtocol::FieldText(descriptions[i]), false);
        text += JSON::AddValuePair("Dat", DateText(e), false);
        text += JSON::AddValuePair("Tim", TimeText(e), false);
        text += JSON::AddValuePair("RCn", e.Recurs() ? AnsiString(static_cast<int>(e.repeatCount)) : AnsiString(),
                                   true);
    }
    if (!text.IsEmpty())
        text += "]}";
    return text;
}

void CWebActionPages::BuildActionsFile()
{
    // Read before the snapshot, so that a request raised later is not mistaken for one this copy
    // already covers.
    uint8_t reason = m_request.load();
    ActionDefinition entries[kWebActionCount];
    Descriptions descriptions;
    Snapshot(entries, descriptions);
    // Before the first build there is nothing to compare with, so that build waits for an explicit
    // request.
    if (reason == 0 && m_everBuilt &&
        (memcmp(entries, m_built, sizeof entries) != 0 ||
         memcmp(descriptions, m_builtDescriptions, sizeof m_builtDescriptions) != 0))
        reason = kTableChanged;
    if (reason == 0)
        return;
    // Remembered before the file is written. After a failed write the comparison would find no
    // difference any more, which is why the reason is then put into the request.
    kmemcpy_s(m_built, sizeof m_built, entries, sizeof entries);
    kmemcpy_s(m_builtDescriptions, sizeof m_builtDescriptions, descriptions, sizeof m_builtDescriptions);
    m_everBuilt = true;

    const AnsiString text = ListText(entries, descriptions);
    const std::string path = BoardPath(std::string(kListFolder) + kListFile);
    bool written;
    if (text.IsEmpty()) {
        // A file that does not exist is as good as a deleted one.
        written = access(path.c_str(), F_OK) != 0 || unlink(path.c_str()) == 0;
        if (!written)
            ZR5_LOG(3, "%s was not deleted\n", kListFile);
    } else {
        written = WriteEncryptedWebFile(text, kListFolder, kListFile, m_web.DeviceKey());
    }
    if (!written) {
        // The request stays, so the next second tries again.
        m_request = reason;
        return;
    }
    m_lastReason = reason;
    // Clears the request only if it still holds the reason handled here; a different one raised
    // meanwhile survives. If the same reason was raised again, the comparison still finds the
    // changed entries on the next call. For a rebuild found by comparison the request is normally
    // 0 and stays so.
    m_request.compare_exchange_strong(reason, 0);
}
