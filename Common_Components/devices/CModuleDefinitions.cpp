/*
 * Keeps the module-bus configuration tables in one heap block and turns changes to them into work
 * for the bus. A setter checks its input, stores it, queues entries in the address's
 * ModuleInitList where the module must be told, and then calls the hooks that are set. The point
 * lookups read point words straight from the record, at offsets that depend on the class, and the
 * code that queues entries relies on them. Next drains a list, handing out each queued entry once.
 * Load and ClearModuleDefinitions touch neither the lists nor the hooks.
 */
#include "devices/CModuleDefinitions.h"

#include <cstring>
#include "core/ComponentFile.h"
#include "devices/ModuleBusFrame.h"
#include "platform/DebugLog.h"

namespace {
// Indexed by module class, so the order must follow the class numbers; classes 0 and 1 share a
// name. Each name is padded with dashes to 15 characters.
const char* const kFirmwareNames[kModuleClassCount] = {
    "8RelaysModule--", "8RelaysModule--", "16OutputsModule", "8InputsModule--", "16InputsModule-", "AclKeypadModule",
    "Rs232Module----", "FireModule-----", "MultiIoModule--", "SmartCardModule", "ZRxBackplane---",
};

// Commands placed in the configuration lists. Command 0 cannot be queued, because a list treats it
// as an empty entry.
const uint8_t kCommandParameters = 32;
const uint8_t kCommandInputPoint = 33;
const uint8_t kCommandSensor = 34;
const uint8_t kCommandOutputPoint = 35;
const uint8_t kCommandReader = 37;
const uint8_t kPairedInputConfiguration = 3;

// Classes whose points come in groups of eight from a group word (word 0
// at offset 10, word 1 at 12): point p of count.
bool GroupPoint(const Rs485ModuleDefinition& d, unsigned p, unsigned count, ModulePoint* out)
{
    if (p >= count)
        return false;
    out->word = d.Word(p < 8 ? 10 : 12);
    // With p = 11 the word at offset 12 is used and the number is that word's first number plus 3.
    out->number = static_cast<uint8_t>(PointNumber(out->word) + p % 8);
    return true;
}

bool CoversGroup(uint16_t word, uint8_t type, uint8_t number)
{
    // A group word with first number 16 covers 16 to 23. The lower bound is tested first, so the
    // difference is never negative here.
    return PointType(word) == type && number >= PointNumber(word) && number - PointNumber(word) < 8;
}
}  // namespace

const char* ModuleFirmwareName(unsigned moduleClass)
{
    return moduleClass < kModuleClassCount ? kFirmwareNames[moduleClass] : nullptr;
}

uint16_t Rs485ModuleDefinition::Word(unsigned offset) const
{
    // A word that would run past the end of the record reads as 0, which the lookups see as a
    // point of type 0.
    if (offset + 2 > sizeof(Rs485ModuleDefinition))
        return 0;
    // Read through bytes because some classes keep their words at odd offsets, for example 49 for
    // the smart card module.
    return ModuleBus::Get16(reinterpret_cast<const uint8_t*>(this) + offset);
}

uint8_t Rs485ModuleDefinition::Byte(unsigned offset) const
{
    return offset < sizeof(Rs485ModuleDefinition) ? reinterpret_cast<const uint8_t*>(this)[offset] : 0;
}

void ModuleInitList::Clear()
{
    cursor = 0;
    memset(command, 0, sizeof(command));
    memset(argument, 0, sizeof(argument));
}

// An entry is a fixed place in the list, so queuing it again before it is taken replaces the old
// command instead of adding a second one. Entries past the end are ignored.
void ModuleInitList::Queue(unsigned entry, uint8_t cmd, uint16_t arg)
{
    if (entry >= kEntries)
        return;
    command[entry] = cmd;
    argument[entry] = arg;
    // Back to the start, because the new entry may lie before the place Next has reached and would
    // otherwise be missed.
    cursor = 0;
}

