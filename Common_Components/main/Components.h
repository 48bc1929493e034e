#pragma once
#include <memory>

class CAccess;
class CActions;
class CController;
class CCoreProtocol;
class CFirmwareReload;
class CIntegration;
class CSupervision;
class CWebProtocol;
class CZR900PMM;
class ControllerWrapper;

// Installs how the controller creates the components of the other areas.
// Once they are built, the upward services of every area are checked
// (CheckUpwardServices); a missing one refuses the controller's start.
void InstallComponentFactories();

// The single components of the composition, null where not made.
struct CompositionParts {
    CSupervision* supervision = nullptr;
    CZR900PMM* powerMonitor = nullptr;
    CAccess* access = nullptr;
    CActions* actions = nullptr;
    CCoreProtocol* protocol = nullptr;
    CWebProtocol* web = nullptr;
    CFirmwareReload* firmwareReload = nullptr;
    CIntegration* integration = nullptr;
    bool ipHostLink = false;
    std::shared_ptr<ControllerWrapper> osdpListener;
};
CompositionParts CurrentComposition();
