// Start-up wiring of the RS-485 module poller into the controller: the
// poller on "com2:" while OSDP mode is off, its 1-second timer (kind 11),
// the owners of ModulesPoll.DAT (component 24) and of the module firmware
// images (component 28), the output refresh, the bus-speed change, and the
// controller's queries for module types and point kinds.
#pragma once
#include <cstdint>
#include <functional>
#include "devices/CModulesPoll.h"

class CController;

struct ModulesPollWiring {
    // The controller objects that module points stand for.
    ModulePointHooks points;
    // The host's module firmware upload (buffer, length, class) and its release.
    std::function<const uint8_t*(uint32_t* length, uint8_t* moduleClass)> firmwareUpload;
    std::function<void()> releaseFirmwareUpload;
    // An image file (its name in /RamDisk/) is gone from the RAM disk.
    std::function<void(const std::string& name)> firmwareFileRemoved;
    // Reached after the poller was created (the new one) or deleted (null).
    std::function<void(CModulesPoll*)> pollerChanged;
};

// Installs the handlers once and creates the poller (OSDP mode off).
// Returns the poller (null without a controller).
CModulesPoll* RegisterModulesPoll(CController* controller, const ModulesPollWiring& wiring);
// Removes the handlers and deletes the poller.
void UnregisterModulesPoll(CController* controller);

// OSDP mode off: the poller on port 2 when none exists, started.
CModulesPoll* EnsureModulePoller(CController* controller);
// OSDP mode on: the poller is deleted.
void DeleteModulePoller(CController* controller);
// The poller, or null.
CModulesPoll* ModulePoller();

// Controller events reaching the poller (nothing without one): 23 a relay's
// output changed; 31 the floors of a door; an output's state message; a
// point definition changed (kind 0 input, 2 output, 3 door).
void ModulesPollRelayOutput(uint16_t relay, uint8_t state);
void ModulesPollUpdateDoorPoints(uint16_t door);
void ModulesPollSetPointState(uint8_t output, const uint8_t* message8);
void ModulesPollPointsChanged(uint8_t kind, uint8_t number);
