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
    std::function<void()> clearSpiModules;

    // The RS-485 module poller: present when restartModuleBus is set.
    std::function<void()> restartModuleBus;
    std::function<void(uint8_t address)> deleteModule;
    std::function<void()> startModuleScan;
    std::function<bool()> clearPointGroupDefinitions;
    // The OSDP reader bus's scan.
    std::function<void()> startOsdpScan;
    // The status light is brought up to date.
    std::function<void()> updateStatusIndicator;
    // The IP link's slave poller statistics (when there is no RS-485 link):
    // false when there is no poller.
    std::function<bool(unsigned kind, bool reset)> pollerStatistics;
};