// Returns the first non-empty entry from the cursor on and empties it, so entries come out in
// index order, not in the order they were queued. Either output pointer may be null; the entry is
// consumed all the same.
bool ModuleInitList::Next(uint8_t* cmd, uint16_t* arg)
{
    for (unsigned e = cursor; e < kEntries; ++e) {
        if (command[e] == 0)
            continue;
        if (cmd != nullptr)
            *cmd = command[e];
        if (arg != nullptr)
            *arg = argument[e];
        command[e] = 0;
        argument[e] = 0;
        cursor = static_cast<uint8_t>(e + 1);
        return true;
    }
    // A drained list stays at the end, so further calls return at once until Queue or Clear resets
    // the cursor.
    cursor = kEntries;
    return false;
}

CModuleDefinitions::CModuleDefinitions() : m_data(new ModulesPollData())
{
    memset(m_data.get(), 0, sizeof(ModulesPollData));
    m_data->baseTime = kDefaultBaseTime;
    m_data->offlineTime = kDefaultOfflineTime;
    m_data->perModuleTime = kDefaultPerModuleTime;
}

const Rs485ModuleDefinition* CModuleDefinitions::Definition(uint8_t address) const
{
    return address < kModuleAddresses ? &m_data->definitions[address] : nullptr;
}

bool CModuleDefinitions::IsDefined(uint8_t address) const
{
    const Rs485ModuleDefinition* d = Definition(address);
    return d != nullptr && d->IsDefined();
}

uint8_t CModuleDefinitions::HighestDefined() const
{
    // Runs from 63 down to 1: the test sees the value before the decrement, so the last pass has a
    // = 1. Address 0 is not looked at, which leaves the result 0 free to mean none.
    for (unsigned a = kModuleAddresses; a-- > 1;)
        if (m_data->definitions[a].IsDefined())
            return static_cast<uint8_t>(a);
    return 0;
}

bool CModuleDefinitions::Save() const
{
    bool ok = ComponentFile::Write(ComponentFile::PathOf(kComponentType), kComponentType, kDataSize, m_data.get());
    if (!ok)
        ZR5_LOG(3, "ModulesPoll.DAT not written\n");
    return ok;
}

bool CModuleDefinitions::Load()
{
    // Read into a separate block first, so a failed read cannot leave the live tables half
    // replaced.
    std::unique_ptr<ModulesPollData> loaded(new ModulesPollData());
    if (!ComponentFile::Read(ComponentFile::PathOf(kComponentType), kComponentType, kDataSize, loaded.get()))
        return false;
    memcpy(m_data.get(), loaded.get(), sizeof(ModulesPollData));
    return true;
}

void CModuleDefinitions::ClearModuleDefinitions()
{
    memset(m_data->definitions, 0, sizeof(m_data->definitions));
}

bool CModuleDefinitions::GetModuleDefinition(uint8_t address, uint8_t* out224) const
{
    if (out224 == nullptr)
        return false;
    if (address < 2 || address >= kModuleAddresses) {
        // The caller's buffer must hold a whole record even when the address is refused, since it
        // is zeroed then.
        memset(out224, 0, sizeof(Rs485ModuleDefinition));
        return false;
    }
    memcpy(out224, &m_data->definitions[address], sizeof(Rs485ModuleDefinition));
    return true;
}

void CModuleDefinitions::Modified()
{
    if (hooks.modified)
        hooks.modified();
}

// Takes a whole record and acts only when it differs from the stored one, so a host that repeats
// its configuration does not restart modules. The return value tells whether something was stored.
bool CModuleDefinitions::SetModuleDefinition(uint8_t address, const uint8_t* record224)
{
    if (record224 == nullptr || address < 2 || address >= kModuleAddresses)
        return false;
    if (!hooks.busEnabled || !hooks.busEnabled())
        return false;
    Rs485ModuleDefinition& d = m_data->definitions[address];
    if (memcmp(&d, record224, sizeof(d)) == 0)
        return false;
    const bool defined = (record224[0] & Rs485ModuleDefinition::kDefined) != 0;
    // Must run before the record is overwritten: DeleteModule needs the stored defined bit and
    // passes the stored serial number to its hook.
    if (d.IsDefined() && !defined)
        DeleteModule(address);
    if (!defined) {
        // An undefined record is not stored as sent. Only the previous serial number survives and
        // the rest becomes zero.
        const uint32_t serial = d.serial;
        memset(&d, 0, sizeof(d));
        d.serial = serial;
    } else {
        memcpy(&d, record224, sizeof(d));
        // The list is built from the stored record, so this follows the copy, and it comes before
        // moduleDefined so that the hook finds the list ready.
        BuildInitList(address);
        if (hooks.moduleDefined)
            hooks.moduleDefined(address);
    }
    Modified();
    if (hooks.start)
        hooks.start();
    return true;
}

