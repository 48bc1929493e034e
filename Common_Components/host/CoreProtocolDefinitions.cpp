// The host configuring the controller record by record: the controller
// definition and its output-event patterns, doors with their readers, the
// schedules and holidays, the group tables, reader drivers and the OSDP
// reader list. Each handler builds the whole record from the installed one
// and the host's fixed layout, then installs it with the component's set
// operation; the component's modified flag (the delayed save) follows.
#include <cstring>
#include <memory>
#include <vector>
#include "access/CCardDriver.h"
#include "access/CCardReader.h"
#include "access/CDoor.h"
#include "core/CController.h"
#include "host/CCoreProtocol.h"
#include "host/CCorvane485.h"
#include "host/HostCommandHelpers.h"
#include "host/HostPayload.h"
#include "osdp/OsdpController.h"
#include "platform/BoundedMemory.h"
#include "platform/DebugLog.h"

namespace {
// Component types of the records and tables that are installed here.
const uint16_t kTypeHolidays = 11;
// These codes travel only in the modified notice sent by Modified. Each must match the table that
// was just written, so a handler for another table needs its own code.
const uint16_t kTypeSchedules = 12;
const uint16_t kTypeRelayGroups = 15;
const uint16_t kTypeInputGroups = 16;
const uint16_t kTypeAccessLevelGroups = 17;
const uint16_t kTypeFloorCorrespondence = 18;
const uint16_t kTypeFloorGroups = 19;
const uint16_t kTypeFloorSchedules = 31;
const uint16_t kTypeOsdpReaders = 35;

// Passed with the restart event when a new controller definition changes the decision mode or the
// PIN length.
const uint16_t kRestartReasonDefinition = 2;
// These two status bits are tested together. While either is set, ReceiveControllerDefinition
// posts no further restart.
const uint64_t kStatusHardReset = 1ull << 22;
const uint64_t kStatusHardResetDone = 1ull << 23;

// Elements in one row of the floor, relay and input group tables. A row arrives as 256 bits, in
// message bytes 3 to 34.
const unsigned kGroupRow = 256;
// Access level rows hold 250 elements, not 256, so their last bit is bit 1 of message byte 34. The
// same number bounds the level in ReceiveOneDataOnAllDoors.
const unsigned kAccessLevelRow = 250;
const unsigned kAccessLevelGroups = 100;
const unsigned kFloorGroupCount = 250;
const unsigned kRelayGroupCount = 200;
const unsigned kInputGroupCount = 200;
// Counts the changed flags at the head of the floor schedule table, and so is also the offset of
// the first schedule row there.
const unsigned kFloorScheduleEntries = 250;
// The host sends 250 values as two banks: bank 0 covers elements 0 to 124 and bank 1 covers 125 to
// 249.
const unsigned kLevelBank = 125;
// As a reader number in ReceiveReaderDriver this selects every reader that exists, so it is let
// through the range check there.
const uint8_t kAllReaders = 255;
// Distance from one reader entry to the next in the OSDP list, whose first entry starts at message
// byte 3.
const unsigned kOsdpReaderBytes = 21;

// Posts the notice that a table of this type has changed. It uses g_Controller without a test, so
// call it after the change is stored and once the controller is known to exist.
void Modified(uint16_t type)
{
    g_Controller->PostControllerEvent(CONTROLLER_EVENT_COMPONENT_MODIFIED, type, 0, nullptr);
}

// Writes the low bytes of value first: 0x1234 in two bytes becomes 34 12. A byte value stored in
// two bytes gets a zero high byte, which clears what was there before.
void PutLe(uint8_t* p, uint32_t value, unsigned bytes)
{
    // Use at most four bytes, since a fifth would shift a 32-bit value by 32, which C++ leaves
    // undefined.
    for (unsigned i = 0; i < bytes; ++i)
        p[i] = static_cast<uint8_t>(value >> (8 * i));
}

// One field of a host record: bits shift..shift+bits-1 of the message value
// at byte src (a byte, or a little-endian u16 / u32 when bits is 16 / 32)
// go to dst, written in dstBytes little-endian bytes.
struct FieldMap {
    // One byte wide, so a table can reach message bytes 0 to 255 only.
    uint8_t src;
    uint8_t shift;
    uint8_t bits;
    uint8_t dstBytes;
    // Needs 16 bits because the door table has destinations far above 255, up to 796.
    uint16_t dst;
};

// Picks the reading width from bits. The shift counts only for fields of up to eight bits, and 16
// and 32 bit fields ignore it.
uint32_t FieldValue(const HostPayload& m, const FieldMap& f)
{
    // Must be handled before the mask below, because 1u << 32 is undefined.
    if (f.bits == 32)
        return m.U32(f.src);
    if (f.bits == 16)
        return m.U16(f.src);
    // For shift 5 and bits 2, a message byte of 0x4A gives 0x4A >> 5 = 2, and the mask 3 leaves 2.
    // With bits 8 and shift 0 the whole byte passes.
    return (m.B(f.src) >> f.shift) & ((1u << f.bits) - 1u);
}

// N comes from the table itself, so rows can be added without keeping a count. Record bytes that
// no row names keep their value, which is why the handlers start from a copy of the installed
// record.
template <size_t N>
void ApplyFields(const HostPayload& m, const FieldMap (&fields)[N], uint8_t* record, unsigned recordSize)
{
    // A field that would end beyond the record is skipped, so a row with too high an offset writes
    // nothing.
    for (const FieldMap& f : fields)
        if (f.dst + f.dstBytes <= recordSize)
            PutLe(record + f.dst, FieldValue(m, f), f.dstBytes);
}

// Shorthand for table rows, removed again after the last table. BYTE, BIT and BITS fill one record
// byte and WORD fills two. A byte that must widen to two or four bytes is written out as a full
// row.
#define BYTE(src, dst) {src, 0, 8, 1, dst}
#define WORD(src, dst) {src, 0, 16, 2, dst}
#define BIT(src, bit, dst) {src, bit, 1, 1, dst}
#define BITS(src, shift, bits, dst) {src, shift, bits, 1, dst}

// Controller definition: message byte -> definition offset.
const FieldMap kControllerFields[] = {
    BYTE(9, 0),       {10, 0, 8, 2, 2},  {11, 0, 8, 2, 4},  BYTE(16, 6),      BYTE(14, 7),
    BYTE(15, 8),      BYTE(12, 9),       BYTE(13, 10),      BIT(2, 7, 211),   BITS(2, 5, 2, 213),
    BYTE(24, 215),    WORD(111, 218),    BIT(113, 0, 220),  BIT(2, 0, 221),   BIT(2, 1, 222),
    BIT(2, 2, 223),   BYTE(8, 224),      {3, 0, 32, 4, 228}, BYTE(7, 232),    BITS(2, 3, 2, 233),
    BYTE(26, 344),    BYTE(25, 345),     BIT(37, 5, 392),   BYTE(18, 498),    BYTE(17, 499),
    BYTE(20, 500),    BYTE(19, 501),     BYTE(119, 502),    BITS(114, 0, 4, 503), BITS(114, 4, 4, 504),
    BIT(113, 1, 505), BYTE(115, 506),    BITS(113, 2, 4, 507), BIT(113, 6, 516), BYTE(116, 517),
    BIT(117, 0, 518),
};

// Door definition: message byte -> door definition offset.
const FieldMap kDoorFields[] = {
    BIT(3, 7, 0), BIT(3, 6, 1), BIT(3, 5, 28), BIT(3, 4, 52), BIT(3, 3, 652), BIT(3, 2, 2), BIT(3, 1, 32),
    BIT(3, 0, 796),
    BYTE(4, 4), BYTE(5, 53), BYTE(6, 54), BYTE(7, 34), WORD(8, 24), WORD(10, 26),
    BYTE(12, 653), BYTE(13, 654), BYTE(14, 655), BYTE(15, 656),
    BIT(29, 7, 56), BIT(29, 6, 62), BIT(29, 5, 63), BIT(29, 4, 64), BIT(29, 3, 70), BIT(29, 2, 71), BIT(29, 0, 7),
    BYTE(30, 58), BYTE(31, 60), BYTE(32, 66), BYTE(33, 68),
    BIT(34, 7, 9), BIT(34, 6, 10), BIT(34, 5, 8), BIT(34, 3, 6), BIT(34, 2, 35), BITS(34, 0, 2, 12),
    BYTE(36, 16), BYTE(37, 20),
    BITS(38, 2, 4, 794), BIT(38, 1, 46), BIT(38, 0, 47),
    BYTE(39, 48), BYTE(40, 50),
    BIT(64, 7, 776), BIT(64, 6, 779), BIT(64, 5, 765), BIT(64, 4, 724), BIT(64, 3, 725), BIT(64, 2, 758),
    BIT(64, 1, 125), BIT(64, 0, 126),
    BYTE(65, 726), BYTE(66, 127),
    BITS(67, 6, 2, 128), BIT(67, 5, 759), BIT(67, 4, 129), BIT(67, 3, 130), BIT(67, 1, 778), BIT(67, 0, 777),
    BYTE(68, 131), WORD(69, 780), WORD(71, 782),
    BIT(73, 7, 763), BIT(73, 6, 762), BIT(73, 5, 760), BIT(73, 4, 740), BIT(73, 3, 753), BIT(73, 2, 133),
    BIT(73, 1, 134), BIT(73, 0, 748),
    BYTE(74, 750), BYTE(75, 742), BYTE(76, 752), BYTE(77, 754), BYTE(78, 135), BYTE(79, 743),
    BIT(80, 7, 761), BIT(80, 4, 141), BIT(80, 3, 142), BIT(80, 2, 764), BIT(80, 1, 744), BIT(80, 0, 756),
    BYTE(81, 746), BYTE(82, 755), BYTE(83, 757), BYTE(84, 143), BYTE(85, 747),
    BIT(86, 1, 137), BIT(86, 0, 138), BYTE(87, 139),
    BITS(88, 6, 2, 120), BIT(88, 4, 121), BIT(88, 3, 122), BYTE(89, 123),
    BIT(90, 7, 736), BIT(90, 6, 737), BIT(90, 5, 732), BIT(90, 4, 733), BIT(90, 1, 728), BIT(90, 0, 729),
    BYTE(91, 730), BYTE(92, 734), BYTE(93, 738),
    BIT(94, 4, 117), BIT(94, 3, 118), BIT(94, 1, 42), BIT(94, 0, 37),
    BYTE(95, 119), WORD(96, 38), WORD(98, 40), WORD(100, 44),
    BYTE(110, 784), BIT(111, 1, 786), BIT(111, 0, 785), BYTE(112, 787), BYTE(113, 788), WORD(114, 790),
    WORD(116, 792),
    BITS(118, 6, 2, 144), BIT(118, 4, 145), BIT(118, 3, 146), BYTE(119, 147),
    BITS(120, 6, 2, 148), BIT(120, 4, 149), BIT(120, 3, 150), BYTE(121, 151),
    BYTE(122, 30), BYTE(124, 33), BYTE(125, 61), BYTE(126, 69), BYTE(127, 36),
};

// The door's reader configuration: message byte -> reader offset.
const FieldMap kReaderFields[] = {
    BITS(16, 4, 2, 4), BYTE(17, 5),
    BIT(20, 7, 19), BIT(20, 6, 20), BIT(20, 5, 15), BIT(20, 4, 16), BIT(20, 3, 11), BIT(20, 2, 12),
    BIT(20, 1, 7), BIT(20, 0, 8),
    BYTE(21, 6), BYTE(22, 9), BYTE(23, 10), BYTE(24, 13), BYTE(25, 14), BYTE(26, 17), BYTE(27, 18),
    BYTE(28, 21), BIT(34, 4, 3), BYTE(35, 1),
};

#undef BYTE
#undef WORD
#undef BIT
#undef BITS

// Host relay-function entry k of the controller definition -> record r.
const uint8_t kControllerRelayOrder[10] = {5, 6, 7, 2, 1, 8, 0, 9, 4, 3};
// Host door relay link k -> door relay link r.
const uint8_t kDoorRelayOrder[11] = {0, 1, 2, 10, 7, 8, 3, 4, 5, 6, 9};

// A relay link from a host flags byte: bits 6-7, bit 4, bit 3.
void PutRelayFlags(uint8_t* at, uint8_t flags)
{
    // Flags 0xD8 give 3, 1 and 1. Bit 5 and the low three bits are not looked at, which leaves bit
    // 2 free for the second use it has in the controller definition.
    at[0] = static_cast<uint8_t>(flags >> 6);
    at[1] = (flags >> 4) & 1u;
    at[2] = (flags >> 3) & 1u;
}

// Commands 53, 54, 56 and 57: the group's row is cleared, then element n
// is 1 when bit n & 7 of byte 3 + n / 8 is set.
int ReceiveGroupRow(const HostPayload& m, uint8_t* table, unsigned groups, unsigned row, uint16_t type,
                    const char* name)
{
    ZR5_LOG(5, "%s%d Group %d\n", name, m.B(0) & HostMessage::kCodeMask, m.B(2));
    const uint8_t group = m.B(2);
    // The controller test has to come first: without a controller the callers pass a null table,
    // and no row address may be formed from it. The group number is zero-based and must be below
    // groups.
    if (g_Controller == nullptr || group >= groups)
        return HostCommandResult(name, 0);
    // Rows lie end to end, so group 3 of a table with rows of 250 starts at element 750.
    uint8_t* r = table + static_cast<size_t>(group) * row;
    kmemset_s(r, row, 0, row);
    // Element 10 comes from bit 2 of message byte 4, because 10 / 8 is 1 and 10 & 7 is 2. The
    // stored elements are whole bytes holding 0 or 1.
    for (unsigned n = 0; n < row; ++n)
        r[n] = static_cast<uint8_t>((m.B(3 + n / 8) >> (n & 7)) & 1u);
    // Posted whether or not the row differs from the old one.
    Modified(type);
    return HostCommandResult(name, 1);
}
}  // namespace

