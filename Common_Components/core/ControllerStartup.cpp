// Start-up initialisation of the controller: the database or the factory
// defaults, the reset cause, and the start of the components.
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cstdio>
#include <cstring>
#include <string>
#include "core/CController.h"
#include "core/CEventBuffer.h"
#include "core/CRamDiskBuffer.h"
#include "core/CRamdiskBackup.h"
#include "core/ComponentFile.h"
#include "core/EventRecord.h"
#include "platform/BoardNetwork.h"
#include "platform/BoardPath.h"
#include "platform/BoardServices.h"
#include "platform/DebugLog.h"
#include "platform/PlatformClock.h"
#include "platform/WinApi.h"

namespace {
uint64_t kBit(unsigned n)
{
    return 1ull << n;
}
const char* kFile = "ControllerStartup";
// Ten tests with a pause after each failed one: start-up waits about five seconds at most for the
// link.
const unsigned kEthernetTests = 10;
const unsigned kEthernetTestMs = 500;

// A pause on the program's clock: in manual mode it ends when a test has
// advanced the clock that far.
void PauseOnClock(unsigned ms)
{
    if (!PlatformClock::IsManual()) {
        Sleep(static_cast<int>(ms));
        return;
    }
    const uint64_t until = PlatformClock::MonotonicMs() + ms;
    // Sleeps in short real steps until the clock reaches the target, and also ends if manual mode
    // is switched off meanwhile.
    while (PlatformClock::IsManual() && PlatformClock::MonotonicMs() < until)
        Sleep(2);
}
}  // namespace

bool CController::IsInterfaceRunning(const char* name)
{
    if (name == nullptr || strlen(name) > 15)
        return false;
    // The length is checked again because the board's real interface name may be longer than the
    // one asked for.
    const std::string real = BoardNetInterface(name);
    if (real.size() >= IFNAMSIZ)
        return false;
    // The socket only gives ioctl something to work on; nothing is sent through it.
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    ifreq request;
    memset(&request, 0, sizeof(request));
    // The memset above supplies the terminating zero, and the size check leaves room for it.
    memcpy(request.ifr_name, real.c_str(), real.size());
    // IFF_RUNNING reports an operational link, not merely an interface that was switched on.
    bool running = ioctl(fd, SIOCGIFFLAGS, &request) == 0 && (request.ifr_flags & IFF_RUNNING) != 0;
    close(fd);
    return running;
}

bool CController::WaitForEthernet()
{
    for (unsigned n = 0; n < kEthernetTests; ++n) {
        if (IsInterfaceRunning("eth0"))
            return true;
        PauseOnClock(kEthernetTestMs);
    }
    ZR5_LOG(3, "the Ethernet link is not up; the links start without it\n");
    return false;
}

bool CController::JumpersMatch(uint32_t expected)
{
    // 32 when JumperJP2 reads 0, plus 16 when JumperJP3 reads 0 (a jumper
    // that is fitted reads 0); a missing key gives 0.
    uint32_t bits = 0;
    HKEY key = 0;
    if (RegOpenKeyEx(HKEY_LOCAL_MACHINE, "\\SOFTWARE\\Brevane\\ZR900", 0, 0, &key) == 0) {
        // The values start at 1, so a value that can't be read counts as a jumper that isn't
        // fitted.
        DWORD jp2 = 1, jp3 = 1, size = 4, type = 0;
        if (RegQueryValueEx(key, "JumperJP2", nullptr, &type, reinterpret_cast<BYTE*>(&jp2), &size) == 0 && jp2 == 0)
            bits |= 32;
        // The query writes the size back, so it is set again before the second one.
        size = 4;
        if (RegQueryValueEx(key, "JumperJP3", nullptr, &type, reinterpret_cast<BYTE*>(&jp3), &size) == 0 && jp3 == 0)
            bits |= 16;
        RegCloseKey(key);
    }
    // An exact match: 16 means JP3 fitted and JP2 not. With both fitted the sum is 48 and 16
    // doesn't match.
    return bits == expected;
}

void CController::ReportFailedDefinition(uint8_t failedType)
{
    const char* fn = "InitializeZrController";
    std::string file = ComponentFile::PathOf(failedType);
    struct stat st;
    // lstat doesn't follow links, so a link whose target is gone still counts as present and is
    // treated as damaged, not missing.
    if (file.empty() || lstat(BoardPath(file).c_str(), &st) != 0) {
        printf("CController::InitializeZrController ***Reset caused by Component missing: %d***\r\n", failedType);
        if (failedType == 255)
            Log(kFile, fn, 1, "hard start: the definitions do not match the component index\n");
        else
            Log(kFile, fn, 1, "hard start: component type %u is missing\n", failedType);
        return;
    }
    // The file is there but does not load: kept beside the database to be
    // looked at, and named as damaged.
    printf("CController::InitializeZrController ***Reset caused by Component damaged: %d***\r\n", failedType);
    // This has to happen before InitializeZrController wipes the RAM disk.
    std::string kept = CRamdiskBackup::KeepDamagedFile(file);
    Log(kFile, fn, 1, "hard start: %s is damaged; kept as %s; the events are kept\n", file.c_str(),
        kept.empty() ? "nothing (it could not be renamed)" : kept.c_str());
}

void CController::SetDefaultClock()
{
    SYSTEMTIME st = {};
    st.wYear = 2005;
    st.wMonth = 1;
    st.wDay = 1;
    SetLocalTime(&st);
}

