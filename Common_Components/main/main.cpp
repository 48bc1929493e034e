// Entry of the controller program ZR-5.
#include <signal.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif
#include <sys/stat.h>
#include <unistd.h>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include "access/DriverRecordBuilder.h"
#include "core/CController.h"
#include "main/Components.h"
#include "main/PanelPorts.h"
#include "main/ProgramStop.h"
#include "main/Startup.h"
#include "devices/sim/SimCoProcessor.h"
#include "devices/sim/SimSpiExpansionPort.h"
#include "devices/sim/SimIoControlModule.h"
#include "devices/sim/SimPowerMonitor.h"
#include "platform/BoardPath.h"
#include "platform/CSerialPort.h"
#include "platform/DebugLog.h"
#include "platform/SignalThread.h"
#include "platform/sim/BoardControlSocket.h"
#include "platform/sim/SimBoard.h"
#include "platform/sim/SimLedPatternDevice.h"
#include "platform/sim/SimWatchdog.h"

namespace {

// Prepares the simulated board: the factory board on first start, the
// device models and the control socket.
std::unique_ptr<BoardControlSocket> SetUpSimulation()
{
    if (!SetUpSimBoard()) {
        fprintf(stderr, "ZR-5: the simulated board root %s cannot be prepared\n", BoardRoot().c_str());
        exit(1);
    }
    std::string taken = TakenPanelPort();
    if (!taken.empty()) {
        fprintf(stderr,
                "ZR-5: port %s is in use: another panel (or another program) runs in this network "
                "namespace; stop it, or start this panel in a network namespace of its own\n",
                taken.c_str());
        exit(1);
    }
    RegisterIoControlModel();
    if (SimTestJumperFitted())
        fprintf(stderr, "ZR-5: the factory production test jumper is fitted\n");
    RegisterPowerMonitorModel();
    RegisterLedPatternModels();
    RegisterWatchdogModel();
    // The boot loader's view of this start: a warm restart after a reboot of
    // the program (ZR5_BOOT=warm, set by the run script), else a power-up.
    const char* boot = getenv("ZR5_BOOT");
    if (boot != nullptr && strcmp(boot, "warm") == 0)
        SimBoardWarmRestart();
    else
        SimBoardPowerUp();
    RegisterCoProcessorModel();
    RegisterSpiExpansionPortModel();
    struct stat st;
    if (stat(BoardPath("/windows/CRD047.DRV").c_str(), &st) != 0)
        WriteDefaultDriverFile();
    // The installer's choice of host link in the network settings.
    BoardControlSocket::RegisterCommand(
        "linkmode", "<0-6>: the host-link mode of the network settings (4: web pages only), taken at the next start",
        [](const std::vector<std::string>& args) -> std::string {
            if (args.size() != 1 || args[0].size() != 1 || args[0][0] < '0' || args[0][0] > '6')
                return "error usage: linkmode <0-6>";
            return SetSimLinkMode(static_cast<unsigned>(args[0][0] - '0')) ? "ok" : "error no network settings";
        });
    std::unique_ptr<BoardControlSocket> control(new BoardControlSocket());
    // A program that handed over to its RAM-disk copy serves the socket
    // until it ends, right after the copy started: the copy waits for it.
    bool serving = control->Start();
    for (int i = 0; !serving && i < 30; ++i) {
        usleep(100000);
        serving = control->Start();
    }
    if (!serving)
        fprintf(stderr, "ZR-5: control socket not available\n");
    return control;
}

}  // namespace

int main()
{
#if defined(__GLIBC__)
    // Two heaps for some thirty mostly idle threads, as the C library
    // itself sets on the panel's single core; on a machine with more cores it
    // would keep one per thread, each a reserve of address space and a few
    // pages of its own.
    mallopt(M_ARENA_MAX, 2);
#endif
    // The program's own output reaches a file or pipe line by line, not at exit.
    setvbuf(stdout, nullptr, _IOLBF, 0);
    // The log is kept in its file as it goes, so that it survives a kill.
    if (DebugLog::Instance().WritesOnExit() && !DebugLog::Instance().AttachFile("ZR-5.log"))
        fprintf(stderr, "ZR-5: ZR-5.log cannot be written; the log is kept in memory only\n");
    // Driver signals are taken by one signal thread; termination requests
    // by the main thread. Both masks are inherited by every later thread.
    SignalThread::BlockSignals();
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    SignalThread::InstallForwarder();
    for (int signo = 41; signo <= 43; ++signo)
        SignalThread::SetHandler(signo, [signo](const siginfo_t& info) {
            siginfo_t copy = info;
            CSerialPort::HandleDriverSignal(signo, &copy);
        });
    SignalThread::Start();

    std::unique_ptr<BoardControlSocket> control;
    if (IsSimulatedBoard()) {
        control = SetUpSimulation();
        SetProgramControlSocket(control.get());
    }

    InstallComponentFactories();
    int code = RunStartup(DefaultStartupSteps());
    if (code != 0)
        exit(code);

    bool announced = false;
    for (;;) {
        // Once the controller has started its components, the log says so
        // (and with which reset cause): a line an operator and a test wait for.
        if (!announced && g_Controller != nullptr && g_Controller->IsInEventLoop()) {
            ZR5_LOG(1, "the controller runs (reset cause %u)\n", g_Controller->GetResetCause());
            announced = true;
        }
        timespec step = {announced ? 3 : 0, announced ? 0 : 20000000};
        int signo = sigtimedwait(&stopSignals, nullptr, &step);
        if (signo == SIGTERM || signo == SIGINT) {
            const int code = BoardStopCode();
            if (code == 0)
                ZR5_LOG(1, "stop requested (signal %d)\n", signo);
            StopProgram(code);
        }
    }
}
