// The component database: modified flags, saving by type through the
// owners, the index file, the reload at start-up and the factory defaults.
#include <dirent.h>
#include <errno.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>
#include "core/CController.h"
#include "core/CRamdiskBackup.h"
#include "core/ComponentFile.h"
#include "platform/BoardPath.h"
#include "platform/DebugLog.h"

namespace {
const uint32_t kIndexType = 0;
// The index image is a 4-byte count followed by one presence byte per type at offset 4 + type, so
// 40 bytes cover types 0 to 35. Type 7, for instance, has its byte at offset 11.
const uint32_t kIndexSize = 40;
const uint32_t kRuntimeType = 20;
const uint32_t kRuntimeSize = 28;
const uint32_t kDefaultsSaveSeconds = 5;

const uint64_t kBitOverflow = 1ull << 0;
const uint64_t kBit70Percent = 1ull << 1;
const uint64_t kBitHostLost = 1ull << 15;
const uint64_t kBit25 = 1ull << 25;
const uint64_t kBit26 = 1ull << 26;

// Types whose data the controller holds itself and hands straight to ComponentFile. The others go
// through the callbacks in m_owners, so SaveComponentType and LoadComponentType refuse them.
bool IsOwnType(uint32_t type)
{
    switch (type) {
    case 0: case 1: case 11: case 12: case 15: case 16: case 17: case 19: case 20: case 31:
        return true;
    default:
        return false;
    }
}

// A definition file that is not there at all (a damaged one is there).
bool FileMissing(uint32_t type)
{
    // An empty path means the type has no file name and does not count as missing. errno is read
    // only after stat has failed; an error other than ENOENT leads to a normal load attempt, not
    // to factory values.
    const std::string path = ComponentFile::PathOf(type);
    struct stat st;
    return !path.empty() && stat(BoardPath(path).c_str(), &st) != 0 && errno == ENOENT;
}

// Callback for nftw. remove deletes files and empty directories alike, and returning 0 keeps the
// walk going even when one entry could not be removed.
int RemoveEntry(const char* path, const struct stat*, int, struct FTW*)
{
    remove(path);
    return 0;
}
}  // namespace

void CController::SetComponentOwner(uint32_t type, ComponentOwner owner)
{
    if (type < kComponentTypeCount)
        m_owners[type] = std::move(owner);
}

bool CController::SaveComponentType(const void* data, uint32_t size, uint32_t type)
{
    if (!IsOwnType(type))
        return false;
    // The size goes into the file header and the read demands the same one, so changing the size
    // of a record or table makes files written earlier fail to load.
    return ComponentFile::Write(ComponentFile::PathOf(type), type, size, data);
}

bool CController::LoadComponentType(void* data, uint32_t size, uint32_t type)
{
    if (!IsOwnType(type))
        return false;
    return ComponentFile::Read(ComponentFile::PathOf(type), type, size, data);
}

