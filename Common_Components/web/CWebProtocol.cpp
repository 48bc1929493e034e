/*
 * Runs the web link's timer and service threads beside the request server, and keeps the job and
 * popup rings, the web folders and the flag for a changed actions list. StartWebServices starts
 * the timer, service and server threads in that order; m_stop tells them to end, and the
 * destructor joins those that were started. Work for the service thread goes through PushJob,
 * which queues it and wakes the thread, and RunOneJob then hands it to a hook. The two rings, the
 * timer wait and the service wake flag each have a mutex of their own.
 */
#include "web/CWebProtocol.h"

#include <signal.h>
#include <sys/stat.h>
#include <algorithm>
#include <filesystem>
#include <system_error>
#include "access/CActions.h"
#include "core/CController.h"
#include "platform/BoardPath.h"
#include "platform/BoundedMemory.h"
#include "platform/CSortedIndex.h"
#include "platform/CWatchdog.h"
#include "platform/DebugLog.h"
#include "platform/MonotonicTime.h"
#include "platform/MutexLocker.h"
#include "platform/PlatformClock.h"
#include "platform/WinApi.h"

namespace {
const unsigned kWebCardIndexCapacity = 2000;
// The service thread's pass while it has work left for the next pass, and
// the period of its once-a-second duties.
const unsigned kServicePassMs = 5;
const unsigned kServiceSecondMs = 1000;

// The web folders, made in this order at start-up.
const char* const kWebFolders[] = {
    "/RamDisk/HTML/",     "/RamDisk/HTML/Images/", "/RamDisk/HTML/Drivers/",        "/NandDisk/HTML/",
    "/NandDisk/HTML/Data/", "/NandDisk/HTML/Users/", "/NandDisk/HTML/PermanentData/",
};
}  // namespace

CWebProtocol::CWebProtocol(const WebProtocolSettings& settings)
    : m_settings(settings), m_controller(settings.controller), m_port(settings.port), m_anyPort(settings.port == 0)
{
    kmemset_s(m_requestBuffer, sizeof m_requestBuffer, 0, sizeof m_requestBuffer);
    // The two blocks are cleared by bytes because new without parentheses leaves plain members
    // unset. Both types must therefore stay plain data: a member with a constructor, such as a
    // string, would be overwritten here.
    m_definitions.reset(new WebDefinitions);
    kmemset_s(m_definitions.get(), sizeof(WebDefinitions), 0, sizeof(WebDefinitions));
    m_cardCounters.reset(new CardCounters);
    kmemset_s(m_cardCounters.get(), sizeof(CardCounters), 0, sizeof(CardCounters));
    m_request.reset(new JSON());
    m_archiveBuffer.reset(new uint8_t[kArchiveBufferSize]());
    m_webCardIndex.reset(new CSortedIndex(kWebCardIndexCapacity, false));
    m_deviceKey = MakeDeviceKey();
}

// The threads use the members of this object, so each one that was started is joined before any
// member goes. This holds after Retire too, which sets m_stop but joins nothing.
CWebProtocol::~CWebProtocol()
{
    if (m_hooks.sendSsdpByeBye)
        m_hooks.sendSsdpByeBye();
    // Detached first, since the callback carries a raw pointer to this object.
    SetActionsCallback(false);
    m_stop = true;
    if (m_serverStarted)
        WaitThreadEnd(m_serverThread, m_serverRunning);
    if (m_timerStarted) {
        {
            // The timer thread tests m_stop and enters its wait under this mutex. Signalling under
            // it means the signal cannot fall between the test and the wait and be lost.
            MutexLocker lock(m_timerMutex);
            m_timerCondition.Signal();
        }
        WaitThreadEnd(m_timerThread, m_timerRunning);
    }
    if (m_serviceStarted) {
        WakeService();
        WaitThreadEnd(m_serviceThread, m_serviceRunning);
    }
    // The listener captured this and uses the timer mutex, so it has to be removed while both
    // still exist.
    if (m_clockListener >= 0)
        PlatformClock::RemoveAdvanceListener(m_clockListener);
}

