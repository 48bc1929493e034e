/*
 * Answers and saves the settings page of one board door, which combines the door's definition with
 * the configuration of the reader of the same number. One table, kDoorKeys, ties the page keys to
 * a form and a byte offset; ValueText turns a row into text and ReadValue turns the request's text
 * back into bytes. Both work on copies loaded by DoorRecords under the component lock. A save
 * changes the copies first, has the definition checked and then installs the reader configuration
 * followed by the door definition.
 */
#include "web/DoorPages.h"

#include <cstddef>
#include <cstdio>
#include <string>
#include "access/CCardReader.h"
#include "access/CDoor.h"
#include "access/DoorDefinition.h"
#include "access/ReaderConfiguration.h"
#include "core/CController.h"
#include "platform/BoardPath.h"
#include "platform/BoundedMemory.h"
#include "platform/DebugLog.h"
#include "platform/MutexLocker.h"
#include "web/PageBytes.h"
#include "web/ComponentList.h"
#include "web/WebValueConversions.h"

namespace {

// Selects how a row's bytes become text and back. ValueText and ReadValue both switch over it, so
// a new form needs a case in each, and the two cases must undo one another.
enum class Form : uint8_t {
    Flag,          // "1" / "0"; saved true when the text holds a 1
    FlagDefault1,  // the same, true when the key is absent
    Number,        // one byte in decimal
    Time,          // u16 seconds as "hh:mm:ss"
    Relay,         // flag byte and number byte: number + 1, "0" when the flag is clear
    ReaderNumber,  // one byte of the reader configuration
    ReaderKeypad,  // "ReaderAndOrKeypad"
};

// Offsets count from the start of DoorDefinition, except for Form::ReaderNumber, which counts from
// ReaderConfiguration. Form::ReaderKeypad uses no offset and reaches its two fields by name.
struct DoorKey {
    const char* key;
    Form form;
    unsigned offset;        // the byte or u16 (Relay: the flag byte)
    unsigned numberOffset;  // Relay: the number byte
};

// Offset of the flag byte of relay link k. The links are taken as 4 bytes apart, so link 2 starts
// 8 bytes after the first; LinkNumber must use the same spacing.
constexpr unsigned Link(unsigned k)
{
    return offsetof(DoorDefinition, relayLinks) + 4 * k + offsetof(RelayLink, relayFlag);
}
constexpr unsigned LinkNumber(unsigned k)
{
    return offsetof(DoorDefinition, relayLinks) + 4 * k + offsetof(RelayLink, number);
}
// Both macros serve just the table and are undefined after it. RELAY fills in the two offsets a
// relay row needs from its link index.
#define DD(field) static_cast<unsigned>(offsetof(DoorDefinition, field))
#define RELAY(key, k) {key, Form::Relay, Link(k), LinkNumber(k)}

const unsigned kRexEnabled = DD(rex) + offsetof(RexDefinition, enabled);
const unsigned kRexUnlocks = DD(rex) + offsetof(RexDefinition, unlocksDoor);
const unsigned kRexRetriggerable = DD(rex) + offsetof(RexDefinition, retriggerable);
// This input link is a flag and a number like the relay links, so its row can use Form::Relay.
const unsigned kAlarmStatusFlag = DD(AlarmSystemStatusZoneOrGroupNumber) + offsetof(DoorInputLink, inputFlag);
const unsigned kAlarmStatusNumber = DD(AlarmSystemStatusZoneOrGroupNumber) + offsetof(DoorInputLink, number);

// Rows 4 to 46 of the page, in answer order ("Defined" is handled apart).
const DoorKey kDoorKeys[] = {
    {"DoorContactZoneOrGroupNumber", Form::Flag, DD(contactIsInput), 0},
    {"UnlockScheduleNumber", Form::Number, DD(UnlockScheduleNumber), 0},
    {"DoorOpeningTime", Form::Time, DD(DoorOpeningTime), 0},
    {"DoorOpeningTimeExtended", Form::Time, DD(DoorOpeningTimeExtended), 0},
    {"RelockDoorClosedAfterAccess", Form::Flag, DD(RelockDoorClosedAfterAccess), 0},
    {"UseAsCardCountUsage", Form::Flag, DD(UseAsCardCountUsage), 0},
    {"ReaderAndOrKeypad", Form::ReaderKeypad, 0, 0},
    {"WaitKeypadAssociatedScheduleNumber", Form::ReaderNumber,
     static_cast<unsigned>(offsetof(ReaderConfiguration, cardPlusPinSchedule)), 0},
    {"FirstREXZoneNumber", Form::Flag, kRexEnabled, 0},
    {"FirstREXUnlocksDoor", Form::Flag, kRexUnlocks, 0},
    {"FirstREXRetriggerable", Form::Flag, kRexRetriggerable, 0},
    {"REXRelocksDoorAfterOpening", Form::FlagDefault1, DD(REXRelocksDoorAfterOpening), 0},
    {"UnlockScheduleAfterValidAccessOnly", Form::Flag, DD(UnlockScheduleAfterValidAccessOnly), 0},
    {"FirstManInGracePeriodBeforeSchedule", Form::Number, DD(FirstManInGracePeriodBeforeSchedule), 0},
    RELAY("DOOR_RELAY_DOOR_FORCED_OPEN", 0),
    RELAY("DOOR_RELAY_DOOR_ALARM_OPEN_TOO_LONG", 1),
    RELAY("DOOR_RELAY_DOOR_LEFT_OPEN", 2),
    RELAY("DOOR_RELAY_CARD_INVALID", 3),
    RELAY("DOOR_RELAY_ACCESS_LEVEL_INVALID", 4),
    RELAY("DOOR_RELAY_OTHER_ACCESS_DENIED", 5),
    RELAY("DOOR_RELAY_DURESS_ALARM", 6),
    RELAY("DOOR_RELAY_ACCESS_GRANTED", 7),
    RELAY("DOOR_RELAY_CARD_TRACE", 8),
    RELAY("DOOR_RELAY_EXTENDED_ACCESS_GRANTED", 9),
    RELAY("DOOR_RELAY_LOCK_FAILURE", 10),
    RELAY("DOOR_RELAY_DOOR_UNLOCKED", 11),
    {"DoorUnlockTime", Form::Time, DD(DoorUnlockTime), 0},
    {"DoorUnlockTimeExtended", Form::Time, DD(DoorUnlockTimeExtended), 0},
    {"LockingDeviceReversedAction", Form::Flag, DD(LockingDeviceReversedAction), 0},
    {"MultiSwipeSchedule", Form::Number, DD(MultiSwipeSchedule), 0},
    {"DoubleSwipeAction", Form::Number, DD(doubleSwipeAction), 0},
    {"RelockDoorOnDoubleSwipeAction", Form::Flag, DD(RelockDoorOnDoubleSwipeAction), 0},
    {"DoubleSwipeAssociatedDelay", Form::Time, DD(DoubleSwipeAssociatedDelay), 0},
    RELAY("DOOR_RELAY_DOUBLE_SWIPE_ACTION", 18),
    {"TripleSwipeAction", Form::Number, DD(tripleSwipeAction), 0},
    {"RelockDoorOnTripleSwipeAction", Form::Flag, DD(RelockDoorOnTripleSwipeAction), 0},
    {"TripleSwipeAssociatedDelay", Form::Time, DD(TripleSwipeAssociatedDelay), 0},
    RELAY("DOOR_RELAY_TRIPLE_SWIPE_ACTION", 19),
    {"EntryDelay", Form::Time, DD(EntryDelay), 0},
    {"ExitDelay", Form::Time, DD(ExitDelay), 0},
    {"AlarmSystemStatusZoneOrGroupNumber", Form::Relay, kAlarmStatusFlag, kAlarmStatusNumber},
    RELAY("ArmingRequestRelayOrGroupNumber", 15),
    RELAY("DisarmingRequestRelayOrGroupNumber", 16),
};
#undef RELAY
#undef DD

// The first three keys are written by WebGetDoor itself, which is why the table starts at row 4.
// Adding or removing a row means changing this count too.
static_assert(sizeof(kDoorKeys) / sizeof(kDoorKeys[0]) == 43, "rows 4 to 46 of the door page");

AnsiString TimeText(uint16_t seconds)
{
    // 3725 seconds give "01:02:05". The largest 16-bit value, 65535, gives "18:12:15", so the text
    // fits the buffer easily.
    char text[16];
    snprintf(text, sizeof text, "%02d:%02d:%02d", seconds / 3600, seconds % 3600 / 60, seconds % 60);
    return AnsiString(text);
}

AnsiString ValueText(const DoorKey& row, const uint8_t* dd, const uint8_t* rc)
{
    switch (row.form) {
    case Form::Flag:
    case Form::FlagDefault1:
        return dd[row.offset] != 0 ? "1" : "0";
    case Form::Number:
        return AnsiString(std::to_string(dd[row.offset]));
    case Form::Time:
        return TimeText(PageGet16(dd, row.offset));
    case Form::Relay:
        // The stored number counts from 0 and the page from 1, with 0 kept for no relay: flag 1
        // and number 4 show as 5.
        return AnsiString(std::to_string(dd[row.offset] != 0 ? dd[row.numberOffset] + 1u : 0u));
    case Form::ReaderNumber:
        return AnsiString(std::to_string(rc[row.offset]));
    case Form::ReaderKeypad: {
        const ReaderConfiguration* c = reinterpret_cast<const ReaderConfiguration*>(rc);
        // "1" stands for the keypad without the card reader, "0" for the card reader alone and "2"
        // for both. The card reader is tested first, so keypadPresent does not matter when it is
        // off.
        return c->cardReader == 0 ? "1" : c->keypadPresent == 0 ? "0" : "2";
    }
    }
    return AnsiString();
}

void ReadValue(const DoorKey& row, const JSON& request, uint8_t* dd, uint8_t* rc)
{
    switch (row.form) {
    case Form::Flag:
        // The second argument is the value for an absent key: a plain flag missing from the
        // request is cleared, whereas FlagDefault1 is set.
        dd[row.offset] = request.BoolFromFieldName(row.key, 0) ? 1 : 0;
        break;
    case Form::FlagDefault1:
        dd[row.offset] = request.BoolFromFieldName(row.key, 1) ? 1 : 0;
        break;
    case Form::Number:
        dd[row.offset] = static_cast<uint8_t>(request.ValueFromFieldName(row.key));
        break;
    case Form::Time:
        PagePut16(dd, row.offset, static_cast<uint16_t>(ParseTimeText(request.AnsiStringFromFieldName(row.key))));
        break;
    case Form::Relay: {
        // The reverse of ValueText: a 5 stores flag 1 and number 4, and a 0 clears the number
        // along with the flag.
        const uint8_t n = static_cast<uint8_t>(request.ValueFromFieldName(row.key));
        dd[row.offset] = n != 0 ? 1 : 0;
        dd[row.numberOffset] = n != 0 ? static_cast<uint8_t>(n - 1) : 0;
        break;
    }
    case Form::ReaderNumber:
        rc[row.offset] = static_cast<uint8_t>(request.ValueFromFieldName(row.key));
        break;
    case Form::ReaderKeypad: {
        ReaderConfiguration* c = reinterpret_cast<ReaderConfiguration*>(rc);
        const int n = request.ValueFromFieldName(row.key);
        // Only 1 turns the card reader off. A value other than 1 or 2 gives the card reader
        // without a keypad, which is also what "0" means.
        c->cardReader = n == 1 ? 0 : 1;
        c->keypadPresent = n == 1 || n == 2 ? 1 : 0;
        break;
    }
    }
}

// Copies of a board door's definition and of its reader's configuration.
struct DoorRecords {
    // Both pointers are borrowed and are not freed here. They stay null until Load finds the
    // objects, so they are to be used after it returned true.
    CDoor* door = nullptr;
    CCardReader* reader = nullptr;
    DoorDefinition definition;
    ReaderConfiguration configuration;

