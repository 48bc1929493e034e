// Restart of the controller: the components stop, the outputs go to their
// safe state, the cause is recorded (or the configuration wiped) and the
// board is reset or powered off.
#include <unistd.h>
#include "core/CController.h"
#include "core/CEventBuffer.h"
#include "core/RamdiskBackupWiring.h"
#include "platform/CTimerService.h"
#include "platform/DebugLog.h"
#include "platform/RunCommand.h"
#include "platform/WinApi.h"

namespace {
const uint32_t kRestartPowerOff = 7;
const uint32_t kPatternRestart = 11;
const uint32_t kPatternPowerOff = 14;
}  // namespace

void CController::RestartController(uint32_t reason)
{
    running = 0;
    if (onWatchdogAlive)
        onWatchdogAlive();
    SetStatusPattern(reason == kRestartPowerOff ? kPatternPowerOff : kPatternRestart, 0);
    Sleep(1);
    if (reason == 8)
        Sleep(7000);
    if (onDeleteCommLinks)
        onDeleteCommLinks();
    // The safe state: a hard reset and a power-off also release the board
    // relays, the expansion-module outputs and the doors; every restart
    // switches the reader outputs and the reader power off.
    if (onSwitchOutputsOff)
        onSwitchOutputsOff(reason == 2 || reason == kRestartPowerOff);
    if (setReaderPower)
        setReaderPower(false, 0, false);

    if (reason == 0 || reason == 2) {
        WipeRamDisk();
        if (m_eventBuffer != nullptr)
            m_eventBuffer->Wipe();
    } else {
        for (unsigned bit = 25; bit <= 28; ++bit)
            SetStatusBits(1ull << bit, false);
        unsigned bit = reason == 5 ? 27 : reason == 6 ? 26 : reason == 4 ? 25 : 28;
        SetStatusBits(1ull << bit, true);
        m_modified[20] = 1;
        SaveModifiedComponents(0);
        // The backup finishes its copy as it goes.
        if (m_backup != nullptr)
            DestroyRamdiskBackup(*this, m_backup);
        m_backup = nullptr;
    }
    sync();
    StopSecondTick();

    if (reason == kRestartPowerOff) {
        RunCommand({"poweroff"});
        return;
    }
    // The hardware watchdog resets the board one second later; without it
    // the board is rebooted.
    Sleep(1000);
    if (onRestartDone)
        onRestartDone();
    else
        RunCommand({"reboot"});
    for (;;)
        Sleep(10);
}