void CWebProtocol::SetPageHandler(const AnsiString& functionCall, PageHandler handler)
{
    // Dispatch runs under the same mutex, so the table does not change while a request is being
    // handled. A second handler for the same name replaces the first.
    MutexLocker lock(m_requestMutex);
    m_pages[functionCall.std_str()] = std::move(handler);
}

uint8_t CWebProtocol::HostLinkMode() const
{
    return m_controller != nullptr ? m_controller->CurrentHostLinkMode() : 0;
}

std::unique_ptr<MutexLocker> CWebProtocol::HoldComponentLock() const
{
    return LockComponents(m_controller);
}

// ---- threads ----

void* CWebProtocol::TimerEntry(void* self)
{
    static_cast<CWebProtocol*>(self)->TimerThread();
    return nullptr;
}

void* CWebProtocol::ServiceEntry(void* self)
{
    static_cast<CWebProtocol*>(self)->ServiceThread();
    return nullptr;
}

void* CWebProtocol::ServerEntry(void* self)
{
    // The board drivers' notification signals belong to other threads.
    sigset_t set;
    sigemptyset(&set);
    for (int s = 36; s <= 43; ++s)
        sigaddset(&set, s);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    static_cast<CWebProtocol*>(self)->ServerThread();
    return nullptr;
}

bool CWebProtocol::StartThread(pthread_t& handle, std::atomic<bool>& running, void* (*entry)(void*))
{
    // Set before the thread exists: if the thread set it itself, WaitThreadEnd could read false
    // too early, and a thread that ended quickly could have its own false overwritten.
    running = true;
    if (pthread_create(&handle, nullptr, entry, this) != 0) {
        running = false;
        ZR5_LOG(3, "a web protocol thread did not start\n");
        return false;
    }
    return true;
}

void CWebProtocol::WaitThreadEnd(pthread_t& handle, std::atomic<bool>& running)
{
    // Each thread clears its flag as its last step, so the join that follows returns almost at
    // once. The caller must have set m_stop and woken the thread before, or this loop does not
    // end.
    while (running.load())
        Sleep(1);
    pthread_join(handle, nullptr);
    handle = 0;
}

void CWebProtocol::Retire()
{
    // The exchange lets only the first caller go on, so a repeated call neither logs nor signals
    // again.
    if (m_stop.exchange(true))
        return;
    ZR5_LOG(4, "web link retired: another host link is in use\n");
    WakeService();
    MutexLocker lock(m_timerMutex);
    m_timerCondition.Signal();
}

void CWebProtocol::WakeService()
{
    MutexLocker lock(m_serviceMutex);
    // The flag keeps a wake that arrives while a pass is running; the next wait then returns at
    // once instead of missing the signal.
    m_serviceWake = true;
    m_serviceCondition.Signal();
}

void CWebProtocol::WaitForServicePass(bool soon, const timespec& nextSecond)
{
    MutexLocker lock(m_serviceMutex);
    if (!m_serviceWake && !m_stop.load()) {
        timespec deadline;
        GetMonotonicTime(deadline);
        AddMilliseconds(deadline, kServicePassMs);
        // The later of the two times wins when nothing is pending. With the duties 400 ms away the
        // wait is 400 ms; with 2 ms left or already overdue it is still 5 ms, so the loop never
        // spins.
        if (!soon && (nextSecond.tv_sec > deadline.tv_sec ||
                      (nextSecond.tv_sec == deadline.tv_sec && nextSecond.tv_nsec > deadline.tv_nsec)))
            deadline = nextSecond;
        // One wait without a loop is enough: an early return costs just an extra pass, because the
        // duties check the clock themselves.
        m_serviceCondition.TimedWaitUntil(m_serviceMutex, deadline);
    }
    m_serviceWake = false;
}

