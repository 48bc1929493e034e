// The web link of the controller: the local request server behind the web
// pages, the single web session with its levels, the service thread with its
// job ring, and the web definitions block (component type 32).
//
// Threads: the timer thread (1-s steps of the session time-outs), the
// service thread (5-ms passes: periodic duties and one job per pass) and the
// request-server thread (one local connection at a time). The request mutex
// serialises every dispatched request; the session fields change only under
// the timer mutex, which the request path takes for its short reads and
// writes, so no field is ever seen half-changed.
#pragma once
#include <pthread.h>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>
#include "access/CardNumber.h"
#include "platform/AnsiString.h"
#include "platform/MutexLocker.h"
#include "platform/PThreadCondition.h"
#include "platform/PThreadMutex.h"
#include "web/CWebLanguage.h"
#include "web/WebDefinitions.h"
#include "web/WebTypes.h"
#include "json/JSON.h"

class CController;
class CActions;
class CSortedIndex;

// What the page Parts receive from the dispatcher beside the parsed request.
struct WebPageCall {
    uint16_t component = 0;   // "ComponentNumber" cut to 16 bits
    uint32_t record = 0;      // "HI", "UI" or "AI" where the row names one
    bool restore = false;     // replayed from a configuration file
    bool asSave = false;      // get handlers: answer as the matching save request
};

// The parts of the web protocol that other areas supply; an unset hook is
// skipped.
struct WebProtocolHooks {
    std::function<void()> scanUserPhotos;
    std::function<void()> buildComponentList;
    // Service thread duties.
    // Every pass in host-link mode 4; true while the list still needs passes.
    std::function<bool()> buildUserListStep;
    std::function<void()> deleteArchives;        // when the deletion request is set
    std::function<void()> archiveEvents;         // once a language is loaded
    std::function<void()> actionsListStep;
    std::function<void(unsigned seconds)> sendSsdpAlive;
    std::function<void()> sendSsdpByeBye;
    std::function<void()> deleteBackupFile;
    std::function<void()> writeUserList;
    // Jobs.
    std::function<void(uint8_t flag)> saveConfigurationFile;
    std::function<void(const AnsiString& fileName, uint8_t flag)> restoreConfigurationFile;
};

struct WebProtocolSettings {
    CController* controller = nullptr;
    const uint8_t* boardData = nullptr;   // the retained factory block; null: none
    CActions* actions = nullptr;
    uint16_t port = kWebRequestPort;   // 0: any free port (tests)
};

class CWebProtocol : public CWebLanguage {
public:
    typedef std::function<AnsiString(CWebProtocol& web, const WebPageCall& call)> PageHandler;

    static constexpr unsigned kRingSize = 16;
    static constexpr uint32_t kArchiveBufferSize = 131072;
    static constexpr uint8_t kCommunicationWatchdogSeconds = 30;
    static constexpr uint32_t kLoginLockoutSeconds = 300;
    static constexpr uint8_t kLoginFailuresBeforeLockout = 5;
    static constexpr uint32_t kWebStateSessionRefreshed = 6;
    static constexpr uint32_t kWebStateSessionEnded = 9;

    explicit CWebProtocol(const WebProtocolSettings& settings);
    ~CWebProtocol() override;
    CWebProtocol(const CWebProtocol&) = delete;
    CWebProtocol& operator=(const CWebProtocol&) = delete;

    WebProtocolHooks& Hooks() { return m_hooks; }
    // Installs the handler of a page "FunctionCall"; the dispatcher keeps
    // the stage and the arguments of each name.
    void SetPageHandler(const AnsiString& functionCall, PageHandler handler);
    // The parsed request of the dispatch under way (page handlers read it).
    const JSON& Request() const { return *m_request; }

    // ---- start and threads ----
    bool StartWebServices();
    // Taken out of service when another host link won: the threads end on
    // their own and the request port closes; the object is freed later.
    void Retire();
    virtual std::vector<std::string> ListFolderFiles(const AnsiString& folder, const AnsiString& extension);
    bool InitDisks();
    bool CreateWebFolders();
    static bool MakeFolder(const AnsiString& path);
    // Writes the two archives the program carries and unpacks them (the
    // server thread, before it listens); true when both were unpacked.
    bool InitWebSite();
    static bool ExtractRessourceToArchive(const uint8_t* data, uint32_t length, const AnsiString& path);
    static bool UnpackArchive(const AnsiString& archive, const AnsiString& folder);
    // Web mode only: after a hard reset, replays the configuration saved
    // before it, or switches the controller into web mode.
    void RestorePossibleBackup();
    void SetupWebMode();
    void ApplyWebHardwareDefaults();
    void MarkWebComponentsModified();
    void DeleteComponentList();
    bool IsServerRunning() const { return m_serverRunning.load(); }
    // Seconds the timer thread has counted (tests wait for it).
    uint64_t TimerSeconds() const { return m_timerSeconds.load(); }

