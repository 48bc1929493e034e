// Module points: output states sent to the modules, the configuration
// commands of their points, and the input, reader, lock and sensor replies.
#include <cstring>
#include "devices/CModulesPoll.h"
#include "devices/ModuleBusBodies.h"
#include "platform/DebugLog.h"

using namespace ModuleBus;

namespace {
const uint8_t kCommandOutputState = 96;
const uint8_t kCommandOutputPattern = 97;
const uint8_t kCommandOutputSpecial = 99;
const unsigned kDoors = 16;
const unsigned kFloors = 64;
const unsigned kReaders = 16;
// Value of the low two configuration bits of an input whose module point also serves the point two
// places further on.
const unsigned kPairedConfiguration = 3;

// Input state bits kept per controller input.
const uint8_t kInputRaw = 1u << 0;
const uint8_t kInputAlarm = 1u << 1;
const uint8_t kInputTamper = 1u << 2;
const uint8_t kInputTrouble = 1u << 3;

// Third argument of message 2, telling what changed on the input.
enum InputKind : uint8_t { kInputRestored = 0, kInputAlarmKind = 2, kInputTamperKind = 3, kInputTroubleKind = 4 };

bool IsFloorType(uint8_t type)
{
    // Sixteen types, one per door: type 10 is door 0 and type 25 is door 15. The same range holds
    // for input points.
    return type >= MODULE_OUTPUT_FIRST_FLOOR && type <= MODULE_OUTPUT_LAST_FLOOR;
}

uint8_t Bit(uint8_t v, unsigned n)
{
    return static_cast<uint8_t>((v >> n) & 1u);
}
}  // namespace

// Upper bound of the scan in SendNextPointState. Address 1 is treated as the backplane, whose
// serial number decides between 48 and 6 points; other addresses get 16 whatever their class.
unsigned CModulesPoll::OutputPointCount(uint8_t address) const
{
    if (address == 1) {
        const Rs485ModuleDefinition* d = m_definitions.Definition(1);
        return d->serial == kBackplaneSerial48 ? 48 : 6;
    }
    return 16;
}

// ---------------------------------------------------------------------------
// Output states

bool CModulesPoll::OutputPointState(const ModulePoint& point, ModulePointState* out)
{
    // Byte 0 of a state is its kind, and SendNextPointState skips kind 0, so a zeroed state means
    // that nothing is to be sent.
    memset(out, 0, sizeof(*out));
    const uint8_t type = point.Type();
    const unsigned n = point.number;
    switch (type) {
    case MODULE_OUTPUT_OUTPUT:
        return n < 64 && points.outputStateMessage && points.outputStateMessage(n, out->bytes);
    case MODULE_OUTPUT_DOOR_LOCK:
        if (n >= kDoors)
            return false;
        // Locks, relays and floors share kind 1 with the on/off value in byte 1, so they all leave
        // as the plain state command.
        out->bytes[0] = 1;
        out->bytes[1] = points.doorLockState ? points.doorLockState(n) : 0;
        return true;
    case MODULE_OUTPUT_RELAY:
        out->bytes[0] = 1;
        out->bytes[1] = points.relayOn && points.relayOn(n) ? 1 : 0;
        return true;
    default:
        if (!IsFloorType(type) || n >= kFloors)
            return false;
        out->bytes[0] = 1;
        out->bytes[1] = points.floorUnlocked && points.floorUnlocked(type - 10u, n) ? 1 : 0;
        // Remembering the value keeps UpdateDoorPoints from reporting the same floor state again
        // as a change.
        m_floorImage[type - 10u][n] = out->bytes[1];
        return true;
    }
}

// Overwrites whatever was still waiting for this point, so only the newest state is sent. The
// cursor goes back to 0 because the point may lie before the place the scan has reached.
void CModulesPoll::StorePointState(uint8_t address, unsigned p, const uint8_t* message8)
{
    if (p >= ModuleRuntimeState::kPoints)
        return;
    memcpy(m_runtime[address].points[p].bytes, message8, 8);
    m_outputCursor[address] = 0;
    m_runtime[address].requestA |= MODULE_REQ_OUTPUTS;
}

