// Host commands of the expansion-module buses (67 SPI and multi-I/O points,
// 69 temperature sensors, 70 and 71 RS-485 module definitions, 74 and 75
// module requests, 98 the network block of the network modules) and
// message 7, the module or OSDP reader identification.
#include <cstring>
#include "core/CController.h"
#include "core/CIpConfig.h"
#include "core/EventRecord.h"
#include "core/VarlixSystem.h"
#include "host/CCoreProtocol.h"
#include "host/HostCommandHelpers.h"
#include "host/HostPayload.h"
#include "platform/BoundedMemory.h"
#include "platform/DebugLog.h"

namespace {
// Command 67 uses one index range for two targets: 0 to 31 are SPI positions, 32 to 63 are points
// in module groups, renumbered from 0.
const unsigned kSpiPositions = 32;
const unsigned kPointIndexes = 64;
const uint8_t kFirstModuleAddress = 2;
const uint8_t kLastModuleAddress = 63;
const uint8_t kPointGroups = 8;
const unsigned kSensorsPerModule = 4;
// Requests run from 0 to this value inclusive.
const uint8_t kLastModuleRequest = 6;
const unsigned kSensorRecordSize = 24;
const unsigned kModuleRecordSize = 224;
const unsigned kIdentificationSize = 100;
// Byte offset of the network block inside _VarlixSystem; a static_assert in
// ReceiveNetworkDefinition ties it to the real field.
const unsigned kNetworkBlockOffset = 1182;

// Accepts 2 to 63. The handlers call it before passing an address to a hook, except the
// identification request, which also gives address 0 a meaning.
bool IsModuleAddress(unsigned address)
{
    return address >= kFirstModuleAddress && address <= kLastModuleAddress;
}

// Data byte n of a record (data bytes 0..11, then the four check bytes).
uint8_t RecordByte(const EventRecord& r, unsigned n)
{
    // Byte 13 is check[1]. The mask keeps larger indexes inside the four check bytes, so 16 wraps
    // to check[0] instead of reading past the record.
    return n < sizeof(r.data) ? r.data[n] : r.check[(n - sizeof(r.data)) & 3u];
}

// Stores the low byte first whatever the processor's byte order or the alignment of p: 0x12345678
// becomes 78 56 34 12.
void PutLe32(uint8_t* p, uint32_t v)
{
    for (unsigned i = 0; i < 4; ++i)
        p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// The point kind of command 67's byte 3: the type, the floor bank and the
// log text; false for a kind past the side's last one.
bool SpiPointKind(uint8_t kind, uint8_t* type, uint8_t* bank, const char** text)
{
    // Bit 7 picks the side and bit 6 is masked off here, because the caller passes it on
    // separately. For example, 0x85 is an input with value 5, giving type 8 and bank 3.
    const uint8_t value = kind & 0x3F;
    *bank = 0;
    // Both sides share one type numbering: outputs use 1 to 6 and inputs 7 and 8, while 0 means
    // undefined on either side.
    if ((kind & 0x80) == 0) {
        if (value == 0) {
            *type = 0;
            *text = "OUTPUT UNDEFINED";
        } else if (value == 1) {
            *type = 1;
            *text = "RELAY OUTPUT";
        } else if (value <= 17) {
            *type = 2;
            *bank = static_cast<uint8_t>(value - 2);
            *text = "ELEVATOR OUTPUT";
        } else if (value == 18) {
            *type = 3;
            *text = "PIEZO";
        } else if (value == 19) {
            *type = 4;
            *text = "RED LED";
        } else if (value == 20) {
            *type = 5;
            *text = "YELLOW LED";
        } else if (value == 21) {
            *type = 6;
            *text = "GREEN LED";
        } else {
            // Type and text are left unset here, so the caller may use them only after a true
            // result.
            return false;
        }
        return true;
    }
    if (value == 0) {
        *type = 0;
        *text = "INPUT UNDEFINED";
    } else if (value == 1) {
        *type = 7;
        *text = "ZONE INPUT";
    } else if (value <= 17) {
        *type = 8;
        *bank = static_cast<uint8_t>(value - 2);
        *text = "ELEVATOR INPUT";
    } else {
        return false;
    }
    return true;
}
}  // namespace

// Decodes the point kind once, then sends the definition to the SPI hook or the module group hook
// according to the index. Byte 4 goes to both hooks; bytes 5 and 6 matter only for module points.
int CCoreProtocol::ReceiveSpiModuleDefinition(const uint8_t* m, unsigned size, uint8_t, uint8_t*)
{
    static const char kName[] = "ReceiveSpiModuleDefinition";
    HostPayload p(m, size);
    const unsigned index = p.B(2);
    const uint8_t kind = p.B(3);
    uint8_t type = 0;
    uint8_t bank = 0;
    const char* text = "";
    if (index >= kPointIndexes || !SpiPointKind(kind, &type, &bank, &text))
        return HostCommandResult(kName, 0);
    ZR5_LOG(5, "ReceiveSpiModuleDefinition %s %d", text, index);
    const uint8_t first = p.B(4);
    if (index < kSpiPositions) {
        // Without the SPI modules object there is nothing to take the point.
        if (!m_components.setSpiModuleDefinition)
            return HostCommandResult(kName, 0);
        // Bits 7 and 6 of the kind are passed as separate 0 or 1 values, because the type alone
        // can't tell an undefined input from an undefined output.
        m_components.setSpiModuleDefinition(index, (kind >> 7) & 1u, type, first, (kind >> 6) & 1u, bank);
        return HostCommandResult(kName, 1);
    }
    const uint8_t address = p.B(5);
    const uint8_t group = p.B(6);
    if (!m_components.setModulePointGroup)
        return HostCommandResult(kName, 0);
    // A module point with an address outside 2 to 63 or a group above 7 isn't passed on, yet the
    // command still returns result 1. Index 40 reaches the hook as point 8.
    if (IsModuleAddress(address) && group < kPointGroups)
        m_components.setModulePointGroup(index - kSpiPositions, address, group, type, first, bank);
    return HostCommandResult(kName, 1);
}

// Repacks the message into a fixed 24-byte record. The record lives on the stack, so the hook may
// use the pointer only during the call.
int CCoreProtocol::ReceiveTemperatureDefinition(const uint8_t* m, unsigned size, uint8_t, uint8_t*)
{
    static const char kName[] = "ReceiveTemperatureDefinition";
    HostPayload p(m, size);
    const uint8_t module = p.B(2);
    const uint8_t sensor = p.B(3);
    ZR5_LOG(5, "ReceiveTemperatureDefinition69 Module %d, Sensor %d\n", module, sensor);
    if (!m_components.setModuleTemperature || !IsModuleAddress(module) || sensor >= kSensorsPerModule)
        return HostCommandResult(kName, 0);
    // The sensor record: enable bit, report flag, two u16 and two u32 sent
    // to the module, then the three level actions (flags, number).
    uint8_t record[kSensorRecordSize] = {};
    // Only bit 0 is kept, so other bits sent in this byte don't reach the record.
    record[0] = p.B(4) & 1u;
    record[1] = p.B(5);
    // These fill record bytes 2 to 5. Bytes 6 and 7 stay zero, which puts the two 32-bit values
    // that follow at offsets 8 and 12.
    p.Copy(6, record + 2, 4);     // u16 b6-7, u16 b8-9
    p.Copy(10, record + 8, 8);    // u32 b10-13, u32 b14-17
    // Fills bytes 16 to 21, three pairs of two; bytes 22 and 23 stay zero.
    p.Copy(18, record + 16, 6);   // the three level actions
    m_components.setModuleTemperature(module, sensor, record);
    return HostCommandResult(kName, 1);
}

// Builds a 224-byte record in a different order from the message: flags come from byte 9 but go
// first. Record bytes 2 and 3 stay zero, and message byte 4 isn't used.
int CCoreProtocol::ReceiveRs485ModuleDefinition(const uint8_t* m, unsigned size, uint8_t, uint8_t*)
{
    static const char kName[] = "ReceiveRs485ModuleDefinition";
    HostPayload p(m, size);
    const uint8_t address = p.B(2);
    ZR5_LOG(5, "ReceiveRs485ModuleDefinition70 Address %d\n", address);
    if (!m_components.setRs485ModuleDefinition || !IsModuleAddress(address))
        return HostCommandResult(kName, 0);
    uint8_t record[kModuleRecordSize] = {};
    record[0] = p.B(9);            // flags
    record[1] = p.B(3);            // module class
    p.Copy(5, record + 4, 4);      // serial number
    // Copies 216 bytes, message bytes 10 to 225, into record bytes 8 to 223, so the record is
    // filled exactly to its end.
    p.Copy(10, record + 8, kModuleRecordSize - 8);
    m_components.setRs485ModuleDefinition(address, record);
    return HostCommandResult(kName, 1);
}

// The deletion hook is optional here: without it a valid address still gives result 1, unlike the
// definition commands, which give 0 when their hook is missing.
int CCoreProtocol::ProcessRs485ModuleDeletion(const uint8_t* m, unsigned size, uint8_t, uint8_t*)
{
    static const char kName[] = "ProcessRs485ModuleDeletion";
    HostPayload p(m, size);
    const uint8_t address = p.B(2);
    ZR5_LOG(5, "ProcessRs485ModuleDeletion71 Address %d\n", address);
    if (!IsModuleAddress(address))
        return HostCommandResult(kName, 0);
    if (m_components.deleteModule)
        m_components.deleteModule(address);
    return HostCommandResult(kName, 1);
}

// Address 0 with serial 0 starts a scan of the bus. Address 0 with a serial, or an address from 2
// to 63 with any serial, asks for one identification.
int CCoreProtocol::ProcessRs485ModuleIdRequest(const uint8_t* m, unsigned size, uint8_t, uint8_t*)
{
    static const char kName[] = "ProcessRs485ModuleIdRequest";
    HostPayload p(m, size);
    const uint8_t address = p.B(2);
    const uint32_t serial = p.U32(3);
    ZR5_LOG(5, "ProcessRs485ModuleIdRequest74 Address %d, Serial %u\n", address, serial);
    // Address 1 is refused because module addresses start at 2. Both hooks must be set, even
    // though a single call uses just one of them.
    if (address == 1 || address > kLastModuleAddress || !m_components.requestModuleIdentification ||
        !m_components.startModuleScan)
        return HostCommandResult(kName, 0);
    if (address == 0 && serial == 0)
        m_components.startModuleScan();
    else
        m_components.requestModuleIdentification(address, serial);
    return HostCommandResult(kName, 1);
}

int CCoreProtocol::ProcessRs485ModuleRequest(const uint8_t* m, unsigned size, uint8_t, uint8_t*)
{
    static const char kName[] = "ProcessRs485ModuleRequest";
    HostPayload p(m, size);
    const uint8_t address = p.B(2);
    const uint8_t request = p.B(3);
    ZR5_LOG(5, "ProcessRs485ModuleRequest75 Address %d, Request %d\n", address, request);
    // The address, request number and hook are all checked first, so the hook sees only addresses
    // 2 to 63 and requests 0 to 6.
    if (!m_components.postModuleRequest || !IsModuleAddress(address) || request > kLastModuleRequest)
        return HostCommandResult(kName, 0);
    m_components.postModuleRequest(address, request);
    return HostCommandResult(kName, 1);
}

// Reads the stored block, changes the network part and writes it back. The network modules are
// told only after the write succeeded.
int CCoreProtocol::ReceiveNetworkDefinition(const uint8_t* m, unsigned size, uint8_t, uint8_t*)
{
    static const char kName[] = "ReceiveNetworkDefinition";
    HostPayload p(m, size);
    CIpConfig* ip = g_Controller != nullptr ? g_Controller->IpConfig() : nullptr;
    if (ip == nullptr)
        return HostCommandResult(kName, 0);
    _VarlixSystem record{};
    // The whole record is loaded first so that the write below keeps the fields this command
    // doesn't carry.
    ip->GetIpBlock(&record);
    uint8_t* block = reinterpret_cast<uint8_t*>(&record) + kNetworkBlockOffset;
    static_assert(offsetof(_VarlixSystem, moduleBusData) == kNetworkBlockOffset, "network block at 1182");
    static_assert(sizeof(record.moduleBusData) >= 38, "network block is 38 bytes");
    // Message bytes 2 to 38 land in block bytes 0 and 2 to 37. Block byte 1 isn't written and
    // keeps its stored value.
    block[0] = p.B(2);
    p.Copy(3, block + 2, 2);
    p.Copy(5, block + 4, 2);
    p.Copy(7, block + 6, 32);
    ip->SetIpBlock(&record);
    // Checked before the update request, so a failed write doesn't make the modules fetch a
    // definition that wasn't stored.
    if (ip->LastWriteError() != 0) {
        ZR5_LOG(3, "ReceiveNetworkDefinition98 not written (%u)\n", ip->LastWriteError());
        return HostCommandResult(kName, 0);
    }
    // Result 0 here doesn't undo anything: the new block has already been written.
    if (!m_components.requestNetworkDefinitionUpdate)
        return HostCommandResult(kName, 0);
    m_components.requestNetworkDefinitionUpdate();
    return HostCommandResult(kName, 1);
}

// Fills the message from the event record, then adds details looked up by address and serial.
// Bytes without a source aren't written, so the caller must pass a zeroed message.
void CCoreProtocol::BuildModuleIdReport(const EventRecord& r, uint8_t* m)
{
    m[2] = RecordByte(r, 0);
    for (unsigned i = 0; i < 4; ++i)
        m[3 + i] = RecordByte(r, 4 + i);
    if (!m_components.moduleIdentification)
        return;   // the identification part stays zero
    // The top byte is widened before its shift, because shifting a value of 128 or more by 24 as
    // an int would run into the sign bit.
    const uint32_t serial = static_cast<uint32_t>(m[3] | (m[4] << 8) | (m[5] << 16)) | (static_cast<uint32_t>(m[6]) << 24);
    uint8_t id[kIdentificationSize] = {};
    if (!m_components.moduleIdentification(m[2], serial, id))
        return;
    m[7] = id[80];
    // The 64 bytes fill message bytes 11 to 74, and the next copy follows directly at 75 to 78.
    // Bytes 8 to 10 are left alone.
    kmemcpy_s(m + 11, 64, id + 8, 64);
    kmemcpy_s(m + 75, 4, id + 76, 4);
    ZR5_LOG(5, "READER is version %d\n", id[14]);
}

// Data byte 0 selects the reader. If details are found they fill bytes 2 to 20; otherwise a short
// form is made from the event record alone.
void CCoreProtocol::BuildOsdpReaderIdReport(const EventRecord& r, uint8_t* m)
{
    HostOsdpReaderDetails d;
    if (!m_components.osdpReaderDetails || !m_components.osdpReaderDetails(RecordByte(r, 0), &d)) {
        // A reader without details.
        m[4] = RecordByte(r, 0);
        for (unsigned i = 0; i < 4; ++i)
            m[5 + i] = RecordByte(r, 4 + i);
        // Byte 9 is the status position of the full report, so 0xFF there marks the short form.
        // The four bytes copied before it sit where the serial number would.
        m[9] = 0xFF;
        return;
    }
    m[2] = d.online;
    m[3] = d.modelVersion;
    m[4] = d.address;
    PutLe32(m + 5, d.serialNumber);
    m[9] = static_cast<uint8_t>(d.status);
    PutLe32(m + 10, d.vendorCode);
    m[14] = d.model;
    m[15] = d.firmwareMajor;
    m[16] = d.firmwareMinor;
    m[17] = d.firmwareBuild;
    m[18] = d.secureChannel;
    m[19] = d.ledControl;
    m[20] = d.audibleOutput;
}
