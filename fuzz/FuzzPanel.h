// The program's own composition for the fuzz targets that read files
// through the running panel: a simulated board in a temporary root, inside
// a network namespace of its own (so that the panel's ports never meet
// another's), with the platform clock stopped. Start it before the fuzzer
// starts a thread of its own (PrepareTarget): the panel's threads wait for
// signals that no other thread may take.
#pragma once
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include "FileFuzzSupport.h"
#include "access/CCardManager.h"
#include "access/CDoor.h"
#include "access/CardRecord.h"
#include "access/DriverRecordBuilder.h"
#include "core/CController.h"
#include "core/ScheduleRecords.h"
#include "devices/CMcuCoProcessor.h"
#include "devices/sim/SimCoProcessor.h"
#include "devices/sim/SimIoControlModule.h"
#include "main/Components.h"
#include "main/Startup.h"
#include "platform/CTimerService.h"
#include "platform/MutexLocker.h"
#include "platform/PlatformClock.h"
#include "platform/SignalThread.h"
#include "platform/WinApi.h"
#include "platform/sim/SimBoard.h"

namespace fuzzpanel {

[[noreturn]] inline void Fault(const char* what, unsigned a = 0, unsigned b = 0)
{
    fprintf(stderr, "%s (%u, %u)\n", what, a, b);
    abort();
}

inline bool WriteText(const char* path, const std::string& text)
{
    std::ofstream f(path);
    f << text;
    return static_cast<bool>(f);
}

// A network of its own, so that the panel's ports never meet another's.
inline void EnterOwnNetwork()
{
    const uid_t uid = getuid();
    const gid_t gid = getgid();
    if (unshare(CLONE_NEWNET) != 0) {
        if (unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0)
            Fault("no network namespace of its own");
        WriteText("/proc/self/setgroups", "deny");
        if (!WriteText("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
            !WriteText("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1"))
            Fault("the namespace's id maps cannot be written");
    }
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq r{};
    strncpy(r.ifr_name, "lo", IFNAMSIZ - 1);
    const bool up =
        fd >= 0 && ioctl(fd, SIOCGIFFLAGS, &r) == 0 && ((r.ifr_flags |= IFF_UP), ioctl(fd, SIOCSIFFLAGS, &r) == 0);
    if (fd >= 0)
        close(fd);
    if (!up)
        Fault("lo cannot be brought up in the namespace");
}

// A few definitions beyond the factory values, so that the saved files
// hold records: a door, schedules, a holiday and cards.
inline void Configure(CController& controller)
{
    SYSTEMTIME now = {};
    now.wYear = 2026;
    now.wMonth = 3;
    now.wDay = 10;
    now.wHour = 10;
    SetLocalTime(&now);
    controller.UpdateTimeOfDay();
    ScheduleRecord morning = {};
    morning.intervals[0] = {8, 0, 12, 0, 0x7F, 0};
    ScheduleRecord evening = {};
    evening.intervals[0] = {20, 0, 22, 0, 0x1F, 0};
    controller.SetSchedule(2, morning);
    controller.SetSchedule(3, evening);
    controller.holidays[1].types = 1;
    if (CDoor* door = CDoor::GetDoor(0)) {
        DoorDefinition d;
        door->GetDefinition(&d);
        d.defined = 1;
        d.contactIsInput = 1;
        d.contactNumber = 0;
        d.rex[0].enabled = 1;
        d.rex[0].input = 1;
        d.rex[0].schedule = 1;
        d.DoorUnlockTime = 3;
        d.DoorOpeningTime = 6;
        d.accessLevelSchedules[5] = 2;
        door->SetDefinition(d, true);
    }
    if (CCardManager* cards = controller.CardManager()) {
        for (uint32_t n = 0; n < 5; ++n) {
            CardRecord r = {};
            r.cardNumber = 0x0A0001 + n;
            r.accessLevel = 5;
            r.startDate = MakePackedDate(2026, 1, 1);
            r.endDate = MakePackedDate(2026, 12, 31);
            cards->AddOrUpdateCard(&r, 0, false, false);
        }
    }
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
    EnterOwnNetwork();
    filefuzz::Root(name);
    if (!SetUpSimBoard() || !SignalThread::BlockSignals() || !SignalThread::Start())
        Fault("the simulated board cannot be set up");
    RegisterIoControlModel();
    RegisterCoProcessorModel();
    if (!WriteDefaultDriverFile())
        Fault("the reader driver cannot be written");
    LoadPcbData();
    if (g_PcbData == nullptr)
        Fault("no board data");
    static std::unique_ptr<CMcuCoProcessor> link(new CMcuCoProcessor(g_PcbData));
    g_McuCoProcessor = link.get();
    PlatformClock::StartManual();
    CTimerService::SetManualTicksDefault(true);
    InstallComponentFactories();
    g_Controller = new CController();
    CTimerService::SetManualTicksDefault(false);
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
