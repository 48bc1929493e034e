/*
 * Builds the RAM-disk backup with its hooks filled in, then points the controller's and event
 * buffer's callbacks at it. Each hook comes from the caller first, then from the program-wide set,
 * then from a default on the controller where one exists. The program's hooks are copied at
 * creation, so setting them later does not change an existing backup. Destruction undoes the
 * callbacks before the object goes.
 */
#include "core/RamdiskBackupWiring.h"

#include "core/CController.h"
#include "core/CEventBuffer.h"
#include "platform/CWatchdog.h"

namespace {
CRamdiskBackup::Hooks g_programHooks;

template <typename F>
void TakeUnset(F& hook, const F& fallback)
{
    // An empty fallback leaves the hook empty, so the controller defaults can still fill it
    // afterwards.
    if (!hook)
        hook = fallback;
}
}  // namespace

void SetProgramBackupHooks(const CRamdiskBackup::Hooks& hooks)
{
    g_programHooks = hooks;
}

const CRamdiskBackup::Hooks& ProgramBackupHooks()
{
    return g_programHooks;
}

CRamdiskBackup* CreateRamdiskBackup(CController& controller, CRamdiskBackup::Hooks hooks)
{
    CController* owner = &controller;
    const CRamdiskBackup::Hooks& p = g_programHooks;
    TakeUnset(hooks.nandCopyDisabled, p.nandCopyDisabled);
    TakeUnset(hooks.controllerStatus, p.controllerStatus);
    TakeUnset(hooks.eventRing, p.eventRing);
    TakeUnset(hooks.powerMonitorReady, p.powerMonitorReady);
    TakeUnset(hooks.watchdogRegister, p.watchdogRegister);
    TakeUnset(hooks.watchdogAlive, p.watchdogAlive);
    TakeUnset(hooks.watchdogUnregister, p.watchdogUnregister);
    TakeUnset(hooks.moduleFirmwareNames, p.moduleFirmwareNames);
    TakeUnset(hooks.sleep, p.sleep);
    // Without a watchdog, the three watchdog hooks stay empty unless the caller or the program
    // gave them.
    if (CWatchdog* watchdog = controller.Watchdog()) {
        if (!hooks.watchdogRegister)
            hooks.watchdogRegister = [watchdog](uint32_t task) { watchdog->RegisterTask(task); };
        if (!hooks.watchdogAlive)
            hooks.watchdogAlive = [watchdog](uint32_t task) { watchdog->ReportAlive(task); };
        if (!hooks.watchdogUnregister)
            hooks.watchdogUnregister = [watchdog](uint32_t task) { watchdog->UnregisterTask(task); };
    }
    if (!hooks.controllerStatus)
        hooks.controllerStatus = [owner] { return owner->GetStatus(); };
    if (!hooks.eventRing)
        hooks.eventRing = [owner]() -> CRamDiskBuffer* {
            // Looked up at each call, because the event buffer is created after the backup; until
            // then the hook returns null.
            CEventBuffer* buffer = owner->EventBuffer();
            return buffer != nullptr ? buffer->Ring() : nullptr;
        };
    CRamdiskBackup* backup = new CRamdiskBackup(hooks);
    // Tested before any callback is connected, so a rejected backup leaves no pointer to itself
    // behind.
    if (!backup->IsUsable()) {
        delete backup;
        return nullptr;
    }
    controller.onBackupComponent = [backup](uint32_t type, uint8_t argument) {
        backup->MarkComponentChanged(type, argument);
    };
    // The event ring's copy goes with the events (CEventBuffer::Wipe).
    controller.onWipeBackup = [backup] { backup->WipeNandCopy(true); };
    CEventBuffer::SetDeleteBackupHook([backup] { backup->DeleteEventBufferBackup(); });
    return backup;
}

void DestroyRamdiskBackup(CController& controller, CRamdiskBackup* backup)
{
    if (backup == nullptr)
        return;
    // The callbacks hold the raw backup pointer, so they are cleared before the delete; otherwise
    // a later component change or wipe would reach freed memory.
    controller.onBackupComponent = nullptr;
    controller.onWipeBackup = nullptr;
    CEventBuffer::SetDeleteBackupHook(nullptr);
    delete backup;
}
