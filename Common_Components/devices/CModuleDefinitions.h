// The module-bus configuration that the host and the web pages give: one
// definition per address, the point groups, the sensor definitions, the
// firmware headers and the timing values, saved as ModulesPoll.DAT
// (component type 24); the point lookups of each class and the per-module
// configuration lists. The module poller holds one and fills the hooks
// through which a change reaches the bus.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include "devices/ModuleDefinition.h"

struct ModuleDefinitionHooks {
    // The controller definition enables the module bus; unset: disabled.
    std::function<bool()> busEnabled;
    // A defined module was deleted (serial: for the release command).
    std::function<void(uint8_t address, uint32_t serial)> moduleDeleted;
    // A definition with the defined bit was stored: assign its address,
    // initialise it (its configuration list is already rebuilt), scan period 240 s.
    std::function<void(uint8_t address)> moduleDefined;
    // The stored configuration changed (controller event 26 sub-code 24).
    std::function<void()> modified;
    // After a definition was set (CModulesPoll::Start).
    std::function<void()> start;
    // Entries were queued in the module's configuration list.
    std::function<void(uint8_t address)> initListQueued;
    // The module is to be sent its point-group summary.
    std::function<void(uint8_t address)> summaryRequested;
    // The configuration byte of a controller input (3: paired input).
    std::function<uint8_t(unsigned input)> inputConfiguration;
};

// One point of a module as the poller drives it.
struct ModulePoint {
    uint16_t word = 0;      // the point word (type and options)
    uint8_t number = 0;     // the controller number it stands for
    uint8_t paired = 0;     // second input of a paired input (0: none)
    bool hasPaired = false;
    uint8_t Type() const { return PointType(word); }
};

class CModuleDefinitions {
public:
    static constexpr uint32_t kComponentType = 24;
    static constexpr uint32_t kDataSize = sizeof(ModulesPollData);
    static constexpr uint32_t kDefaultBaseTime = 100;
    static constexpr uint8_t kDefaultOfflineTime = 20;
    static constexpr uint8_t kDefaultPerModuleTime = 100;

    CModuleDefinitions();

    ModuleDefinitionHooks hooks;

    const ModulesPollData& Data() const { return *m_data; }
    ModulesPollData& Data() { return *m_data; }
    // The definition of an address 0..63 (null past 63).
    const Rs485ModuleDefinition* Definition(uint8_t address) const;
    bool IsDefined(uint8_t address) const;
    // The highest defined address (0 when none).
    uint8_t HighestDefined() const;

    // ModulesPoll.DAT.
    bool Save() const;
    // Only a whole, valid file of type 24 and size 22088 is taken; anything
    // else leaves every table as it was.
    bool Load();
    void ClearModuleDefinitions();

    // Addresses 2..63 copy the record (true); any other address gives zeros.
    bool GetModuleDefinition(uint8_t address, uint8_t* out224) const;
    // Host command 70 and the web pages; false when ignored (address 0, 1 or
    // past 63, the bus disabled, or the same record).
    bool SetModuleDefinition(uint8_t address, const uint8_t* record224);
    // False when ignored (address 0, 1 or past 63, or not defined).
    bool DeleteModule(uint8_t address);

    // Host command 67: index 0..31, address 0..63, group 0..7; false when ignored.
    bool SetPointGroupDefinition(unsigned index, uint8_t address, uint8_t group, uint8_t type, uint8_t first,
                                 uint8_t door);
    void ClearPointGroupDefinitions();
    // The summary request rule: an undefined module at once; a defined one
    // when it is a point-group module named by a used group (with a number,
    // the group whose first number is the number rounded down to 8).
    void RequestSummary(uint8_t address, int number = -1);
    bool IsPointGroupModule(uint8_t address) const;

    // Module 0..63, sensor 0..3; false when out of range or unchanged.
    bool SetTemperatureDefinition(unsigned module, unsigned sensor, const uint8_t* record24);

    // Point lookups (false when the class has no such point).
    bool GetOutputPoint(uint8_t address, unsigned p, ModulePoint* out) const;
    bool GetInputPoint(uint8_t address, unsigned p, ModulePoint* out) const;
    // The class of a defined module (0 when none) and the kind byte of its
    // output point n (false past its last point): the controller's view.
    uint8_t ModuleType(uint8_t address) const;
    bool PointKind(uint8_t address, unsigned point, uint8_t* kind) const;

    // The configuration list of an address 0..63 (null past 63).
    ModuleInitList* InitList(uint8_t address);
    // Rebuilds the list from the module's class and points (cursor 0).
    void BuildInitList(uint8_t address);
    // A door, input or output definition changed: queue commands 35 (output
    // type given) or 33 (input type given) for the points that cover it.
    void MarkPointDefinitionChanged(uint8_t number, uint8_t outputType, uint8_t inputType);

private:
    void Modified();
    void QueueEntry(uint8_t address, unsigned entry, uint8_t command, uint16_t argument);
    uint8_t InputConfiguration(unsigned input) const;

    std::unique_ptr<ModulesPollData> m_data;
    ModuleInitList m_initLists[kModuleAddresses];
};