bool CModuleDefinitions::DeleteModule(uint8_t address)
{
    if (address < 2 || address >= kModuleAddresses || !m_data->definitions[address].IsDefined())
        return false;
    Rs485ModuleDefinition& d = m_data->definitions[address];
    // Only the defined bit is cleared; class, points and serial stay in the record. It is cleared
    // before the hook, which therefore already sees the address as undefined.
    d.flags &= static_cast<uint8_t>(~Rs485ModuleDefinition::kDefined);
    if (hooks.moduleDeleted)
        hooks.moduleDeleted(address, d.serial);
    Modified();
    return true;
}

bool CModuleDefinitions::SetPointGroupDefinition(unsigned index, uint8_t address, uint8_t group, uint8_t type,
                                                 uint8_t first, uint8_t door)
{
    if (index >= kModulePointGroups || address >= kModuleAddresses || group > 7) {
        ZR5_LOG(3, "point group %u of module %u group %u refused\n", index, address, group);
        return false;
    }
    ModulePointGroup& g = m_data->groups[index];
    g.address = address;
    g.group = group;
    g.type = type;
    g.first = first;
    g.door = door;
    // Asked for after the slot is filled, because RequestSummary searches the groups and would not
    // find the new one earlier.
    RequestSummary(address);
    Modified();
    return true;
}

void CModuleDefinitions::ClearPointGroupDefinitions()
{
    // The requests go out before the table is wiped, since RequestSummary needs the groups to find
    // the module. A module with several groups is requested once for each of them.
    for (const ModulePointGroup& g : m_data->groups)
        if (g.IsUsed())
            RequestSummary(g.address);
    memset(m_data->groups, 0, sizeof(m_data->groups));
    Modified();
}

bool CModuleDefinitions::IsPointGroupModule(uint8_t address) const
{
    const Rs485ModuleDefinition* d = Definition(address);
    // Offset 26 is the word of output point 8 (10 + 2 * 8), so the type of that one point decides
    // for the whole module.
    return d != nullptr && d->moduleClass == MODULE_CLASS_MULTI_IO &&
           PointType(d->Word(26)) == MODULE_OUTPUT_POINT_GROUP;
}

void CModuleDefinitions::RequestSummary(uint8_t address, int number)
{
    if (address >= kModuleAddresses || !hooks.summaryRequested)
        return;
    if (!IsDefined(address)) {
        hooks.summaryRequested(address);
        return;
    }
    if (!IsPointGroupModule(address))
        return;
    for (const ModulePointGroup& g : m_data->groups) {
        if (!g.IsUsed() || g.address != address)
            continue;
        // A number of 13 is rounded down to 8 and matches only a group whose first number is 8. A
        // negative number accepts any group of the module.
        if (number >= 0 && g.first != (number & ~7))
            continue;
        hooks.summaryRequested(address);
        // One matching group is enough, so a call makes at most one request.
        return;
    }
}

bool CModuleDefinitions::SetTemperatureDefinition(unsigned module, unsigned sensor, const uint8_t* record24)
{
    if (record24 == nullptr || module >= kModuleAddresses || sensor >= kModuleSensors)
        return false;
    ModuleSensorDefinition& s = m_data->sensors[module][sensor];
    if (memcmp(&s, record24, sizeof(s)) == 0)
        return false;
    memcpy(&s, record24, sizeof(s));
    // Each sensor has its own entry after kFirstSensor, so changes to different sensors wait side
    // by side, while repeated changes to one sensor collapse into a single command.
    QueueEntry(static_cast<uint8_t>(module), ModuleInitList::kFirstSensor + sensor, kCommandSensor,
               static_cast<uint16_t>(sensor));
    Modified();
    return true;
}

