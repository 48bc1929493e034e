// Makes the controller's own host-communication, identity-exchange and
// integration operations the handlers of the one-second tick's hooks and of
// controller events 33, 34 and 38, and of applying a new definition.
#pragma once

class CController;

void InstallHostCommunicationHandlers(CController* controller);
