// Start-up wiring of the SPI expansion modules into the controller: the
// ExpansionModules.DAT component owner (type 23, factory default = an empty
// table), controller event 31 (floor outputs changed: Refresh), the output
// refresh of the one-second tick (Refresh), the safe state of a restart
// (AllOutputsOff) and the controller's query for a module type.
#pragma once
#include <cstdint>
#include <functional>
#include "devices/CSpiExpansionModules.h"

class CController;
class CMcuCoProcessor;

// Creates the modules object (its thread started) and installs the hooks.
// Unset services are filled: post = the controller's event queue, exchange =
// the co-processor link's expansion exchange (none without a link). The
// input tamper and trouble setters are called under the component lock.
// alsoOnFloorOutputs runs after Refresh for event 31 (the module poller's
// door points). Returns the object (null without a controller); a second
// call replaces the first object.
CSpiExpansionModules* RegisterSpiExpansionModules(CController* controller, CMcuCoProcessor* link,
                                                  SpiModuleServices services,
                                                  std::function<void(uint16_t door)> alsoOnFloorOutputs = {});
// Removes the hooks and deletes the object.
void UnregisterSpiExpansionModules(CController* controller);
// The registered object, or null.
CSpiExpansionModules* SpiExpansionModules();
// Controller event 23 (a relay's output changed): the output image is built
// again. For RelayOutputServices::moduleRelayOutput.
void SpiModulesRelayOutput(uint16_t relay, uint8_t state);