// Replaces the 40 output-event patterns and leaves the rest of the controller definition as
// installed.
int CCoreProtocol::ReceiveEventsDefinition(const uint8_t* message, unsigned size, uint8_t, uint8_t*)
{
    const HostPayload m(message, size);
    ZR5_LOG(5, "ReceiveEventsDefinition41\n");
    if (g_Controller == nullptr)
        return HostCommandResult("ReceiveEventsDefinition", 0);
    // Working on a copy means the installed definition is not seen half changed, and the fields
    // this message does not carry survive.
    ControllerDefinition def = g_Controller->definition;
    // Host entry (a, b, c, d, e) is stored as (c, d, e, b, a).
    for (unsigned k = 0; k < 40; ++k) {
        // Entries of five bytes start at byte 2. Entry 1 is in bytes 7 to 11 and is stored in the
        // order 9, 10, 11, 8, 7. The last entry ends at byte 201.
        const unsigned at = 2 + 5 * k;
        uint8_t* e = def.outputEvents[k].bytes;
        e[0] = m.B(at + 2);
        e[1] = m.B(at + 3);
        e[2] = m.B(at + 4);
        e[3] = m.B(at + 1);
        e[4] = m.B(at);
    }
    g_Controller->SetControllerDefinition(def, true);
    return HostCommandResult("ReceiveEventsDefinition", 1);
}

