// Hooks the action table into the controller: the minute and event-key
// runs (controller event 35) and the ActionDefs.DAT component owner.
#pragma once

class CActions;
class CController;

// False for a missing controller or table.
bool RegisterActions(CController* controller, CActions* actions);

// Makes the one action table of the program and registers it; null when
// the controller is missing. The start-up calls CActions::CatchUpAll once
// the doors have applied their definitions.
CActions* CreateActions(CController* controller);
