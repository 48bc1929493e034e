// The program's composition on a prepared simulated board, started as the
// start-up starts it once the board data is read: the co-processor link on
// the board data, then the one controller with the program's own factories.
// The platform clock stands still and the controller's timer service is
// driven by the caller (card dates follow the one, door times the other).
// Used by the composition tests and the fuzz targets that run the panel.
#pragma once
#include <memory>
#include "core/CController.h"
#include "devices/CMcuCoProcessor.h"
#include "main/Components.h"
#include "main/Startup.h"
#include "platform/CTimerService.h"
#include "platform/PlatformClock.h"
#include "platform/WinApi.h"

// Reads the board data and makes the co-processor link on it, which is also
// g_McuCoProcessor; null when there is no board data.
inline std::unique_ptr<CMcuCoProcessor> MakeCoProcessorLink()
{
    LoadPcbData();
    if (g_PcbData == nullptr)
        return nullptr;
    std::unique_ptr<CMcuCoProcessor> link(new CMcuCoProcessor(g_PcbData));
    g_McuCoProcessor = link.get();
    return link;
}

// Makes the controller (g_Controller) with the program's factories; its
// Execute thread builds the components and then runs its event loop.
// The Execute thread makes the timer service too, before its event loop:
// with manualTimerService the manual default holds until the loop runs, so
// that the service ticks only when the caller moves it (without, it may be
// made after the default is reset and tick on its own).
inline void StartComposedController(bool manualTimerService = false)
{
    PlatformClock::StartManual();
    CTimerService::SetManualTicksDefault(true);
    InstallComponentFactories();
    g_Controller = new CController();
    for (int i = 0; manualTimerService && i < 30000 && !g_Controller->IsInEventLoop(); ++i)
        Sleep(1);
    CTimerService::SetManualTicksDefault(false);
}
