// The web definitions block and the card counters: factory values, files,
// the card checks of the access decision and the daylight-saving dates.
#include "web/CWebProtocol.h"

#include <unistd.h>
#include <cstring>
#include <string>
#include "BuildSettings.h"
#include "access/CDoor.h"
#include "core/CController.h"
#include "core/CRamdiskBackup.h"
#include "core/ComponentFile.h"
#include "platform/BoardPath.h"
#include "platform/BoundedMemory.h"
#include "platform/CSortedIndex.h"
#include "platform/CTime.h"
#include "platform/DebugLog.h"
#include "web/WebPassword.h"

const char* const CWebProtocol::kWebDefinitionsPath = "/RamDisk/WebDefinitions.DAT";
const char* const CWebProtocol::kCardCountersPath = "/NandDisk/HTML/Data/CardCounters.DAT";

namespace {
// The number of slots in InputNames, and so the upper limit for the controller's own input count.
const unsigned kBoardInputNames = 16;
}  // namespace

AnsiString CWebProtocol::FieldText(const char* field, unsigned size)
{
    // strnlen stops at the field's size, so a field filled to its last byte without a NUL is not
    // read past its end. A null field gives an empty text.
    return field != nullptr ? AnsiString(std::string(field, strnlen(field, size))) : AnsiString();
}

void CWebProtocol::SetFieldText(char* field, const AnsiString& text, unsigned size)
{
    // The texts are one-line names: control characters are left out. Quotes
    // and backslashes stay; the codec escapes them in the JSON answers and
    // the configuration file.
    std::string kept;
    // The cast to unsigned keeps bytes from 0x80 up, such as those of UTF-8 letters, which a
    // signed char would drop as negative. "Door\t1" becomes "Door1".
    for (const char* p = text.c_str(); *p != '\0'; ++p)
        if (static_cast<unsigned char>(*p) >= 0x20)
            kept.push_back(*p);
    AnsiString(kept).CopyToCharArray(field, static_cast<int>(size), true);
}

// Writes the factory values into the block in memory only; SaveWebDefinitions puts them on disk.
void CWebProtocol::SetDefaultWebDefinitions()
{
    WebDefinitions& d = *m_definitions;
    // Zeroing comes first, so whatever is not set below starts empty: no users, no daylight-saving
    // dates, UseDST off.
    kmemset_s(&d, sizeof d, 0, sizeof d);
    SetFieldText(d.InUser, ZR5_WEB_INSTALLER_LOGIN);
    // The field takes the form made by WebPassword::Secure, because the login check compares
    // against that form and not against plain text.
    SetFieldText(d.InPassword, WebPassword::Secure(ZR5_WEB_INSTALLER_LOGIN));
    SetFieldText(d.OpUser, ZR5_WEB_OPERATOR_LOGIN);
    SetFieldText(d.OpPassword, WebPassword::Secure(ZR5_WEB_OPERATOR_LOGIN));
    d.SessionTimeout = 15;
    d.CF1 = 1;
    d.CF2 = 1;
    SetFieldText(d.DaylightSavingTimeZone, "America/Toronto");
    SetDefaultComponentNames();
}

void CWebProtocol::SetDefaultComponentNames()
{
    WebDefinitions& d = *m_definitions;
    SetFieldText(d.ControllerName, "Controller");
    for (int n = 0; n < 4; ++n)
        SetFieldText(d.RelayNames[n], AnsiString("Relay #") + AnsiString(n + 1));
    // Without a controller all 16 inputs get a name. The limit below keeps a larger count within
    // the array.
    unsigned inputs = m_controller != nullptr ? m_controller->definition.webInputCount : kBoardInputNames;
    if (inputs > kBoardInputNames)
        inputs = kBoardInputNames;
    // Runs over all 16 slots so that names past the real count are emptied: with 8 inputs, slots 0
    // to 7 become "Input #1" to "Input #8" and the rest blank.
    for (unsigned n = 0; n < kBoardInputNames; ++n)
        SetFieldText(d.InputNames[n], n < inputs ? AnsiString("Input #") + AnsiString(static_cast<int>(n + 1)) : "");
    for (int n = 0; n < 4; ++n)
        SetFieldText(d.DoorNames[n], AnsiString("Door") + " #" + AnsiString(n + 1));
    for (int n = 0; n < 20; ++n)
        SetFieldText(d.ScheduleNames[n], AnsiString("Schedule #") + AnsiString(n + 1));
    // Clears the names here as well, so the result is the same whether or not the block was zeroed
    // before the call.
    kmemset_s(d.HolidayNames, sizeof d.HolidayNames, 0, sizeof d.HolidayNames);
}

