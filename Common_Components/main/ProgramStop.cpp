/*
 * Ends the process in a fixed order, and turns a board reboot or power-off into that same stop.
 * The shutdown hook stores the exit code before it signals the remembered thread, so the code is
 * there when that thread wakes and asks BoardStopCode.
 */
#include "main/ProgramStop.h"

#include <pthread.h>
#include <signal.h>
#include <atomic>
#include <cstdlib>
#include "core/CController.h"
#include "platform/DebugLog.h"
#include "platform/RunCommand.h"
#include "platform/SignalThread.h"
#include "platform/sim/BoardControlSocket.h"

namespace {
std::atomic<BoardControlSocket*> g_control(nullptr);
std::atomic<int> g_boardStopCode(0);
pthread_t g_stopThread;
}  // namespace

void SetProgramControlSocket(BoardControlSocket* control)
{
    g_control = control;
}

void StopProgram(int code)
{
    // An early stop may come before there is a controller. Otherwise its thread ends before the
    // pending definitions are saved.
    if (g_Controller != nullptr) {
        g_Controller->Stop();
        g_Controller->SavePendingDefinitions();
    }
    delete g_Controller;
    g_Controller = nullptr;
    ZR5_LOG(1, "stopped\n");
    // The exchange leaves null behind, so the socket is stopped once at most.
    if (BoardControlSocket* control = g_control.exchange(nullptr))
        control->Stop();
    SignalThread::Stop();
    exit(code);
}

void InstallBoardShutdown()
{
    g_stopThread = pthread_self();
    SetShutdownHook([](int code) {
        g_boardStopCode = code;
        ZR5_LOG(1, "the board stops the program for a %s\n", code == kSimPowerOffExitCode ? "power-off" : "reboot");
        if (pthread_equal(pthread_self(), g_stopThread))
            StopProgram(code);
        pthread_kill(g_stopThread, SIGTERM);
    });
}

int BoardStopCode()
{
    return g_boardStopCode.load();
}