bool CWebProtocol::StartWebServices()
{
    if (m_timerStarted || m_serviceStarted || m_serverStarted)
        return false;
    // A manual clock advance wakes the timer thread at once.
    m_clockListener = PlatformClock::AddAdvanceListener([this] {
        MutexLocker lock(m_timerMutex);
        m_timerCondition.Signal();
    });
    m_timerStartMs = PlatformClock::MonotonicMs();
    // Each started flag is stored as its thread is created, so after a failure part way the
    // destructor joins exactly the threads that exist.
    if (!(m_timerStarted = StartThread(m_timerThread, m_timerRunning, TimerEntry)))
        return false;
    if (!(m_serviceStarted = StartThread(m_serviceThread, m_serviceRunning, ServiceEntry)))
        return false;
    if (!(m_serverStarted = StartThread(m_serverThread, m_serverRunning, ServerEntry)))
        return false;
    return true;
}

void CWebProtocol::TimerThread()
{
    m_timerMutex.Lock();
    uint64_t next = m_timerStartMs + 1000;
    while (!m_stop.load()) {
        const uint64_t now = PlatformClock::MonotonicMs();
        if (now < next) {
            // The wait gives up the mutex and ends about 1 ms past the due time, for example 401
            // ms when 400 remain. The loop then reads the clock again, so an early signal does no
            // harm.
            const uint64_t wait = std::min<uint64_t>(next - now, 1000) + 1;
            m_timerCondition.TimedWait(m_timerMutex, static_cast<unsigned>(wait));
            continue;
        }
        // Counted from the due time and not from now, so late seconds are made up. If the clock
        // jumps to 3500 ms after the start, three steps run back to back and the next is due at
        // 4000.
        next += 1000;
        m_timerMutex.Unlock();
        TimerSecond();
        m_timerMutex.Lock();
        // Raised after the step, so a reader that sees n knows that n steps have finished.
        ++m_timerSeconds;
    }
    m_timerMutex.Unlock();
    m_timerRunning = false;
}

// The thread runs a pass 5 ms after the last one while that pass left work
// (a user list being built, a job waiting); otherwise it sleeps until its
// once-a-second duties or until a job or a user-list change wakes it.
void CWebProtocol::ServiceThread()
{
    CWatchdog* watchdog = m_controller != nullptr ? m_controller->Watchdog() : nullptr;
    if (watchdog != nullptr)
        watchdog->RegisterTask(kWatchdogTaskWebService);
    timespec nextSecond;
    GetMonotonicTime(nextSecond);
    AddMilliseconds(nextSecond, kServiceSecondMs);
    bool soon = true;
    while (!m_stop.load()) {
        WaitForServicePass(soon, nextSecond);
        if (m_stop.load())
            break;
        soon = false;
        // Without a controller HostLinkMode gives 0, so the user list is not built then.
        if (HostLinkMode() == 4 && m_hooks.buildUserListStep)
            soon = m_hooks.buildUserListStep();
        timespec now;
        GetMonotonicTime(now);
        if (now.tv_sec > nextSecond.tv_sec || (now.tv_sec == nextSecond.tv_sec && now.tv_nsec >= nextSecond.tv_nsec)) {
            ServiceSecond();
            // Like the passes, the period stretches by the time the duties take.
            GetMonotonicTime(nextSecond);
            AddMilliseconds(nextSecond, kServiceSecondMs);
        }
        if (watchdog != nullptr)
            watchdog->ReportAlive(kWatchdogTaskWebService);
        // One job per pass keeps the duties and the watchdog report coming between queued jobs;
        // the rest follow 5 ms apart.
        RunOneJob();
        if (JobsWaiting())
            soon = true;
    }
    if (watchdog != nullptr)
        watchdog->UnregisterTask(kWatchdogTaskWebService);
    m_serviceRunning = false;
}