    // False when the number is past the board doors or either object is missing.
    bool Load(uint16_t number)
    {
        // Door numbers count from 0 here; the log text of WebSaveDoor adds 1.
        if (number >= kWebDoorCount || g_Controller == nullptr)
            return false;
        door = g_Controller->Door(number);
        reader = CCardReader::GetReader(number);
        if (door == nullptr || reader == nullptr)
            return false;
        // The two records have no initial values of their own, so they are cleared before the door
        // and the reader fill them in.
        kmemset_s(&definition, sizeof definition, 0, sizeof definition);
        kmemset_s(&configuration, sizeof configuration, 0, sizeof configuration);
        door->GetDefinition(&definition);
        reader->GetConfiguration(&configuration);
        return true;
    }
    // A view of the same record and not a second copy: what ReadValue writes through these bytes
    // shows up in the named fields at once.
    uint8_t* Definition() { return reinterpret_cast<uint8_t*>(&definition); }
    uint8_t* Configuration() { return reinterpret_cast<uint8_t*>(&configuration); }
};

}  // namespace

AnsiString WebGetDoor(CWebProtocol& /*web*/, uint16_t door, bool asSave)
{
    if (g_Controller == nullptr)
        return kJsonResultError;
    // Held from loading to the finished answer; WebSaveDoor takes the same lock, so a save cannot
    // fall in between.
    MutexLocker lock(g_Controller->ComponentLock());
    DoorRecords records;
    if (!records.Load(door))
        return kJsonResultError;
    const uint8_t* dd = records.Definition();
    const uint8_t* rc = records.Configuration();

    AnsiString answer("{");
    // In the save form just the function name differs. The keys and values are the ones
    // WebSaveDoor reads, so the answer can serve as a request that restores the door.
    answer += JSON::AddValuePair("FunctionCall", asSave ? "WebSaveDoor" : "WebGetDoor", false);
    answer += JSON::AddValuePair("ComponentNumber", AnsiString(std::to_string(door)), false);
    answer += JSON::AddValuePair("Defined", records.definition.defined != 0 ? "1" : "0", false);
    const size_t rows = sizeof(kDoorKeys) / sizeof(kDoorKeys[0]);
    // The last argument marks the final pair, which has to be the last table row.
    for (size_t i = 0; i < rows; ++i)
        answer += JSON::AddValuePair(kDoorKeys[i].key, ValueText(kDoorKeys[i], dd, rc), i + 1 == rows);
    return answer;
}