// Spreads one state to every module point that carries it. Byte 0 of the message is the point type
// and is compared with the type in the definitions; number is the relay, output, lock or floor.
// The scan does not stop at the first hit, so several modules may show the same point.
void CModulesPoll::SetPointState(unsigned number, const uint8_t* message8)
{
    if (message8 == nullptr)
        return;
    MutexLocker lock(*m_lock);
    const uint8_t type = message8[0];
    for (unsigned a = 1; a < kAddresses; ++a) {
        const uint8_t address = static_cast<uint8_t>(a);
        const Rs485ModuleDefinition& d = *m_definitions.Definition(address);
        if (!d.IsDefined())
            continue;
        switch (d.moduleClass) {
        case MODULE_CLASS_8_RELAYS:
        case MODULE_CLASS_16_OUTPUTS:
            // Each word stands for eight consecutive numbers starting at its point number. With 20
            // in the second word, number 23 becomes point 8 + 23 - 20 = 11.
            for (unsigned w = 0; w < (d.moduleClass == MODULE_CLASS_16_OUTPUTS ? 2u : 1u); ++w) {
                const uint16_t word = d.Word(10 + 2 * w);
                // The comparison with the first number must come before the subtraction, which
                // would wrap around for a smaller number.
                if (PointType(word) == type && number >= PointNumber(word) && number - PointNumber(word) < 8)
                    StorePointState(address, 8 * w + number - PointNumber(word), message8);
            }
            break;
        case MODULE_CLASS_KEYPAD:
            // For a keypad the number alone decides, whatever the message type, and its state goes
            // to point 0.
            if (d.Byte(14) == number)
                StorePointState(address, 0, message8);
            break;
        case MODULE_CLASS_MULTI_IO:
        case MODULE_CLASS_SMART_CARD:
        case MODULE_CLASS_BACKPLANE: {
            ModulePoint point;
            // The end of the points is signalled by GetOutputPoint returning false. There is no
            // exit on a match, so a number assigned to two points updates both.
            for (unsigned p = 0; GetOutputPoint(address, p, &point); ++p)
                if (point.Type() == type && point.number == number)
                    StorePointState(address, p, message8);
            // The point group summary also shows relay and floor states, so it has to be sent
            // again.
            if (d.moduleClass == MODULE_CLASS_MULTI_IO &&
                (type == MODULE_OUTPUT_RELAY || m_definitions.IsPointGroupModule(address)))
                m_definitions.RequestSummary(address, static_cast<int>(number));
            break;
        }
        default:
            break;
        }
    }
}

// Compares the 64 floors of a door with the image last passed on and sends just the differences,
// so a call without a change costs no bus traffic. SetPointState takes the same lock again.
void CModulesPoll::UpdateDoorPoints(unsigned door)
{
    if (door >= kDoors)
        return;
    MutexLocker lock(*m_lock);
    for (unsigned floor = 0; floor < kFloors; ++floor) {
        const uint8_t unlocked = points.floorUnlocked && points.floorUnlocked(door, floor) ? 1 : 0;
        if (unlocked == m_floorImage[door][floor])
            continue;
        m_floorImage[door][floor] = unlocked;
        // The type is the door plus 10, as in the point words: door 2 gives 12.
        const uint8_t message[8] = {static_cast<uint8_t>(door + 10), unlocked, 0, 0, 0, 0, 0, 0};
        SetPointState(floor, message);
    }
}