// Changes the controller definition in three passes over a copy: the field table, then the ten
// relay functions, then eight further entries. After installing it, the handler hands three
// time-outs to the host link.
int CCoreProtocol::ReceiveControllerDefinition(const uint8_t* message, unsigned size, uint8_t, uint8_t*)
{
    const HostPayload m(message, size);
    ZR5_LOG(5, "ReceiveControllerDefinition42\n");
    if (g_Controller == nullptr)
        return HostCommandResult("ReceiveControllerDefinition", 0);
    CController& controller = *g_Controller;
    ControllerDefinition def = controller.definition;
    // The field table and the loops below address the definition by byte offset, so a change in
    // the structure's layout means changing those offsets too.
    uint8_t* d = reinterpret_cast<uint8_t*>(&def);

    // A change of who decides, or of the PIN length, needs a hard reset,
    // unless one is already under way.
    if ((controller.GetStatus() & (kStatusHardReset | kStatusHardResetDone)) == 0) {
        // These are the bits that the field table will also store. The comparison needs the old
        // values in def, so it has to stay ahead of ApplyFields.
        const uint8_t mode = (m.B(2) >> 5) & 3u;
        if (mode != def.localDecisionMode) {
            ZR5_LOG(5, "ReceiveControllerDefinition  HARD RESET on Controller Mode change !\n");
            controller.PostControllerEvent(CONTROLLER_EVENT_RESTART, kRestartReasonDefinition, 0, nullptr);
        } else if (m.B(16) != def.pinLength) {
            ZR5_LOG(5, "ReceiveControllerDefinition  HARD RESET on Controller PIN Length change !\n");
            controller.PostControllerEvent(CONTROLLER_EVENT_RESTART, kRestartReasonDefinition, 0, nullptr);
        }
    }

    // Comes before the relay loops, which fill in further bytes of the same records. Offsets 344,
    // 345 and 392, for example, belong to relay records whose remaining bytes are set by the first
    // loop.
    ApplyFields(m, kControllerFields, d, sizeof(def));
    // Only the value 1 switches this on; 0, 2 or 255 are all stored as 0.
    d[519] = m.B(118) == 1 ? 1 : 0;   // OSDP mode
    d[520] = m.B(120) == 1 ? 1 : 0;
    // Ten pairs of flags and number in message bytes 27 to 46. Pair 0 goes to record 5, at offset
    // 344 + 40 = 384, with its flags at 386 to 388 and its number at 390 and 391.
    for (unsigned k = 0; k < 10; ++k) {
        uint8_t* r = d + 344 + 8 * kControllerRelayOrder[k];
        PutRelayFlags(r + 2, m.B(27 + 2 * k));
        PutLe(r + 6, m.B(28 + 2 * k), 2);
    }
    // Eight entries of seven bytes, in message bytes 47 to 102. Each is split over two arrays: a
    // 12-byte record from offset 248 and a relay link from offset 434 in steps of 8.
    for (unsigned k = 0; k < 8; ++k) {
        const unsigned at = 47 + 7 * k;
        d[248 + 12 * k] = m.B(at);
        PutLe(d + 252 + 12 * k, m.U32(at + 3), 4);
        // The flags byte serves twice: this bit goes to the first array, while PutRelayFlags takes
        // bits 3, 4, 6 and 7 for the relay link.
        d[256 + 12 * k] = m.Bit(at + 1, 2);
        PutRelayFlags(d + 434 + 8 * k, m.B(at + 1));
        PutLe(d + 438 + 8 * k, m.B(at + 2), 2);
    }
    controller.SetControllerDefinition(def, true);

    // The serial link that serves the host takes its time-outs.
    CCorvane485* link = def.hostLinkMode == 1 ? m_rs485 : m_rs232;
    // The link was picked by the mode in the new definition, not the old one. If that link does
    // not exist the time-outs are dropped and the command still answers 1.
    if (link != nullptr) {
        // Starts from the link's own definition so that only the bytes at offsets 2, 4 and 6
        // change.
        SerialLinkDefinition serial = link->Definition();
        uint8_t* s = reinterpret_cast<uint8_t*>(&serial);
        s[2] = m.B(21);
        s[4] = m.B(22);
        s[6] = m.B(23);
        link->ApplyDefinition(serial, false);
    }
    return HostCommandResult("ReceiveControllerDefinition", 1);
}