// Writes one type and, when that succeeds, marks it in m_index in memory only;
// SaveModifiedComponents writes the index file afterwards. The argument reaches the owners' save
// callbacks and has no effect on the tables held here.
bool CController::SaveComponentTypeById(uint32_t type, uint8_t argument)
{
    if (type >= kComponentTypeCount)
        return false;
    bool ok = false;
    uint32_t presence = type;
    switch (type) {
    case 0: case 33: case 34:
        return false;
    case 1:
        ok = SaveComponentType(&definition, sizeof(definition), 1);
        break;
    case 11:
        ok = SaveComponentType(holidays, sizeof(holidays), 11);
        break;
    case 12:
        ok = SaveComponentType(schedules, sizeof(schedules), 12);
        break;
    case 15:
        ok = SaveComponentType(relayGroups, sizeof(relayGroups), 15);
        break;
    case 16:
        ok = SaveComponentType(inputGroups, sizeof(inputGroups), 16);
        break;
    case 17:
        ok = SaveComponentType(accessLevels, sizeof(accessLevels), 17);
        break;
    case 19:
        ok = SaveComponentType(floorGroups, sizeof(floorGroups), 19);
        break;
    case 31:
        ok = SaveComponentType(floorSchedules, sizeof(floorSchedules), 31);
        break;
    case 20:
        ok = SaveRuntimeVariables();
        break;
    default: {
        // Parts of the door definitions live in the doors' file.
        uint32_t owner = (type == 13 || type == 14 || type == 18) ? 7 : type;
        if (m_owners[owner].save)
            ok = m_owners[owner].save(argument);
        // These types get no presence byte: ReloadAllDefinitions does not count them, so marking
        // one would make the next reload fail with type 255.
        if (type == 18 || type == 26 || type == 27 || type == 28)
            return ok;
        break;
    }
    }
    if (ok) {
        // Saving any of types 7, 13 and 14 marks all three, because they share one file.
        // ReloadAllDefinitions relies on this when it counts 8 for the six types 5 to 10.
        if (presence == 7 || presence == 13 || presence == 14) {
            m_index[4 + 7] = m_index[4 + 13] = m_index[4 + 14] = 1;
        } else {
            m_index[4 + presence] = 1;
        }
    }
    return ok;
}

// Writes the flagged types first and the index last. An interruption in between leaves the
// previous index file, which does not yet list a type saved for the first time but still agrees
// with its own count.
void CController::SaveModifiedComponents(uint8_t argument)
{
    for (uint32_t type = 0; type < kComponentTypeCount; ++type) {
        if (!m_modified[type])
            continue;
        m_modified[type] = 0;
        if (!SaveComponentTypeById(type, argument) && type != 0)
            ZR5_LOG(3, "component type %u *failed to save*\n", type);
        if (onBackupComponent)
            onBackupComponent(type, argument);
    }
    // The index counts itself. With only types 0, 1 and 20 present the first four bytes hold 3,
    // the value at which ReloadAllDefinitions starts its own count.
    m_index[4] = 1;
    uint32_t count = 0;
    for (uint32_t i = 0; i < kComponentTypeCount; ++i)
        if (m_index[4 + i])
            ++count;
    memcpy(m_index, &count, 4);
    if (!SaveComponentType(m_index, kIndexSize, kIndexType)) {
        Log("ComponentDatabase", "SaveModifiedComponents", 3, "SaveComponentType COMPONENT_DATABASE_INDEX *failed to save*\n");
        return;
    }
    Log("ComponentDatabase", "SaveModifiedComponents", 5, "SaveComponentType COMPONENT_DATABASE_INDEX\n");
    Log("ComponentDatabase", "SaveModifiedComponents", 5, "SaveComponentType Number of component present in database: %d\n",
        count);
    if (onBackupComponent)
        onBackupComponent(0, 0);
}

bool CController::SaveRuntimeVariables()
{
    uint8_t r[kRuntimeSize];
    // Zeroing first gives the unassigned byte 23 a fixed value. Bytes 0 to 4 hold one status bit
    // each as 0 or 1, 5 to 20 the door states, 21 and 22 the pending flags, 24 to 27 the uptime in
    // the processor's byte order.
    memset(r, 0, sizeof(r));
    uint64_t status = GetStatus();
    r[0] = (status & kBitHostLost) ? 1 : 0;
    r[1] = (status & kBitOverflow) ? 1 : 0;
    r[2] = (status & kBit70Percent) ? 1 : 0;
    r[3] = (status & kBit26) ? 1 : 0;
    r[4] = (status & kBit25) ? 1 : 0;
    memcpy(r + 5, doorStates, 16);
    r[21] = applicationPending;
    r[22] = imagePending;
    const uint32_t uptime = m_uptime.load();
    memcpy(r + 24, &uptime, 4);
    return SaveComponentType(r, kRuntimeSize, kRuntimeType);
}

