// Dispatch of the web requests: the gates of the session and of the
// installer level, the login operation and the single web session.
#include "web/CWebProtocol.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include "core/CController.h"
#include "platform/BoundedMemory.h"
#include "platform/DebugLog.h"
#include "platform/MutexLocker.h"
#include "web/WebPassword.h"
#include "web/WebValueConversions.h"

namespace {
// Status bit of the controller that RefreshSession clears when a valid session shows activity.
const uint64_t kStatusHostCommunicationLost = 1ull << 15;
// Selects the text of the popup pushed when a login meets a session already open.
const unsigned kBusyPopupText = 29;

// A password as the codec of earlier firmware read it from the page's
// request: the escaped text with its quotes dropped (it decoded no escapes).
// A password holding a quote, a backslash or a control character was stored
// in that form then.
AnsiString EarlierReading(const AnsiString& password)
{
    // For a password a"b the escaped text is a\"b, and dropping the quotes leaves a\b, the form
    // stored back then.
    std::string text = JSON::EscapeText(password.c_str());
    text.erase(std::remove(text.begin(), text.end(), '"'), text.end());
    return AnsiString(text);
}

// Tries the password as typed, then its earlier form. The second comparison is skipped when both
// are equal, which holds for a password that escaping does not change.
bool PasswordMatches(const char* storedField, const AnsiString& password)
{
    if (WebPassword::Matches(storedField, password))
        return true;
    const AnsiString earlier = EarlierReading(password);
    return earlier != password && WebPassword::Matches(storedField, earlier);
}

// A page name and the request field that carries its record number; for "WebSaveUser" the value of
// "UI" ends up in call.record.
struct PageRow {
    const char* name;
    const char* recordKey;   // the key of the record number, or none
};

// Pages that need a session, in the order they are tested.
const PageRow kSessionPages[] = {
    {"GetComponentList", nullptr}, {"WebGetCoStatus", nullptr},  {"SaveComponentName", nullptr},
    {"WebSaveSchedule", nullptr},  {"WebSaveHoliday", "HI"},     {"WebSaveUser", "UI"},
    {"WebSaveAction", "AI"},       {"WebSaveAdmin", nullptr},    {"WebGetSchedule", nullptr},
    {"WebGetHoliday", nullptr},    {"WebGetHolidayList", nullptr}, {"WebGetUser", nullptr},
    {"WebGetAction", nullptr},     {"WebGetAdmin", nullptr},
};

// Pages that need the installer level (or a replayed request).
const char* const kInstallerPages[] = {
    "WebSaveController", "WebGetController", "WebGetDoor",  "WebSaveDoor",
    "WebGetInput",       "WebSaveInput",     "WebSaveRelay", "WebGetRelay",
};

// Pages served before the session check; the saves among them change the
// panel and need the installer once logins exist (host-link mode 4).
const char* const kOpenGetPages[] = {"WebGetMain", "WebGetWiFi", "WebGetCloudConfig"};
const char* const kOpenSavePages[] = {"WebSaveMain", "WebSaveWiFi", "WebSaveCloudConfig"};

// Pages that wait on a name lookup (the main settings) or on the archive
// program (the backup's serial number).
const char* const kPagesThatWait[] = {"WebGetMain", "WebSaveMain", "GetBackupSerialNumber"};

// Matches the word anywhere in the name, so fields such as "InPassword" are hidden in the log too.
bool IsSecretKey(const AnsiString& name)
{
    return name.Pos("Password") != 0 || name == "SessionID";
}

AnsiString Lower(const AnsiString& text)
{
    // tolower needs a value in the unsigned char range, hence the cast for bytes from 0x80 up.
    std::string s = text.std_str();
    for (char& c : s)
        c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return AnsiString(s);
}
}  // namespace

// Parses into a JSON object of its own, so the request being processed is not disturbed.
AnsiString CWebProtocol::TextForLog(const AnsiString& text)
{
    // Rebuilt from the parsed pairs with every password and session key hidden.
    JSON pairs;
    if (!pairs.ParseValuePairs(text))
        return "(unreadable)";
    // Written through the codec, so that a value holding a line break or a
    // control character stays on its log line.
    AnsiString out("{");
    // The pairs end at the first empty name or when the array is full.
    for (int i = 0; i < JSON::kPairs && pairs.FieldNames[i].Length() != 0; ++i) {
        // The last pair has to be known in advance, because it is written with the closing brace
        // in place of a comma.
        const bool last = i + 1 == JSON::kPairs || pairs.FieldNames[i + 1].Length() == 0;
        out += JSON::AddValuePair(pairs.FieldNames[i],
                                  IsSecretKey(pairs.FieldNames[i]) ? AnsiString("*") : pairs.FieldValues[i], last);
    }
    // With no pairs nothing has closed the brace, so it is added here and the log shows "{}".
    if (out == "{")
        out += "}";
    return out;
}