int CCoreProtocol::ReceivePhysicalLogicalFloorCorrespondance(const uint8_t* message, unsigned size, uint8_t,
                                                             uint8_t*)
{
    const HostPayload m(message, size);
    ZR5_LOG(5, "ReceivePhysicalLogicalFloorCorrespondance43 for Door %d\n", m.B(2));
    CDoor* door = HostCommandDoor(m.B(2));
    if (door == nullptr)
        return HostCommandResult("ReceivePhysicalLogicalFloorCorrespondance", 0);
    // Only the floor list of the door is replaced, and the rest goes back as it was read.
    DoorDefinition def = door->Definition();
    m.Copy(3, def.physicalFloors, sizeof(def.physicalFloors));
    // Passes false here and then posts the floor correspondence type itself, where
    // ReceiveDoorDefinition passes true. A refusal ends the command before that notice.
    if (!door->SetDefinition(def, false))
        return HostCommandResult("ReceivePhysicalLogicalFloorCorrespondance", 0);
    Modified(kTypeFloorCorrespondence);
    return HostCommandResult("ReceivePhysicalLogicalFloorCorrespondance", 1);
}

// One message sets both the door and the reader of the same number. Each record starts from the
// installed one, and both are finished before either is applied.
int CCoreProtocol::ReceiveDoorDefinition(const uint8_t* message, unsigned size, uint8_t, uint8_t*)
{
    const HostPayload m(message, size);
    // The low four bits are the door number and the high four are dropped, so 0x13 addresses door
    // 3.
    const uint8_t number = m.B(2) & 0x0F;
    ZR5_LOG(5, "ReceiveDoorDefinition44 for Door %d\n", number);
    CDoor* door = HostCommandDoor(number);
    CCardReader* reader = CCardReader::GetReader(number);
    if (door == nullptr || reader == nullptr)
        return HostCommandResult("ReceiveDoorDefinition", 0);

    DoorDefinition def = door->Definition();
    uint8_t* d = reinterpret_cast<uint8_t*>(&def);
    ApplyFields(m, kDoorFields, d, sizeof(def));
    // Eleven pairs of flags and number in message bytes 42 to 63, each for a four-byte link from
    // offset 72. Pair 3 goes to link 10, at offset 112.
    for (unsigned k = 0; k < 11; ++k) {
        uint8_t* link = d + 72 + 4 * kDoorRelayOrder[k];
        PutRelayFlags(link, m.B(42 + 2 * k));
        link[3] = m.B(43 + 2 * k);
    }
    def.panel = m.U32(102);
    def.partitionMask = m.U32(106);
    // Panel and partition mask are kept only when one of them is zero. Panel 5 with mask 0 stays,
    // while panel 5 with mask 3 clears both.
    if (def.panel != 0 && def.partitionMask != 0) {
        def.panel = 0;
        def.partitionMask = 0;
    }

    ReaderConfiguration config;
    reader->GetConfiguration(&config);
    uint8_t* r = reinterpret_cast<uint8_t*>(&config);
    ApplyFields(m, kReaderFields, r, sizeof(config));
    // The top two bits of byte 16 set offsets 0 and 2, which the reader table leaves alone. A byte
    // of 0x40 is case 1 and 0x80 is case 2, while 0 and 3 both take the default.
    switch (m.B(16) >> 6) {
    case 1:
        r[0] = 0;
        r[2] = 1;
        break;
    case 2:
        r[0] = 1;
        r[2] = 1;
        break;
    default:
        r[0] = 1;
        r[2] = 0;
        break;
    }

    // Both records are complete before either is installed: a door record
    // the door refuses leaves the reader as it was too.
    if (!CDoor::IsDefinitionAcceptable(def))
        return HostCommandResult("ReceiveDoorDefinition", 0);
    reader->SetConfiguration(config, true);
    // The answer reports the door's result. By now the reader has its new configuration, so the
    // acceptance test above must stay ahead of both calls.
    return HostCommandResult("ReceiveDoorDefinition", door->SetDefinition(def, true) ? 1 : 0);
}

