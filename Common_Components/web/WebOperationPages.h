// Installs the administration page and the firmware-reload operations in the
// web protocol's dispatcher.
#pragma once
#include "web/AdministrationPage.h"

class CFirmwareReload;
class CWebProtocol;

struct WebOperationPageServices {
    AdministrationPageServices administration;
    // Serves "ReloadFirmware" and "ReloadModuleFirmware"; null: they answer
    // {"Result":"Error"}.
    CFirmwareReload* firmwareReload = nullptr;
};

// FunctionCalls "WebGetAdmin" and "WebSaveAdmin"; operation handlers
// "ReloadFirmware" and "ReloadModuleFirmware" (reached through
// CWebProtocol::ProcessWebOperation). The services are copied; the firmware
// reload object must outlive the web protocol's use of it.
void RegisterWebOperationPages(CWebProtocol& web, const WebOperationPageServices& services);