void CController::InitializeZrController()
{
    const char* fn = "InitializeZrController";
    // A missing hook counts as a working clock.
    bool clockOk = !checkClockChip || checkClockChip();
    uint32_t resetFlags = watchdogResetFlags ? watchdogResetFlags() : 0;
    uint64_t mask = 0;
    // Sets a status bit and notes it in mask, which later tells processStatusChange what this
    // start has set.
    auto set = [&](unsigned bit) {
        SetStatusBits(kBit(bit), true);
        mask |= kBit(bit);
    };

    // A hard start is assumed; only a full reload of the definitions clears it. The chain tests
    // clock, event ring and definitions in that order, and a failure skips the tests after it.
    bool hard = true;
    uint8_t failedType = 0;
    struct stat st;
    // Looked up before the wipe below, to tell a panel that was never configured from one whose
    // data failed.
    bool hadIndex = stat(BoardPath("/RamDisk/Index.DAT").c_str(), &st) == 0;
    // A ring rebuilt after damage has kept its damaged files to be looked
    // at and said so; the definitions are not to blame and stay.
    bool ringUnusable = m_eventBuffer != nullptr && m_eventBuffer->HasFault() &&
                        m_eventBuffer->GetStatus() != CRamDiskBuffer::kStatusRebuilt;
    if (!clockOk) {
        puts("CController::InitializeZrController ***Reset caused by RTC***\r");
        Log(kFile, fn, 1, "hard start: the clock chip cannot be read\n");
    } else if (ringUnusable) {
        puts("CController::InitializeZrController ***Reset caused by Event Buffer***\r");
        Log(kFile, fn, 1, "hard start: the event buffer was found damaged (status %u)\n", m_eventBuffer->GetStatus());
    } else if (!ReloadAllDefinitions(&failedType)) {
        if (!hadIndex) {
            // Nothing was ever stored: say so in plain words.
            puts("CController::InitializeZrController: first start: this panel is not configured yet; it starts "
                 "with factory settings and waits for its configuration from the host or the web pages\r");
            Log(kFile, fn, 1, "first start: no configuration stored yet; factory settings\n");
        } else {
            ReportFailedDefinition(failedType);
        }
    } else {
        hard = false;
        uint64_t status = GetStatus();
        // The push button comes first. A watchdog reset then counts only if status bit 25 is
        // clear, with bit 26 marking a restart by the operator; anything else is a power-on. These
        // are the bits RestartController stores before it resets the board. The uptime is kept for
        // the push button and the operator, and starts again at 0 for the other two.
        if (resetFlags & (1u << 4)) {
            Log(kFile, fn, 4, "InitializeZR900  * * PUSHBUTTON SOFT RESET * *\n");
            set(27);
        } else if ((resetFlags & (1u << 3)) && !(status & kBit(25))) {
            if (!(status & kBit(26))) {
                m_uptime = 0;
                Log(kFile, fn, 4, "InitializeZR900  * * WATCHDOG WARM RESET * *\n");
                set(28);
            } else {
                Log(kFile, fn, 4, ":InitializeZR900  * * OPERATOR SOFT RESET * *\n");
                set(26);
            }
        } else {
            m_uptime = 0;
            Log(kFile, fn, 4, "InitializeZR900  * * POWER ON SOFT RESET * *\n");
            set(25);
        }
    }

    if (hard) {
        set(22);
        // The wipe comes before the factory values, so that no old definition is left beside them.
        WipeRamDisk();
        memset(m_index, 0, sizeof(m_index));
        if (m_backup != nullptr)
            m_backup->RestoreCloudFolder();
        SetFactoryDefaults();
        // A hard start caused by damaged data keeps the running time; only an unreadable clock or
        // a first start gets the fixed date.
        if (!clockOk || !hadIndex)
            SetDefaultClock();
        if (!ipConfigured || ipConfigured()) {
            Log(kFile, fn, 4, "InitializeZR900  * * HARD RESET * *\n");
        } else {
            // Without an IP configuration the start is reported as factory default. Bit 22 is
            // taken out of both the status and mask, so that bit 23 stands in its place.
            SetStatusBits(kBit(22), false);
            mask &= ~kBit(22);
            set(23);
            Log(kFile, fn, 4, "InitializeZR900  * * FACTORY DEFAULT * *\n");
        }
    }

    // The next event is read and put back, only to see its offline mark. If that is 0, all stored
    // events are dropped and bit 15 is set, which makes DecidesLocally true in mode 0.
    if (definition.localDecisionMode == 0 && m_eventBuffer != nullptr) {
        EventRecord next;
        bool have = m_eventBuffer->ReadNextEvent(next);
        if (have)
            m_eventBuffer->UnreadEvent();
        if (have && next.offline == 0) {
            m_eventBuffer->Clear();
            set(15);
        }
    }
    if (JumpersMatch(16))
        set(24);
    if (processStatusChange)
        processStatusChange(mask);

    // The order matters: the schedules need the minute and weekday from the first call and the
    // holidays from the second, and the components should start with schedule states already
    // settled. The links start last.
    UpdateTimeOfDay();
    EvaluateTodayHolidays();
    EvaluateSchedules();
    StartComponents();
    memset(m_hostState, 0, sizeof(m_hostState));
    StartSecondTick();
    if (onStartLinks)
        onStartLinks();
}

bool CController::StartComponents()
{
    m_outputRefreshCountdown = 2;
    // Without the hook nothing is started and the result is false, though the countdown is set.
    return onStartComponents ? onStartComponents() : false;
}

uint8_t CController::GetResetCause() const
{
    uint64_t status = GetStatus();
    // The result uses the reason numbers of RestartController: bit 25 gives 4, 27 gives 5 and 26
    // gives 6, tested in that order. Bit 22 goes before them, and 3 is the answer when none is
    // set.
    if (status & kBit(22))
        return (!ipConfigured || ipConfigured()) ? 2 : 0;
    if (status & kBit(25))
        return 4;
    if (status & kBit(27))
        return 5;
    if (status & kBit(26))
        return 6;
    return 3;
}