// Builds the schedule from nothing instead of from the installed one, so intervals that are not
// sent end up empty.
int CCoreProtocol::ReceiveScheduleDefinition(const uint8_t* message, unsigned size, uint8_t, uint8_t*)
{
    const HostPayload m(message, size);
    const uint8_t number = m.B(2);
    ZR5_LOG(5, "ReceiveScheduleDefinition49 Schedule %d\n", number);
    if (g_Controller == nullptr)
        return HostCommandResult("ReceiveScheduleDefinition", 0);
    ScheduleRecord record;
    kmemset_s(&record, sizeof(record), 0, sizeof(record));
    const uint8_t further = m.B(24);
    // Four intervals are always read. A further count of 3 makes seven and 16 makes twenty, while
    // 0 or anything above 16 leaves four.
    const unsigned count = 4 + (further >= 1 && further <= 16 ? further : 0);
    for (unsigned k = 0; k < count; ++k) {
        // The first four intervals start at bytes 3, 8, 13 and 18. The others follow the count in
        // byte 24, so interval 4 starts at 25 and interval 19 at 100.
        const unsigned at = k < 4 ? 3 + 5 * k : 25 + 5 * (k - 4);
        const uint8_t p = m.B(at), q = m.B(at + 1), r = m.B(at + 2), s = m.B(at + 3), t = m.B(at + 4);
        ScheduleInterval& i = record.intervals[k];
        // The hour bytes also carry the holiday bits. Start byte 0x88 gives hour 8 and mask bit 0,
        // and end byte 0x52 gives hour 18 and mask bit 3, so holidayMask becomes 9.
        i.startHour = p & 63;
        i.startMinute = q & 127;
        i.endHour = r & 63;
        i.endMinute = s & 127;
        i.dayMask = t;
        i.holidayMask = static_cast<uint8_t>(((p >> 7) & 1) | (((p >> 6) & 1) << 1) | (((r >> 7) & 1) << 2) |
                                             (((r >> 6) & 1) << 3));
    }
    // The number goes to SetSchedule as received, and a false result answers 0 without a modified
    // notice.
    if (!g_Controller->SetSchedule(number, record))
        return HostCommandResult("ReceiveScheduleDefinition", 0);
    Modified(kTypeSchedules);
    return HostCommandResult("ReceiveScheduleDefinition", 1);
}