bool CWebProtocol::WriteVersionedFile(const void* data, uint32_t size, uint32_t version, const AnsiString& path)
{
    return ComponentFile::Write(path.std_str(), version, size, data);
}

bool CWebProtocol::ReadVersionedFile(void* data, uint32_t size, uint32_t version, const AnsiString& path)
{
    return ComponentFile::Read(path.std_str(), version, size, data);
}

bool CWebProtocol::SaveWebDefinitions()
{
    // The definitions go first; if they cannot be written, the counters are left alone and the
    // caller gets false.
    if (!WriteVersionedFile(m_definitions.get(), sizeof(WebDefinitions), kWebDefinitionsComponentType,
                            kWebDefinitionsPath)) {
        ZR5_LOG(3, "%s was not written\n", kWebDefinitionsPath);
        return false;
    }
    // Creates the counters file only where there is none. The result is not checked because false
    // also means that the file already exists.
    SaveCardCounters(true);
    return true;
}

// With onlyIfMissing set, an existing file is kept and the answer is false, so false alone does
// not prove a failed write.
bool CWebProtocol::SaveCardCounters(bool onlyIfMissing)
{
    if (onlyIfMissing && access(BoardPath(kCardCountersPath).c_str(), F_OK) == 0)
        return false;
    return WriteVersionedFile(m_cardCounters.get(), sizeof(CardCounters), kCardCountersVersion, kCardCountersPath);
}

// Replaces the block in memory, rebuilds the card index from it and then loads the counters. Only
// a refused definitions file makes it return false.
bool CWebProtocol::LoadWebDefinitions()
{
    // Read into a spare block so that a refused file changes nothing.
    std::unique_ptr<WebDefinitions> loaded(new WebDefinitions);
    if (!ReadVersionedFile(loaded.get(), sizeof(WebDefinitions), kWebDefinitionsComponentType, kWebDefinitionsPath))
        return false;
    kmemcpy_s(m_definitions.get(), sizeof(WebDefinitions), loaded.get(), sizeof(WebDefinitions));
    // The index maps cards to positions in the block just replaced, so it has to be rebuilt before
    // cards are looked up again.
    BuildUserCardIndex();
    // The card use counters are a file of their own on the NAND disk: one
    // that is missing or damaged costs the counts, never the block (a failed
    // load here would fail the whole database and wipe it at start).
    if (!ReadVersionedFile(m_cardCounters.get(), sizeof(CardCounters), kCardCountersVersion, kCardCountersPath)) {
        // A file that exists but could not be read counts as damaged. It is put aside before the
        // fresh counters are written to the same path.
        if (access(BoardPath(kCardCountersPath).c_str(), F_OK) == 0) {
            const std::string kept = CRamdiskBackup::KeepDamagedFile(kCardCountersPath);
            ZR5_LOG(3, "%s is damaged (kept as %s): the card use counts start again from zero\n", kCardCountersPath,
                    kept.empty() ? "nothing" : kept.c_str());
        } else {
            ZR5_LOG(3, "%s is missing: the card use counts start from zero\n", kCardCountersPath);
        }
        // Clears anything the failed read may have left in the counters.
        kmemset_s(m_cardCounters.get(), sizeof(CardCounters), 0, sizeof(CardCounters));
        // false forces the write, so the zeroed counters are stored even if a file is still there.
        SaveCardCounters(false);
    }
    return true;
}

// Must run after a change of user names or card numbers, since the card checks find users through
// this index alone.
void CWebProtocol::BuildUserCardIndex()
{
    m_webCardIndex->Clear();
    for (uint32_t n = 0; n < kWebUserCount; ++n) {
        const WebUserRecord& user = m_definitions->Users[n];
        // A record without a name is a free slot; its card numbers are ignored.
        if (user.UserName[0] == 0)
            continue;
        for (uint64_t card : {user.CardNumber1, user.CardNumber2})
            if (card != 0)
                m_webCardIndex->Insert(static_cast<uint32_t>(card), static_cast<uint32_t>(card >> 32), n);
    }
}

// Returns two bits: bit 0 for arming, bit 1 for disarming. An unknown card or a door above 15
// gives 0.
int CWebProtocol::GetUserDoorRights(CardNumber card, uint16_t door)
{
    uint32_t user = 0;
    // The index is also checked against the array size, so a stale or wrong entry cannot read
    // outside Users.
    if (door >= 16 || !m_webCardIndex->Find(static_cast<uint32_t>(card), static_cast<uint32_t>(card >> 32), &user) ||
        user >= kWebUserCount)
        return 0;
    const WebUserRecord& record = m_definitions->Users[user];
    // With ArmingDoors 0x0005 and DisarmingDoors 0x0004, door 0 gives 1, door 1 gives 0 and door 2
    // gives 3.
    return ((record.ArmingDoors >> door) & 1) | (((record.DisarmingDoors >> door) & 1) << 1);
}