void CModulesPoll::RefreshModuleOutputs(uint8_t address)
{
    MutexLocker lock(*m_lock);
    if (address >= kAddresses || !m_definitions.IsDefined(address))
        return;
    const Rs485ModuleDefinition& d = *m_definitions.Definition(address);
    unsigned count = 0;
    switch (d.moduleClass) {
    case MODULE_CLASS_16_OUTPUTS:
    case MODULE_CLASS_MULTI_IO:
        count = 16;
        break;
    case MODULE_CLASS_SMART_CARD:
        count = 4;
        break;
    case MODULE_CLASS_BACKPLANE:
        // For the 6-point backplane no state is rebuilt, although the output request below is
        // still raised.
        count = d.serial == kBackplaneSerial48 ? 48 : 0;
        break;
    default:
        return;
    }
    // A point without an assignment is stored as zeros, which also removes a state that was still
    // waiting there.
    for (unsigned p = 0; p < count; ++p) {
        ModulePoint point;
        ModulePointState state;
        memset(&state, 0, sizeof(state));
        if (GetOutputPoint(address, p, &point))
            OutputPointState(point, &state);
        memcpy(m_runtime[address].points[p].bytes, state.bytes, sizeof(state.bytes));
    }
    m_outputCursor[address] = 0;
    m_runtime[address].requestA |= MODULE_REQ_OUTPUTS;
    if (d.moduleClass == MODULE_CLASS_MULTI_IO)
        m_definitions.RequestSummary(address);
}

// Handles one waiting state per call, going on from the cursor, and empties its slot. True means
// that a state was taken, false that the scan has reached the end; StorePointState and
// RefreshModuleOutputs start it anew.
bool CModulesPoll::SendNextPointState(uint8_t address)
{
    ModuleRuntimeState& r = m_runtime[address];
    const unsigned count = OutputPointCount(address);
    for (unsigned p = m_outputCursor[address]; p < count; ++p) {
        ModulePointState& s = r.points[p];
        if (s.bytes[0] == 0)
            continue;
        uint8_t body[ModuleBusBody::kMaxBodyData] = {};
        const uint8_t kind = s.bytes[0];
        m_outputCursor[address] = static_cast<uint8_t>(p + 1);
        // The copy has to be made now, as the slot is zeroed before returning.
        m_sentPointState = s;
        switch (kind) {
        case MODULE_OUTPUT_OUTPUT:
            body[0] = static_cast<uint8_t>(p);
            body[1] = s.bytes[1];
            body[2] = s.bytes[2];
            // Byte 3 of the state is left out; bytes 4 to 7 follow directly. The 7 bytes are the
            // table length of command 97, 8, less the length byte.
            memcpy(body + 3, s.bytes + 4, 4);
            BuildFrame(address, kCommandOutputPattern, 0, body, 7);
            break;
        case 4:
            BuildFrame(address, kCommandOutputSpecial, 0, body, BodyLength(kCommandOutputSpecial) - 1u);
            break;
        case 5:
        case 6:
            // States that never leave the controller.
            break;
        default:
            body[0] = static_cast<uint8_t>(p);
            body[1] = s.bytes[1];
            body[2] = s.bytes[2];
            body[3] = s.bytes[3];
            BuildFrame(address, kCommandOutputState, 0, body, 4);
            break;
        }
        memset(&s, 0, sizeof(s));
        return true;
    }
    m_outputCursor[address] = static_cast<uint8_t>(count);
    return false;
}

// ---------------------------------------------------------------------------
// Configuration commands

bool CModulesPoll::SendInitEntry(uint8_t address)
{
    ModuleInitList* list = m_definitions.InitList(address);
    uint8_t command = 0;
    uint16_t argument = 0;
    // Next removes the entry, so one that yields no frame is dropped and the following one is
    // tried in the same call. The list is used up when this returns false.
    while (list != nullptr && list->Next(&command, &argument)) {
        if (BuildConfiguration(address, command, argument))
            return true;
    }
    return false;
}