// Uses the same offsets as SaveRuntimeVariables, so the two must change together. A failed load
// alters nothing, and a good one leaves m_uptime at its present value.
bool CController::LoadRuntimeVariables()
{
    uint8_t r[kRuntimeSize];
    if (!LoadComponentType(r, kRuntimeSize, kRuntimeType))
        return false;
    SetStatusBits(kBitHostLost, r[0] != 0);
    SetStatusBits(kBitOverflow, r[1] != 0);
    SetStatusBits(kBit70Percent, r[2] != 0);
    SetStatusBits(kBit26, r[3] != 0);
    SetStatusBits(kBit25, r[4] != 0);
    memcpy(doorStates, r + 5, 16);
    applicationPending = r[21];
    imagePending = r[22];
    return true;
}

// Loads the index, then the types in a fixed order, and stops at the first failure with its type
// in failedType: 0 for the index, 255 for a wrong count. Whatever was loaded before the failure
// stays in memory.
bool CController::ReloadAllDefinitions(uint8_t* failedType)
{
    const char* file = "ComponentDatabase";
    const char* fn = "ReloadAllDefinitions";
    uint8_t dummy = 0;
    if (failedType == nullptr)
        failedType = &dummy;
    auto fail = [&](uint8_t type, const char* line) {
        Log(file, fn, 3, "%s", line);
        *failedType = type;
        return false;
    };
    auto present = [this](uint32_t type) { return m_index[4 + type] != 0; };
    // A type that has factory values and whose file was never written (a
    // host that configured only doors and cards, a panel that never saved
    // its own definition) starts from those values and saves them, instead
    // of a hard start that would wipe what the host did load. A damaged
    // file is not missing and still fails. The index did not count such a
    // type unless it lists it, so the count check leaves it out.
    uint32_t uncounted = 0;
    bool defaulted = false;
    // Returns true only when factory values were put in place, so callers can use it as the
    // alternative to a normal load. Without a setDefault callback it returns false and the load is
    // tried.
    auto defaultIfMissing = [&](uint32_t type, const std::function<void()>& setDefault) {
        if (!setDefault || !FileMissing(type))
            return false;
        setDefault();
        m_modified[type] = 1;
        defaulted = true;
        // Example: the index lists types 0, 1, 5, 6, 8, 9, 10 and 20, and there is no doors file.
        // The count below reaches 11, uncounted is 3, and 11 - 3 matches the 8 in the index.
        if (!present(type))
            uncounted += type == 7 ? 3 : 1;   // the doors' file also stands for types 13 and 14
        Log(file, fn, 4, "component type %u has no file: factory values loaded\n", type);
        return true;
    };
    // The host links (2 to 4) and the door hardware (5 to 10) have factory
    // values of their owners; the other owners' types fail when missing.
    auto ownerLoad = [&](uint32_t type) {
        const bool hasDefaults = type >= 2 && type <= 10;
        return (hasDefaults && defaultIfMissing(type, m_owners[type].setDefault)) ||
               (m_owners[type].load && m_owners[type].load());
    };
    // Types whose component may not be built in: loaded when an owner exists.
    auto loadIfOwned = [&](uint32_t type) { return !m_owners[type].load || ownerLoad(type); };
    auto ownLoad = [&](uint32_t type, void* data, uint32_t size) {
        return defaultIfMissing(type, [data, size] { memset(data, 0, size); }) || LoadComponentType(data, size, type);
    };

    Log(file, fn, 5, "Reloading definitions\n");
    if (!LoadComponentType(m_index, kIndexSize, kIndexType))
        return fail(0, "COMPONENT_DATABASE_INDEX *failed to load*\n");
    const bool definitionSaved = !defaultIfMissing(1, [this] { SetDefaultControllerDefinition(); });
    if (definitionSaved && !LoadComponentType(&definition, sizeof(definition), 1))
        return fail(1, "CONTROLLER *failed to load*\n");
    // The mode from the file has to be kept before linkModeSource overwrites it in the definition.
    // If factory values were used there is no saved mode, and the marker value says so.
    m_savedHostLinkMode = definitionSaved ? definition.hostLinkMode : kNoSavedHostLinkMode;
    if (linkModeSource)
        definition.hostLinkMode = linkModeSource();
    if (onApplyLinkMode)
        onApplyLinkMode(definition.hostLinkMode);
    if (onOsdpModeChange)
        onOsdpModeChange(definition.osdpMode != 0);
    // The empty function leaves the runtime values as they stand in memory and only gets the type
    // flagged for saving.
    if (!defaultIfMissing(20, [] {}) && !LoadRuntimeVariables())
        return fail(20, "RUNTIME VARIABLES *failed to load*\n");
    // Stands for types 0, 1 and 20, which are counted even when the index does not list them;
    // uncounted evens that out.
    uint32_t count = 3;

    static const struct { uint8_t type; const char* line; } links[] = {
        {2, "RS-485 LINK *failed to load*\n"}, {3, "RS-232 LINK *failed to load*\n"}, {4, "IP LINK *failed to load*\n"}};
    for (const auto& l : links) {
        if (!present(l.type))
            continue;
        if (!ownerLoad(l.type))
            return fail(l.type, l.line);
        ++count;
    }

    static const struct { uint8_t type; const char* line; } always[] = {
        {6, "CARD READERS *failed to load*\n"}, {5, "CARD DRIVERS *failed to load*\n"},
        {9, "OUTPUTS *failed to load*\n"},      {10, "RELAYS *failed to load*\n"},
        {8, "INPUTS *failed to load*\n"},       {7, "DOORS *failed to load*\n"}};
    for (const auto& a : always)
        if (!loadIfOwned(a.type))
            return fail(a.type, a.line);

    if (present(11)) {
        if (!ownLoad(11, holidays, sizeof(holidays)))
            return fail(11, "HOLIDAYS *failed to load*\n");
        count += 9;
    } else {
        // Eight stands for types 5 to 10 plus 13 and 14, which have no file of their own; holidays
        // make it nine. A panel with nothing else therefore ends at 3 + 8 = 11.
        count += 8;
    }

    static const struct { uint8_t type; void* data; uint32_t size; const char* line; } tables[] = {
        {12, schedules, sizeof(schedules), "SCHEDULES *failed to load*\n"},
        {15, relayGroups, sizeof(relayGroups), "RELAY GROUPS *failed to load*\n"},
        {16, inputGroups, sizeof(inputGroups), "INPUT GROUPS *failed to load*\n"},
        {17, accessLevels, sizeof(accessLevels), "ACCESS LEVELS GROUPS *failed to load*\n"},
        {19, floorGroups, sizeof(floorGroups), "FLOOR GROUPS *failed to load*\n"},
        {31, floorSchedules, sizeof(floorSchedules), "FLOOR SCHEDULES *failed to load*\n"}};
    for (const auto& t : tables) {
        if (!present(t.type))
            continue;
        if (!ownLoad(t.type, t.data, t.size))
            return fail(t.type, t.line);
        ++count;
    }

    if (present(21) && m_owners[21].load) {
        if (!m_owners[21].load())
            return fail(21, "CARDS *failed to load*\n");
        count += 1;
    }
    // The card syncs are saved with the cards, also while there is no card
    // (an empty list): the index counts them either way.
    if (present(22) && m_owners[22].load) {
        // Without cards listed the syncs are not loaded at all. A failed load is logged and the
        // reload goes on, unlike the other types, where it ends the reload.
        if (present(21) && !ownerLoad(22))
            Log(file, fn, 3, "CARD SYNCS *failed to load*\n");
        count += 1;
    }

    static const struct { uint8_t type; const char* line; } modules[] = {
        {23, "SPI MODULES *failed to load*\n"},
        {24, "485 MODULES *failed to load*\n"},
        {29, "COMPONENT_IP_SLAVE_DEFINITIONS *failed to load*\n"}};
    for (const auto& m : modules) {
        if (!present(m.type))
            continue;
        if (!ownerLoad(m.type))
            return fail(m.type, m.line);
        ++count;
    }

    // Announced a second time, now that readers, drivers and modules are loaded, and followed by
    // the speed. busSpeed holds hundreds of baud: 96 gives 96 * 100 = 9600.
    if (definition.osdpMode != 0) {
        if (onOsdpModeChange)
            onOsdpModeChange(true);
        if (onOsdpBaudRate)
            onOsdpBaudRate(static_cast<uint32_t>(definition.busSpeed) * 100u);
    }

    static const struct { uint8_t type; const char* line; } rest[] = {
        {25, "INTEGRATION *failed to load*\n"},
        {30, "COMPONENT_ACTIONS *failed to load*\n"},
        {32, "COMPONENT_WEB_DEFINITIONS *failed to load*\n"},
        {35, "COMPONENT_OSDP_READER_DEFINITIONS *failed to load*\n"}};
    for (const auto& r : rest) {
        if (!present(r.type))
            continue;
        if (!ownerLoad(r.type))
            return fail(r.type, r.line);
        ++count;
    }

    uint32_t indexCount;
    memcpy(&indexCount, m_index, 4);
    // The count was rebuilt from the types handled above, so this refuses an index that marks a
    // type not counted here, such as 26, or whose stored number disagrees with its own presence
    // bytes.
    if (count - uncounted != indexCount)
        return fail(255, "Component database item count mismatched !\n");
    // What started from factory values is written with the next delayed
    // save, once the components run.
    if (defaulted)
        m_delayedSaveCountdown = kDefaultsSaveSeconds;
    return true;
}

