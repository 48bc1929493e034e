#pragma once
// The controller's reach into the access components: its relay functions,
// the switch to local decisions when the host is lost and back, and the
// component states that the host's status report and the panels read.
class CAccess;
class CController;
class CCoreProtocol;
class CSupervision;

// Once the relays, doors, inputs, outputs, readers and the access decision
// exist. The supervision decides which trouble reports are held back.
void WireControllerRelayFunctions(CController* controller, CAccess* access, CSupervision* supervision);
void WireLocalDecisions(CController* controller, CAccess* access);
// The component-status answer of the host links and the panels' request.
void WireComponentStatus(CController* controller, CCoreProtocol* protocol);
// The status light flashes at every card read.
void WireStatusLight();