// Builds the frame for one entry of the configuration list. The body starts zeroed, and the body
// functions rely on that for the bytes they do not write. A count of 0 means there is nothing to
// send.
bool CModulesPoll::BuildConfiguration(uint8_t address, uint8_t command, uint16_t argument)
{
    uint8_t body[ModuleBusBody::kMaxBodyData] = {};
    unsigned n = 0;
    const Rs485ModuleDefinition& d = *m_definitions.Definition(address);
    switch (command) {
    case MODULE_CMD_PARAMETERS:
        n = ModuleBusBody::Parameters(body, reinterpret_cast<const uint8_t*>(&d), m_definitions.Data().offlineTime,
                                      m_definitions.Data().baseTime, m_definitions.Data().perModuleTime,
                                      m_codec.FrameKeys());
        break;
    case MODULE_CMD_INPUT_POINT:
        n = InputPointBody(address, argument, body);
        break;
    case MODULE_CMD_OUTPUT_POINT:
        n = OutputPointBody(address, argument, body);
        break;
    case MODULE_CMD_SENSOR:
        n = SensorBody(address, argument, body);
        break;
    case MODULE_CMD_READER_CONFIGURATION:
        n = ReaderBody(address, body);
        break;
    default:
        ZR5_LOG(3, "module %u: configuration command %u skipped\n", address, command);
        return false;
    }
    return n != 0 && BuildFrame(address, command, argument, body, n);
}

// Body bytes are written at their body index minus one (the length byte is
// the frame builder's).
unsigned CModulesPoll::InputPointBody(uint8_t address, unsigned p, uint8_t* body)
{
    const unsigned n = BodyLength(MODULE_CMD_INPUT_POINT) - 1u;
    ModulePoint point;
    GetInputPoint(address, p, &point);
    const uint8_t type = point.Type();
    body[0] = static_cast<uint8_t>(p);
    body[1] = type;
    if (type == MODULE_INPUT_INPUT) {
        uint8_t def[10] = {};
        if (!points.inputDefinition || !points.inputDefinition(point.number, def) || def[0] == 0) {
            // An input that is not set up is still sent, as type 0, so the module is told that the
            // point is not in use.
            body[1] = 0;
            return n;
        }
        // Bits 0 and 1 are the configuration; bits 4, 5 and 6 are the lowest bits of definition
        // bytes 4, 2 and 1. Bytes 1 to 4 of 1, 0, 1, 1 give 0x40 | 0x01 | 0x10 = 0x51.
        uint8_t bits = static_cast<uint8_t>((def[3] & 3u) | (Bit(def[4], 0) << 4) | (Bit(def[2], 0) << 5) |
                                            (Bit(def[1], 0) << 6));
        // Points 0 and 1 can carry a second input, defined at point 2 or 3. Bits 5 and 6 then
        // change their meaning and hold bit 0 of definition byte 1 of the first and second input;
        // without a second definition bit 6 is 0.
        if (p < 2 && (def[3] & 3u) == kPairedConfiguration) {
            uint8_t second[10] = {};
            ModulePoint other;
            if (GetInputPoint(address, p + 2, &other) && points.inputDefinition)
                points.inputDefinition(other.number, second);
            bits = static_cast<uint8_t>((bits & ~0x60u) | (Bit(def[1], 0) << 5) | (Bit(second[1], 0) << 6));
        }
        body[2] = bits;
        memcpy(body + 3, def + 6, 4);
    } else if (type >= MODULE_INPUT_FIRST_FLOOR && type <= MODULE_INPUT_LAST_FLOOR) {
        // The module sees a floor input as an ordinary input. There is no input definition for it,
        // so its options come from the point word: bit 6 goes to bit 0 and bit 7 stays in bit 6
        // after the shifts.
        body[1] = 1;
        body[2] = static_cast<uint8_t>(Bit(static_cast<uint8_t>(point.word), 6) |
                                       (Bit(static_cast<uint8_t>(point.word), 7) << 6));
        // Fixed values in the places where an ordinary input has definition bytes 6 and 8.
        body[3] = 10;
        body[5] = 10;
    }
    return n;
}