// Byte 3 decides what byte 2 means: a door for kinds 0 and 1, a floor group for kind 2. The 125
// values always start at byte 5.
int CCoreProtocol::ReceiveAllDataOnOneDoor(const uint8_t* message, unsigned size, uint8_t, uint8_t*)
{
    const HostPayload m(message, size);
    const uint8_t index = m.B(2), kind = m.B(3), bank = m.B(4);
    uint8_t values[kLevelBank];
    m.Copy(5, values, sizeof(values));
    if (bank > 1 || g_Controller == nullptr)
        return HostCommandResult("ReceiveAllDataOnOneDoor", 0);
    if (kind == 0 || kind == 1) {
        if (kind == 0)
            ZR5_LOG(5, "ReceiveAllDataOnOneDoor51 (Schedules vs Access Levels) Door %d, Bank%d\n", index, bank);
        else
            ZR5_LOG(5, "ReceiveAllDataOnOneDoor51 (Floor Groups vs Access Levels) Door %d, Bank %d\n", index, bank);
        CDoor* door = HostCommandDoor(index);
        if (door == nullptr)
            return HostCommandResult("ReceiveAllDataOnOneDoor", 0);
        const bool ok = kind == 0 ? door->SetAccessLevelSchedules(values, bank)
                                  : door->SetAccessLevelFloorGroups(values, bank);
        return HostCommandResult("ReceiveAllDataOnOneDoor", ok ? 1 : 0);
    }
    if (kind != 2)
        return HostCommandResult("ReceiveAllDataOnOneDoor", 0);
    ZR5_LOG(5, "ReceiveAllDataOnOneDoor51 (Floor schedules) Door %d, Bank %d\n", index, bank);
    if (index >= kFloorScheduleEntries)
        return HostCommandResult("ReceiveAllDataOnOneDoor", 0);
    // A changed flag per floor group, then a row of 256 floor schedules per
    // group holding the two banks.
    uint8_t* table = g_Controller->floorSchedules;
    // Floor group 2 with bank 1 starts at 250 + 512 + 125 = 887. The two banks fill 250 of the 256
    // bytes in a row, and the last six are not written here.
    uint8_t* stored = table + kFloorScheduleEntries + kGroupRow * index + kLevelBank * bank;
    // Sending the same bank again writes nothing and posts no event, yet answers 1.
    if (memcmp(stored, values, sizeof(values)) != 0) {
        kmemcpy_s(stored, kLevelBank, values, sizeof(values));
        // Values and flag are stored before the events are posted, so whoever handles them finds
        // the new data.
        table[index] = 1;
        Modified(kTypeFloorSchedules);
        g_Controller->PostControllerEvent(CONTROLLER_EVENT_UNLOCK_SCHEDULE, 0, 0, nullptr);
    }
    return HostCommandResult("ReceiveAllDataOnOneDoor", 1);
}