// Looks only at class and record, not at the defined bit; callers that care check IsDefined
// themselves. Unless out is null or the address is out of range, out is reset first, so a refused
// point reads as type 0.
bool CModuleDefinitions::GetOutputPoint(uint8_t address, unsigned p, ModulePoint* out) const
{
    const Rs485ModuleDefinition* d = Definition(address);
    if (d == nullptr || out == nullptr)
        return false;
    *out = ModulePoint();
    switch (d->moduleClass) {
    case MODULE_CLASS_16_OUTPUTS:
        return GroupPoint(*d, p, 16, out);
    case MODULE_CLASS_MULTI_IO:
        if (p >= 16)
            return false;
        break;
    case MODULE_CLASS_SMART_CARD:
        if (p >= 4)
            return false;
        out->word = d->Word(49 + 2 * p);
        out->number = PointNumber(out->word);
        return true;
    case MODULE_CLASS_BACKPLANE:
        // The backplane's serial field selects its layout: 6 points, 48 points, or none for any
        // other value.
        if (d->serial == kBackplaneSerial6 ? p >= 6 : d->serial != kBackplaneSerial48 || p >= 48)
            return false;
        break;
    default:
        return false;
    }
    // Shared by the multi I/O module and the backplane, whose output words lie one after another
    // from offset 10; point 3 is at 16.
    out->word = d->Word(10 + 2 * p);
    out->number = PointNumber(out->word);
    return true;
}

uint8_t CModuleDefinitions::InputConfiguration(unsigned input) const
{
    return hooks.inputConfiguration ? hooks.inputConfiguration(input) : 0;
}

bool CModuleDefinitions::GetInputPoint(uint8_t address, unsigned p, ModulePoint* out) const
{
    const Rs485ModuleDefinition* d = Definition(address);
    if (d == nullptr || out == nullptr)
        return false;
    *out = ModulePoint();
    // The input words follow directly after the output words: 16 outputs from offset 10 end at 42,
    // 6 end at 22 and 48 end at 106.
    unsigned offset = 0;
    switch (d->moduleClass) {
    case MODULE_CLASS_8_INPUTS:
    case MODULE_CLASS_16_INPUTS:
        return GroupPoint(*d, p, d->moduleClass == MODULE_CLASS_8_INPUTS ? 8 : 16, out);
    case MODULE_CLASS_MULTI_IO:
        if (p >= 16)
            return false;
        offset = 42 + 2 * p;
        break;
    case MODULE_CLASS_SMART_CARD:
        if (p >= 2)
            return false;
        out->word = d->Word(57 + 2 * p);
        out->number = PointNumber(out->word);
        // Only an input configured as paired brings a second number, taken from its own byte in
        // the record (62 for point 0, 64 for point 1).
        if (InputConfiguration(out->number) == kPairedInputConfiguration) {
            out->paired = d->Byte(62 + 2 * p);
            out->hasPaired = true;
        }
        return true;
    case MODULE_CLASS_BACKPLANE:
        if (d->serial == kBackplaneSerial6 && p < 6)
            offset = 22 + 2 * p;
        else if (d->serial == kBackplaneSerial48 && p < 48)
            offset = 106 + 2 * p;
        else
            return false;
        break;
    default:
        return false;
    }
    out->word = d->Word(offset);
    out->number = PointNumber(out->word);
    return true;
}

uint8_t CModuleDefinitions::ModuleType(uint8_t address) const
{
    return IsDefined(address) ? m_data->definitions[address].moduleClass : 0;
}

bool CModuleDefinitions::PointKind(uint8_t address, unsigned point, uint8_t* kind) const
{
    ModulePoint p;
    // Unlike GetOutputPoint, this requires the module to be defined. The kind is the low byte of
    // the point word.
    if (kind == nullptr || !IsDefined(address) || !GetOutputPoint(address, point, &p))
        return false;
    *kind = static_cast<uint8_t>(p.word & 0xFF);
    return true;
}