    // ---- request server ----
    bool OpenListenSocket(int& fd);
    static bool WaitReadable(int fd);
    bool ServeConnection(int listenFd);
    uint32_t ProcessFrame(uint32_t modeIndex);
    AnsiString MakeDeviceKey();
    AnsiString MakeSessionKey();
    uint8_t* RequestBuffer() { return m_requestBuffer; }
    const AnsiString& DeviceKey() const { return m_deviceKey; }
    // The listening port; a requested port 0 becomes the one the system gave.
    uint16_t Port() const { return m_port.load(); }

    // ---- dispatch, login and session ----
    AnsiString ProcessPOST(const AnsiString& text, uint32_t mode, bool restore);
    AnsiString ProcessLogin(const AnsiString& user, const AnsiString& password, const AnsiString& operation,
                            const AnsiString& sessionId, uint32_t mode);
    void RefreshSession(const AnsiString& functionCall, const AnsiString& operationType, const AnsiString& sessionId);
    void EndSession(bool notify);
    AnsiString SessionLevelText();
    void CountLoginFailure(bool success);
    void SetWebState(uint32_t state);
    // One step of the timer thread: the three countdowns.
    void TimerSecond();
    AnsiString SessionID();
    uint8_t SessionLevel();
    uint32_t SessionCountdown();
    uint8_t CommunicationWatchdog();
    uint32_t LoginLockout();
    uint32_t WebState();

    // ---- web operations ----
    AnsiString ProcessWebOperation(const AnsiString& operationType, uint32_t component, uint32_t delay);
    static AnsiString Ping();
    AnsiString GetPopupEvent();

    // ---- job and popup rings ----
    // False when the ring was full and its oldest job was dropped (the new
    // one is queued all the same).
    bool PushJob(const WebJob& job);
    bool PopJob(WebJob& out);
    bool PushPopup(const AnsiString& text, uint16_t kind);
    bool PopPopup(WebPopup& out);
    static AnsiString PopupExtraText(uint16_t kind);
    // One pass's job: takes at most one job and runs it.
    void RunOneJob();
    bool JobsWaiting();
    // Has the service thread run a pass now (work for it was queued: a job,
    // a change of the user list).
    void WakeService();

    // ---- identity texts ----
    AnsiString MacAddressText() const;
    static AnsiString SerialNumberText(uint32_t serial);
    static AnsiString ControllerModelText() { return "ZR-900"; }

    // ---- web definitions and files ----
    WebDefinitions& Definitions() { return *m_definitions; }
    uint32_t* CardCounterTable() { return m_cardCounters->counts; }
    void SetDefaultWebDefinitions();
    void SetDefaultComponentNames();
    bool SaveWebDefinitions();
    bool LoadWebDefinitions();
    bool SaveCardCounters(bool onlyIfMissing);
    static bool WriteVersionedFile(const void* data, uint32_t size, uint32_t version, const AnsiString& path);
    static bool ReadVersionedFile(void* data, uint32_t size, uint32_t version, const AnsiString& path);
    void BuildUserCardIndex();
    int GetUserDoorRights(CardNumber card, uint16_t door);
    int CheckCardUseCount(uint16_t door, CardNumber card, bool count);
    void ApplyDaylightSavingDates(bool skipToday);
    static AnsiString BytesToAnsiString(const uint8_t* bytes, int count);
    // A text field of the block: read up to its first NUL (never past the
    // field), written NUL-padded with at most size - 1 characters.
    static AnsiString FieldText(const char* field, unsigned size = kWebTextSize);
    static void SetFieldText(char* field, const AnsiString& text, unsigned size = kWebTextSize);
    static bool HasFileTimes(const uint64_t access[2], const uint64_t modification[2], const uint64_t change[2]);
    void OnActionsChanged(void* argument);
    uint8_t ActionsListFlag() const { return m_actionsListFlag.load(); }