unsigned CModulesPoll::OutputPointBody(uint8_t address, unsigned p, uint8_t* body)
{
    ModulePoint point;
    const Rs485ModuleDefinition& d = *m_definitions.Definition(address);
    if (d.moduleClass == MODULE_CLASS_8_RELAYS) {
        // The 8-relay class has one word for all its points, and the numbers count up from it:
        // first number 16 makes point 3 relay 19. Points from 8 on get an empty word and so type
        // 0.
        point.word = p < 8 ? d.Word(10) : 0;
        point.number = static_cast<uint8_t>(PointNumber(point.word) + p);
    } else {
        GetOutputPoint(address, p, &point);
    }
    body[0] = static_cast<uint8_t>(p);
    switch (point.Type()) {
    case MODULE_OUTPUT_NONE:
        break;
    case MODULE_OUTPUT_RELAY:
        body[1] = 1;
        break;
    case MODULE_OUTPUT_OUTPUT:
        body[1] = 2;
        if (point.number < 64 && points.outputDefinitionByte1)
            body[2] = static_cast<uint8_t>(Bit(points.outputDefinitionByte1(point.number), 0) << 1);
        break;
    case MODULE_OUTPUT_DOOR_LOCK:
        body[1] = 3;
        if (point.number < kDoors) {
            const uint8_t mode = points.doorLockOutputMode ? points.doorLockOutputMode(point.number) : 0;
            // Bit 0 of the mode is sent inverted: an even mode gives 1, an odd one 0.
            body[2] = static_cast<uint8_t>(1u - Bit(mode, 0));
        }
        break;
    case MODULE_OUTPUT_POINT_GROUP:
        body[1] = 6;
        break;
    default:
        // Floor points are driven as relays, type 1, with option value 2 to tell them apart from
        // plain ones.
        body[1] = 1;
        body[2] = 2;
        break;
    }
    return BodyLength(MODULE_CMD_OUTPUT_POINT) - 1u;
}

unsigned CModulesPoll::SensorBody(uint8_t address, unsigned s, uint8_t* body)
{
    if (s >= kModuleSensors)
        return 0;
    const ModuleSensorDefinition& def = m_definitions.Data().sensors[address][s];
    body[0] = static_cast<uint8_t>(s);
    uint8_t b = static_cast<uint8_t>(Bit(def.enabled, 0) << 2);
    // An action in any of bits 3 to 5 of level 2 or level 1 sets both low bits; the level 0 flags
    // are not looked at. An enabled sensor with level1Flags 0x10 gives 4 | 3 = 7.
    if ((def.level2Flags & 0x38) != 0 || (def.level1Flags & 0x38) != 0)
        b |= 3;
    body[1] = b;
    body[2] = def.reportReadings;
    // Body bytes 3 and 4 stay zero. The two copies end at byte 16, which fills the 17 bytes of
    // command 34 exactly.
    memcpy(body + 5, def.sent2, 4);
    memcpy(body + 9, def.sent8, 8);
    return BodyLength(MODULE_CMD_SENSOR) - 1u;
}

unsigned CModulesPoll::ReaderBody(uint8_t address, uint8_t* body)
{
    const uint8_t* d = reinterpret_cast<const uint8_t*>(m_definitions.Definition(address));
    // The pieces are taken from fixed offsets of the 224-byte record and are not in record order:
    // 11 to 18, 65 to 112, 19 to 48 and byte 113. Body bytes in between keep the zeros of the
    // caller's buffer.
    memcpy(body + 1, d + 11, 8);
    memcpy(body + 9, d + 65, 48);
    memcpy(body + 57, d + 19, 30);
    body[89] = d[113];
    return BodyLength(MODULE_CMD_READER_CONFIGURATION) - 1u;
}