// Finds the handler by name and runs it. An empty answer stands for a page that is not installed,
// and the callers treat it as not answered.
AnsiString CWebProtocol::CallPage(const char* name, const WebPageCall& call)
{
    auto it = m_pages.find(name);
    if (it == m_pages.end() || !it->second)
        return AnsiString();
    // A page runs under the component lock, as a host command does: the
    // Execute thread changes the components and definitions it reads. The
    // pages that wait on the network or on a child process take the lock
    // themselves around what they read.
    std::unique_ptr<MutexLocker> components;
    bool waits = false;
    for (const char* page : kPagesThatWait)
        waits = waits || strcmp(name, page) == 0;
    // The lock object is declared outside this branch so that it is held until the handler has
    // returned.
    if (!waits)
        components = HoldComponentLock();
    return it->second(*this, call);
}

// Handles one request: parse, the stage that needs no session, the session refresh, then
// DispatchStages if nothing has answered yet. An empty answer is the signal to go on to the next
// stage.
AnsiString CWebProtocol::ProcessPOST(const AnsiString& text, uint32_t mode, bool restore)
{
    // Held for the whole request, since the parsed pairs live in one shared object that the later
    // stages read again.
    MutexLocker lock(m_requestMutex);
    if (!m_request->ParseValuePairs(text))
        return kJsonResultError;
    ZR5_LOG(5, "Processing %s\n", TextForLog(text).c_str());
    const JSON& request = *m_request;
    const AnsiString functionCall = request.AnsiStringFromFieldName("FunctionCall");
    const AnsiString operationType = request.AnsiStringFromFieldName("OperationType");
    const uint32_t component = static_cast<uint32_t>(request.ValueFromFieldName("ComponentNumber"));
    const AnsiString sessionId = request.AnsiStringFromFieldName("SessionID");
    const uint8_t linkMode = HostLinkMode();

    WebPageCall call;
    // Pages get the low 16 bits of the component number, while ProcessWebOperation gets all 32.
    call.component = static_cast<uint16_t>(component);
    call.restore = restore;
    AnsiString answer;

    // Stage A: before the session check.
    if (functionCall == "WebOperation") {
        // In other link modes these two operations fall through to DispatchStages, where they need
        // a session.
        if (linkMode == 0 && (operationType == "RestoreControllerDB" || operationType == "GetBackupSerialNumber")) {
            const AnsiString delay = request.AnsiStringFromFieldName("DelayOnAction");
            answer = ProcessWebOperation(operationType, component, ParseTimeText(delay));
        }
        // Answered in each link mode without a session; the component and delay of the request are
        // replaced by 0.
        if (operationType == "GetPopupEvent" || operationType == "Ping")
            answer = ProcessWebOperation(operationType, 0, 0);
    } else if (functionCall == "GetComponentList") {
        // The same name stands in kSessionPages, so with another link mode the list is served
        // there, to a valid session.
        if (linkMode == 0)
            answer = CallPage("GetComponentList", call);
    } else if (functionCall == "Login") {
        answer = ProcessLogin(request.AnsiStringFromFieldName("Username"), request.AnsiStringFromFieldName("Password"),
                              request.AnsiStringFromFieldName("Operation"), sessionId, mode);
    } else {
        for (const char* name : kOpenGetPages)
            if (functionCall == name)
                answer = CallPage(name, call);
        // A save passes when it is replayed, when the link mode is not 4, or when an installer
        // session sent it. A refused one leaves the answer empty and goes on to DispatchStages,
        // whose tables do not hold these names.
        for (const char* name : kOpenSavePages)
            if (functionCall == name && (restore || linkMode != 4 || (SessionPasses(sessionId, mode) &&
                                                                     SessionLevel() == kWebSessionInstaller)))
                answer = CallPage(name, call);
    }

    // Placed before the early return, so pages answered in the first stage also keep a session
    // alive.
    RefreshSession(functionCall, operationType, sessionId);
    if (!answer.IsEmpty())
        return answer;
    return DispatchStages(functionCall, operationType, component, sessionId, mode, restore);
}