ModuleInitList* CModuleDefinitions::InitList(uint8_t address)
{
    return address < kModuleAddresses ? &m_initLists[address] : nullptr;
}

void CModuleDefinitions::BuildInitList(uint8_t address)
{
    ModuleInitList* list = InitList(address);
    // The null test also guards the table access below, as InitList refuses addresses past 63.
    if (list == nullptr)
        return;
    list->Clear();
    const Rs485ModuleDefinition& d = m_data->definitions[address];
    const uint8_t cls = d.moduleClass;
    // These classes end with an empty list and no initListQueued call.
    if (cls < MODULE_CLASS_8_RELAYS || cls > MODULE_CLASS_BACKPLANE || cls == MODULE_CLASS_KEYPAD ||
        cls == MODULE_CLASS_RS232 || cls == MODULE_CLASS_FIRE)
        return;
    list->Queue(ModuleInitList::kParameters, kCommandParameters, 0);
    ModulePoint out, in;
    switch (cls) {
    case MODULE_CLASS_8_RELAYS:
    case MODULE_CLASS_16_OUTPUTS:
    case MODULE_CLASS_8_INPUTS:
    case MODULE_CLASS_16_INPUTS: {
        const bool outputs = cls == MODULE_CLASS_8_RELAYS || cls == MODULE_CLASS_16_OUTPUTS;
        const uint8_t command = outputs ? kCommandOutputPoint : kCommandInputPoint;
        // Grouped classes need one command per eight points. The entry is the argument plus 1, so
        // the second group, starting at point 8, goes to entry 9.
        list->Queue(1, command, 0);
        if (cls == MODULE_CLASS_16_OUTPUTS || cls == MODULE_CLASS_16_INPUTS)
            list->Queue(9, command, 8);
        break;
    }
    case MODULE_CLASS_MULTI_IO: {
        bool sensors = false;
        for (unsigned p = 0; p < 16; ++p) {
            GetOutputPoint(address, p, &out);
            GetInputPoint(address, p, &in);
            // Each of the 16 points gets exactly one command. A point with an output type counts
            // as an output, whatever its input word holds.
            list->Queue(1 + p, out.Type() != 0 ? kCommandOutputPoint : kCommandInputPoint, static_cast<uint16_t>(p));
            sensors = sensors || (out.Type() == 0 && in.Type() == MODULE_INPUT_SENSOR);
        }
        // One sensor input on a point that is not an output is enough to queue the definitions of
        // all the module's sensors.
        if (sensors)
            for (unsigned s = 0; s < kModuleSensors; ++s)
                list->Queue(ModuleInitList::kFirstSensor + s, kCommandSensor, static_cast<uint16_t>(s));
        break;
    }
    case MODULE_CLASS_SMART_CARD:
        for (unsigned p = 0; p < 4; ++p) {
            GetOutputPoint(address, p, &out);
            // The card module has four output points but only two inputs, so points 2 and 3
            // without an output type get no entry.
            if (out.Type() != 0)
                list->Queue(1 + p, kCommandOutputPoint, static_cast<uint16_t>(p));
            else if (p < 2)
                list->Queue(1 + p, kCommandInputPoint, static_cast<uint16_t>(p));
        }
        list->Queue(ModuleInitList::kReader, kCommandReader, 0);
        break;
    case MODULE_CLASS_BACKPLANE:
        // The loop covers the larger layout. On the 6-point backplane the lookups fail from point
        // 6 on, so nothing is queued there.
        for (unsigned p = 0; p < 48; ++p) {
            const bool hasOut = GetOutputPoint(address, p, &out) && out.Type() != 0;
            const bool hasIn = GetInputPoint(address, p, &in) && in.Type() != 0;
            // The 6-point layout gets commands for its inputs only. In the other branch points 6,
            // 14, 22 and so on are left out, and an output type wins over an input type.
            if (d.serial == kBackplaneSerial6) {
                if (hasIn)
                    list->Queue(1 + p, kCommandInputPoint, static_cast<uint16_t>(p));
            } else if (p % 8 != 6) {
                if (hasOut)
                    list->Queue(1 + p, kCommandOutputPoint, static_cast<uint16_t>(p));
                else if (hasIn)
                    list->Queue(1 + p, kCommandInputPoint, static_cast<uint16_t>(p));
            }
        }
        break;
    default:
        break;
    }
    list->cursor = 0;
    // Called once, after the list is complete, so the hook does not find it half built.
    if (hooks.initListQueued)
        hooks.initListQueued(address);
}

