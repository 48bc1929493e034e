// Wires the access decision into the controller and the card database.
#pragma once

class CAccess;
class CCardManager;
class CController;
class CEventBuffer;

// Hooks an existing CAccess (made with the same controller and card
// database) into the controller: the event types it serves (5 to 9, 11 to
// 15, 37), the one-second tick, schedule changes (sector resets), the
// doors' second-card timer; and into the card database: the sector hooks,
// the total-count report and forgotten cards. The doors must be registered
// first. False for a missing controller or access object.
bool RegisterAccess(CController* controller, CAccess* access, CCardManager* cards);

// The access decision's door hooks (alarm system, arming window, first
// person in, multi-swipe) reach the doors; the doors' access records and
// pending-card records reach the decision and the card database.
void ConnectAccessToDoors(CAccess* access, CCardManager* cards);

// Makes the one CAccess of the program (cards: the controller's card
// database; events: its event buffer) and registers it. Null when the
// controller is missing.
CAccess* CreateAccess(CController* controller);
