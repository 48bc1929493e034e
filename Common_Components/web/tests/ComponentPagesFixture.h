// Test set-up of the component pages: the web fixture's controller made the
// process-wide one, with its relays and inputs, a simulated board with the
// IP configuration record, the page handlers installed, and an installer
// session for requests through the dispatcher.
#pragma once
#include <memory>
#include <string>
#include <vector>
#include "access/CInput.h"
#include "access/CRelay.h"
#include "core/CIpConfig.h"
#include "platform/ServiceControl.h"
#include "platform/sim/SimBoard.h"
#include "web/ComponentPages.h"
#include "web/tests/WebFixture.h"

// Services that are never run on the development machine.
class QuietServices : public ServiceControl {
public:
    bool Status(const std::string&) override { return false; }
    void Stop(const std::string&) override {}
};

class ComponentPagesFixture : public WebFixture {
protected:
    static constexpr const char* kError = "{\"Result\":\"Error\"}";
    static constexpr const char* kSuccess = "{\"Result\":\"Success\"}";

    void SetUp() override
    {
        WebFixture::SetUp();
        ASSERT_TRUE(SetUpSimBoard());
        g_Controller = controller.get();
        CRelay::SetController(controller.get());
        CRelay* table[CRelay::kRelayCount] = {};
        for (unsigned n = 0; n < CRelay::kRelayCount; ++n) {
            relays.emplace_back(new CRelay(static_cast<uint16_t>(n)));
            table[n] = relays.back().get();
        }
        CRelay::SetRelayTable(table);
        for (unsigned n = 0; n < CController::kInputCount; ++n) {
            inputs.emplace_back(new CInput(static_cast<uint16_t>(n)));
            inputs.back()->SetDefaultDefinition();
            controller->SetInput(n, inputs.back().get());
        }
        CIpConfig::s_hooks = IpConfigHooks();
        CIpConfig::s_hooks.moduleJumpers = [] { return 0; };   // no lock jumper
        ipConfig.reset(new CIpConfig(std::make_shared<QuietServices>()));
        ComponentPagesSources sources;
        CIpConfig* config = ipConfig.get();
        sources.ipConfig = [this, config]() { return withIpConfig ? config : nullptr; };
        sources.boardData = pcb;
        memcpy(pcb + offsetof(PCB_DATA, PCBRevision), "A12B", 4);
        RegisterComponentPages(*web, sources);
        session = KeyOf(Login(ZR5_WEB_INSTALLER_LOGIN, ZR5_WEB_INSTALLER_LOGIN));
        ASSERT_FALSE(session.empty());
        TakeEvents();
    }
    void TearDown() override
    {
        ipConfig.reset();
        CIpConfig::s_hooks = IpConfigHooks();
        for (unsigned n = 0; n < CController::kInputCount; ++n)
            controller->SetInput(n, nullptr);
        CRelay::SetRelayTable(nullptr);
        CRelay::SetController(nullptr);
        inputs.clear();
        relays.clear();
        g_Controller = nullptr;
        WebFixture::TearDown();
    }
    // A page request through the dispatcher in the installer session; the
    // text is the request's pairs without the braces.
    std::string Page(const std::string& pairs)
    {
        return Post("{" + pairs + ",\"SessionID\":\"" + session + "\"}");
    }
    // A replayed request (configuration file restore).
    std::string Replay(const std::string& text) { return web->ProcessPOST(text, 0, true).c_str(); }
    // The controller events posted since the last call, as (type, sub).
    std::vector<std::pair<uint16_t, uint16_t>> TakeEvents()
    {
        std::vector<std::pair<uint16_t, uint16_t>> out;
        ControllerEvent e;
        while (controller->TakeControllerEvent(&e))
            out.emplace_back(e.type, e.sub);
        return out;
    }
    static bool Has(const std::vector<std::pair<uint16_t, uint16_t>>& events, uint16_t type, uint16_t sub)
    {
        for (const auto& e : events)
            if (e.first == type && e.second == sub)
                return true;
        return false;
    }

    std::vector<std::unique_ptr<CRelay>> relays;
    std::vector<std::unique_ptr<CInput>> inputs;
    std::unique_ptr<CIpConfig> ipConfig;
    bool withIpConfig = true;
    std::string session;
};
