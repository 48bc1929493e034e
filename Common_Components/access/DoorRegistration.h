// Hooks the 16 doors into the controller: their timers, the controller
// events they handle (36: the elevator doors' unlock schedules), schedule
// changes, the armed outputs of the output refresh, the panel partition
// reports and the Doors.DAT component owner.
#pragma once
#include "access/DoorDefinition.h"

class CController;
class CDoor;
class CTimerService;

// Sets the door table, the controller and the timer service the doors use,
// and installs the handlers. False for a missing controller.
bool RegisterDoors(CController* controller, CDoor* const doors[kDoorCount], CTimerService* timerService);
