// The handlers of the web pages, installed on the web link with the parts of
// the controller they reach. The program installs them when it makes its
// web link (CreateCommLinks); the web fuzz targets install the same ones on
// a panel of their own.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include "web/EventsBackupPages.h"

class CActions;
class CController;
class CCoreProtocol;
class CFirmwareReload;
class CIpConfig;
class CWebProtocol;
struct ApplicationImageInfoRecord;

// What the pages reach beyond the web link.
struct WebPageParts {
    CController* controller = nullptr;
    const uint8_t* boardData = nullptr;                        // PCB_DATA; null: none
    const ApplicationImageInfoRecord* application = nullptr;   // null: none
    CActions* actions = nullptr;
    CCoreProtocol* protocol = nullptr;                         // the host command set
    // The IP configuration; unset: the controller's own.
    std::function<CIpConfig*()> ipConfig;
    // The module poller's data and reset requests on the status page;
    // unset: the status page has no module poller.
    std::function<void(uint8_t address, uint64_t* status, uint8_t* identity100)> moduleData;
    std::function<void(uint8_t address, uint32_t requestBits)> postModuleRequest;
};

// What the installed pages keep; it must outlive the web link's handlers.
struct WebPageState {
    std::unique_ptr<CFirmwareReload> firmwareReload;
    WebEventsBackup eventsBackup;
    WebPageState();
    ~WebPageState();
};

// Installs every page handler of the web pages on web (the network
// announcement is not one of them); a second call replaces the state's
// parts.
void RegisterWebPages(CWebProtocol& web, const WebPageParts& parts, WebPageState& state);