    static const char* const kWebDefinitionsPath;
    static const char* const kCardCountersPath;

    // Flags the web operations and pages set.
    std::atomic<uint8_t> ResetRequested{0};
    std::atomic<uint8_t> ArchiveDeletionRequest{0};
    std::atomic<uint8_t> UserListWriteCountdown{0};
    std::atomic<uint8_t> BackupDeletionCountdown{0};
    std::atomic<uint8_t> UserListRestart{0};

private:
    static void* TimerEntry(void* self);
    static void* ServiceEntry(void* self);
    static void* ServerEntry(void* self);
    void TimerThread();
    void ServiceThread();
    void ServerThread();
    void ServiceSecond();
    // Waits for the next pass: 5 ms when soon, else until nextSecond; a
    // wake or the stop ends the wait early.
    void WaitForServicePass(bool soon, const timespec& nextSecond);
    bool StartThread(pthread_t& handle, std::atomic<bool>& running, void* (*entry)(void*));
    void WaitThreadEnd(pthread_t& handle, std::atomic<bool>& running);
    uint8_t HostLinkMode() const;
    // The component lock of the controller, held until the result goes
    // (nothing without a controller).
    std::unique_ptr<MutexLocker> HoldComponentLock() const;
    uint32_t SiteLanguage() const;
    // Session helpers; the timer mutex is held.
    void EndSessionLocked(bool notify);
    void SetWebStateLocked(uint32_t state);
    bool SessionPasses(const AnsiString& sessionId, uint32_t mode);
    AnsiString BusyAnswerLocked();
    AnsiString CallPage(const char* name, const WebPageCall& call);
    AnsiString DispatchStages(const AnsiString& functionCall, const AnsiString& operationType, uint32_t component,
                              const AnsiString& sessionId, uint32_t mode, bool restore);
    static AnsiString TextForLog(const AnsiString& text);
    void SetActionsCallback(bool on);
    AnsiString WebDefinitionsFile() const;

    WebProtocolSettings m_settings;
    CController* m_controller;
    std::atomic<uint16_t> m_port;
    bool m_anyPort;
    WebProtocolHooks m_hooks;
    std::map<std::string, PageHandler> m_pages;

    uint8_t m_requestBuffer[WebRequestFrame::kBufferSize];
    std::atomic<bool> m_stop{false};
    std::unique_ptr<JSON> m_request;
    std::unique_ptr<CSortedIndex> m_webCardIndex;
    PThreadMutex m_requestMutex;
    PThreadMutex m_archiveMutex;
    PThreadMutex m_jobMutex;
    std::unique_ptr<uint8_t[]> m_archiveBuffer;

    pthread_t m_timerThread = 0, m_serviceThread = 0, m_serverThread = 0;
    std::atomic<bool> m_timerRunning{false}, m_serviceRunning{false}, m_serverRunning{false};
    bool m_timerStarted = false, m_serviceStarted = false, m_serverStarted = false;
    PThreadMutex m_timerMutex;
    PThreadCondition m_timerCondition;
    int m_clockListener = -1;
    PThreadMutex m_serviceMutex;
    PThreadCondition m_serviceCondition;
    bool m_serviceWake = false;   // service mutex
    std::atomic<uint64_t> m_timerSeconds{0};
    // The platform clock when the services started: the timer thread counts
    // its seconds from here, not from the moment it first runs.
    uint64_t m_timerStartMs = 0;

    // Session state (timer mutex).
    AnsiString m_sessionId;
    uint8_t m_sessionLevel = kWebSessionNone;
    uint32_t m_sessionCountdown = 0;
    uint8_t m_communicationWatchdog = 0;
    uint32_t m_loginLockout = 0;
    uint32_t m_webState = 14;
    uint8_t m_loginFailures = 0;     // request path only

    std::atomic<uint8_t> m_actionsListFlag{0};
    WebPopup m_popups[kRingSize];
    unsigned m_popupRead = 0, m_popupWrite = 0;
    PThreadMutex m_popupMutex;
    WebJob m_jobs[kRingSize];
    unsigned m_jobRead = 0, m_jobWrite = 0;

    std::unique_ptr<WebDefinitions> m_definitions;
    std::unique_ptr<CardCounters> m_cardCounters;
    uint8_t m_cardCounterCountdown = 15;
    unsigned m_announcementCountdown = 30;
    AnsiString m_deviceKey;
};