// True when the key belongs to the open session and came in a frame encrypted with the device or
// session key. In any other kind of frame even the right key is refused.
bool CWebProtocol::SessionPasses(const AnsiString& sessionId, uint32_t mode)
{
    if (sessionId.IsEmpty() || (mode != WebRequestFrame::kDeviceKey && mode != WebRequestFrame::kSessionKey))
        return false;
    MutexLocker lock(m_timerMutex);
    // The level is tested along with the key, so a key without an open session does not pass.
    return m_sessionLevel != kWebSessionNone && sessionId == m_sessionId;
}

// Serves what needs a session. A replayed request skips both the session check and the installer
// check and does not touch the watchdog.
AnsiString CWebProtocol::DispatchStages(const AnsiString& functionCall, const AnsiString& operationType,
                                        uint32_t component, const AnsiString& sessionId, uint32_t mode, bool restore)
{
    if (!restore) {
        if (!SessionPasses(sessionId, mode))
            return kJsonResultError;
        MutexLocker lock(m_timerMutex);
        // Each request of a valid session reloads the watchdog, polling included, so it runs out
        // only when the page stops calling. The timer lock is released at the end of this block,
        // before handlers run that take it themselves.
        m_communicationWatchdog = kCommunicationWatchdogSeconds;
    }
    WebPageCall call;
    call.component = static_cast<uint16_t>(component);
    call.restore = restore;

    // Stage B: any session.
    if (functionCall == "WebOperation") {
        const AnsiString delay = m_request->AnsiStringFromFieldName("DelayOnAction");
        return ProcessWebOperation(operationType, component, ParseTimeText(delay));
    }
    for (const PageRow& row : kSessionPages)
        if (functionCall == row.name) {
            // Only the save pages with a key in the table get a record number; for the others
            // call.record keeps its initial value.
            if (row.recordKey != nullptr)
                call.record = static_cast<uint32_t>(m_request->ValueFromFieldName(row.recordKey));
            return CallPage(row.name, call);
        }

    // Stage C: the installer only.
    if (!restore && SessionLevel() != kWebSessionInstaller)
        return AnsiString();
    // Reached by an installer session or a replayed request; an operator has already received an
    // empty answer.
    for (const char* name : kInstallerPages)
        if (functionCall == name)
            return CallPage(name, call);
    return AnsiString();
}

// ---- login ----

AnsiString CWebProtocol::BusyAnswerLocked()
{
    char remaining[16];
    // 125 seconds give " 2:05". The largest timeout, 255 minutes, still fits the buffer.
    snprintf(remaining, sizeof remaining, "%2d:%02d", static_cast<int>(m_sessionCountdown / 60),
             static_cast<int>(m_sessionCountdown % 60));
    return AnsiString("{") + JSON::AddValuePair("Access", "Buzy", false) +
           JSON::AddValuePair("RemainingTime", remaining, true);
}