// One state byte for each of the eight groups of a multi-I/O module, from body byte 2 on. Another
// class leaves the body as it was but gets the same count, so the caller must pass a zeroed
// buffer. If two entries name the same group, the first one in the table counts.
unsigned CModulesPoll::SummaryBody(uint8_t address, uint8_t* body)
{
    const unsigned n = BodyLength(MODULE_CMD_POINT_GROUP_SUMMARY) - 1u;
    if (m_definitions.Definition(address)->moduleClass != MODULE_CLASS_MULTI_IO)
        return n;
    body[1] = 8;
    for (unsigned g = 0; g < 8; ++g) {
        for (const ModulePointGroup& e : m_definitions.Data().groups) {
            if (!e.IsUsed() || e.address != address || e.group != g)
                continue;
            uint8_t v = 0;
            if (e.type == 1) {
                for (unsigned k = 0; k < 8; ++k)
                    if (points.relayOn && points.relayOn(e.first + k))
                        v |= static_cast<uint8_t>(1u << k);
            } else if (e.type == 2) {
                // Floors work the other way round, a set bit meaning not unlocked: with just the
                // first floor unlocked the byte is 0xFE. A door out of range leaves 0xFF.
                v = 0xFF;
                for (unsigned k = 0; k < 8; ++k)
                    if (e.door < kDoors && points.floorUnlocked && points.floorUnlocked(e.door, e.first + k))
                        v &= static_cast<uint8_t>(~(1u << k));
            }
            body[2 + g] = v;
            break;
        }
    }
    return n;
}

// ---------------------------------------------------------------------------
// Replies of the points

void CModulesPoll::SensorAction(uint8_t flags, uint8_t number, bool on, uint16_t code)
{
    // The top two bits are the mode, bit 3 selects a relay group link and bit 4 a relay link; both
    // may be set and then both run. Flags 0x90 run the relay link with mode 2.
    const uint8_t mode = static_cast<uint8_t>(flags >> 6);
    if ((flags & 0x08) && points.relayGroupLinkAction)
        points.relayGroupLinkAction(number, on, code, mode);
    if ((flags & 0x10) && points.relayLinkAction)
        points.relayLinkAction(number, on, code, mode);
}

// Data byte 0 is the sensor, bytes 1 and 2 the reading and byte 5 the level. Levels 0 to 2 are
// states that switch actions when they change; level 3 just delivers a reading and leaves the
// stored level alone. False is returned for an address or sensor out of range.
bool CModulesPoll::OnSensor(uint8_t address, const uint8_t* data)
{
    const uint8_t s = data[0];
    if (address >= kAddresses || s >= kModuleSensors)
        return false;
    const uint8_t level = data[5];
    uint8_t& stored = m_sensorLevels[address][s];
    // A repeated state and an unknown level are accepted without any action, while level 3 passes
    // each time because a new reading may come with it.
    if (level > 3 || (level != 3 && level == stored))
        return true;
    const ModuleSensorDefinition& def = m_definitions.Data().sensors[address][s];
    // Each level has a range of 256 codes, 64 addresses times 4 sensors, so no two share a code.
    // Address 5 and sensor 2 give 133, hence 1413, 1669 and 1157.
    const uint16_t base = static_cast<uint16_t>(address + 64u * s);
    const uint16_t code0 = static_cast<uint16_t>(1280 + base), code1 = static_cast<uint16_t>(1536 + base),
                   code2 = static_cast<uint16_t>(1024 + base);
    switch (level) {
    case 0:
        stored = 0;
        // The new level is switched on before the other two are switched off.
        SensorAction(def.level0Flags, def.level0Number, true, code0);
        SensorAction(def.level1Flags, def.level1Number, false, code1);
        SensorAction(def.level2Flags, def.level2Number, false, code2);
        break;
    case 1:
        stored = 1;
        SensorAction(def.level1Flags, def.level1Number, true, code1);
        SensorAction(def.level2Flags, def.level2Number, false, code2);
        SensorAction(def.level0Flags, def.level0Number, false, code0);
        break;
    case 2:
        stored = 2;
        SensorAction(def.level2Flags, def.level2Number, true, code2);
        SensorAction(def.level1Flags, def.level1Number, false, code1);
        SensorAction(def.level0Flags, def.level0Number, false, code0);
        break;
    default:
        if (def.reportReadings != 0) {
            uint8_t record[16] = {};
            Put16(record, s);
            Put32(record + 4, Get16(data + 1));
            Put32(record + 8, address);
            RecordEvent(91, record);
        }
        break;
    }
    return true;
}

