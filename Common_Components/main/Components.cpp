// The program's composition: the controller core reaches the components of
// the higher areas only through the factories installed here.
#include "main/Components.h"

#include "access/AccessRegistration.h"
#include "access/CAccess.h"
#include "access/ActionsRegistration.h"
#include "access/CActions.h"
#include "access/CCardReader.h"
#include "access/CElevator.h"
#include "access/CRelay.h"
#include "access/ElevatorRegistration.h"
#include "access/CCardManager.h"
#include "access/KeypadRegistration.h"
#include "access/RelayOutputRegistration.h"
#include "access/CDoor.h"
#include "access/CDoorInputs.h"
#include "access/CInput.h"
#include "access/CKeypad.h"
#include "access/COutput.h"
#include "access/DoorRegistration.h"
#include "access/InputRegistration.h"
#include "core/CController.h"
#include "core/CIpConfig.h"
#include "core/CRamdiskBackup.h"
#include "core/RamdiskBackupWiring.h"
#include "core/VarlixSystem.h"
#include "core/CSupervision.h"
#include "core/HostCommunicationHandlers.h"
#include "main/ControllerWiring.h"
#include "main/FactoryTestWiring.h"
#include "main/IntegrationDoorWiring.h"
#include "main/OsdpWiring.h"
#include "main/ProgramStop.h"
#include "main/ReaderWiring.h"
#include "main/Startup.h"
#include "main/UpwardServices.h"
#include "main/WebPageWiring.h"
#include "platform/AtomicPointer.h"
#include "platform/BoardPath.h"
#include "platform/BoundedMemory.h"
#include "platform/CMemoryAllocation.h"
#include "platform/CWatchdog.h"
#include "platform/SystemMemory.h"
#include "platform/DebugLog.h"
#include "devices/CMcuCoProcessor.h"
#include "devices/CZR900ICM.h"
#include "devices/CZR900PMM.h"
#include "devices/SupervisionDevices.h"
#include "devices/McuOutputsAttach.h"
#include "devices/CSpiExpansionModules.h"
#include "devices/SpiModulesRegistration.h"
#include "devices/CModulesPoll.h"
#include "devices/ModulesPollRegistration.h"
#include "host/CCoreProtocol.h"
#include "host/CCorvaneIP.h"
#include "host/CZRPoll.h"
#include "host/CIntegration.h"
#include "host/IntegrationWiring.h"
#include "host/CloudLink.h"
#include "host/CMQTT.h"
#include "web/WebProtocolSetup.h"
#include "web/SsdpAnnouncements.h"
#include "host/CSerialHostLinks.h"
#include "host/FirmwareDownloadWiring.h"
#include "osdp/ControllerWrapper.h"
#include "osdp/OsdpAttach.h"
#include "osdp/OsdpController.h"
#include "platform/MutexLocker.h"