// Handles Login, CompareSessionID and Logout, and answers any other operation with "Denied". Only
// one session can be open, so a second correct login is told how long the first still has and does
// not replace it.
AnsiString CWebProtocol::ProcessLogin(const AnsiString& user, const AnsiString& password, const AnsiString& operation,
                                      const AnsiString& sessionId, uint32_t mode)
{
    if (HostLinkMode() != 4)
        return kJsonResultError;
    const bool carriesKey = operation == "Login" || operation == "CompareSessionID";
    // The session key travels only inside an encrypted frame.
    if (carriesKey && mode != WebRequestFrame::kDeviceKey && mode != WebRequestFrame::kSessionKey)
        return kJsonResultError;

    // User names are compared without regard to case; the password is passed on as typed.
    const AnsiString name = Lower(user);
    AnsiString answer("{");
    bool busy = false;

    if (operation == "Login") {
        uint8_t level = kWebSessionNone;
        // The logins change under the component lock (a save of the
        // administration page, a restore on the service thread); they are
        // copied there and compared after it.
        char logins[4][kWebTextSize];
        {
            std::unique_ptr<MutexLocker> components = HoldComponentLock();
            const WebDefinitions& d = *m_definitions;
            kmemcpy_s(logins[0], kWebTextSize, d.InUser, kWebTextSize);
            kmemcpy_s(logins[1], kWebTextSize, d.InPassword, kWebTextSize);
            kmemcpy_s(logins[2], kWebTextSize, d.OpUser, kWebTextSize);
            kmemcpy_s(logins[3], kWebTextSize, d.OpPassword, kWebTextSize);
        }
        // The installer is tested first, so if both logins were the same the higher level would
        // win.
        if (name == Lower(FieldText(logins[0])) && PasswordMatches(logins[1], password))
            level = kWebSessionInstaller;
        else if (name == Lower(FieldText(logins[2])) && PasswordMatches(logins[3], password))
            level = kWebSessionOperator;
        // Wipes the copied names and stored passwords from the stack once they have been compared.
        kmemset_s(logins, sizeof logins, 0, sizeof logins);
        // During a lockout a correct login is denied as well, and it counts as a failure.
        if (level != kWebSessionNone && LoginLockout() == 0) {
            // Clears the failure count even if the answer turns out to be busy, because the
            // password was right.
            CountLoginFailure(true);
            MutexLocker lock(m_timerMutex);
            if (m_sessionLevel != kWebSessionNone) {
                answer = BusyAnswerLocked();
                busy = true;
            }
        } else {
            CountLoginFailure(false);
            return answer + JSON::AddValuePair("Access", "Denied", true);
        }
        if (!busy) {
            // The key is made before the level is set, so a failure here returns an error without
            // raising the session level.
            const AnsiString key = MakeSessionKey();
            if (key.IsEmpty())
                return kJsonResultError;
            {
                // This lock has its own block because SessionLevelText, called next, takes the
                // same mutex.
                MutexLocker lock(m_timerMutex);
                m_sessionLevel = level;
                m_communicationWatchdog = kCommunicationWatchdogSeconds;
            }
            answer += JSON::AddValuePair("SessionLevel", SessionLevelText(), false);
            answer += JSON::AddValuePair("SessionID", key, false);
            answer += JSON::AddValuePair("Access", "Granted", true);
            // Switched on with the session and off again in EndSessionLocked.
            SetActionsCallback(true);
            ZR5_LOG(4, "web login granted to the %s\n", level == kWebSessionInstaller ? "installer" : "operator");
            return answer;
        }
    } else if (operation == "CompareSessionID") {
        MutexLocker lock(m_timerMutex);
        // There are three outcomes: a matching key is granted again with its level, no key at all
        // asks for a login, and a different key gets the busy answer.
        if (!sessionId.IsEmpty() && sessionId == m_sessionId) {
            // The level is read directly and not through SessionLevelText, since the timer lock is
            // already held here.
            const char* level = m_sessionLevel == kWebSessionInstaller ? "Installer"
                                : m_sessionLevel == kWebSessionOperator ? "Operator"
                                                                        : "";
            return answer + JSON::AddValuePair("Access", "Granted", false) +
                   JSON::AddValuePair("SessionLevel", level, false) + JSON::AddValuePair("SessionID", m_sessionId, true);
        }
        if (m_sessionId.IsEmpty())
            return answer + JSON::AddValuePair("Access", "Login", true);
        answer = BusyAnswerLocked();
        busy = true;
    } else if (operation == "Logout") {
        EndSession(true);
        return answer + JSON::AddValuePair("Access", "Login", true);
    } else {
        return answer + JSON::AddValuePair("Access", "Denied", true);
    }
    // The popup is pushed only after the blocks above have released the timer lock.
    if (busy)
        PushPopup(EventsPieceText(kBusyPopupText), 0);
    return answer;
}

// A success resets the count, so only failures in a row lead to a lockout.
void CWebProtocol::CountLoginFailure(bool success)
{
    if (success) {
        m_loginFailures = 0;
        return;
    }
    ZR5_LOG(1, "a web login was refused: wrong user name or password\n");
    if (++m_loginFailures >= kLoginFailuresBeforeLockout) {
        // Starting again from zero means that a full set of new failures is needed before the
        // lockout is set again.
        m_loginFailures = 0;
        MutexLocker lock(m_timerMutex);
        m_loginLockout = kLoginLockoutSeconds;
        ZR5_LOG(1, "web logins locked for %u s after %u failed logins\n", kLoginLockoutSeconds,
                kLoginFailuresBeforeLockout);
    }
}