void CController::ClearGroupTables()
{
    memset(holidays, 0, sizeof(holidays));
    memset(schedules, 0, sizeof(schedules));
    memset(relayGroups, 0, sizeof(relayGroups));
    memset(inputGroups, 0, sizeof(inputGroups));
    memset(accessLevels, 0, sizeof(accessLevels));
    memset(floorGroups, 0, sizeof(floorGroups));
}

// Puts the values in memory; nothing in this function sets an m_modified flag or writes a file, so
// saving is a separate step. Types 6, 5, 9, 10, 8 and 7 go in the same order as in the reload.
void CController::SetFactoryDefaults()
{
    auto reset = [this](uint32_t type) {
        if (m_owners[type].setDefault)
            m_owners[type].setDefault();
    };
    SetDefaultControllerDefinition();
    for (uint32_t type : {2u, 3u, 4u, 6u, 5u, 9u, 10u, 8u, 7u, 29u, 25u})
        reset(type);
    ClearGroupTables();
    for (uint32_t type : {21u, 30u, 23u, 24u, 32u})
        reset(type);
}

void CController::WipeRamDisk()
{
    // The event ring stays: the records owed to the host outlive a wipe of
    // the definitions (a wipe of the events goes through the event buffer).
    // Files kept after damage stay to be looked at.
    std::string root = BoardPath("/RamDisk");
    if (DIR* dir = opendir(root.c_str())) {
        // Names are collected first and deleted after closedir, so the directory does not change
        // while readdir walks it.
        std::vector<std::string> entries;
        while (dirent* entry = readdir(dir)) {
            std::string name = entry->d_name;
            if (name != "." && name != ".." && name != "EventBuffer" && !CRamdiskBackup::IsKeptDamagedName(name))
                entries.push_back(root + "/" + name);
        }
        closedir(dir);
        // FTW_DEPTH visits a folder's contents before the folder, which remove needs because it
        // deletes only empty directories. With FTW_PHYS a symbolic link is removed itself and its
        // target stays.
        for (const std::string& path : entries)
            nftw(path.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
    }
    // Keep the folder itself.
    mkdir(root.c_str(), 0755);
    // With the index cleared no type counts as present; the next SaveModifiedComponents lists only
    // what has been saved since, plus type 0.
    memset(m_index, 0, sizeof(m_index));
    if (onWipeBackup)
        onWipeBackup();
}
