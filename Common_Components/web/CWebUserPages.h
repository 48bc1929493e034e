// The users page: the web users (cardholders) kept in the web definitions
// block and the card database, their photo files in /NandDisk/HTML/Users/,
// and the user list "Users.json" that the service thread builds user by
// user, keeps up to date after each save and writes encrypted with the
// device key.
//
// Threads: the page handlers run on the web server thread under the request
// mutex and the component lock; BuildUserListStep and WriteUserList run on
// the service thread, which alone touches the list text. The users waiting
// for a refresh of their list entry and the photo flags are guarded by the
// object's own mutex.
#pragma once
#include <atomic>
#include <cstdint>
#include <set>
#include "platform/AnsiString.h"
#include "platform/PThreadMutex.h"
#include "web/WebDefinitions.h"

class CWebProtocol;
class CCardManager;
struct CardRecord;
struct WebPageCall;

class CWebUserPages {
public:
    static constexpr uint16_t kNoUser = kWebUserCount;
    static constexpr uint16_t kMaxPhotos = 1000;
    static constexpr uint8_t kWriteCountdown = 3;
    static const char* const kUsersFolder;    // "/NandDisk/HTML/Users/"
    static const char* const kListFolder;     // "/RamDisk/HTML/"
    static const char* const kListFile;       // "Users.json"

    explicit CWebUserPages(CWebProtocol& web);
    CWebUserPages(const CWebUserPages&) = delete;
    CWebUserPages& operator=(const CWebUserPages&) = delete;

    // ---- page handlers ----
    AnsiString WebGetUser(uint16_t user, bool asSave);
    AnsiString WebSaveUser(uint32_t user, bool restore);
    AnsiString GetUserIndex();

    // ---- photos ----
    static AnsiString UserPhotoPath(uint32_t user);
    bool DeleteUserPhoto(uint32_t user);
    void ScanUserPhotos();
    uint16_t UserPhotoCount();
    bool HasPhotoFlag(uint32_t user);
    // The photo stamp of a text: "<date>T<hh:mm:ss>..." gives the date in
    // bits 0-15 and the low 16 bits of the seconds in bits 16-31; any text
    // without a "T" gives 1.
    static uint32_t PhotoStampFromText(const AnsiString& text);

    // ---- user list (service thread) ----
    // One step; true while the build needs more passes.
    bool BuildUserListStep();
    void WriteUserList();
    // Set by the administration page when a card format or the PIN length changes.
    void SetUserListHeaderChanged();
    const AnsiString& UserListText() const { return m_listText; }
    bool UserListComplete() const { return m_complete; }

    // A user name that the list edits and the answers can carry: no brace,
    // bracket or control character (the codec escapes quotes and backslashes).
    static bool IsNameAcceptable(const AnsiString& name);

private:
    CCardManager* Cards() const;
    // The record of a stored card; false when the database or the card is missing.
    bool FindCardRecord(uint64_t card, CardRecord& out) const;
    AnsiString PinText(uint32_t bcdPin) const;
    void FormatUserListEntry(uint16_t user, bool append);
    void UpdateUserListHeader();
    bool RemoveUserFromList(uint16_t user);
    void MarkSaved(uint16_t user);
    bool TakeSaved(uint16_t& user);

    CWebProtocol& m_web;
    PThreadMutex m_mutex;
    uint8_t m_photoFlags[kWebUserCount] = {};
    uint16_t m_photoCount = 0;
    // Users saved from the pages whose list entries wait for a refresh (all
    // of them are kept, not only the last one).
    std::set<uint16_t> m_savedUsers;

    // Service thread only.
    AnsiString m_listText;
    uint16_t m_buildPosition = 0;
    uint16_t m_listedCount = 0;
    bool m_complete = true;
    std::atomic<uint8_t> m_headerChanged{0};
};
