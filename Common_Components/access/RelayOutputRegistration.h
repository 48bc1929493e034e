// Hooks the 256 relays and the 64 outputs into the controller: their
// timers (kind 8 on the second timer list, kind 12), controller event 23
// (the board relays and the expansion modules), the Relays.DAT and
// Outputs.DAT component owners, the output refresh, schedule changes and the
// safe state of a restart; and into the doors and the access decision
// (CDoor::Services().relays and .outputs).
#pragma once
#include <memory>
#include "access/RelayOutputServices.h"
#include "core/IOutputControl.h"

class CController;
class CTimerService;

// Creates the relays and outputs (with their factory definitions), sets the
// services and installs the handlers. Without a timer service the
// controller's is used. Call after RegisterDoors. False for a missing controller.
bool RegisterRelaysAndOutputs(CController* controller, const RelayOutputServices& services,
                              CTimerService* timerService = nullptr);
// The reverse: removes the doors' links, the handlers and owners, and
// deletes the relays and outputs.
void UnregisterRelaysAndOutputs(CController* controller);

// Gives outputs first .. first + count - 1 their driver and applies their
// definitions (start-up and OSDP configuration). Numbers past 63 are skipped.
void AttachOutputControl(std::shared_ptr<IOutputControl> control, unsigned first, unsigned count);