// ---- session ----

void CWebProtocol::RefreshSession(const AnsiString& functionCall, const AnsiString& operationType,
                                  const AnsiString& sessionId)
{
    // These are the requests a page repeats by itself. If they counted as activity, an open but
    // unattended page would never time out.
    if (functionCall == "WebGetCoStatus" || (functionCall == "WebOperation" && operationType == "GetEvents") ||
        sessionId.IsEmpty())
        return;
    // The web definitions change under the component lock (a restore on the
    // service thread); the timeout is read there, before the timer lock.
    uint32_t timeout;
    {
        std::unique_ptr<MutexLocker> components = HoldComponentLock();
        // Minutes to seconds: the default of 15 gives 900.
        timeout = static_cast<uint32_t>(m_definitions->SessionTimeout) * 60;
    }
    MutexLocker lock(m_timerMutex);
    // Only the key of the open session may extend it; requests with an old key change nothing.
    if (m_sessionLevel == kWebSessionNone || sessionId != m_sessionId)
        return;
    m_sessionCountdown = timeout;
    if (m_controller != nullptr)
        m_controller->SetStatusBits(kStatusHostCommunicationLost, false);
    SetWebStateLocked(kWebStateSessionRefreshed);
}

void CWebProtocol::EndSession(bool notify)
{
    MutexLocker lock(m_timerMutex);
    EndSessionLocked(notify);
}

// Requires the timer lock. Puts all session fields back to their idle values together, so no key
// is left without a level and neither timer can fire for a session that has gone.
void CWebProtocol::EndSessionLocked(bool notify)
{
    if (notify)
        SetWebStateLocked(kWebStateSessionEnded);
    m_sessionCountdown = 0;
    m_communicationWatchdog = 0;
    // An empty key matches nobody: SessionPasses refuses empty keys, and CompareSessionID then
    // answers "Login".
    m_sessionId = AnsiString();
    m_sessionLevel = kWebSessionNone;
    SetActionsCallback(false);
}

void CWebProtocol::SetWebState(uint32_t state)
{
    MutexLocker lock(m_timerMutex);
    SetWebStateLocked(state);
}

void CWebProtocol::SetWebStateLocked(uint32_t state)
{
    // An unchanged state returns early, so the controller's status pattern is not set again on
    // every refresh.
    if (state == m_webState)
        return;
    m_webState = state;
    if (m_controller != nullptr)
        m_controller->SetStatusPattern(state, 0);
}

// Expects to be called once per second. A timer at 0 is not running; the step from 1 to 0 is the
// one that ends the session.
void CWebProtocol::TimerSecond()
{
    MutexLocker lock(m_timerMutex);
    if (m_sessionCountdown != 0 && --m_sessionCountdown == 0)
        EndSessionLocked(true);
    // If the countdown has just ended the session, the watchdog is already 0, so the session is
    // not ended twice on one tick.
    if (m_communicationWatchdog != 0 && --m_communicationWatchdog == 0)
        EndSessionLocked(true);
    if (m_loginLockout != 0)
        --m_loginLockout;
}

AnsiString CWebProtocol::SessionLevelText()
{
    // Goes through SessionLevel, which takes the timer lock, so this is not for callers that
    // already hold it.
    const uint8_t level = SessionLevel();
    return level == kWebSessionInstaller ? "Installer" : level == kWebSessionOperator ? "Operator" : "";
}

AnsiString CWebProtocol::SessionID()
{
    // The key is copied under the lock, so a session ending at the same moment cannot change it
    // halfway through.
    MutexLocker lock(m_timerMutex);
    return m_sessionId;
}

uint8_t CWebProtocol::SessionLevel()
{
    MutexLocker lock(m_timerMutex);
    return m_sessionLevel;
}

uint32_t CWebProtocol::SessionCountdown()
{
    MutexLocker lock(m_timerMutex);
    return m_sessionCountdown;
}

uint8_t CWebProtocol::CommunicationWatchdog()
{
    MutexLocker lock(m_timerMutex);
    return m_communicationWatchdog;
}

// Seconds until logins are accepted again; 0 means there is no lockout.
uint32_t CWebProtocol::LoginLockout()
{
    MutexLocker lock(m_timerMutex);
    return m_loginLockout;
}

uint32_t CWebProtocol::WebState()
{
    MutexLocker lock(m_timerMutex);
    return m_webState;
}
