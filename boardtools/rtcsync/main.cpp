// rtcsync: keeps the system clock and the real-time clock in step. Runs until
// it is stopped.
#include <pthread.h>
#include <unistd.h>
#include <cstdio>
#include "platform/BoardPath.h"
#include "platform/DebugLog.h"
#include "platform/sim/SimBoard.h"
#include "rtcsync/CClockSetWatch.h"
#include "rtcsync/CRtcSync.h"

namespace {
CRtcSync* g_sync = nullptr;

void* checkTimeThread(void*)
{
    CClockSetWatch watch;
    if (!watch.IsOpen()) {
        perror("error");
        return nullptr;
    }
    for (;;) {
        int result = watch.Wait(-1);
        if (result > 0) {
            g_sync->SignalClockSet();
        } else if (result < 0) {
            perror("error");
            sleep(1);   // a watch that keeps failing must not spin
        }
    }
    return nullptr;
}

void* correctTimeThread(void*)
{
    g_sync->LoadSchedule();
    for (;;)
        g_sync->Iterate();
    return nullptr;
}
}  // namespace

int main()
{
    DebugLog::Instance().SetWriteOnExit(false);
    if (IsSimulatedBoard())
        SetUpSimBoard();
    setvbuf(stdout, nullptr, _IOLBF, 0);
    // Lives as long as the process: a thread may still use it at exit.
    g_sync = new CRtcSync();
    pthread_t correct;
    int rc = pthread_create(&correct, nullptr, correctTimeThread, nullptr);
    if (rc != 0) {
        printf("correctTimeThread creation error:%d\n", rc);
        delete g_sync;
        return 0;
    }
    pthread_t check;
    rc = pthread_create(&check, nullptr, checkTimeThread, nullptr);
    if (rc != 0) {
        printf("checkTimeThread creation error:%d\n", rc);
        return 0;
    }
    for (;;)
        sleep(10);
}