// The counterpart of the previous command: one access level, with one value for each door from
// byte 4 on.
int CCoreProtocol::ReceiveOneDataOnAllDoors(const uint8_t* message, unsigned size, uint8_t, uint8_t*)
{
    const HostPayload m(message, size);
    const uint8_t kind = m.B(2), level = m.B(3);
    ZR5_LOG(5, "ReceiveOneDataOnAllDoors52 Access Level %d\n", level);
    if (kind > 1 || level >= kAccessLevelRow || g_Controller == nullptr)
        return HostCommandResult("ReceiveOneDataOnAllDoors", 0);
    for (unsigned d = 0; d < CController::kDoorCount; ++d) {
        CDoor* door = g_Controller->Door(d);
        // A missing door is passed over, but its byte keeps its place: the value for door d is
        // always at 4 + d.
        if (door == nullptr)
            continue;
        if (kind == 0)
            door->SetAccessLevelSchedule(m.B(4 + d), level);
        else
            door->SetAccessLevelFloorGroup(m.B(4 + d), level);
    }
    return HostCommandResult("ReceiveOneDataOnAllDoors", 1);
}

int CCoreProtocol::ReceiveAccessLevelGroups(const uint8_t* message, unsigned size, uint8_t, uint8_t*)
{
    return ReceiveGroupRow(HostPayload(message, size), g_Controller ? g_Controller->accessLevels : nullptr,
                           kAccessLevelGroups, kAccessLevelRow, kTypeAccessLevelGroups, "ReceiveAccessLevelGroups");
}

int CCoreProtocol::ReceiveFloorGroups(const uint8_t* message, unsigned size, uint8_t, uint8_t*)
{
    return ReceiveGroupRow(HostPayload(message, size), g_Controller ? g_Controller->floorGroups : nullptr,
                           kFloorGroupCount, kGroupRow, kTypeFloorGroups, "ReceiveFloorGroups");
}

int CCoreProtocol::ReceiveRelayGroup(const uint8_t* message, unsigned size, uint8_t, uint8_t*)
{
    return ReceiveGroupRow(HostPayload(message, size), g_Controller ? g_Controller->relayGroups : nullptr,
                           kRelayGroupCount, kGroupRow, kTypeRelayGroups, "ReceiveRelayGroup");
}

// The host's zone groups are stored in the controller's inputGroups table.
int CCoreProtocol::ReceiveZoneGroup(const uint8_t* message, unsigned size, uint8_t, uint8_t*)
{
    return ReceiveGroupRow(HostPayload(message, size), g_Controller ? g_Controller->inputGroups : nullptr,
                           kInputGroupCount, kGroupRow, kTypeInputGroups, "ReceiveZoneGroup");
}

// Writes straight into the holiday table, not through a copy. The index takes two bytes and is
// checked before the record is touched.
int CCoreProtocol::ReceiveHolidaysDefinition(const uint8_t* message, unsigned size, uint8_t, uint8_t*)
{
    const HostPayload m(message, size);
    const uint16_t index = m.U16(2);
    if (g_Controller == nullptr || index >= kHolidayCount)
        return HostCommandResult("ReceiveHolidaysDefinition", 0);
    HolidayRecord& holiday = g_Controller->holidays[index];
    const uint8_t types = m.B(7);
    // The low four bits decide between storing and deleting. Byte 0x35 stores types 5 and
    // recurring mask 3, while 0x30 deletes the holiday although its high bits are set.
    if ((types & 15) != 0) {
        holiday.year = m.B(4);
        holiday.month = m.B(5);
        holiday.day = m.B(6);
        holiday.types = types & 15;
        holiday.recurringMask = types >> 4;
        ZR5_LOG(5, "ReceiveHolidaysDefinition Holiday %d\n", index);
        ZR5_LOG(5, "ReceiveHolidaysDefinition (YY)(MM)(DD) %d:%d:%d\n", m.B(4), m.B(5), m.B(6));
    } else {
        kmemset_s(&holiday, sizeof(holiday), 0, sizeof(holiday));
        ZR5_LOG(5, "ReceiveHolidaysDefinition Holiday55 %d DELETED\n", index);
    }
    // Posted after the table is written, for a deletion as well, so that its handling works with
    // the new holidays.
    g_Controller->PostControllerEvent(CONTROLLER_EVENT_DAY_CHANGE, 0, 0, nullptr);
    Modified(kTypeHolidays);
    return HostCommandResult("ReceiveHolidaysDefinition", 1);
}