namespace {

// The board lock outputs of the doors are the I/O control module's.
class IoModuleLocks : public IDoorLockDevice {
public:
    // The adapter borrows the module: it neither deletes it nor tests it, and both overrides call
    // straight through the pointer. The module therefore has to exist before the adapter is handed
    // to the doors and stay alive as long as they use it.
    explicit IoModuleLocks(CZR900ICM* icm) : m_icm(icm) {}
    bool SetLockOutput(uint8_t lock, uint8_t state) override { return m_icm->SetLockOutput(lock, state); }
    uint8_t ReadDoorStatus(uint8_t door) override { return m_icm->ReadDoorStatus(door); }

private:
    CZR900ICM* m_icm;
};

// These pointers are null until CreateComponents fills them. Callbacks installed earlier, such as
// the jumper hook of the IP configuration, can run before that, which is why they test the pointer
// on each call instead of capturing its value.
CZR900ICM* g_icm = nullptr;
IoModuleLocks* g_locks = nullptr;
CAccess* g_access = nullptr;
CActions* g_actions = nullptr;
std::shared_ptr<ControllerWrapper> g_osdpListener;

// The relays' view of an input: its effective state and its relay links.
RelayLinkOfInput LinkView(uint8_t relayFlag, uint8_t groupFlag, uint16_t number, uint8_t temporary)
{
    RelayLinkOfInput v;
    v.relayFlag = relayFlag;
    v.groupFlag = groupFlag;
    v.number = number;
    v.temporary = temporary;
    return v;
}

bool InputLinksOf(unsigned number, InputRelayLinks* out)
{
    CInput* input = CInput::GetInput(number);
    // For an unknown input number or a null target the answer is false and nothing is written, so
    // the caller must not read the structure after a false result.
    if (input == nullptr || out == nullptr)
        return false;
    const InputDefinition& d = input->Definition();
    // An input without a definition does not count as in alarm, whatever its effective state is.
    // Trouble and tamper are passed on without that condition.
    out->alarm = d.defined != 0 && input->GetEffectiveState() == CInput::kStateAlarm;
    out->trouble = input->IsInTrouble();
    out->tamper = input->IsInTamper();
    // Three of the links are stored as complete records and go through this helper. The event link
    // is held in separate fields of the definition and has no temporary value there, so it is
    // built by hand with 0 in that place.
    auto from = [](const InputRelayLink& l) { return LinkView(l.relayFlag, l.groupFlag, l.relayOrGroupNumber, l.temporary); };
    out->activate = from(d.activateLink);
    out->inputEvent = LinkView(d.eventLinkRelay, d.eventLinkGroup, d.eventLinkNumber, 0);
    out->troubleLink = from(d.troubleLink);
    out->tamperLink = from(d.tamperLink);
    return true;
}

// The inputs drive relays through their links.
void ConnectInputsToRelays()
{
    // The hooks are written into the service set the inputs already hold. WireInputs installs a
    // set whose relay hooks are still empty, so this function has to run after it; in the other
    // order the links would be lost again.
    InputRelayHooks& hooks = CInput::Services().relays;
    // A single relay is looked up here and an unknown number is dropped without a report. The
    // group and link variants below hand the number unchecked to static functions of the relay
    // class.
    hooks.eventAction = [](uint16_t relay, bool on, bool pulse, uint16_t code, uint32_t time) {
        if (CRelay* r = CRelay::Get(relay))
            r->EventAction(on, pulse, code, time, false);
    };
    hooks.groupEventAction = [](uint16_t group, bool on, bool pulse, uint16_t code, uint32_t time) {
        CRelay::GroupEventAction(group, on, pulse, code, time, false);
    };
    hooks.linkAction = [](uint16_t relay, bool on, bool pulse, uint16_t code, uint32_t time, uint8_t option,
                          bool enabled) { CRelay::LinkAction(relay, on, pulse, code, time, option, enabled, false); };
    hooks.groupLinkAction = [](uint16_t group, bool on, bool pulse, uint16_t code, uint32_t time, uint8_t option) {
        CRelay::GroupLinkAction(group, on, pulse, code, time, option, false);
    };
}
// Read by the backup thread while the Execute thread creates it.
AtomicPointer<CZR900PMM> g_pmm;
CSupervision* g_supervision = nullptr;
CCoreProtocol* g_protocol = nullptr;
// CreateCommLinks fills one of these two, depending on the product mode, and leaves the other
// empty. Code that uses either one has to test it first.
std::unique_ptr<CCorvaneIP> g_ipLink;
std::unique_ptr<CMQTT> g_cloud;
CWebProtocol* g_web = nullptr;
CIntegration* g_integration = nullptr;

CSerialHostLinks* g_serialLinks = nullptr;

// The web pages' firmware reload and events and backup parts.
WebPageState g_webPages;

// The host link that won in mode 0 retires the others: the serial links
// (serialLinks, their own rule), the IP link in modes 1, 2 and 4, the web
// link in modes 1, 2, 3 and 5. True when an IP link remains in service.
std::function<bool(uint8_t)> ExcludeNetworkLinks(CController* controller, std::function<bool(uint8_t)> serialLinks)
{
    // The earlier handler is captured by value, so it still runs once this function has taken its
    // place. Mode 1 retires both the IP and the web link; mode 4 retires the IP link and keeps the
    // web link; modes 3 and 5 retire the web link and keep the IP link; mode 0 retires neither.
    return [controller, serialLinks](uint8_t mode) {
        if (serialLinks)
            serialLinks(mode);
        if (g_ipLink && (mode == 1 || mode == 2 || mode == 4)) {
            // The link is taken out of the controller before it is retired, but the object itself
            // stays in g_ipLink until the links are deleted. Other callbacks can thus still reach
            // it and have to ask IsRetired, not merely whether the pointer is set.
            ReleaseIpHostLink(controller, g_ipLink.get());
            g_ipLink->Retire();
        }
        if (g_web != nullptr && (mode == 1 || mode == 2 || mode == 3 || mode == 5))
            g_web->Retire();
        // The result of the serial handler is dropped; only the IP link decides the answer. It is
        // false when the link was retired and also when none was created, as in the cloud product
        // mode.
        return g_ipLink && !g_ipLink->IsRetired();
    };
}

// What the host's maintenance command resets in the component families.
void WireMaintenance(HostComponentHooks& hooks)
{
    hooks.setDefaultInputs = [] { CInput::SetDefaultDefinitions(); };
    hooks.setDefaultRelays = [] { CRelay::SetDefaultDefinitions(); };
    hooks.setDefaultOutputs = [] { COutput::SetDefaultDefinitions(); };
    hooks.clearActions = [] {
        if (g_actions != nullptr)
            g_actions->ClearAll();
    };
    // False tells the caller that there is no expansion module object and hence no table to clear.
    // The keypad hook below answers in the same way for an unknown reader and for a reader without
    // a keypad.
    hooks.clearSpiModules = [] {
        CSpiExpansionModules* spi = SpiExpansionModules();
        if (spi == nullptr)
            return false;
        spi->ClearModuleTable();
        return true;
    };
    hooks.resetKeypadLockout = [](unsigned reader) {
        CCardReader* r = CCardReader::GetReader(reader);
        if (r == nullptr || r->GetKeypad() == nullptr)
            return false;
        r->GetKeypad()->ResetLockout();
        return true;
    };
}

// The host links of the host-link mode, sharing one host command set.
void CreateCommLinks(CController* controller)
{
    if (CIpConfig* ip = controller->IpConfig()) {
        ip->StartZeroconf();
        // The configured mode must be in the definition before the rest of this function runs,
        // because the first onApplyLinkMode call and the decision to wait for Ethernet both read
        // it from there. Without an IP configuration the mode already in the definition is used.
        controller->definition.hostLinkMode = ip->GetLinkMode();
    }
    // The one protocol object is shared by the serial, IP and cloud links and by the web pages.
    // onDeleteCommLinks deletes links but leaves this object in place, so callbacks such as
    // serialLinkLost use it without a test.
    g_protocol = new CCoreProtocol();
    g_protocol->SetBoardData(g_PcbData);
    g_protocol->SetApplicationImageInfo(&ApplicationImageInfo);
    HostComponentHooks& hooks = g_protocol->ComponentHooks();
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
    // -1 means that there is no I/O control module, which keeps that case apart from a reading in
    // which no jumper is set.
    hooks.moduleJumpers = [] { return g_icm != nullptr ? static_cast<int>(g_icm->ReadJumpers()) : -1; };
    hooks.sectorCount = [](unsigned sector) { return g_access != nullptr ? g_access->GetSectorCount(sector) : 0u; };
    hooks.cancelSectorCountReport = [] {
        if (g_access != nullptr)
            g_access->CancelSectorCountReport();
    };
    // The handler is looked up on the controller at each call, so one that is installed or
    // replaced after this point is the one that runs.
    hooks.updateStatusIndicator = [controller] {
        if (controller->onStatusIndicator)
            controller->onStatusIndicator();
    };
    WireMaintenance(hooks);
    // The record is cleared first because the product mode is decided from it even when there is
    // no IP configuration to fill it in; otherwise the choice would rest on undefined bytes.
    _VarlixSystem record{};
    if (CIpConfig* ip = controller->IpConfig())
        ip->GetIpBlock(&record);
    if (IsCloudProductMode(record)) {
        ZR5_LOG(5, "We are in ZR_MODE_TEMBRA !!!\n");
        g_cloud = CreateCloudLink(record, g_protocol, controller->IpConfig());
    } else {
        ZR5_LOG(5, "We are in ZR_MODE_CORVANE !!!\n");
        // The slave poller belongs to this branch alone. onDeleteCommLinks releases it together
        // with the IP link, after that link has been destroyed.
        RegisterSlavePoller(controller, g_protocol);
        g_ipLink = CreateIpHostLink(controller, g_protocol, false);
    }
    // The host-link mode decides whether the IP link takes host traffic
    // (modes 0 and 3; in mode 5 it stays closed): set now, again when the
    // loaded or factory definition settles the mode, and when a link fixes it.
    controller->onApplyLinkMode = [](uint8_t linkMode) {
        // A retired link is passed over, so a later change of mode cannot open again what
        // ExcludeNetworkLinks has taken out of service.
        if (g_ipLink && !g_ipLink->IsRetired())
            g_ipLink->EnableTcpClient(linkMode == kLinkModeAutomatic || linkMode == kLinkModeIp);
    };
    controller->onApplyLinkMode(controller->definition.hostLinkMode);
    // Modes that reach the host or the cloud over Ethernet wait for its link.
    const uint8_t mode = controller->definition.hostLinkMode;
    // The wait comes after the IP or cloud link was created but before anything is started, since
    // starting is left to onStartLinks. Modes that are not named here go on without waiting for
    // the network.
    if (mode == kLinkModeAutomatic || mode == kLinkModeIp || mode == kLinkModeNone)
        CController::WaitForEthernet();
    g_serialLinks = new CSerialHostLinks(controller, g_protocol);
    WebProtocolSettings webSettings;
    webSettings.controller = controller;
    webSettings.boardData = g_PcbData;
    // The actions and the access component are handed over as plain pointers at this moment.
    // CreateComponents therefore has to create both before it calls this function.
    webSettings.actions = g_actions;
    g_web = CreateWebProtocol(controller, webSettings, g_access);
    // Without a web protocol object neither the pages nor the announcer are registered, and g_web
    // stays null for the later tests.
    if (g_web != nullptr) {
        WebPageParts pages;
        pages.controller = g_Controller;
        pages.boardData = g_PcbData;
        pages.application = &ApplicationImageInfo;
        pages.actions = g_actions;
        pages.protocol = g_protocol;
        // The status page's expansion modules: whichever poller runs when
        // the page asks (none: the page answers as for a panel without).
        pages.moduleData = [](uint8_t address, uint64_t* status, uint8_t* identity100) {
            CModulesPoll* poller = ModulePoller();
            if (poller == nullptr)
                return;
            // The lock is held over both reads so that the status and the identification come from
            // the same state of the poller. If there is no poller, the function has already
            // returned and both targets keep what the caller put there.
            MutexLocker lock(poller->Lock());
            *status = poller->GetModuleStatus(address);
            poller->GetModuleIdentification(address, identity100, 0);
        };
        pages.postModuleRequest = [](uint8_t address, uint32_t requestBits) {
            CModulesPoll* poller = ModulePoller();
            // Each set bit becomes one request numbered by its position: 0x05 posts requests 0 and
            // 2. Without a poller the loop condition fails at once and the requests are dropped.
            for (unsigned n = 0; poller != nullptr && n < 32; ++n)
                if (requestBits & (1u << n))
                    poller->PostModuleRequest(address, n);
        };
        RegisterWebPages(*g_web, pages, g_webPages);
        RegisterSsdpAnnouncer(*g_web, g_PcbData);
    }
    // The argument is evaluated before the assignment, so the handler installed so far is the one
    // that gets wrapped. Assigning a new function here without passing the old one would switch
    // off the rule of the serial links.
    controller->onRemoveExcludedLinks = ExcludeNetworkLinks(controller, controller->onRemoveExcludedLinks);
    g_protocol->onHostCommunicationRestored = [controller] { controller->HostCommunicationRestored(); };
    // The flag passed by the caller is not used. The serial links may already be deleted, so they
    // are tested; the host state is cleared in either case.
    controller->hostLinkHooks.serialLinkLost = [](bool) {
        if (g_serialLinks != nullptr)
            g_serialLinks->OnHostCommunicationLost();
        g_protocol->ClearHostState();
    };
    // The integration goes first because it was built on the protocol and the access component and
    // is released through them. The IP and web links are detached from the controller as part of
    // their removal. Each pointer ends up null, so callbacks that test them see no link, and a
    // second call finds nothing left to delete.
    controller->onDeleteCommLinks = [controller] {
        if (g_integration != nullptr) {
            ReleaseIntegration(controller, g_protocol, g_access, g_integration);
            g_integration = nullptr;
        }
        if (g_ipLink) {
            ReleaseIpHostLink(controller, g_ipLink.get());
            g_ipLink.reset();
            ReleaseSlavePoller(controller, g_protocol);
        }
        delete g_serialLinks;
        g_serialLinks = nullptr;
        g_cloud.reset();
        if (g_web != nullptr) {
            ReleaseWebProtocol(controller, g_web, g_access);
            g_web = nullptr;
        }
    };
    RegisterFirmwareDownload(controller, g_protocol);
    controller->onStartLinks = [controller] {
        // The runtime variables have been loaded: a file kept for later is
        // still pending.
        g_protocol->RestorePendingFirmwareFlags();
        // A link that fails to start is only logged, here and for the IP link and web services
        // below. The remaining links are still started, so one failing port does not keep the host
        // from reaching the controller another way.
        if (g_serialLinks != nullptr && !g_serialLinks->Start())
            ZR5_LOG(3, "a serial host link did not start\n");
        if (g_ipLink) {
            if (!g_ipLink->Start())
                ZR5_LOG(3, "the IP host link did not start\n");
            // The serial links already run and may fix the mode.
            uint8_t mode;
            {
                // The mode is copied under the component lock, because a running serial link may
                // be changing it. The inner block ends the lock before onApplyLinkMode is called,
                // so the TCP client is not switched while the lock is held.
                MutexLocker lock(controller->ComponentLock());
                mode = controller->definition.hostLinkMode;
            }
            // If a serial link has fixed the mode to 1 in the meantime, this call closes the TCP
            // client, since 1 is neither the automatic nor the IP mode. For a link that has been
            // retired it does nothing.
            controller->onApplyLinkMode(mode);
        }
        if (g_cloud)
            g_cloud->StartThread();
        if (g_web != nullptr && !g_web->StartWebServices())
            ZR5_LOG(3, "the web services did not start\n");
        if (controller->IpConfig() != nullptr)
            controller->IpConfig()->StartWatcher();
    };
}

// The 256 inputs; the board's inputs 0 to 15 are the co-processor's, which
// reads their definitions and keeps their auxiliary, tamper and trouble flags.
// The relay links stay unset until the relays exist.
void WireInputs(CController* controller, CMcuCoProcessor* link)
{
    // The inputs are created before their services are set, and both come before the co-processor
    // hooks below, which look up the inputs by number.
    CreateInputs(controller);
    InputServices services;
    services.controller = controller;
    services.configureHardware = [link](uint16_t input) {
        // Input 15 can be passed on to the co-processor, while input 16 gives false straight away.
        // False also results when the co-processor is absent or not enabled, so the caller learns
        // that no hardware was configured.
        return link != nullptr && input < kMcuInputCount && link->IsEnabled() && link->ConfigureInput(input);
    };
    // The doors' alarm-system interface sees every input report and holds
    // the shunts of its links.
    services.doorAlarmInputs = [](uint16_t input) { CDoor::AlarmInputReport(input); };
    services.doorShuntSource = [](uint16_t input) { return CDoor::AlarmShuntSource(input); };
    services.pointDefinitionChanged = [](uint16_t input) {
        // The range test has to come before the cast: the poller takes an 8-bit number, and an
        // input number of 256 would otherwise arrive as 0 and report a change of the wrong point.
        if (input < CInput::kInputCount)
            ModulesPollPointsChanged(0, static_cast<uint8_t>(input));
    };
    CInput::SetServices(services);
    if (link == nullptr)
        return;
    link->hooks.inputDefinition = [](unsigned input, uint8_t* definition, unsigned size) {
        CInput* in = CInput::GetInput(input);
        if (in == nullptr || definition == nullptr)
            return false;
        // The smaller of the two sizes is copied. A buffer of 4 bytes receives the first 4 bytes
        // of the definition; in a buffer larger than the definition the bytes behind it are left
        // as they were, so the caller has to clear them if it reads them.
        unsigned n = size < sizeof(InputDefinition) ? size : static_cast<unsigned>(sizeof(InputDefinition));
        kmemcpy_s(definition, size, &in->Definition(), n);
        return true;
    };
    link->hooks.inputConfiguration = [](unsigned input) {
        CInput* in = CInput::GetInput(input);
        return in != nullptr ? in->GetConfiguration() : static_cast<uint8_t>(0);
    };
    link->hooks.setInputSupervision = [](unsigned input, bool on) {
        if (CInput* in = CInput::GetInput(input))
            in->SetAuxiliaryFlag(on);
    };
    link->hooks.setInputTamper = [](unsigned input, bool on) {
        if (CInput* in = CInput::GetInput(input))
            in->SetTamper(on);
    };
    link->hooks.setInputTrouble = [](unsigned input, bool on) {
        if (CInput* in = CInput::GetInput(input))
            in->SetTrouble(on);
    };
}

// The RS-485 module poller: its points reach the relays, outputs, doors,
// inputs and readers; the host's module firmware commands reach it.
ModulesPollWiring ModulePollerWiring(CCoreProtocol* protocol)
{
    // The point hooks fetch each component by number when they are called and capture no component
    // pointers. A number without a component gives a neutral answer, false or 0, or the call is
    // ignored.
    ModulesPollWiring w;
    ModulePointHooks& p = w.points;
    p.relayOn = [](unsigned relay) {
        CRelay* r = CRelay::Get(relay);
        return r != nullptr && r->GetOutput() != 0;
    };
    p.outputStateMessage = [](unsigned output, uint8_t* message8) {
        COutput* o = COutput::Get(output);
        if (o != nullptr)
            o->CopyStateMessage(message8);
        return o != nullptr;
    };
    p.outputDefinitionByte1 = [](unsigned output) -> uint8_t {
        COutput* o = COutput::Get(output);
        if (o == nullptr)
            return 0;
        OutputDefinition d;
        o->GetDefinition(&d);
        // The byte is taken by its position in the definition record, not by a field name. Moving
        // or resizing the first fields of OutputDefinition would change what the module poller
        // receives without any message from the compiler.
        return reinterpret_cast<const uint8_t*>(&d)[1];
    };
    p.doorLockState = [](unsigned door) -> uint8_t {
        CDoor* d = CDoor::GetDoor(door);
        // A door that does not exist is reported as 0, the same value as a locked one, so an
        // unknown number cannot make a module release a lock.
        return d != nullptr && d->IsUnlocked() ? 1 : 0;
    };
    p.doorLockOutputMode = [](unsigned door) -> uint8_t {
        CDoor* d = CDoor::GetDoor(door);
        return d != nullptr ? d->Definition().lockOutputMode : 0;
    };
    p.floorUnlocked = [](unsigned door, unsigned floor) {
        CDoor* d = CDoor::GetDoor(door);
        // The tests run from left to right and each protects the next: a door without an elevator
        // answers false before the floor is asked for.
        return d != nullptr && d->GetElevator() != nullptr && d->GetElevator()->IsFloorUnlocked(floor);
    };
    p.lockDeviceStatus = [](unsigned door) -> uint8_t {
        CDoor* d = CDoor::GetDoor(door);
        return d != nullptr && d->IsLockDeviceFailed() ? 1 : 0;
    };
    p.setLockDeviceStatus = [](unsigned door, uint8_t status) {
        if (CDoor* d = CDoor::GetDoor(door))
            d->SetLockDeviceFailed(status != 0);
    };
    p.inputDefinition = [](unsigned input, uint8_t* definition10) {
        CInput* in = CInput::GetInput(input);
        if (in == nullptr)
            return false;
        // Exactly 10 bytes are copied whatever the full size of the definition is. The caller's
        // buffer must hold 10, and InputDefinition must not become shorter than that.
        kmemcpy_s(definition10, 10, &in->Definition(), 10);
        return true;
    };
    p.setInputTamper = [](unsigned input, bool on) {
        if (CInput* in = CInput::GetInput(input))
            in->SetTamper(on);
    };
    p.setInputTrouble = [](unsigned input, bool on) {
        if (CInput* in = CInput::GetInput(input))
            in->SetTrouble(on);
    };
    p.translateKey = [](unsigned reader, uint8_t raw) -> uint8_t {
        CCardReader* r = CCardReader::GetReader(reader);
        return r != nullptr ? r->TranslateKey(raw) : 0;
    };
    p.relayLinkAction = [](unsigned relay, bool on, uint16_t code, uint8_t mode) {
        // A link action coming from a module is a plain on or off: pulse is false, the time is 0
        // and the link counts as enabled. The module's mode is passed in the place of the option
        // that the input links use.
        CRelay::LinkAction(relay, on, false, code, 0, mode, true, false);
    };
    p.relayGroupLinkAction = [](unsigned group, bool on, uint16_t code, uint8_t mode) {
        CRelay::GroupLinkAction(group, on, false, code, 0, mode, false);
    };
    // Null means that no upload is waiting, and then length and class are left unwritten.
    // Otherwise the buffer still belongs to the protocol and may be read only until
    // releaseFirmwareUpload is called.
    w.firmwareUpload = [protocol](uint32_t* length, uint8_t* moduleClass) -> const uint8_t* {
        if (protocol == nullptr || protocol->ModuleUpload().buffer == nullptr)
            return nullptr;
        *length = protocol->ModuleUpload().total;
        *moduleClass = protocol->ModuleUpload().moduleClass;
        return protocol->ModuleUpload().buffer;
    };
    // A module firmware image removed from the RAM disk leaves no NAND copy
    // that the next start would bring back.
    w.firmwareFileRemoved = [](const std::string& name) {
        if (g_Controller != nullptr && g_Controller->Backup() != nullptr)
            g_Controller->Backup()->DeleteModuleFirmwareCopy(name);
    };
    w.releaseFirmwareUpload = [protocol] {
        if (protocol == nullptr)
            return;
        // The upload is released first, while the record still describes it; only then is the
        // record replaced by an empty one. In the other order the details of the buffer to release
        // would already be gone.
        protocol->ReleaseModuleFirmwareUpload();
        protocol->ModuleUpload() = ModuleFirmwareUpload();
    };
    // Called with the new poller, or with null when it goes away. The hooks below keep the plain
    // pointer, so the null call must come before the poller is destroyed; otherwise a host command
    // would use a deleted object.
    w.pollerChanged = [protocol](CModulesPoll* poll) {
        if (protocol == nullptr)
            return;
        HostModuleFirmwareHooks& f = protocol->ModuleFirmwareHooks();
        HostComponentHooks& h = protocol->ComponentHooks();
        if (poll == nullptr) {
            // The firmware hooks belong wholly to the poller and are reset as one. The component
            // hooks also carry functions of other families, such as the co-processor and the
            // maintenance resets, so only the poller's are cleared, one by one. A poller hook
            // added below needs a matching line here.
            f = HostModuleFirmwareHooks();
            h.restartModuleBus = nullptr;
            h.deleteModule = nullptr;
            h.startModuleScan = nullptr;
            h.clearPointGroupDefinitions = nullptr;
            h.setModulePointGroup = nullptr;
            h.setModuleTemperature = nullptr;
            h.setRs485ModuleDefinition = nullptr;
            h.requestModuleIdentification = nullptr;
            h.postModuleRequest = nullptr;
            h.requestNetworkDefinitionUpdate = nullptr;
            h.moduleIdentification = nullptr;
            return;
        }
        f.pollerPresent = [] { return ModulePoller() != nullptr; };
        f.cancelModuleFirmware = [poll](uint8_t c) { poll->CancelModuleFirmware(c); };
        f.reportModuleFirmwareVersion = [poll](uint8_t c) { poll->ReportModuleFirmwareVersion(c); };
        f.updateRequest = [poll](uint8_t c, uint32_t sum, uint8_t major, uint8_t minor, uint8_t build) {
            poll->ModuleClassFirmwareUpdateRequest(c, sum, major, minor, build);
        };
        h.restartModuleBus = [poll] { poll->Restart(); };
        h.deleteModule = [poll](uint8_t address) { poll->DeleteModule(address); };
        h.startModuleScan = [poll] { poll->StartModuleScan(); };
        h.clearPointGroupDefinitions = [poll] {
            poll->Definitions().ClearPointGroupDefinitions();
            return true;
        };
        h.setModulePointGroup = [poll](unsigned index, uint8_t address, uint8_t group, uint8_t type, uint8_t first,
                                       uint8_t bank) {
            // The definition table belongs to the poller, whose lock keeps a host command from
            // changing an entry while the poller works with it. The temperature definition below
            // is written under the same lock.
            MutexLocker lock(poll->Lock());
            return poll->Definitions().SetPointGroupDefinition(index, address, group, type, first, bank);
        };
        h.setModuleTemperature = [poll](unsigned module, unsigned sensor, const uint8_t* record) {
            MutexLocker lock(poll->Lock());
            return poll->Definitions().SetTemperatureDefinition(module, sensor, record);
        };
        h.setRs485ModuleDefinition = [poll](uint8_t address, const uint8_t* record) {
            return poll->SetModuleDefinition(address, record);
        };
        h.requestModuleIdentification = [poll](uint8_t address, uint32_t serial) {
            poll->RequestModuleIdentification(address, serial);
        };
        h.postModuleRequest = [poll](uint8_t address, unsigned request) { poll->PostModuleRequest(address, request); };
        h.requestNetworkDefinitionUpdate = [poll] { poll->RequestNetworkDefinitionUpdate(); };
        h.moduleIdentification = [poll](uint8_t address, uint32_t serial, uint8_t* out) {
            // The poller takes the serial number last, while the hook receives it before the
            // output buffer, so the two are swapped here.
            poll->GetModuleIdentification(address, out, serial);
            return true;
        };
    };
    return w;
}

// Controller event 3: the co-processor link set up again, then the board
// inputs, the outputs and the co-processor's reader channels.
void WireCoProcessorStatus(CController* controller, CMcuCoProcessor* link)
{
    if (link == nullptr)
        return;
    // The status hooks are connected first, and the refresh function is then added to the same
    // hook structure. Without a co-processor neither is set, so whoever calls these hooks has to
    // allow for empty ones.
    ConnectCoProcessorStatus(controller->coProcessorHooks, link);
    controller->coProcessorHooks.refreshBoardComponents = [controller] {
        // The inputs are refreshed first, then the outputs are applied. Numbers without a
        // component are skipped, so the loops also work with partly filled tables.
        for (unsigned n = 0; n < kMcuInputCount; ++n)
            if (CInput* input = controller->Input(n))
                input->Refresh(false);
        for (unsigned n = 0; n < CController::kOutputCount; ++n)
            if (COutput* output = COutput::Get(n))
                output->ApplyDefinition();
        for (unsigned r = 0; r < kMcuReaderChannels; ++r)
            if (CCardReader* reader = CCardReader::GetReader(r))
                for (int i = 0; i < 8; ++i)
                    reader->Driver().ConfigureReaderInput(0);
    };
}

// The controller's own network and memory figures (the identity record).
void WireNetworkIdentity(CController* controller)
{
    controller->hostLinkHooks.networkAddress = [](const char* name, CController::NetworkAddress* out) {
        if (name == nullptr || out == nullptr)
            return false;
        out->address = CIpConfig::GetNetworkAddress(name, CIpConfig::kAddress);
        out->mask = CIpConfig::GetNetworkAddress(name, CIpConfig::kNetmask);
        out->gateway = CIpConfig::GetNetworkAddress(name, CIpConfig::kGateway);
        out->dns = CIpConfig::GetNetworkAddress(name, CIpConfig::kDnsServer);
        AnsiString dhcp;
        CIpConfig::GetNetworkParameter(name, dhcp, CIpConfig::kDhcp);
        // DHCP counts as on only when the parameter text is exactly 1. A text that stayed empty or
        // holds anything else gives false.
        out->dhcp = dhcp.std_str() == "1";
        return true;
    };
    // The identity flag is the IP configuration's "configured" byte: once
    // the network settings are no longer the factory ones, the controller
    // makes itself known to the host.
    controller->hostLinkHooks.identityFlag = [controller] {
        CIpConfig* ip = controller->IpConfig();
        return ip != nullptr && ip->IsConfigured() != 0;
    };
    controller->systemMemoryInfo = [](CController::MemoryFigures* out) {
        SystemMemoryInfo info;
        // When the figures cannot be read the answer is false and the target is left untouched, so
        // the caller does not get figures that are only partly filled in.
        if (out == nullptr || !GetSystemMemoryInfo(info))
            return false;
        out->usedPercent = info.usedPercent;
        out->total = info.total;
        out->free = info.free;
        return true;
    };
}

// The component tables of the controller and the services they share.
void CreateComponents(CController* controller)
{
    WireCardReaders(controller, g_McuCoProcessor);
    g_icm = CreateIoControlModule();
    // The lock adapter needs the I/O control module, and the door services below need the adapter.
    // This fixes the order of the three steps.
    g_locks = new IoModuleLocks(g_icm);
    // The door is looked up in the controller's table at each call. Until the loop below has
    // entered the doors, the module is told that none exists.
    CZR900ICM::s_doorExists = [controller](unsigned door) { return controller->Door(door) != nullptr; };
    CZR900ICM::s_setDoorLockFailed = [](unsigned door, bool failed) {
        if (CDoor* d = CDoor::GetDoor(door))
            d->SetLockDeviceFailed(failed);
    };

    WireInputs(controller, g_McuCoProcessor);
    CDoorInputs* inputs = new CDoorInputs();

    DoorServices services;
    services.lockDevice = g_locks;
    services.inputs = inputs;
    // The second argument of the door's report is not used: the event record is made from the code
    // and the 16 data bytes alone.
    services.record = [controller](uint8_t code, uint8_t, const uint8_t* data16) {
        controller->AddEventRecord(code, data16);
    };
    services.pointDefinitionChanged = [](uint8_t door) { ModulesPollPointsChanged(3, door); };
    // The services and the timer service have to be in place before the first CDoor::Create,
    // because a new door already starts working with them.
    CDoor::SetServices(services);
    // A door starts its periodic timer when it is made.
    CDoor::SetTimerService(controller->TimerService());
    CDoor* doors[kDoorCount];
    for (unsigned n = 0; n < kDoorCount; ++n) {
        doors[n] = CDoor::Create(n);
        controller->SetDoor(n, doors[n]);
    }
    RegisterDoors(controller, doors, controller->TimerService());
    WireIntegrationDoors(controller);
    RelayOutputServices relayServices;
    relayServices.setBoardRelay = BoardRelaySetter(g_icm);
    relayServices.inputLinks = InputLinksOf;
    // Each change of a relay is offered to both module families, the SPI expansion modules and the
    // RS-485 modules. Neither call depends on the result of the other.
    relayServices.moduleRelayOutput = [](uint16_t relay, uint8_t state) {
        SpiModulesRelayOutput(relay, state);
        ModulesPollRelayOutput(relay, state);
    };
    relayServices.setPointState = ModulesPollSetPointState;
    relayServices.pointsChanged = ModulesPollPointsChanged;
    relayServices.doorAlarmState = [](uint8_t door, DoorAlarmState* out) {
        CDoor* d = CDoor::GetDoor(door);
        return d != nullptr && d->GetAlarmState(out);
    };
    RegisterRelaysAndOutputs(controller, relayServices);
    if (g_McuCoProcessor != nullptr)
        AttachOutputControl(AttachMcuOutputs(g_McuCoProcessor), 0, 16);
    // The access component comes before the keypads, the elevators and the host links, since all
    // of them are given this pointer when they are set up.
    g_access = CreateAccess(controller);
    RegisterKeypads(controller, g_access);
    // This is the earliest point at which the relay links of the inputs can work: the inputs have
    // their services and the relays have been registered.
    ConnectInputsToRelays();
    g_actions = CreateActions(controller);
    ActionServices actionServices;
    actionServices.requestArming = [](uint8_t door) {
        if (CDoor* d = CDoor::GetDoor(door))
            d->RequestArming();
    };
    actionServices.relayManualAction = [](uint8_t relay, uint8_t state, uint16_t code) {
        if (CRelay* r = CRelay::Get(relay))
            r->ManualAction(state, code);
    };
    actionServices.relayActivateTemporarily = [](uint8_t relay, uint32_t time, uint16_t code) {
        if (CRelay* r = CRelay::Get(relay))
            r->ActivateTemporarily(time, code);
    };
    g_actions->SetServices(actionServices);
    AttachElevators(controller, g_access);
    CElevator::Services().inputDefinition = [](uint16_t input) -> const uint8_t* {
        CInput* in = CInput::GetInput(input);
        // The pointer leads to the input's own definition record and not to a copy. The elevator
        // side therefore sees later changes, and must only read through it. An unknown input gives
        // null.
        return in != nullptr ? reinterpret_cast<const uint8_t*>(&in->Definition()) : nullptr;
    };
    // From this assignment on, powerMonitorReady answers true, and the backup thread, which may be
    // waiting for it, can begin its work.
    g_pmm = CreatePowerMonitor(g_PcbData);
    SupervisionDevices supervisionDevices;
    ConnectSupervisionDevices(supervisionDevices, g_pmm, g_McuCoProcessor);
    supervisionDevices.applyReaderConfigurations = [] {
        for (unsigned r = 0; r < 16; ++r)
            if (CCardReader* reader = CCardReader::GetReader(r))
                reader->ApplyConfiguration();
    };
    supervisionDevices.boardDataValid = [] { return g_PcbData != nullptr; };
    supervisionDevices.applicationState = [] { return ApplicationImageInfo.status; };
    // The IP host link is made later, with the host links.
    supervisionDevices.checkNetworkAddress = [] {
        if (g_ipLink)
            g_ipLink->CheckNetworkAddress();
    };
    g_supervision = CreateSupervision(controller, supervisionDevices);
    WireCoProcessorStatus(controller, g_McuCoProcessor);

    SpiModuleServices spiServices;
    spiServices.relayActive = [](unsigned relay) {
        CRelay* r = CRelay::Get(relay);
        return r != nullptr && r->GetOutput() != 0;
    };
    spiServices.floorUnlocked = [controller](unsigned door, unsigned floor) {
        CDoor* d = controller->Door(door);
        return d != nullptr && d->GetElevator() != nullptr && d->GetElevator()->IsFloorUnlocked(floor);
    };
    spiServices.setInputTamper = [controller](unsigned input, bool on) {
        if (CInput* in = controller->Input(input))
            in->SetTamper(on);
    };
    spiServices.setInputTrouble = [controller](unsigned input, bool on) {
        if (CInput* in = controller->Input(input))
            in->SetTrouble(on);
    };
    RegisterSpiExpansionModules(controller, g_McuCoProcessor, spiServices, ModulesPollUpdateDoorPoints);
    // The threads that use the controller are stopped before the objects they use are removed. The
    // SPI modules and the module bus are unregistered before the co-processor's threads are
    // stopped, and the power monitor goes last.
    controller->onStopDeviceThreads = [controller] {
        // The expansion modules' thread and the co-processor link's threads
        // set the controller's inputs and post its events.
        UnregisterSpiExpansionModules(controller);
        // (The controller goes: a later one is wired to the module bus anew.)
        UnregisterModulesPoll(controller);
        if (g_McuCoProcessor != nullptr)
            g_McuCoProcessor->StopThreads();
        // The power monitor's thread reports to its watchdog and backup.
        CZR900PMM* powerMonitor = g_pmm;
        // The shared pointer is cleared before the object is deleted, so the backup thread, which
        // reads it from outside, finds null and not the address of a deleted monitor.
        g_pmm = nullptr;
        delete powerMonitor;
    };
    // The links have to be made before the module poller is registered, because the poller's
    // wiring captures g_protocol by value and would otherwise keep a null pointer for good.
    CreateCommLinks(controller);
    RegisterModulesPoll(controller, ModulePollerWiring(g_protocol));
    auto deleteLinks = controller->onDeleteCommLinks;
    // The module poller is put in front of the deletion that CreateCommLinks installed. It feeds
    // host hooks and reads the protocol's upload, so it has to be gone before the integration and
    // the links are taken apart.
    controller->onDeleteCommLinks = [controller, deleteLinks] {
        DeleteModulePoller(controller);
        if (deleteLinks)
            deleteLinks();
    };
    g_protocol->SetAccess(g_access);
    g_protocol->SetActions(g_actions);
    WireReaderServices(controller, g_protocol);
    // The integration is created after the function that will release it was installed. That
    // function reads g_integration when it runs, so it finds the object created here.
    g_integration = CreateIntegration(controller, g_protocol, g_access, g_PcbData);
    // The callback attaches the co-processor's outputs again in the same way as above, so the OSDP
    // wiring can restore them after a change on its side.
    WireOsdpReaders(controller, g_osdpListener, [] {
        if (g_McuCoProcessor != nullptr)
            AttachOutputControl(AttachMcuOutputs(g_McuCoProcessor), 0, 16);
    });
    g_protocol->ComponentHooks().setSpiModuleDefinition = [](unsigned position, unsigned side, uint8_t type,
                                                             uint8_t first, uint8_t flag, uint8_t bank) {
        CSpiExpansionModules* spi = SpiExpansionModules();
        return spi != nullptr && spi->SetModuleDefinition(position, side, type, first, flag, bank);
    };
    g_protocol->ComponentHooks().osdpReaderDetails = [](uint8_t address, HostOsdpReaderDetails* out) {
        std::shared_ptr<OsdpController> osdp = OsdpController::GetInstance();
        // Both the OSDP controller and the device may be missing; then the answer is false and the
        // record is not written. The shared pointer keeps the details alive while they are copied,
        // even if the controller drops the device meanwhile.
        std::shared_ptr<OsdpDeviceDetails> d = osdp ? osdp->GetDeviceDetails(address) : nullptr;
        if (!d)
            return false;
        out->address = d->address;
        out->modelVersion = d->version;
        out->serialNumber = d->serialNumber;
        out->vendorCode = d->vendorCode;
        out->model = d->model;
        out->firmwareMajor = d->firmwareMajor;
        out->firmwareMinor = d->firmwareMinor;
        out->firmwareBuild = d->firmwareBuild;
        out->secureChannel = d->secureChannelCapable ? 1 : 0;
        out->ledControl = d->ledControlCapable ? 1 : 0;
        out->audibleOutput = d->audibleOutputCapable ? 1 : 0;
        out->online = d->online ? 1 : 0;
        out->status = d->status;
        return true;
    };
    g_protocol->ComponentHooks().startOsdpScan = [] {
        if (std::shared_ptr<OsdpController> osdp = OsdpController::GetInstance())
            osdp->StartScan();
    };
    InstallHostCommunicationHandlers(controller);
    WireControllerRelayFunctions(controller, g_access, g_supervision);
    WireLocalDecisions(controller, g_access);
    WireComponentStatus(controller, g_protocol);
    WireStatusLight();
    WireNetworkIdentity(controller);
    controller->onStartComponents = [controller]() {
        // The controller definition is applied first, because it settles how the components
        // behave, among other things whether decisions are made locally. The inputs are then
        // refreshed before the shunts and event activations are worked out, as these depend on the
        // input states.
        controller->ApplyControllerDefinition();
        for (unsigned n = 0; n < CInput::kInputCount; ++n)
            if (CInput* input = controller->Input(n))
                input->Refresh(true);
        if (controller->DecidesLocally()) {
            CInput::ReevaluateAllShunts();
            if (controller->relayHooks.evaluateAllEventActivations)
                controller->relayHooks.evaluateAllEventActivations();
        }
        // The armed states are restored before the door definitions are applied, so that a door
        // takes up its definition with the state it had before the restart and not as a disarmed
        // one.
        CDoor::RestoreArmedStates();
        for (unsigned n = 0; n < kDoorCount; ++n)
            if (controller->Door(n) != nullptr)
                controller->Door(n)->ApplyDefinition();
        g_icm->ReadInitialStates();
        if (g_integration != nullptr)
            g_integration->EndOfConfiguration();
        // The actions catch up last, when inputs, doors and the integration are ready, since an
        // action that is carried out now may act on any of them.
        if (g_actions != nullptr)
            g_actions->CatchUpAll();
        return false;
    };
}

}  // namespace