void CWebProtocol::ServiceSecond()
{
    if (ArchiveDeletionRequest.load() != 0 && m_hooks.deleteArchives)
        m_hooks.deleteArchives();
    if (LanguageLoaded != 0 && m_hooks.archiveEvents)
        m_hooks.archiveEvents();
    if (m_hooks.actionsListStep)
        m_hooks.actionsListStep();
    // Starts at 30 and is reloaded with 60, so the first announcement comes after about 30 s and
    // the later ones a minute apart.
    if (--m_announcementCountdown == 0) {
        if (m_hooks.sendSsdpAlive)
            m_hooks.sendSsdpAlive(60);
        // Counts announcements, not seconds: the first save falls on the 15th, about 30 + 14 * 60
        // = 870 s after the start, then one about every 900 s.
        if (m_cardCounterCountdown != 0 && --m_cardCounterCountdown == 0) {
            m_cardCounterCountdown = 15;
            if (!SaveCardCounters(false))
                ZR5_LOG(3, "the card counters were not saved\n");
        }
        m_announcementCountdown = 60;
    }
    // Both countdowns work alike: 0 means idle, and a value of 5 runs the hook on the fifth duty
    // round. The 0 is stored before the hook runs, so it is called once per countdown.
    uint8_t n = BackupDeletionCountdown.load();
    if (n != 0) {
        BackupDeletionCountdown = --n;
        if (n == 0 && m_hooks.deleteBackupFile)
            m_hooks.deleteBackupFile();
    }
    n = UserListWriteCountdown.load();
    if (n != 0) {
        UserListWriteCountdown = --n;
        if (n == 0 && m_hooks.writeUserList)
            m_hooks.writeUserList();
    }
}

// ---- job and popup rings ----

bool CWebProtocol::PushJob(const WebJob& job)
{
    bool kept = true;
    {
        MutexLocker lock(m_jobMutex);
        m_jobs[m_jobWrite] = job;
        m_jobWrite = (m_jobWrite + 1) % kRingSize;
        // Equal indexes mean empty, so the ring holds 15 entries at most. With read 0 and write
        // 15, the new job fills slot 15, write wraps to 0, and slot 0 is cleared and skipped by
        // moving read to 1.
        if (m_jobWrite == m_jobRead) {
            m_jobs[m_jobRead] = WebJob();
            m_jobRead = (m_jobRead + 1) % kRingSize;
            kept = false;
        }
    }
    if (!kept)
        ZR5_LOG(3, "the web job ring is full: its oldest job was dropped\n");
    // Called after the job mutex is released, so the job and service mutexes are not held together
    // here.
    WakeService();
    return kept;
}

bool CWebProtocol::JobsWaiting()
{
    MutexLocker lock(m_jobMutex);
    return m_jobRead != m_jobWrite;
}

bool CWebProtocol::PopJob(WebJob& out)
{
    MutexLocker lock(m_jobMutex);
    if (m_jobRead == m_jobWrite)
        return false;
    out = m_jobs[m_jobRead];
    m_jobs[m_jobRead] = WebJob();
    m_jobRead = (m_jobRead + 1) % kRingSize;
    return true;
}

void CWebProtocol::RunOneJob()
{
    WebJob job;
    if (!PopJob(job))
        return;
    // Only the low byte of these fields counts, while kind is compared whole. A job that matches
    // neither case, or whose hook is unset, has already left the ring and is dropped without a
    // message.
    const uint8_t subkind = job.subkind & 0xFF, check = job.check & 0xFF, flag = job.flag & 0xFF;
    if (job.kind == 1 && subkind == 1) {
        if (m_hooks.saveConfigurationFile)
            m_hooks.saveConfigurationFile(static_cast<uint8_t>(job.argument & 0xFF));
    } else if (job.kind == 2 && subkind == 5 && check == 1) {
        if (m_hooks.restoreConfigurationFile)
            m_hooks.restoreConfigurationFile(job.text, flag);
    }
}

