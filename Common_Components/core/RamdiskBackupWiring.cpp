#include "core/RamdiskBackupWiring.h"

#include "core/CController.h"
#include "core/CEventBuffer.h"

CRamdiskBackup* CreateRamdiskBackup(CController& controller, CRamdiskBackup::Hooks hooks)
{
    CController* owner = &controller;
    if (!hooks.controllerStatus)
        hooks.controllerStatus = [owner] { return owner->GetStatus(); };
    if (!hooks.eventRing)
        hooks.eventRing = [owner]() -> CRamDiskBuffer* {
            CEventBuffer* buffer = owner->EventBuffer();
            return buffer != nullptr ? buffer->Ring() : nullptr;
        };
    CRamdiskBackup* backup = new CRamdiskBackup(hooks);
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
    controller.onBackupComponent = nullptr;
    controller.onWipeBackup = nullptr;
    CEventBuffer::SetDeleteBackupHook(nullptr);
    delete backup;
}
