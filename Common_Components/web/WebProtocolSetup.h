// How the program creates the web link and connects it to the controller.
#pragma once
#include "web/CWebProtocol.h"

class CAccess;

// Creates the web protocol in host-link modes 0 and 4 (null in the other
// modes) and connects it: the owner of component type 32 (save, load,
// factory values), the daylight-saving hook of the controller and the web
// user hooks of the access decision (when access is given). Nothing starts:
// the program loads the definitions and then calls StartWebServices.
CWebProtocol* CreateWebProtocol(CController* controller, const WebProtocolSettings& settings, CAccess* access);

// Disconnects and deletes it (with the other links).
void ReleaseWebProtocol(CController* controller, CWebProtocol* web, CAccess* access);
