// Installs the status pages: FunctionCall "WebGetCoStatus" and the
// operations "ModuleStatus", "ModuleSoftReset", "ModuleHardReset" and
// "ControllerStatus" (installed under those names for the operation table;
// the module address is the low 8 bits of "ComponentNumber").
#pragma once
#include "web/CWebStatusPages.h"

void RegisterStatusPages(CWebProtocol& web, const StatusPageSources& sources = StatusPageSources());
