/*
 * Builds one service table per area from the current composition and hands the list to
 * CheckServiceTables, whose result becomes the answer of the start-up check. Two kinds of input go
 * into the tables: the parts themselves, taken once when the list is built, and mode functions
 * that look up the state when they are called. The same mode functions are shared between areas,
 * so the platform, core, access and host tables judge a link or poller by one rule.
 */
#include "main/UpwardServices.h"

#include "access/AccessServiceTable.h"
#include "core/CController.h"
#include "core/CoreServiceTable.h"
#include "devices/CMcuCoProcessor.h"
#include "devices/DevicesServiceTable.h"
#include "devices/ModulesPollRegistration.h"
#include "devices/SpiModulesRegistration.h"
#include "host/HostServiceTable.h"
#include "main/Components.h"
#include "main/Startup.h"
#include "osdp/OsdpServiceTable.h"
#include "platform/PlatformServiceTable.h"
#include "web/WebServiceTable.h"

std::vector<CServiceTable> UpwardServiceTables(const CController& controller)
{
    CompositionParts parts = CurrentComposition();
    // Each mode asks CurrentComposition or ModulePoller anew instead of using the copy in parts,
    // so its answer follows a part that appears or goes after the tables were built.
    std::function<bool()> ipHostLink = [] { return CurrentComposition().ipHostLink; };
    std::function<bool()> integration = [] { return CurrentComposition().integration != nullptr; };
    std::function<bool()> modulePoller = [] { return ModulePoller() != nullptr; };
    std::function<bool()> webLink = [] { return CurrentComposition().web != nullptr; };

    std::vector<CServiceTable> tables;
    PlatformServiceModes platform;
    platform.ipHostLink = ipHostLink;
    tables.push_back(PlatformServiceTable(platform));
    CoreServiceModes core;
    core.ipHostLink = ipHostLink;
    core.integration = integration;
    core.modulePoller = modulePoller;
    core.coProcessorLink = [] { return g_McuCoProcessor != nullptr; };
    core.webLink = webLink;
    tables.push_back(CoreServiceTable(controller, parts.supervision, core));
    AccessServiceModes access;
    access.integration = integration;
    access.webLink = webLink;
    tables.push_back(AccessServiceTable(controller, parts.access, parts.actions, access));
    tables.push_back(DevicesServiceTable(g_McuCoProcessor, SpiExpansionModules(), ModulePoller()));
    HostServiceModes host;
    host.ipHostLink = ipHostLink;
    host.modulePoller = modulePoller;
    tables.push_back(HostServiceTable(parts.protocol, host));
    tables.push_back(OsdpServiceTable(parts.osdpListener));
    tables.push_back(WebServiceTable(parts.web, parts.firmwareReload));
    return tables;
}

bool CheckUpwardServices(const CController& controller)
{
    return CheckServiceTables(UpwardServiceTables(controller));
}