bool CWebProtocol::PushPopup(const AnsiString& text, uint16_t kind)
{
    MutexLocker lock(m_popupMutex);
    m_popups[m_popupWrite].text = text;
    m_popups[m_popupWrite].kind = kind;
    // Same full-ring rule as in PushJob: the new message stays and the oldest one goes.
    m_popupWrite = (m_popupWrite + 1) % kRingSize;
    if (m_popupWrite != m_popupRead)
        return true;
    m_popups[m_popupRead] = WebPopup();
    m_popupRead = (m_popupRead + 1) % kRingSize;
    ZR5_LOG(3, "the web popup ring is full: its oldest message was dropped\n");
    return false;
}

bool CWebProtocol::PopPopup(WebPopup& out)
{
    MutexLocker lock(m_popupMutex);
    if (m_popupRead == m_popupWrite)
        return false;
    out = m_popups[m_popupRead];
    m_popups[m_popupRead] = WebPopup();
    m_popupRead = (m_popupRead + 1) % kRingSize;
    return true;
}

AnsiString CWebProtocol::PopupExtraText(uint16_t kind)
{
    if (kind == 1)
        return "ZR901Config.CFG";
    if (kind == 2)
        return "Error";
    return "";
}

// ---- folders and the web site ----

bool CWebProtocol::InitDisks()
{
    bool ram = false, nand = false;
    // Polls for about 5 s at most, 500 rounds of 10 ms. A disk once found is not tested again, and
    // a stop ends the wait early with false.
    for (int round = 0; round < 500 && !m_stop.load(); ++round) {
        Sleep(10);
        struct stat st;
        if (!ram)
            ram = stat(BoardPath("/RamDisk/").c_str(), &st) == 0;
        if (!nand)
            nand = stat(BoardPath("/NandDisk/").c_str(), &st) == 0;
        if (ram && nand)
            return true;
    }
    ZR5_LOG(3, "CWebProtocol::InitDisks *Error*\r");
    return false;
}

bool CWebProtocol::MakeFolder(const AnsiString& path)
{
    const std::string p = BoardPath(path.std_str());
    std::error_code error;
    if (std::filesystem::is_directory(p, error))
        return true;
    // The error is not examined; the folder test after it decides, so a folder made by someone
    // else in the meantime also counts as success.
    std::filesystem::create_directories(p, error);
    return std::filesystem::is_directory(p, error);
}

bool CWebProtocol::CreateWebFolders()
{
    // Stops at the first folder that fails, leaving the later ones unmade.
    for (const char* folder : kWebFolders)
        if (!MakeFolder(folder)) {
            ZR5_LOG(3, "CWebProtocol::CreateWebFolders *Error*\r");
            return false;
        }
    return true;
}

std::vector<std::string> CWebProtocol::ListFolderFiles(const AnsiString& folder, const AnsiString& extension)
{
    std::vector<std::string> names;
    std::error_code error;
    // The error_code forms do not throw: a missing folder gives an empty list, and an error on the
    // way gives the names found so far.
    for (std::filesystem::directory_iterator it(BoardPath(folder.std_str()), error);
         !error && it != std::filesystem::directory_iterator(); it.increment(error)) {
        const std::filesystem::path& p = it->path();
        // The extension includes its dot and is compared case-sensitively. Entries are not checked
        // to be regular files, so a subfolder with a matching name is listed too.
        if (p.extension().string() == extension.std_str())
            names.push_back(p.filename().string());
    }
    // Directory order is unspecified; sorting gives callers a stable one.
    std::sort(names.begin(), names.end());
    return names;
}

// ---- actions list ----

void CWebProtocol::OnActionsChanged(void* argument)
{
    if (argument != nullptr)
        m_actionsListFlag = 3;
}

void CWebProtocol::SetActionsCallback(bool on)
{
    if (m_settings.actions == nullptr)
        return;
    if (on)
        m_settings.actions->SetChangeCallback(
            [](void* argument, uint32_t, uint16_t) {
                if (argument != nullptr)
                    static_cast<CWebProtocol*>(argument)->OnActionsChanged(argument);
            },
            this);
    else
        m_settings.actions->SetChangeCallback(nullptr, nullptr);
}
