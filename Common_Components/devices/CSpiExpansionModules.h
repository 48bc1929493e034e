// The expansion modules on the board's SPI expansion port, reached through
// the co-processor: every 250 ms the 32-byte output image of the output
// modules goes out and 32 bytes of input states come back in the same
// exchange. A table of 64 entries (32 output-side positions, then 32
// input-side positions) says which module sits where; it is saved in
// ExpansionModules.DAT (component type 23).
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>
#include "platform/PThreadControl.h"
#include "platform/PThreadEvent.h"
#include "platform/PThreadMutex.h"

struct SpiModuleDefinition {
    uint8_t flag;    // input side: 1 = two bits per input (four per byte)
    uint8_t type;    // SpiModuleType
    uint8_t first;   // first relay, floor or input
    uint8_t extra;   // door of the floors (types 2 and 8)
};
static_assert(sizeof(SpiModuleDefinition) == 4, "SpiModuleDefinition is 4 bytes");
static_assert(offsetof(SpiModuleDefinition, extra) == 3, "extra at 3");

enum SpiModuleType : uint8_t {
    SPI_MODULE_UNDEFINED = 0,
    SPI_MODULE_RELAY_OUTPUT = 1,
    SPI_MODULE_ELEVATOR_OUTPUT = 2,
    SPI_MODULE_PIEZO = 3,
    SPI_MODULE_RED_LED = 4,
    SPI_MODULE_YELLOW_LED = 5,
    SPI_MODULE_GREEN_LED = 6,
    SPI_MODULE_ZONE_INPUT = 7,
    SPI_MODULE_ELEVATOR_INPUT = 8,
};

// What the modules reach outside themselves. Unset hooks read as "not
// there": no relay active, no floor unlocked, no exchange.
struct SpiModuleServices {
    // Relay n exists and is active.
    std::function<bool(unsigned relay)> relayActive;
    // Floor f of door d is unlocked.
    std::function<bool(unsigned door, unsigned floor)> floorUnlocked;
    // The input's tamper and trouble flags (called without the modules' locks held).
    std::function<void(unsigned input, bool on)> setInputTamper;
    std::function<void(unsigned input, bool on)> setInputTrouble;
    // A controller event (type, sub-code, value).
    std::function<void(uint16_t type, uint16_t sub, uint64_t value)> post;
    // One exchange of length bytes with the modules (co-processor command 0x7E).
    std::function<bool(const uint8_t* transmit, uint8_t* receive, unsigned length)> exchange;
};

class CSpiExpansionModules : public PThreadControl {
public:
    static constexpr uint32_t kComponentType = 23;
    static constexpr unsigned kPositions = 32;
    static constexpr unsigned kEntries = 2 * kPositions;
    static constexpr unsigned kTableSize = kEntries * sizeof(SpiModuleDefinition);   // 256
    static constexpr unsigned kExchangePeriodMs = 250;
    static constexpr unsigned kInputsPerPosition = 8;
    // Input state bits.
    static constexpr uint8_t kStateAlarm = 1 << 1;
    static constexpr uint8_t kStateTamper = 1 << 2;
    static constexpr uint8_t kStateTrouble = 1 << 3;

    // Zeroed image and input states; starts the thread when startThread is set.
    explicit CSpiExpansionModules(const SpiModuleServices& services, bool startThread = true);
    const SpiModuleServices& Services() const { return m_services; }
    ~CSpiExpansionModules() override;
    CSpiExpansionModules(const CSpiExpansionModules&) = delete;
    CSpiExpansionModules& operator=(const CSpiExpansionModules&) = delete;

    bool Start() override;
    void Run() override;
    void Cancel() override;

    void GetModuleTable(uint8_t* out256) const;
    void ClearModuleTable();
    void SetModuleTable(const uint8_t* table256, bool apply);
    // Position 0..31, side 0 output / 1 input, type 0..8; false when refused.
    bool SetModuleDefinition(unsigned position, unsigned side, uint8_t type, uint8_t first, uint8_t flag,
                             uint8_t extra);
    // Entry 0..63 (outputs, then inputs).
    SpiModuleDefinition Entry(unsigned index) const;
    // Some entry has this type.
    bool HasModuleType(uint8_t type) const;

    void BuildOutputImage();
    void Refresh();
    void AllOutputsOff();

    bool Save() const;
    bool Load();

    // One exchange now (the thread runs it every 250 ms); false when nothing
    // was exchanged (no entry has a type, or the exchange failed).
    bool Exchange();
    // The output image by position (32 bytes).
    void GetOutputImage(uint8_t* out32) const;
    // Last reported state bits of input j of input-side position p.
    uint8_t InputState(unsigned position, unsigned input) const;

private:
    // Something to do outside the table lock.
    struct Action {
        enum Kind : uint8_t { kPost, kTamper, kTrouble } kind;
        uint16_t type;
        uint16_t sub;
        uint64_t value;
    };
    typedef std::vector<Action> Actions;

    void ModuleTableChanged();
    void DecodeInputs(const uint8_t* received, Actions& actions);
    void InputChange(unsigned position, unsigned input, uint8_t kind, Actions& actions);
    void ApplyTableChanges(Actions& actions);
    void Perform(const Actions& actions);
    void Post(Actions& actions, uint16_t type, uint16_t sub, uint64_t value);
    bool AnyType() const;

    SpiModuleServices m_services;
    std::atomic<bool> m_running;
    std::atomic<bool> m_stop;
    PThreadEvent m_wake;
    mutable PThreadMutex m_imageMutex;
    mutable PThreadMutex m_tableMutex;
    SpiModuleDefinition m_table[kEntries];
    SpiModuleDefinition m_previous[kEntries];
    uint8_t m_image[kPositions];
    // Per input-side position and input: [0] last reported, [1] newly received.
    uint8_t m_inputs[kPositions][kInputsPerPosition][2];
};