void CModuleDefinitions::QueueEntry(uint8_t address, unsigned entry, uint8_t command, uint16_t argument)
{
    ModuleInitList* list = InitList(address);
    if (list == nullptr)
        return;
    list->Queue(entry, command, argument);
    if (hooks.initListQueued)
        hooks.initListQueued(address);
}

// Entry numbers and arguments match those of BuildInitList, so a changed point overwrites its own
// waiting entry. When both types are given, only the output type is handled.
void CModuleDefinitions::MarkPointDefinitionChanged(uint8_t number, uint8_t outputType, uint8_t inputType)
{
    if (outputType == 0 && inputType == 0)
        return;
    for (unsigned a = 0; a < kModuleAddresses; ++a) {
        const Rs485ModuleDefinition& d = m_data->definitions[a];
        if (!d.IsDefined())
            continue;
        const uint8_t address = static_cast<uint8_t>(a);
        const uint8_t cls = d.moduleClass;
        const bool pointByPoint = cls == MODULE_CLASS_MULTI_IO || cls == MODULE_CLASS_SMART_CARD ||
                                  cls == MODULE_CLASS_BACKPLANE;
        if (outputType != 0) {
            if (cls == MODULE_CLASS_8_RELAYS || cls == MODULE_CLASS_16_OUTPUTS) {
                if (CoversGroup(d.Word(10), outputType, number))
                    QueueEntry(address, 1, kCommandOutputPoint, 0);
                if (cls == MODULE_CLASS_16_OUTPUTS && CoversGroup(d.Word(12), outputType, number))
                    QueueEntry(address, 9, kCommandOutputPoint, 8);
            } else if (pointByPoint && (cls != MODULE_CLASS_BACKPLANE || d.serial == kBackplaneSerial48)) {
                ModulePoint out;
                // The lookup returns false past the last point of the class, which ends the loop.
                for (unsigned p = 0; GetOutputPoint(address, p, &out); ++p)
                    if (out.Type() == outputType && out.number == number)
                        QueueEntry(address, 1 + p, kCommandOutputPoint, static_cast<uint16_t>(p));
            }
            continue;
        }
        if (cls == MODULE_CLASS_8_INPUTS || cls == MODULE_CLASS_16_INPUTS) {
            if (CoversGroup(d.Word(10), inputType, number))
                QueueEntry(address, 1, kCommandInputPoint, 0);
            if (cls == MODULE_CLASS_16_INPUTS && CoversGroup(d.Word(12), inputType, number))
                QueueEntry(address, 9, kCommandInputPoint, 8);
        } else if (pointByPoint) {
            ModulePoint in, out;
            for (unsigned p = 0; GetInputPoint(address, p, &in); ++p) {
                // Such a point was configured as an output, and queuing command 33 would overwrite
                // its output entry.
                if (cls == MODULE_CLASS_MULTI_IO && GetOutputPoint(address, p, &out) && out.Type() != 0)
                    continue;   // an output point
                if (cls == MODULE_CLASS_BACKPLANE && d.serial == kBackplaneSerial48 && p % 8 == 6)
                    continue;
                bool match = in.Type() == inputType && in.number == number;
                // A paired input also depends on the number after its own: with the point on input
                // 4 in paired configuration, a change to input 5 matches too.
                if (!match && cls == MODULE_CLASS_SMART_CARD)
                    match = in.Type() == inputType && number == in.number + 1 &&
                            InputConfiguration(in.number) == kPairedInputConfiguration;
                if (match)
                    QueueEntry(address, 1 + p, kCommandInputPoint, static_cast<uint16_t>(p));
            }
        }
    }
}
