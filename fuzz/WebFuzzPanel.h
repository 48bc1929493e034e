// The panel behind the web fuzz targets: a simulated board in a temporary
// root, a controller without its threads, the four board doors with their
// readers, the relays and inputs, the card manager, the actions, the IP
// configuration, the web link made as the program makes it, and every page
// handler the program installs (main/WebPageWiring.h), wired to these parts. Nothing starts a
// thread; the platform clock stands still. The process runs in a network
// namespace of its own (a fuzzed host name on the main settings page is
// looked up, and no look-up may leave the machine).
//
// Each input begins from the same session state: no lock-out, the factory
// logins, and a session of the chosen level (none, operator, installer)
// when the host-link mode is the web mode.
#pragma once
#include <unistd.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include "BuildSettings.h"
#include "access/CActions.h"
#include "access/CCardManager.h"
#include "access/CCardReader.h"
#include "access/CDoor.h"
#include "access/CInput.h"
#include "access/CRelay.h"
#include "core/CController.h"
#include "core/CIpConfig.h"
#include "platform/BoardData.h"
#include "platform/PlatformClock.h"
#include "platform/ServiceControl.h"
#include "platform/sim/SimBoard.h"
#include "main/WebPageWiring.h"
#include "platform/tests/PrivateNetwork.h"
#include "platform/tests/TempBoardRoot.h"
#include "web/CWebStatusPages.h"
#include "web/CWebProtocol.h"
#include "web/WebProtocolSetup.h"
#include "host/CCoreProtocol.h"

namespace webfuzz {

[[noreturn]] inline void Fail(const char* what)
{
    fprintf(stderr, "web fuzz panel: %s (%s)\n", what, strerror(errno));
    abort();
}

// Services that are never run here.
class QuietServices : public ServiceControl {
public:
    bool Status(const std::string&) override { return false; }
    void Stop(const std::string&) override {}
};

enum Level { kNoLogin = 0, kOperator = 1, kInstaller = 2 };

// The request with the session's "SessionID" pair put in front of its
// first pair (the fuzzer cannot know the key of a session).
inline std::string WithSession(const std::string& text, const std::string& key)
{
    const size_t brace = text.find('{');
    if (key.empty() || brace == std::string::npos)
        return text;
    return text.substr(0, brace + 1) + "\"SessionID\":\"" + key + "\"," + text.substr(brace + 1);
}

class Panel {
public:
    // MAC 00-1A-2B-3C-4D-5E, serial of generation 8, day count 123, unit 45.
    static constexpr uint32_t kSerial = 0x80123045;

    static Panel& Get()
    {
        static Panel* panel = new Panel();
        return *panel;
    }

    CWebProtocol& Web() { return *m_web; }
    CController& Controller() { return *m_controller; }

    // The state every input starts from; the session key of the login of
    // that level (empty for none or outside the web mode). A session of
    // that level left by the input before is kept (a login costs the
    // password digest).
    std::string Begin(uint8_t linkMode, Level level)
    {
        g_Controller = m_controller.get();
        m_controller->definition.hostLinkMode = linkMode;
        m_web->ResetRequested = 0;
        while (m_web->LoginLockout() != 0)
            m_web->TimerSecond();
        m_web->CountLoginFailure(true);
        // The logins as they left the factory (a save may have changed them).
        memcpy(&m_web->Definitions(), m_factoryLogins, kLoginBytes);
        if (level == kNoLogin || linkMode != 4) {
            m_web->EndSession(false);
            return std::string();
        }
        const uint8_t wanted = level == kInstaller ? kWebSessionInstaller : kWebSessionOperator;
        std::string key = m_web->SessionID().c_str();
        if (m_web->SessionLevel() == wanted && key.size() == 16)
            return key;
        m_web->EndSession(false);
        const std::string user = level == kInstaller ? ZR5_WEB_INSTALLER_LOGIN : ZR5_WEB_OPERATOR_LOGIN;
        const std::string answer =
            m_web
                ->ProcessPOST(("{\"FunctionCall\":\"Login\",\"Username\":\"" + user + "\",\"Password\":\"" + user +
                               "\",\"Operation\":\"Login\"}")
                                  .c_str(),
                              WebRequestFrame::kDeviceKey, false)
                .c_str();
        key = m_web->SessionID().c_str();
        if (key.size() != 16 || answer.find("Granted") == std::string::npos)
            Fail("the fixture's login was not granted");
        return key;
    }

    // What an input leaves behind: the queued jobs run, the controller's
    // events taken.
    void End()
    {
        while (m_web->JobsWaiting())
            m_web->RunOneJob();
        ControllerEvent e;
        while (m_controller->TakeControllerEvent(&e)) {
        }
        WebPopup popup;
        while (m_web->PopPopup(popup)) {
        }
        m_web->ResetRequested = 0;
    }

private:
    static constexpr size_t kLoginBytes = offsetof(WebDefinitions, SessionTimeout);