AnsiString WebSaveDoor(CWebProtocol& web, uint16_t door)
{
    if (g_Controller == nullptr)
        return kJsonResultError;
    const JSON& request = web.Request();
    MutexLocker lock(g_Controller->ComponentLock());
    DoorRecords records;
    if (!records.Load(door))
        return kJsonResultError;
    // Works on the copies, which start as the records in force. Fields that have no row keep their
    // values, but a row's key missing from the request is read with its default.
    for (const DoorKey& row : kDoorKeys)
        ReadValue(row, request, records.Definition(), records.Configuration());
    DoorDefinition& definition = records.definition;
    // A request without this key counts as a defined door.
    const uint8_t defined = request.BoolFromFieldName("Defined", 1) ? 1 : 0;
    const bool definedChanged = defined != definition.defined;
    definition.defined = defined;

    // The door refuses a record it cannot run; nothing is installed then.
    if (!CDoor::IsDefinitionAcceptable(definition)) {
        ZR5_LOG(3, "door page: door %u definition refused\n", door + 1u);
        return kJsonResultError;
    }
    // Removed when the door becomes defined or undefined, since the stored component list no
    // longer matches then. This comes after the check, so a refused definition leaves the list in
    // place.
    if (definedChanged)
        remove(BoardPath(std::string(kWebsitePath) + kComponentListFile).c_str());
    records.reader->SetConfiguration(records.configuration, true);
    if (!records.door->SetDefinition(definition, true))
        return kJsonResultError;
    return kJsonResultSuccess;
}

void RegisterDoorPages(CWebProtocol& web)
{
    // The component number of the call is the zero-based door number; Load rejects numbers past
    // the board doors.
    web.SetPageHandler("WebGetDoor", [](CWebProtocol& w, const WebPageCall& call) {
        return WebGetDoor(w, call.component, call.asSave);
    });
    web.SetPageHandler("WebSaveDoor",
                       [](CWebProtocol& w, const WebPageCall& call) { return WebSaveDoor(w, call.component); });
}