// Nothing is created here apart from stored callbacks; the components are made when the controller
// calls its factories. The function therefore has to run before a controller is created, and the
// callbacks must cope with globals that are still null.
void InstallComponentFactories()
{
    // A simulated reboot or power-off stops the program in order first.
    if (IsSimulatedBoard())
        InstallBoardShutdown();
    CIpConfig::s_hooks.boardData = [] { return static_cast<const uint8_t*>(g_PcbData); };
    CIpConfig::s_hooks.moduleJumpers = [] { return g_icm != nullptr ? static_cast<int>(g_icm->ReadJumpers()) : -1; };
    // No IP sector write while the power fails (the backup is paused then).
    CIpConfig::s_hooks.flashWritesAllowed = [] {
        CRamdiskBackup* backup = g_Controller != nullptr ? g_Controller->Backup() : nullptr;
        // Without a controller or a backup there is nothing that could be paused, so writing is
        // allowed. Otherwise the pause state is read at each call and not remembered.
        return backup == nullptr || backup->IsPaused() == 0;
    };
    // The watchdog is looked up for each call, and the three hooks below each carry a copy of this
    // small function. Calls made before the controller exists, or after it is gone, have no
    // effect.
    auto watchdog = []() -> CWatchdog* { return g_Controller != nullptr ? g_Controller->Watchdog() : nullptr; };
    CIpConfig::s_hooks.watchdogRegister = [watchdog](uint32_t task) {
        if (CWatchdog* w = watchdog())
            w->RegisterTask(task);
    };
    CIpConfig::s_hooks.watchdogAlive = [watchdog](uint32_t task) {
        if (CWatchdog* w = watchdog())
            w->ReportAlive(task);
    };
    CIpConfig::s_hooks.watchdogUnregister = [watchdog](uint32_t task) {
        if (CWatchdog* w = watchdog())
            w->UnregisterTask(task);
    };
    // The backup copies the module firmware images of the module poller.
    CRamdiskBackup::Hooks backup;
    // The names are collected anew at each call, since the poller and its number of images can
    // change. Without a poller the list is empty, and the backup finds no module firmware to copy.
    backup.moduleFirmwareNames = [](uint8_t moduleClass) {
        std::vector<AnsiString> names;
        CModulesPoll* poller = ModulePoller();
        if (poller == nullptr)
            return names;
        for (uint32_t i = 0; i < poller->ImageCount(moduleClass); ++i)
            names.push_back(AnsiString(CModulesPoll::ModuleFirmwareName(moduleClass, i).c_str()));
        return names;
    };
    // The backup thread starts its work once the power monitor exists (it
    // pauses the backup while the power fails).
    backup.powerMonitorReady = [] { return g_pmm != nullptr; };
    SetProgramBackupHooks(backup);
    // The check can only come after the creation, because the services it looks for are installed
    // there. If it fails, the controller is told to refuse the start and does not run with part of
    // its wiring absent.
    CController::s_createComponents = [](CController* controller) {
        CreateComponents(controller);
        if (!CheckUpwardServices(*controller))
            controller->RefuseStart();
    };
    // Factory-test mode: the controller reaches the factory test through these hooks.
    InstallFactoryTest();
    CController::s_attachOsdpSide = [](CController* controller) { g_osdpListener = AttachOsdpSide(controller); };
    CController::s_createCardManager = [](CController* controller) {
        CCardManager* manager = new CCardManager(controller);
        // A host card "add and process" is handled as read at the door's reader.
        manager->doorHasReader = [](uint8_t door) {
            // Door and reader are matched by the same number: door 3 qualifies only if door 3 and
            // reader 3 both exist.
            return CDoor::GetDoor(door) != nullptr && CCardReader::GetReader(door) != nullptr;
        };
        RegisterCardManagerOwner(controller, manager);
        controller->SetCardManager(manager);
    };
}

// The result is a snapshot of the moment. Apart from the shared OSDP listener the pointers are
// borrowed, so they must not be deleted by the caller or kept beyond the removal of the links and
// device threads. Parts not yet created, or already removed, are null.
CompositionParts CurrentComposition()
{
    CompositionParts parts;
    parts.supervision = g_supervision;
    parts.powerMonitor = g_pmm;
    parts.access = g_access;
    parts.actions = g_actions;
    parts.protocol = g_protocol;
    parts.web = g_web;
    parts.firmwareReload = g_webPages.firmwareReload.get();
    parts.integration = g_integration;
    // This tells only whether the object exists. A link that was retired but not yet deleted still
    // counts as present here.
    parts.ipHostLink = static_cast<bool>(g_ipLink);
    parts.osdpListener = g_osdpListener;
    return parts;
}