    // The board root, removed when the process ends (the panel itself is
    // never taken down).
    static TempBoardRoot& Root()
    {
        // In memory where there is a memory file system: the program syncs
        // the file system as it closes a file, which a disk makes slow.
        static TempBoardRoot root(access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp");
        return root;
    }

    Panel()
    {
        const std::string network = ::EnterPrivateNetwork();
        if (!network.empty())
            Fail(network.c_str());
        // The fetch of a file by URL finds no download tool here.
        setenv("PATH", Root().Root().c_str(), 1);
        Root().Write("/RamDisk/.keep", "");
        Root().Write("/NandDisk/HTML/Data/.keep", "");
        if (!SetUpSimBoard())
            Fail("the simulated board was not set up");
        PlatformClock::StartManual();
        memset(m_pcb, 0, sizeof m_pcb);
        const uint8_t mac[6] = {0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E};
        memcpy(m_pcb + offsetof(PCB_DATA, MACAddrEth1), mac, sizeof mac);
        const uint32_t serial = kSerial;
        memcpy(m_pcb + offsetof(PCB_DATA, ProductSerialNumber), &serial, sizeof serial);
        memcpy(m_pcb + offsetof(PCB_DATA, PCBRevision), "A12B", 4);

        m_controller.reset(new CController(false));
        g_Controller = m_controller.get();
        m_controller->SetDefaultControllerDefinition();
        m_controller->definition.hostLinkMode = 4;
        m_controller->definition.webInputCount = 16;
        m_controller->definition.pinLength = 4;

        // The board doors and readers.
        CDoor::SetController(m_controller.get());
        for (unsigned d = 0; d < kDoorCount; ++d)
            m_doors[d] = nullptr;
        for (unsigned d = 0; d < 4; ++d) {
            m_doors[d] = CDoor::Create(d);
            m_doors[d]->SetDefaultDefinition();
            m_controller->SetDoor(d, m_doors[d]);
        }
        CDoor::SetDoorTable(m_doors);
        CCardReader::CreateReaders();
        // The relays and inputs.
        CRelay::SetController(m_controller.get());
        for (unsigned n = 0; n < CRelay::kRelayCount; ++n)
            m_relays[n] = new CRelay(static_cast<uint16_t>(n));
        CRelay::SetRelayTable(m_relays);
        for (unsigned n = 0; n < CController::kInputCount; ++n) {
            CInput* input = new CInput(static_cast<uint16_t>(n));
            input->SetDefaultDefinition();
            m_controller->SetInput(n, input);
        }
        // Cards, actions, the IP configuration.
        m_cards.reset(new CCardManager(m_controller.get()));
        if (!m_cards->IsReady())
            Fail("the card manager is not ready");
        m_controller->SetCardManager(m_cards.get());
        m_actions.reset(new CActions(m_controller.get()));
        CIpConfig::s_hooks = IpConfigHooks();
        CIpConfig::s_hooks.moduleJumpers = [] { return 0; };   // no lock jumper
        m_ipConfig.reset(new CIpConfig(std::make_shared<QuietServices>()));
        m_protocol.reset(new CCoreProtocol());
        m_protocol->SetBoardData(m_pcb);

        WebProtocolSettings settings;
        settings.controller = m_controller.get();
        settings.boardData = m_pcb;
        settings.actions = m_actions.get();
        settings.port = 0;
        m_web.reset(CreateWebProtocol(m_controller.get(), settings, nullptr));
        if (!m_web)
            Fail("the web link was not made");
        if (m_web->DeviceKey().Length() != 16)
            Fail("no device key");
        RegisterPages();
        memcpy(m_factoryLogins, &m_web->Definitions(), kLoginBytes);
        End();
    }

    // The program's own page handlers, over the parts of this panel. The
    // panel has no module poller; its status page reads every module as
    // present and empty, so that the fuzzer reaches the module answers.
    void RegisterPages()
    {
        WebPageParts parts;
        parts.controller = m_controller.get();
        parts.boardData = m_pcb;
        parts.actions = m_actions.get();
        parts.protocol = m_protocol.get();
        CIpConfig* ipConfig = m_ipConfig.get();
        parts.ipConfig = [ipConfig] { return ipConfig; };
        parts.moduleData = [](uint8_t, uint64_t* word, uint8_t* identity) {
            *word = 0;
            memset(identity, 0, CWebStatusPages::kModuleIdentitySize);
        };
        parts.postModuleRequest = [](uint8_t, uint32_t) {};
        RegisterWebPages(*m_web, parts, m_pages);
    }

    uint8_t m_pcb[1024];
    std::unique_ptr<CController> m_controller;
    CDoor* m_doors[kDoorCount];
    CRelay* m_relays[CRelay::kRelayCount];
    std::unique_ptr<CCardManager> m_cards;
    std::unique_ptr<CActions> m_actions;
    std::unique_ptr<CIpConfig> m_ipConfig;
    std::unique_ptr<CCoreProtocol> m_protocol;
    std::unique_ptr<CWebProtocol> m_web;
    WebPageState m_pages;
    uint8_t m_factoryLogins[kLoginBytes];
};

}  // namespace webfuzz
