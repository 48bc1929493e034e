// What the host reports and the maintenance commands reach in components
// that the host area does not hold (the co-processor, the I/O control
// module, inputs, relays, outputs, keypads, the module buses, the actions,
// the access decision's sector counters). The program sets them; an unset
// hook stands for a component that is not there: its report fields are 0,
// a command that needs it does nothing or is refused.
#pragma once
#include <cstdint>
#include <functional>

struct HostInputStatus {
    bool defined = false;
    uint8_t state = 0;          // 0 normal
    uint8_t flags = 0;          // the input section's flag byte
    uint16_t shuntSource = 0;
};

struct HostRelayStatus {
    bool defined = false;
    bool active = false;
    uint16_t activationCode = 0;
    uint8_t activationMode = 0;   // 0..2
};

// What host message 7 reports of one OSDP reader.
struct HostOsdpReaderDetails {
    uint8_t address = 0;
    uint8_t modelVersion = 0;
    uint32_t serialNumber = 0;
    uint32_t vendorCode = 0;
    uint8_t model = 0;
    uint8_t firmwareMajor = 0;
    uint8_t firmwareMinor = 0;
    uint8_t firmwareBuild = 0;
    uint8_t secureChannel = 0;
    uint8_t ledControl = 0;
    uint8_t audibleOutput = 0;
    uint8_t online = 0;
    uint16_t status = 0;
};

struct HostComponentHooks {
    // The co-processor link: false when there is none.
    std::function<bool(uint8_t* result)> coProcessorFirmwareResult;
    // Its identification, 24 bytes (u16, 8, 8, 4, 1, 1).
    std::function<bool(uint8_t* out24)> coProcessorIdentification;
    // The I/O control module's jumper byte, -1 without a module.
    std::function<int()> moduleJumpers;

    // Inputs 0..255 and relays 0..255: false when there is no such component.
    std::function<bool(unsigned input, HostInputStatus* out)> inputStatus;
    std::function<bool(unsigned relay, HostRelayStatus* out)> relayStatus;
    // Doors: armed alarm partition; the door reader's keypad is locked out.
    std::function<bool(unsigned door)> doorArmed;
    std::function<bool(unsigned door)> keypadLockedOut;
    // Clears the lockout of the door reader's keypad; false without a keypad.
    std::function<bool(unsigned door)> resetKeypadLockout;

    // The access decision: cards counted in sector 0..8, and the cancel of
    // its pending sector-count report.
    std::function<uint32_t(unsigned sector)> sectorCount;
    std::function<void()> cancelSectorCountReport;

    // Factory definitions of whole families.
    std::function<void()> setDefaultInputs;
    std::function<void()> setDefaultRelays;
    std::function<void()> setDefaultOutputs;
    std::function<void()> clearActions;
    // False when there are no SPI expansion modules.
    std::function<bool()> clearSpiModules;

    // The RS-485 module poller: present when restartModuleBus is set.
    std::function<void()> restartModuleBus;
    std::function<void(uint8_t address)> deleteModule;
    std::function<void()> startModuleScan;
    std::function<bool()> clearPointGroupDefinitions;
    // Host commands 67 to 75 and 98 on the module buses: false when the
    // component refused the record or is not there.
    // The SPI expansion modules: position 0..31, side 0 output / 1 input.
    std::function<bool(unsigned position, unsigned side, uint8_t type, uint8_t first, uint8_t flag, uint8_t bank)>
        setSpiModuleDefinition;
    // The RS-485 module poller (unset: there is no module bus).
    std::function<bool(unsigned index, uint8_t address, uint8_t group, uint8_t type, uint8_t first, uint8_t bank)>
        setModulePointGroup;
    std::function<bool(unsigned module, unsigned sensor, const uint8_t* record24)> setModuleTemperature;
    std::function<bool(uint8_t address, const uint8_t* record224)> setRs485ModuleDefinition;
    std::function<void(uint8_t address, uint32_t serial)> requestModuleIdentification;
    std::function<void(uint8_t address, unsigned request)> postModuleRequest;
    std::function<void()> requestNetworkDefinitionUpdate;
    // Message 7: the 100-byte identification of a module (out100 zeroed by
    // the caller); false when there is no module poller.
    std::function<bool(uint8_t address, uint32_t serial, uint8_t* out100)> moduleIdentification;
    // Message 7 in OSDP mode: false when no reader has that address.
    std::function<bool(uint8_t address, HostOsdpReaderDetails* out)> osdpReaderDetails;
    // The OSDP reader bus's scan.
    std::function<void()> startOsdpScan;
    // The status light is brought up to date.
    std::function<void()> updateStatusIndicator;
    // The IP link's slave poller statistics (when there is no RS-485 link):
    // false when there is no poller.
    std::function<bool(unsigned kind, bool reset)> pollerStatistics;
};
