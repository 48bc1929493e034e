// The doors as the controller reaches them for the intrusion-panel
// integrations: their definition (door availability), their lock state and
// the door events a panel asks for.
#pragma once

class CController;

// Call it once the doors are made (RegisterDoors).
void WireIntegrationDoors(CController* controller);
