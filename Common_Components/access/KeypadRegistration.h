// Wires the readers' keypads into the card readers, the access decision,
// the doors and the controller.
#pragma once
#include <cstdint>
#include "core/ControllerEvent.h"

class CAccess;
class CController;
class CTimerService;

// Sets the keypad services (settings and event bus of the controller, the
// keypad tick on timers, or on the controller's timer service when null;
// the access decision's sequence state; the doors' floor wait, lock
// integration and output events); lets the readers create and delete their
// keypads; gives the access decision the readers' configurations (when it
// has none yet) and keypads, and the readers the paired-keypad state;
// installs the handlers of controller event 10 (keys) and timer kind 9; and
// applies the reader configurations again so that readers configured
// before get their keypads. Call it after the readers are created and the
// access decision is registered. False for a missing controller.
bool RegisterKeypads(CController* controller, CAccess* access, CTimerService* timers = nullptr);
// The reverse, once the readers (and with them their keypads) are deleted.
void UnregisterKeypads(CController* controller, CAccess* access);

// Controller event 10: the key (low byte of the value) goes to the keypad of
// reader sub when that reader is ready and has one. False when refused: an
// unknown reader, a reader without keypad, a value that is no key code.
bool DispatchKeypadKey(const ControllerEvent& record);
// A fired keypad tick (owner handle) reaches its keypad; false when the
// owner is no keypad's.
bool RouteKeypadTimer(uint32_t owner);
