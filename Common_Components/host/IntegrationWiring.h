// Connects the integration panels to the program: the bridge is created once
// the host links exist (after the links at start-up) and reaches the
// controller, the host command set, the doors, the access decision (and the
// keypads through it) and the card drivers through their hooks.
#pragma once

class CAccess;
class CController;
class CCoreProtocol;
class CIntegration;

// Creates the bridge and connects it: its lock is the component lock; the
// controller's sendToPanels and the owner of component type 25 (save, load,
// factory defaults); message 88 of the host command set; the panel commands
// of the doors, the access decision and keypads, and the card drivers; the
// factory board-data block that panel request 10 hands out. access and
// boardData may be null. The caller owns the result and calls
// CIntegration::EndOfConfiguration once the components have started.
CIntegration* CreateIntegration(CController* controller, CCoreProtocol* protocol, CAccess* access,
                                const void* boardData);
// Disconnects every hook set by CreateIntegration and deletes the bridge.
void ReleaseIntegration(CController* controller, CCoreProtocol* protocol, CAccess* access, CIntegration* integration);
