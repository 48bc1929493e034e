// Records of the expansion-module bus configuration: the module classes,
// the point word, one definition per address, point groups, sensor
// definitions, firmware headers, the per-module configuration list, and the
// data block of ModulesPoll.DAT. All little-endian.
#pragma once
#include <cstddef>
#include <cstdint>

enum ModuleClass : uint8_t {
    MODULE_CLASS_NONE = 0,
    MODULE_CLASS_8_RELAYS = 1,
    MODULE_CLASS_16_OUTPUTS = 2,
    MODULE_CLASS_8_INPUTS = 3,
    MODULE_CLASS_16_INPUTS = 4,
    MODULE_CLASS_KEYPAD = 5,
    MODULE_CLASS_RS232 = 6,
    MODULE_CLASS_FIRE = 7,
    MODULE_CLASS_MULTI_IO = 8,
    MODULE_CLASS_SMART_CARD = 9,
    MODULE_CLASS_BACKPLANE = 10,
};
const unsigned kModuleClassCount = 11;   // 0..10

// The 15-character firmware name of a class (class 0 shares class 1's);
// null past class 10.
const char* ModuleFirmwareName(unsigned moduleClass);

// Backplane serial numbers: 6 inputs, or 48 points.
const uint32_t kBackplaneSerial6 = 0xA0000002u;
const uint32_t kBackplaneSerial48 = 0xA0000008u;

// Point word: bits 0-5 type, bits 6-7 options, high byte the point number.
inline uint8_t PointType(uint16_t word)
{
    return static_cast<uint8_t>(word & 0x3F);
}
inline uint8_t PointNumber(uint16_t word)
{
    return static_cast<uint8_t>(word >> 8);
}
enum ModuleOutputPointType : uint8_t {
    MODULE_OUTPUT_NONE = 0,
    MODULE_OUTPUT_RELAY = 1,
    MODULE_OUTPUT_OUTPUT = 2,
    MODULE_OUTPUT_DOOR_LOCK = 3,
    MODULE_OUTPUT_POINT_GROUP = 6,
    MODULE_OUTPUT_FIRST_FLOOR = 10,   // 10..25: floor of door (type - 10)
    MODULE_OUTPUT_LAST_FLOOR = 25,
};
enum ModuleInputPointType : uint8_t {
    MODULE_INPUT_NONE = 0,
    MODULE_INPUT_INPUT = 1,
    MODULE_INPUT_READER = 2,          // 2 and 3
    MODULE_INPUT_READER_B = 3,
    MODULE_INPUT_SENSOR = 4,
    MODULE_INPUT_FIRST_FLOOR = 10,    // 10..25: floor input of door (type - 10)
    MODULE_INPUT_LAST_FLOOR = 25,
};

#pragma pack(push, 1)
struct Rs485ModuleDefinition {
    uint8_t flags;          // bit 7 defined; bits 1..6 module options
    uint8_t moduleClass;    // ModuleClass
    uint8_t unused2[2];
    uint32_t serial;
    uint8_t unused8[2];
    uint8_t points[214];    // offsets 10..223, by class

    static constexpr uint8_t kDefined = 0x80;
    bool IsDefined() const { return (flags & kDefined) != 0; }
    // The u16 at a record offset (0 past the record).
    uint16_t Word(unsigned offset) const;
    uint8_t Byte(unsigned offset) const;
};
static_assert(sizeof(Rs485ModuleDefinition) == 224, "Rs485ModuleDefinition is 224 bytes");
static_assert(offsetof(Rs485ModuleDefinition, serial) == 4, "serial at 4");
static_assert(offsetof(Rs485ModuleDefinition, points) == 10, "points at 10");

struct ModuleFirmwareHeader {
    uint8_t bytes[128];
};
static_assert(sizeof(ModuleFirmwareHeader) == 128, "ModuleFirmwareHeader is 128 bytes");

struct ModulePointGroup {
    uint8_t address;
    uint8_t group;      // 0..7
    uint8_t flag;       // left as it is by the host; non-zero: entry ignored
    uint8_t type;       // 1 eight relays, 2 eight floors of a door
    uint8_t first;
    uint8_t door;
    bool IsUsed() const { return flag == 0 && type != 0; }
};
static_assert(sizeof(ModulePointGroup) == 6, "ModulePointGroup is 6 bytes");

struct ModuleSensorDefinition {
    uint8_t enabled;          // bit 0
    uint8_t reportReadings;
    uint8_t sent2[4];         // bytes 2..5, sent to the module
    uint8_t unused6[2];
    uint8_t sent8[8];         // bytes 8..15, sent to the module
    uint8_t level2Flags, level2Number;
    uint8_t level0Flags, level0Number;
    uint8_t level1Flags, level1Number;
    uint8_t unused22[2];
};
static_assert(sizeof(ModuleSensorDefinition) == 24, "ModuleSensorDefinition is 24 bytes");
static_assert(offsetof(ModuleSensorDefinition, level2Flags) == 16, "sensor actions at 16");

const unsigned kModuleAddresses = 64;
const unsigned kModulePointGroups = 32;
const unsigned kModuleSensors = 4;

// The data of ModulesPoll.DAT between its header and its checksum.
struct ModulesPollData {
    Rs485ModuleDefinition definitions[kModuleAddresses];
    ModuleFirmwareHeader firmwareHeaders[kModuleClassCount];
    uint32_t baseTime;
    uint8_t offlineTime;
    uint8_t perModuleTime;
    ModulePointGroup groups[kModulePointGroups];
    uint8_t reserved[2];
    ModuleSensorDefinition sensors[kModuleAddresses][kModuleSensors];
};
#pragma pack(pop)
static_assert(sizeof(ModulesPollData) == 22088, "ModulesPoll.DAT data is 22088 bytes");
static_assert(offsetof(ModulesPollData, firmwareHeaders) == 14336, "headers at file offset 14344");
static_assert(offsetof(ModulesPollData, baseTime) == 15744, "base time at file offset 15752");
static_assert(offsetof(ModulesPollData, offlineTime) == 15748, "offline time at file offset 15756");
static_assert(offsetof(ModulesPollData, groups) == 15750, "groups at file offset 15758");
static_assert(offsetof(ModulesPollData, reserved) == 15942, "reserved at file offset 15950");
static_assert(offsetof(ModulesPollData, sensors) == 15944, "sensors at file offset 15952");

// The configuration commands a module is sent after its (re)initialisation.
struct ModuleInitList {
    static constexpr unsigned kEntries = 56;
    static constexpr unsigned kParameters = 0;      // command 32
    static constexpr unsigned kFirstPoint = 1;      // 1 + p: point p
    static constexpr unsigned kFirstSensor = 49;    // 49..52
    static constexpr unsigned kReader = 53;         // command 37
    uint8_t cursor = 0;
    uint8_t command[kEntries] = {};
    uint16_t argument[kEntries] = {};

    void Clear();
    // Entry e = command with its argument; the cursor goes back to 0.
    void Queue(unsigned entry, uint8_t cmd, uint16_t arg);
    // From the cursor, the first non-zero entry: taken out, the cursor moves
    // behind it. False when none is left.
    bool Next(uint8_t* cmd, uint16_t* arg);
};
