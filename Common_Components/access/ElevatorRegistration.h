// Hooks the doors' elevators into the controller: the floor events from the
// module poller (controller event 32), the floor timers (kinds 23 and 24),
// and the access decision (remote floor grants, the pending card of a
// floor-selection record, the activation of a selected floor).
#pragma once

class CAccess;
class CController;

// The doors must be registered first (RegisterDoors). access may be null
// (no access decision: floor inputs decide nothing). False for a missing
// controller.
bool AttachElevators(CController* controller, CAccess* access);