// Takes the lock state from bit 3 of data byte 1 and passes on changes only. False means that the
// reported point is not a lock of doors 0 to 15; a lock with a non-zero output mode is accepted
// but not evaluated.
bool CModulesPoll::OnLockStatus(uint8_t address, const uint8_t* data)
{
    ModulePoint point;
    if (!GetOutputPoint(address, data[0], &point) || point.Type() != MODULE_OUTPUT_DOOR_LOCK ||
        point.number >= kDoors)
        return false;
    const unsigned door = point.number;
    if (points.doorLockOutputMode && points.doorLockOutputMode(door) != 0)
        return true;
    const uint8_t status = Bit(data[1], 3);
    const uint8_t current = points.lockDeviceStatus ? points.lockDeviceStatus(door) : 0;
    if (status != current) {
        if (points.setLockDeviceStatus)
            points.setLockDeviceStatus(door, status);
        Post(19, static_cast<uint16_t>(door), status);
    }
    return true;
}

// Compares the new bits with those last reported for the input and posts message 2 for what
// differs. When controllerInput is false the bits are just stored.
void CModulesPoll::ReportInputBits(unsigned input, uint8_t bits, bool controllerInput)
{
    if (input >= 256)
        return;
    const uint8_t reported = m_inputReported[input];
    m_inputNew[input] = bits;
    if (controllerInput) {
        const uint16_t sub = static_cast<uint16_t>(input);
        // The exclusive or catches both directions, so the message goes out when tamper appears
        // and when it ends; the value itself is handed over by the hook before it.
        if ((bits ^ reported) & kInputTamper) {
            if (points.setInputTamper)
                points.setInputTamper(input, (bits & kInputTamper) != 0);
            Post(2, sub, kInputTamperKind);
        }
        if ((bits ^ reported) & kInputTrouble) {
            if (points.setInputTrouble)
                points.setInputTrouble(input, (bits & kInputTrouble) != 0);
            Post(2, sub, kInputTroubleKind);
        }
        // An alarm is posted on its rising edge. The restore needs more than the alarm bit
        // falling: raw, tamper and trouble must be 0 as well.
        if ((bits & kInputAlarm) && !(reported & kInputAlarm))
            Post(2, sub, kInputAlarmKind);
        else if (!(bits & kInputAlarm) && (reported & kInputAlarm) &&
                 (bits & (kInputRaw | kInputTamper | kInputTrouble)) == 0)
            Post(2, sub, kInputRestored);
    }
    m_inputReported[input] = bits;
}

// Data byte 0 is the point and byte 1 its state on the wire, where the bits are placed differently
// from the kInput bits and have to be rearranged before they are compared or stored.
bool CModulesPoll::OnInput(uint8_t address, const uint8_t* data)
{
    if (!m_definitions.IsDefined(address))
        return false;
    ModulePoint point;
    if (!GetInputPoint(address, data[0], &point))
        return false;
    const uint8_t b = data[1];
    const uint8_t type = point.Type();
    const bool paired = m_definitions.Definition(address)->moduleClass == MODULE_CLASS_SMART_CARD && point.hasPaired;
    if (paired) {
        // On a paired point wire bit 1 is the alarm of the first input and bit 3 that of the
        // second, and trouble in bit 2 counts for both. 0x0A puts both inputs in alarm. The pair
        // has no tamper bit, and the raw bit goes to the first input.
        const uint8_t first = static_cast<uint8_t>((b & 1u) | (Bit(b, 1) << 1) | (Bit(b, 2) << 3));
        const uint8_t second = static_cast<uint8_t>((Bit(b, 3) << 1) | (Bit(b, 2) << 3));
        ReportInputBits(point.number, first, type == MODULE_INPUT_INPUT);
        ReportInputBits(point.paired, second, true);
        return true;
    }
    // On a single point bit 3 is the alarm and bit 1 the tamper. 0x09 becomes raw plus alarm,
    // 0x03.
    const uint8_t bits = static_cast<uint8_t>((b & 1u) | (Bit(b, 3) << 1) | (Bit(b, 1) << 2) | (Bit(b, 2) << 3));
    if (type >= MODULE_INPUT_FIRST_FLOOR && type <= MODULE_INPUT_LAST_FLOOR) {
        const unsigned door = type - MODULE_INPUT_FIRST_FLOOR;
        const unsigned floor = point.number;
        if (floor >= kFloors)
            return true;
        // Floor inputs keep their own reported bits, apart from the inputs.
        uint8_t& reported = m_floorInputs[door][floor];
        // Just the beginning of an alarm is posted, as message 32 with door and floor; its end
        // merely updates the stored bits.
        if ((bits & kInputAlarm) && !(reported & kInputAlarm))
            Post(32, static_cast<uint16_t>(door), floor);
        reported = bits;
        return true;
    }
    ReportInputBits(point.number, bits, type == MODULE_INPUT_INPUT);
    return true;
}

