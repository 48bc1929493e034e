/*
 * Binds one RS-485 module poller to a controller through callbacks in both directions. FillHooks
 * gives the poller lambdas that read and drive the controller, while RegisterModulesPoll installs
 * handlers on the controller that forward timer ticks, component saves and loads, refreshes and
 * mode changes to the poller. These handlers look up g_poller on each call, so they stay installed
 * while pollers come and go with OSDP mode. The controller must outlive the poller, which holds
 * its raw pointer and its component lock.
 */
#include "devices/ModulesPollRegistration.h"

#include <cstring>
#include <vector>
#include "core/CController.h"
#include "core/CIpConfig.h"
#include "core/VarlixSystem.h"
#include "platform/CHandleTable.h"
#include "platform/CTimerService.h"
#include "platform/CWatchdog.h"
#include "platform/DebugLog.h"
#include "platform/MutexLocker.h"
#include "platform/WinApi.h"

namespace {
const unsigned kModuleBusPort = 2;
const uint8_t kFirmwareComponentType = 28;

CModulesPoll* g_poller = nullptr;
// Timer messages carry this handle as their owner; 0 means no poller is registered.
uint32_t g_handle = 0;
// The controller whose callbacks were last wrapped, kept so that registering it again does not
// wrap them twice.
CController* g_chained = nullptr;
ModulesPollWiring g_wiring;

// Days since 1970-01-01 of a civil date.
int64_t DaysFromCivil(int y, unsigned m, unsigned d)
{
    // Counting years from March puts the leap day at the end of the year, so January and February
    // belong to the year before. 1970-01-01 becomes year 1969: era 4, yoe 369, doy 306, doe
    // 135080, and 4 * 146097 + 135080 - 719468 = 0.
    y -= m <= 2;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// Daylight-saving time is in force from the start day of the start month
// up to the day before the end day of the end month.
bool DaylightSaving(const ControllerDefinition& d, unsigned month, unsigned day)
{
    const unsigned startMonth = d.dstForwardMonth, endMonth = d.dstBackMonth;
    // A start or end month of 0 switches daylight saving off.
    if (startMonth == 0 || endMonth == 0 || month < startMonth || month > endMonth)
        return false;
    if (month == startMonth && day < d.dstForwardDay)
        return false;
    // The end day itself is already standard time. With a start of 10 March and an end of 3
    // November, 10 March and 2 November count as daylight saving, 3 November does not. Only the
    // date decides, not the hour.
    if (month == endMonth && day >= d.dstBackDay)
        return false;
    return true;
}

// Needs g_wiring to be filled and, before the poller starts its timer, g_handle to be set. Most
// lambdas read the controller at the moment of the call, so a changed definition is seen without
// filling the hooks again.
void FillHooks(CController* controller, CModulesPoll* poll)
{
    ModulesPollHooks& h = poll->hooks;
    h.post = [controller](uint16_t type, uint16_t sub, uint64_t value, const uint8_t* payload) {
        controller->PostControllerEvent(type, sub, value, payload);
    };
    h.record = [controller](uint8_t code, const uint8_t* data16) { controller->AddEventRecord(code, data16); };
    h.status = [controller] { return controller->GetStatus(); };
    h.setStatusBits = [controller](uint64_t mask, bool set) { controller->SetStatusBits(mask, set); };
    h.report = [](uint8_t code) { CController::ReportControllerEvent(code); };
    h.resetCause = [controller] { return controller->GetResetCause(); };
    h.busEnabled = [controller] { return controller->definition.moduleBusEnabled != 0; };
    h.busSpeed = [controller] { return controller->definition.busSpeed; };
    h.featureLevel = [controller]() -> uint8_t {
        return controller->IpConfig() != nullptr ? controller->IpConfig()->GetFeatureLevel() : 0;
    };
    h.ipConfiguration = [controller](uint8_t* out, unsigned size) {
        if (controller->IpConfig() == nullptr)
            return false;
        // The block is fetched whole into a buffer of its own, so a caller may ask for fewer bytes
        // than kVarlixSize. If it asks for more, the rest of its buffer is left as it was.
        std::vector<uint8_t> record(kVarlixSize);
        controller->IpConfig()->GetIpBlock(record.data());
        memcpy(out, record.data(), size < record.size() ? size : record.size());
        return true;
    };
    h.moduleTime = [controller](int16_t* zoneMinutes, uint32_t* localSeconds) {
        SYSTEMTIME t;
        GetLocalTime(&t);
        const ControllerDefinition& d = controller->definition;
        // The offset counts quarter hours and the result is in minutes, less an hour during
        // daylight saving: an offset of 20 gives 300, or 240 in summer.
        int zone = 15 * d.moduleTimeOffset;
        if (DaylightSaving(d, t.wMonth, t.wDay))
            zone -= 60;
        *zoneMinutes = static_cast<int16_t>(zone);
        // The seconds are those of the local clock since 1970-01-01 00:00 local time, not UTC:
        // 1970-01-02 01:00:00 gives 86400 + 3600 = 90000.
        const int64_t days = DaysFromCivil(t.wYear, t.wMonth, t.wDay);
        *localSeconds = static_cast<uint32_t>(days * 86400 + t.wHour * 3600 + t.wMinute * 60 + t.wSecond);
        return true;
    };
    h.watchdogTask = [controller](bool registered) {
        if (CWatchdog* w = controller->Watchdog()) {
            if (registered)
                w->RegisterTask(kWatchdogTaskModulesPoll);
            else
                w->UnregisterTask(kWatchdogTaskModulesPoll);
        }
    };
    h.watchdogAlive = [controller] {
        if (CWatchdog* w = controller->Watchdog())
            w->ReportAlive(kWatchdogTaskModulesPoll);
    };
    h.secondTimer = [controller](bool run) {
        CTimerService* timers = controller->TimerService();
        if (timers == nullptr || g_handle == 0)
            return;
        // Stopping first makes a repeated start replace the running timer rather than add to it.
        timers->StopTimer(g_handle, CModulesPoll::kSecondTimerKind);
        if (!run)
            return;
        TimerMessage m = {g_handle, CModulesPoll::kSecondTimerKind, 0, 0, 1, kTimerPeriodic};
        if (timers->StartTimer(&m) == 0)
            ZR5_LOG(3, "module poller timer not started\n");
    };
    h.firmwareUpload = [](uint32_t* length, uint8_t* moduleClass) -> const uint8_t* {
        return g_wiring.firmwareUpload ? g_wiring.firmwareUpload(length, moduleClass) : nullptr;
    };
    h.releaseFirmwareUpload = [] {
        if (g_wiring.releaseFirmwareUpload)
            g_wiring.releaseFirmwareUpload();
    };
    // Unlike the two upload hooks above, which look at g_wiring on every call, this callback and
    // the points are copied now. A later change of g_wiring reaches them only when the next poller
    // is made.
    h.firmwareFileRemoved = g_wiring.firmwareFileRemoved;
    poll->points = g_wiring.points;
}
}  // namespace

CModulesPoll* ModulePoller()
{
    return g_poller;
}

// Calling this again is harmless: an existing poller is returned as it is, without being reloaded
// or restarted.
CModulesPoll* EnsureModulePoller(CController* controller)
{
    if (controller == nullptr)
        return nullptr;
    if (g_poller != nullptr)
        return g_poller;
    CModulesPoll* poll = new CModulesPoll(kModuleBusPort, &controller->ComponentLock());
    // The handle must exist before Start, because the secondTimer hook does nothing while g_handle
    // is 0.
    g_handle = CHandleTable::Instance().Register(poll);
    FillHooks(controller, poll);
    // A poller made again (OSDP mode left) takes the saved definitions.
    poll->Load();
    // Published before Start, since the timer handler drops ticks as long as g_poller is null.
    g_poller = poll;
    poll->Start();
    if (g_wiring.pollerChanged)
        g_wiring.pollerChanged(poll);
    return poll;
}

void DeleteModulePoller(CController* controller)
{
    if (g_poller == nullptr)
        return;
    CModulesPoll* poll = g_poller;
    // Cleared before the deletion, so that the handlers and the pollerChanged callback no longer
    // find the poller that is going away.
    g_poller = nullptr;
    if (g_wiring.pollerChanged)
        g_wiring.pollerChanged(nullptr);
    // g_handle is still set here, so a secondTimer call made during destruction still reaches the
    // timer. The handle is given up only after the timer has been stopped.
    delete poll;
    if (controller != nullptr && controller->TimerService() != nullptr)
        controller->TimerService()->StopTimer(g_handle, CModulesPoll::kSecondTimerKind);
    CHandleTable::Instance().Unregister(g_handle);
    g_handle = 0;
}

CModulesPoll* RegisterModulesPoll(CController* controller, const ModulesPollWiring& wiring)
{
    if (controller == nullptr)
        return nullptr;
    // Stored before the poller is made, because FillHooks copies parts of it.
    g_wiring = wiring;
    controller->SetTimerHandler(CModulesPoll::kSecondTimerKind, [](uint32_t owner, const TimerMessage&) {
        // Comparing the owner drops a late tick that was meant for an earlier poller with another
        // handle.
        if (g_poller != nullptr && owner == g_handle)
            g_poller->ProcessTimers();
    });
    CController::ComponentOwner definitions;
    definitions.save = [](uint8_t) { return g_poller != nullptr && g_poller->Save(); };
    // Without a poller a load counts as done, whereas a save above reports failure. The
    // definitions are then read by EnsureModulePoller when a poller is made.
    definitions.load = [] { return g_poller == nullptr || g_poller->Load(); };
    definitions.setDefault = [] {
        if (g_poller != nullptr)
            g_poller->ClearModuleDefinitions();
    };
    controller->SetComponentOwner(CModuleDefinitions::kComponentType, definitions);
    CController::ComponentOwner firmware;
    firmware.save = [controller](uint8_t moduleClass) {
        if (g_poller == nullptr || !g_poller->SaveModuleFirmwareToRamDisk(moduleClass))
            return false;
        const uint8_t mode = controller->definition.hostLinkMode;
        // In these two link modes the poller is also told that the image is ready, and only after
        // the save to the RAM disk succeeded.
        if (mode == 4 || mode == 6)
            g_poller->ModuleFirmwareReady(moduleClass, false);
        return true;
    };
    controller->SetComponentOwner(kFirmwareComponentType, firmware);
    controller->rs485ModuleType = [](uint8_t address) -> uint8_t {
        return g_poller != nullptr ? g_poller->Definitions().ModuleType(address) : 0;
    };
    controller->rs485PointKind = [](uint8_t address, unsigned point, uint8_t* kind) {
        return g_poller != nullptr && g_poller->Definitions().PointKind(address, point, kind);
    };
    // Each wrapper calls the callback it replaced. Wrapping the same controller twice would make
    // the wrapper call itself as the previous one, and every refresh would run twice.
    if (g_chained != controller) {
        g_chained = controller;
        auto previousRefresh = controller->onRefreshOutputs;
        controller->onRefreshOutputs = [previousRefresh] {
            if (previousRefresh)
                previousRefresh();
            if (g_poller != nullptr)
                for (uint8_t a = 1; a < CModulesPoll::kAddresses; ++a)
                    g_poller->RefreshModuleOutputs(a);
        };
        auto previousOsdp = controller->onOsdpModeChange;
        controller->onOsdpModeChange = [controller, previousOsdp](bool osdpOn) {
            // The poller is deleted before the earlier handler runs and made again only after it,
            // so on a real switch in either direction that handler runs while no module poller
            // exists.
            if (osdpOn)
                DeleteModulePoller(controller);
            if (previousOsdp)
                previousOsdp(osdpOn);
            if (!osdpOn)
                EnsureModulePoller(controller);
        };
        auto previousSpeed = controller->onBusSpeedChange;
        // The new speed is not passed on; the poller can read it from the controller definition
        // through its busSpeed hook.
        controller->onBusSpeedChange = [previousSpeed](uint16_t speed) {
            if (previousSpeed)
                previousSpeed(speed);
            if (g_poller != nullptr)
                g_poller->RequestBaudRateChange();
        };
    }
    // Comes last, so the timer handler and the component owners are in place when the poller
    // starts.
    return EnsureModulePoller(controller);
}

void UnregisterModulesPoll(CController* controller)
{
    // Runs before g_wiring is cleared below, because the deletion still reports through
    // pollerChanged. With a null controller the poller is deleted, but the handlers and the wiring
    // stay.
    DeleteModulePoller(controller);
    if (controller == nullptr)
        return;
    // A controller made later may take the same address: its hooks are
    // chained anew.
    if (g_chained == controller)
        g_chained = nullptr;
    controller->SetTimerHandler(CModulesPoll::kSecondTimerKind, CController::TimerHandler());
    controller->SetComponentOwner(CModuleDefinitions::kComponentType, CController::ComponentOwner());
    controller->SetComponentOwner(kFirmwareComponentType, CController::ComponentOwner());
    controller->rs485ModuleType = nullptr;
    controller->rs485PointKind = nullptr;
    g_wiring = ModulesPollWiring();
}

void ModulesPollRelayOutput(uint16_t relay, uint8_t state)
{
    if (g_poller == nullptr)
        return;
    // Builds the 8-byte state message that SetPointState expects: the first byte is 1, the second
    // is the relay's state, the rest are zero.
    const uint8_t message[8] = {1, state, 0, 0, 0, 0, 0, 0};
    g_poller->SetPointState(relay, message);
}

void ModulesPollUpdateDoorPoints(uint16_t door)
{
    if (g_poller != nullptr)
        g_poller->UpdateDoorPoints(door);
}

void ModulesPollSetPointState(uint8_t output, const uint8_t* message8)
{
    if (g_poller != nullptr)
        g_poller->SetPointState(output, message8);
}

void ModulesPollPointsChanged(uint8_t kind, uint8_t number)
{
    if (g_poller == nullptr)
        return;
    // Inputs change input points; outputs and doors their output points.
    if (kind == 0)
        g_poller->PointsChanged(number, 0, MODULE_INPUT_INPUT);
    else
        g_poller->PointsChanged(number, kind, 0);
}
