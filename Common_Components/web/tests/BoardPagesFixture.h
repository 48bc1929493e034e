// Fixture of the controller and door page tests: the web fixture with the
// four board doors at their factory definitions, the readers, the page
// handlers installed and the controller events taken back by the tests.
#pragma once
#include <array>
#include <string>
#include <vector>
#include "BuildSettings.h"
#include "access/CCardReader.h"
#include "access/CDoor.h"
#include "web/ControllerPages.h"
#include "web/DoorPages.h"
#include "web/tests/WebFixture.h"

class BoardPagesFixture : public WebFixture {
protected:
    void SetUp() override
    {
        WebFixture::SetUp();
        g_Controller = controller.get();
        controller->SetDefaultControllerDefinition();
        controller->definition.hostLinkMode = 4;
        controller->definition.webInputCount = 16;
        CDoor::SetController(controller.get());
        std::array<CDoor*, kDoorCount> table{};
        for (unsigned d = 0; d < 4; ++d) {
            table[d] = CDoor::Create(d);
            table[d]->SetDefaultDefinition();
            controller->SetDoor(d, table[d]);
        }
        CDoor::SetDoorTable(table.data());
        CCardReader::CreateReaders();
        RegisterControllerPages(*web, hooks);
        RegisterDoorPages(*web);
        TakeEvents();
    }
    void TearDown() override
    {
        CCardReader::DeleteReaders();
        std::array<CDoor*, kDoorCount> none{};
        CDoor::SetDoorTable(none.data());
        for (unsigned d = 0; d < 4; ++d) {
            delete controller->Door(d);
            controller->SetDoor(d, nullptr);
        }
        CDoor::SetController(nullptr);
        g_Controller = nullptr;
        WebFixture::TearDown();
    }
    // A request replayed from a configuration file (no session needed).
    std::string Replay(const std::string& text) { return web->ProcessPOST(text, 0, true).c_str(); }
    std::vector<ControllerEvent> TakeEvents()
    {
        std::vector<ControllerEvent> events;
        ControllerEvent e;
        while (controller->TakeControllerEvent(&e))
            events.push_back(e);
        return events;
    }
    // Number of component-modified events with that sub-code.
    static unsigned Modified(const std::vector<ControllerEvent>& events, uint16_t sub)
    {
        unsigned n = 0;
        for (const ControllerEvent& e : events)
            n += e.type == CONTROLLER_EVENT_COMPONENT_MODIFIED && e.sub == sub;
        return n;
    }
    std::string InstallerSession()
    {
        const std::string installer = ZR5_WEB_INSTALLER_LOGIN;
        return KeyOf(Login(installer, installer));
    }

    ControllerPageHooks hooks;
};