// Data byte 1 tells what was read: 0 and 1 carry a 64-bit number in bytes 3 to 10, low byte first,
// and 2 a key press. The reader number comes from byte 10 of the module's definition, not from the
// reply.
bool CModulesPoll::OnCard(uint8_t address, const uint8_t* data)
{
    const Rs485ModuleDefinition& d = *m_definitions.Definition(address);
    const uint8_t reader = d.Byte(10);
    if (!d.IsDefined() || d.moduleClass != MODULE_CLASS_SMART_CARD || reader >= kReaders)
        return false;
    ZR5_LOG(5, "\n");
    const uint64_t number = Get32(data + 3) | (static_cast<uint64_t>(Get32(data + 7)) << 32);
    switch (data[1]) {
    case 0:
        Post(5, reader, number);
        return true;
    case 1:
        Post(6, reader, number);
        return true;
    case 2: {
        const uint8_t key = data[3] & 0x0F;
        // The upper half of the byte must be the complement of the key: 0xA5 is key 5, since 5 +
        // 10 = 15, while 0x55 is rejected.
        if (((key + (data[3] >> 4)) & 0x0F) != 0x0F)
            return false;
        const uint8_t translated = points.translateKey ? points.translateKey(reader, key) : key;
        Post(10, reader, translated);
        return true;
    }
    default:
        return false;
    }
}

bool CModulesPoll::OnReaderData(uint8_t address, const uint8_t* data)
{
    const Rs485ModuleDefinition& d = *m_definitions.Definition(address);
    if (!d.IsDefined())
        return false;
    // One past the last reader, so that each branch that finds none fails the range check below.
    unsigned reader = kReaders;
    ModulePoint point;
    switch (d.moduleClass) {
    case MODULE_CLASS_MULTI_IO:
    case MODULE_CLASS_BACKPLANE:
        // These modules can have several readers, so the point in data byte 0 selects one and must
        // be of a reader type. A backplane qualifies only with the 48-point serial number.
        if ((d.moduleClass == MODULE_CLASS_MULTI_IO || d.serial == kBackplaneSerial48) &&
            GetInputPoint(address, data[0], &point) &&
            (point.Type() == MODULE_INPUT_READER || point.Type() == MODULE_INPUT_READER_B))
            reader = point.number;
        break;
    case MODULE_CLASS_SMART_CARD:
        reader = d.Byte(10);
        break;
    default:
        break;
    }
    if (reader >= kReaders)
        return false;
    // The two copies together take data bytes 1 to 32 in order, so data must hold at least 33
    // bytes.
    uint8_t payload[32];
    payload[0] = data[1];
    memcpy(payload + 1, data + 2, 31);
    Post(4, static_cast<uint16_t>(reader), 0, payload);
    return true;
}