// Returns 0 when the use limit does not stand in the way, otherwise the user's UseRestriction
// value. Doors without UseAsCardCountUsage, unknown cards and users without a restriction all give
// 0.
int CWebProtocol::CheckCardUseCount(uint16_t door, CardNumber card, bool count)
{
    CDoor* d = m_controller != nullptr ? m_controller->Door(door) : nullptr;
    if (d == nullptr || d->Definition().UseAsCardCountUsage == 0)
        return 0;
    uint32_t user = 0;
    if (!m_webCardIndex->Find(static_cast<uint32_t>(card), static_cast<uint32_t>(card >> 32), &user) ||
        user >= kWebUserCount)
        return 0;
    const WebUserRecord& record = m_definitions->Users[user];
    if (record.UseRestriction == 0)
        return 0;
    uint32_t& counter = m_cardCounters->counts[user];
    // Tested before counting, so MaxCardUse uses pass; a maximum of 0 refuses the first one.
    if (counter >= record.MaxCardUse)
        return record.UseRestriction;
    // With count false this is a pure check. The new count is held in memory until
    // SaveCardCounters writes it.
    if (count)
        ++counter;
    return 0;
}

void CWebProtocol::ApplyDaylightSavingDates(bool skipToday)
{
    if (m_controller == nullptr)
        return;
    // The changes are made in a copy and handed over whole, so the other settings of the
    // definition are passed back as they were.
    ControllerDefinition definition = m_controller->definition;
    if (m_definitions->UseDST == 0) {
        definition.dstForwardDay = definition.dstForwardMonth = 0;
        definition.dstBackDay = definition.dstBackMonth = 0;
        m_controller->SetControllerDefinition(definition, true);
        return;
    }
    const CTime now = CTime::GetCurrentTime();
    // Takes the first two dates still to come, in slot order and without sorting, so the slots
    // need to be in date order for these to be the next two changes.
    int found = 0;
    for (unsigned slot = 0; slot < kWebDstDateCount && found < 2; ++slot) {
        const uint16_t packed = m_definitions->DaylightSavingTimeDates[slot];
        const int year = 2000 + (packed & 0x7F);
        const int month = (packed >> 7) & 0x0F;
        const int day = packed >> 11;
        // An empty slot unpacks to month 0 and is skipped here, as are months 13 to 15, which four
        // bits can also hold.
        if (month < 1 || month > 12 || day < 1 || day > 31)
            continue;
        // A date counts as future until 01:59:59 on its own day.
        const CTime when(year, month, day, 1, 59, 59);
        // Lets a caller pass over a change that falls on the current day and move on to the
        // following one.
        if (skipToday && when.GetYear() == now.GetYear() && when.GetMonth() == now.GetMonth() &&
            when.GetDay() == now.GetDay())
            continue;
        if (when.GetTime() <= now.GetTime())
            continue;
        // The half of the year decides the direction: 9 March sets the forward change, 2 November
        // the backward one.
        if (month <= 5) {
            definition.dstForwardDay = static_cast<uint8_t>(when.GetDay());
            definition.dstForwardMonth = static_cast<uint8_t>(when.GetMonth());
        } else {
            definition.dstBackDay = static_cast<uint8_t>(when.GetDay());
            definition.dstBackMonth = static_cast<uint8_t>(when.GetMonth());
        }
        ++found;
    }
    m_controller->SetControllerDefinition(definition, true);
}

AnsiString CWebProtocol::BytesToAnsiString(const uint8_t* bytes, int count)
{
    if (bytes == nullptr || count <= 0)
        return AnsiString();
    // The text starts as spaces, so a zero byte reads as a space and the length stays the same:
    // 0x41, 0, 0x42 becomes "A B".
    std::string text(static_cast<size_t>(count), ' ');
    for (int i = 0; i < count; ++i)
        if (bytes[i] != 0)
            text[static_cast<size_t>(i)] = static_cast<char>(bytes[i]);
    return AnsiString(text);
}

bool CWebProtocol::HasFileTimes(const uint64_t access[2], const uint64_t modification[2], const uint64_t change[2])
{
    // A time counts as set when its seconds or nanoseconds are not zero; a null pointer counts as
    // not set.
    auto set = [](const uint64_t t[2]) { return t != nullptr && (t[0] != 0 || t[1] != 0); };
    return set(access) && set(modification) && set(change);
}
