// The program's own composition for the fuzz targets that read files
// through the running panel: a simulated board in a temporary root, inside
// a network namespace of its own (so that the panel's ports never meet
// another's), with the platform clock stopped. Start it before the fuzzer
// starts a thread of its own (PrepareTarget): the panel's threads wait for
// signals that no other thread may take.
#pragma once
#include <unistd.h>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include "FileFuzzSupport.h"
#include "access/DriverRecordBuilder.h"
#include "core/CController.h"
#include "devices/CMcuCoProcessor.h"
#include "devices/sim/SimCoProcessor.h"
#include "devices/sim/SimIoControlModule.h"
#include "main/Components.h"
#include "main/Startup.h"
#include "main/tests/CompositionStart.h"
#include "main/tests/DoorPathSetup.h"
#include "platform/CTimerService.h"
#include "platform/MutexLocker.h"
#include "platform/PlatformClock.h"
#include "platform/SignalThread.h"
#include "platform/WinApi.h"
#include "platform/sim/SimBoard.h"
#include "platform/tests/PrivateNetwork.h"

namespace fuzzpanel {

[[noreturn]] inline void Fault(const char* what, unsigned a = 0, unsigned b = 0)
{
    fprintf(stderr, "%s (%u, %u)\n", what, a, b);
    abort();
}

// A few definitions beyond the factory values, so that the saved files
// hold records: the door-path tests' clock, schedules, door and cards, and a
// holiday.
inline void Configure(CController& controller)
{
    if (!doorpath::SetTheClock(controller) || !doorpath::SetTheSchedules(controller) || !doorpath::DefineTheDoor() ||
        !doorpath::AddTheCards(controller))
        Fault("the panel's configuration was refused");
    controller.holidays[1].types = 1;
}

// At the end of a run the panel stops as on SIGTERM: the controller ends
// with its components before the process-wide objects go.
inline void StopPanel()
{
    if (g_Controller == nullptr)
        return;
    g_Controller->Stop();
    delete g_Controller;
    g_Controller = nullptr;
    SignalThread::Stop();
}

// Starts the panel once (name: the root's name) and configures it; the
// co-processor link lives as long as the process.
inline void StartPanel(const char* name)
{
    static bool started = false;
    if (started)
        return;
    started = true;
    // A network of its own, so that the panel's ports never meet another's.
    const std::string network = EnterPrivateNetwork(true);
    if (!network.empty())
        Fault(network.c_str());
    filefuzz::Root(name);
    if (!SetUpSimBoard() || !SignalThread::BlockSignals() || !SignalThread::Start())
        Fault("the simulated board cannot be set up");
    RegisterIoControlModel();
    RegisterCoProcessorModel();
    if (!WriteDefaultDriverFile())
        Fault("the reader driver cannot be written");
    // Made in its initialiser, after the signal thread's handler table that
    // it enters its handlers in: at exit it goes (and takes them out) first.
    static std::unique_ptr<CMcuCoProcessor> link(MakeCoProcessorLink());
    if (!link)
        Fault("no board data");
    StartComposedController();
    for (int i = 0; i < 20000 && !g_Controller->IsInEventLoop(); ++i)
        Sleep(1);
    if (!g_Controller->IsInEventLoop())
        Fault("the controller does not run");
    {
        MutexLocker lock(g_Controller->ComponentLock());
        Configure(*g_Controller);
        for (uint32_t type = 1; type < CController::kComponentTypeCount; ++type)
            g_Controller->SaveComponentTypeById(type, 0);
        g_Controller->SaveModifiedComponents(0);
    }
    atexit(StopPanel);
}

}  // namespace fuzzpanel
