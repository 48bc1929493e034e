// The program's composition: the controller core reaches the components of
// the higher areas only through the factories installed here.
#include "core/main/Components.h"

#include "access/AccessRegistration.h"
#include "access/CAccess.h"
#include "access/CBoardInputs.h"
#include "access/CCardReader.h"
#include "access/CCardManager.h"
#include "access/KeypadRegistration.h"
#include "access/RelayOutputRegistration.h"
#include "access/CDoor.h"
#include "access/DoorRegistration.h"
#include "core/CController.h"
#include "core/CIpConfig.h"
#include "core/CSupervision.h"
#include "core/HostCommunicationHandlers.h"
#include "core/main/ReaderWiring.h"
#include "core/main/Startup.h"
#include "platform/DebugLog.h"
#include "devices/CMcuCoProcessor.h"
#include "devices/CZR900ICM.h"
#include "devices/CZR900PMM.h"
#include "devices/SupervisionDevices.h"
#include "devices/McuOutputsAttach.h"
#include "host/CCoreProtocol.h"
#include "host/CSerialHostLinks.h"
#include "host/FirmwareDownloadWiring.h"
#include "osdp/OsdpAttach.h"

namespace {

// The board lock outputs of the doors are the I/O control module's.
class IoModuleLocks : public IDoorLockDevice {
public:
    // The module must exist before the adapter does, since both overrides call through the pointer
    // without a test.
    explicit IoModuleLocks(CZR900ICM* icm) : m_icm(icm) {}
    bool SetLockOutput(uint8_t lock, uint8_t state) override { return m_icm->SetLockOutput(lock, state); }
    uint8_t ReadDoorStatus(uint8_t door) override { return m_icm->ReadDoorStatus(door); }

private:
    // Borrowed: the adapter has no destructor that deletes the module, so the module has to
    // outlive it.
    CZR900ICM* m_icm;
};

// The captureless lambdas below reach the components through these pointers. Each stays null until
// CreateComponents or CreateCommLinks sets it, which is why several hooks test for null first.
CZR900ICM* g_icm = nullptr;
IoModuleLocks* g_locks = nullptr;
CAccess* g_access = nullptr;
CZR900PMM* g_pmm = nullptr;
CSupervision* g_supervision = nullptr;
CCoreProtocol* g_protocol = nullptr;
CSerialHostLinks* g_serialLinks = nullptr;

// The host links of the host-link mode, sharing one host command set.
void CreateCommLinks(CController* controller)
{
    // Without an IP configuration there is no zeroconf, and definition.hostLinkMode keeps the
    // value it already has.
    if (CIpConfig* ip = controller->IpConfig()) {
        ip->StartZeroconf();
        controller->definition.hostLinkMode = ip->GetLinkMode();
    }
    // Made before the serial links and the firmware download wiring, because both are handed this
    // pointer.
    g_protocol = new CCoreProtocol();
    g_protocol->SetBoardData(g_PcbData);
    g_protocol->SetApplicationImageInfo(&ApplicationImageInfo);
    HostComponentHooks& hooks = g_protocol->ComponentHooks();
    // With no co-processor the hook returns false and leaves *result untouched, so the result may
    // be used only after true.
    hooks.coProcessorFirmwareResult = [](uint8_t* result) {
        if (g_McuCoProcessor == nullptr)
            return false;
        *result = g_McuCoProcessor->GetFirmwareUpdateResult();
        return true;
    };
    hooks.coProcessorIdentification = [](uint8_t* out) {
        if (g_McuCoProcessor == nullptr)
            return false;
        g_McuCoProcessor->GetIdentification(out);
        return true;
    };
    // -1 means that no module object exists. The jumper value is cast to int so that both answers
    // share one return type.
    hooks.moduleJumpers = [] { return g_icm != nullptr ? static_cast<int>(g_icm->ReadJumpers()) : -1; };
    hooks.sectorCount = [](unsigned sector) { return g_access != nullptr ? g_access->GetSectorCount(sector) : 0u; };
    hooks.cancelSectorCountReport = [] {
        if (g_access != nullptr)
            g_access->CancelSectorCountReport();
    };
    // The handler is looked up at each call, so one that is set later still takes effect and an
    // empty one is skipped.
    hooks.updateStatusIndicator = [controller] {
        if (controller->onStatusIndicator)
            controller->onStatusIndicator();
    };
    g_serialLinks = new CSerialHostLinks(controller, g_protocol);
    g_protocol->onHostCommunicationRestored = [controller] { controller->HostCommunicationRestored(); };
    // The lambda ignores its argument. The serial links are told first, then the protocol drops
    // its host state.
    controller->hostLinkHooks.serialLinkLost = [](bool) {
        g_serialLinks->OnHostCommunicationLost();
        g_protocol->ClearHostState();
    };
    RegisterFirmwareDownload(controller, g_protocol);
    controller->onStartLinks = [controller] {
        // The runtime variables have been loaded: a file kept for later is
        // still pending.
        g_protocol->RestorePendingFirmwareFlags();
        // A failed start is only logged; the address watcher below is started all the same.
        if (!g_serialLinks->Start())
            ZR5_LOG(3, "a serial host link did not start\n");
        if (controller->IpConfig() != nullptr)
            controller->IpConfig()->StartWatcher();
    };
}

// The component tables of the controller and the services they share.
void CreateComponents(CController* controller)
{
    WireCardReaders(controller, g_McuCoProcessor);
    // The module comes before the lock adapter and the relay setter, which both take its pointer.
    g_icm = CreateIoControlModule();
    g_locks = new IoModuleLocks(g_icm);
    // Asks the controller's door table at each call, so a door counts as existing only once
    // SetDoor has entered it below.
    CZR900ICM::s_doorExists = [controller](unsigned door) { return controller->Door(door) != nullptr; };

    CBoardInputs* inputs = new CBoardInputs(controller);
    // The handler keeps the plain inputs pointer, and the door services below share the same
    // object.
    controller->SetEventHandler(CONTROLLER_EVENT_INPUT,
                                [inputs](const ControllerEvent& e) { inputs->ProcessInputEvent(e.sub, e.value); });

    DoorServices services;
    services.lockDevice = g_locks;
    services.inputs = inputs;
    // The middle argument is dropped; only the code and the data reach the event record.
    services.record = [controller](uint8_t code, uint8_t, const uint8_t* data16) {
        controller->AddEventRecord(code, data16);
    };
    // Services and timer service are static settings of CDoor and have to be in place before the
    // loop calls Create.
    CDoor::SetServices(services);
    // A door starts its periodic timer when it is made.
    CDoor::SetTimerService(controller->TimerService());
    CDoor* doors[kDoorCount];
    for (unsigned n = 0; n < kDoorCount; ++n) {
        doors[n] = CDoor::Create(n);
        controller->SetDoor(n, doors[n]);
    }
    RegisterDoors(controller, doors, controller->TimerService());
    RelayOutputServices relayServices;
    relayServices.setBoardRelay = BoardRelaySetter(g_icm);
    RegisterRelaysAndOutputs(controller, relayServices);
    // Without a co-processor no output control is attached here.
    if (g_McuCoProcessor != nullptr)
        AttachOutputControl(AttachMcuOutputs(g_McuCoProcessor), 0, 16);
    // Access is made before the keypads, which are registered with it.
    g_access = CreateAccess(controller);
    RegisterKeypads(controller, g_access);
    g_pmm = CreatePowerMonitor(g_PcbData);
    SupervisionDevices supervisionDevices;
    ConnectSupervisionDevices(supervisionDevices, g_pmm, g_McuCoProcessor);
    // Asks for readers 0 to 15 one by one; a number without a reader gives null and is passed
    // over.
    supervisionDevices.applyReaderConfigurations = [] {
        for (unsigned r = 0; r < 16; ++r)
            if (CCardReader* reader = CCardReader::GetReader(r))
                reader->ApplyConfiguration();
    };
    supervisionDevices.boardDataValid = [] { return g_PcbData != nullptr; };
    supervisionDevices.applicationState = [] { return ApplicationImageInfo.status; };
    g_supervision = CreateSupervision(controller, supervisionDevices);
    // Has to come before SetAccess, because g_protocol is made inside this call.
    CreateCommLinks(controller);
    g_protocol->SetAccess(g_access);
    InstallHostCommunicationHandlers(controller);
    // Stored here and run later by the controller. The controller's own definition is applied
    // first, then that of each existing door, and the module's initial states are read last.
    controller->onStartComponents = [controller]() {
        controller->ApplyControllerDefinition();
        for (unsigned n = 0; n < kDoorCount; ++n)
            if (controller->Door(n) != nullptr)
                controller->Door(n)->ApplyDefinition();
        g_icm->ReadInitialStates();
        return false;
    };
}

}  // namespace

// Only stores hooks and factories and creates no component itself, so it has to run before a
// controller uses them.
void InstallComponentFactories()
{
    CIpConfig::s_hooks.boardData = [] { return static_cast<const uint8_t*>(g_PcbData); };
    // The IP configuration already exists when CreateComponents runs, so this hook can be asked
    // while g_icm is still null and then answers -1.
    CIpConfig::s_hooks.moduleJumpers = [] { return g_icm != nullptr ? static_cast<int>(g_icm->ReadJumpers()) : -1; };
    CController::s_createComponents = CreateComponents;
    CController::s_attachOsdpSide = AttachOsdpSide;
    CController::s_createCardManager = [](CController* controller) {
        // The manager is registered with its owner code before the controller receives it.
        CCardManager* manager = new CCardManager(controller);
        RegisterCardManagerOwner(controller, manager);
        controller->SetCardManager(manager);
    };
}