// Loads one driver record into the same slot of one reader or of all of them. A damaged record is
// replaced by the default driver, and the answer is then 1 as well.
int CCoreProtocol::ReceiveReaderDriver(const uint8_t* message, unsigned size, uint8_t, uint8_t*)
{
    const HostPayload m(message, size);
    const uint8_t number = m.B(2), slot = m.B(3);
    ZR5_LOG(5, "ReceiveReaderDriver58 Door %d, Driver %d\n", number, slot);
    // Byte 4 is also the first byte of the driver record that is copied further down.
    if (m.B(4) == 0) {
        ZR5_LOG(5, "ReceiveReaderDriver58 Invalid driver Type !");
        return HostCommandResult("ReceiveReaderDriver", 0);
    }
    if ((number >= CCardReader::kReaderCount && number != kAllReaders) || slot >= CCardDriver::kSlotCount)
        return HostCommandResult("ReceiveReaderDriver", 0);
    // Readers are collected first, so a command that reaches none of them ends before a driver is
    // checked or loaded. Numbers without a reader are left out.
    std::vector<CCardReader*> readers;
    for (unsigned n = 0; n < CCardReader::kReaderCount; ++n)
        if (number == kAllReaders || n == number)
            if (CCardReader* reader = CCardReader::GetReader(n))
                readers.push_back(reader);
    if (readers.empty())
        return HostCommandResult("ReceiveReaderDriver", 0);

    DriverRecord record;
    m.Copy(4, &record, sizeof(record));
    uint16_t sum = 0;
    // The sum tells two failures apart: zero is refused outright, and a record with any other sum
    // goes on to the default driver.
    if (!CCardDriver::ValidateDriverRecord(&record, &sum)) {
        // A record without content is no driver: refused, nothing changes.
        if (sum == 0)
            return HostCommandResult("ReceiveReaderDriver", 0);
        ZR5_LOG(2, "ReceiveReaderDriver58  **BAD CheckSUM on reception**, reverting to Wiegand 26 bits !!!\n");
        // Reads the default over the bad record and checks it in turn. The check runs only if the
        // read succeeded.
        if (!CCardDriver::ReadDriverFile(&record, CCardDriver::DefaultDriverName()) ||
            !CCardDriver::ValidateDriverRecord(&record, nullptr)) {
            ZR5_LOG(3, "ReceiveReaderDriver58 default driver %s missing or invalid\n",
                    CCardDriver::DefaultDriverName());
            return HostCommandResult("ReceiveReaderDriver", 0);
        }
    }
    for (CCardReader* reader : readers) {
        // Every selected reader gets the same record, and its configuration is applied again once
        // the driver is in place.
        reader->Driver().ApplyDriver(record, slot, true);
        reader->ApplyConfiguration();
    }
    return HostCommandResult("ReceiveReaderDriver", 1);
}

// Replaces the reader list as a whole through ApplyDefinitions. The size test runs before any
// entry is read: two readers need 3 + 42 = 45 bytes.
int CCoreProtocol::ReceiveOsdpReaderDefinition(const uint8_t* message, unsigned size, uint8_t, uint8_t*)
{
    const HostPayload m(message, size);
    const uint8_t count = m.B(2);
    ZR5_LOG(5, "ReceiveOsdpReaderDefinition95 %d readers\n", count);
    std::shared_ptr<OsdpController> osdp = OsdpController::GetInstance();
    // The list must lie inside the message that was received.
    if (g_Controller == nullptr || !osdp || 3u + kOsdpReaderBytes * count > m.Size())
        return HostCommandResult("ReceiveOsdpReaderDefinition", 0);
    // A count of 0 passes the size test, so an empty list is applied and the modified notice still
    // follows.
    std::vector<std::shared_ptr<OsdpDefinition>> list;
    for (unsigned n = 0; n < count; ++n) {
        const unsigned at = 3 + kOsdpReaderBytes * n;
        std::shared_ptr<OsdpDefinition> d = std::make_shared<OsdpDefinition>();
        d->serialNumber = m.U32(at);
        d->address = m.B(at + 4);
        d->readerNumber = m.B(at + 5);
        // The rate is sent in hundreds: 96 means 9600 and 1152 means 115200. Widening to 32 bits
        // first leaves room for the largest product.
        d->baudRate = static_cast<uint32_t>(m.U16(at + 6)) * 100u;
        // The output settings of the first reader hold for the whole list.
        d->ledReadTime = m.U16(3 + 8);
        // The offsets here start at 3, not at the current entry, and so read the first entry on
        // each turn.
        d->buzzerReadTime = m.U16(3 + 10);
        for (unsigned c = 0; c < OsdpDefinition::kConditionCount; ++c)
            d->conditionOutputs[c] = m.B(3 + 12 + c);
        list.push_back(d);
    }
    osdp->ApplyDefinitions(list);
    Modified(kTypeOsdpReaders);
    return HostCommandResult("ReceiveOsdpReaderDefinition", 1);
}
