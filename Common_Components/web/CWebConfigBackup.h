// The web configuration file and the backup file.
//
// The configuration file "ZR5Config.TMP" holds every setting of the web
// pages as the save request that sets it again, encrypted with the
// configuration-file key (a build setting, the same on every panel):
//   u32 1001, u32 product serial number, u32 L, L encrypted bytes, trailer.
// The backup file "ZR901Config.CFG" packs it with the web users' photos:
//   u32 100, then per file a 100-byte BackupEntryHeader and the file's bytes,
//   then the trailer.
// A restore checks the controller model, clears the web configuration and
// replays the saved requests through the request dispatcher.
//
// Everything here runs on the web service thread (jobs), except
// GetBackupSerialNumber, which the request thread calls.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include "platform/AnsiString.h"
#include "web/CWebProtocol.h"

class CController;
class CActions;

#pragma pack(push, 1)
struct BackupEntryHeader {
    char marker[8];              // 0  "sTARt" and three zero bytes
    uint32_t headerSize;         // 8  100
    uint32_t dataSize;           // 12 the file's length
    uint32_t dataSum;            // 16 sum of the data bytes (unsigned)
    uint64_t modificationTime;   // 20 FILETIME, 0 when unknown
    uint32_t attribute;          // 28 1 read-only, 0x80 normal, 0 missing
    uint8_t kind;                // 32 1 configuration file, 2 user photo
    char path[63];               // 33 full board path, at most 62 characters
    uint32_t headerSum;          // 96 sum of bytes 0 to 95 (unsigned)
};
#pragma pack(pop)
static_assert(sizeof(BackupEntryHeader) == 100, "BackupEntryHeader is 100 bytes");
static_assert(offsetof(BackupEntryHeader, headerSize) == 8, "header size at 8");
static_assert(offsetof(BackupEntryHeader, dataSize) == 12, "data size at 12");
static_assert(offsetof(BackupEntryHeader, dataSum) == 16, "data sum at 16");
static_assert(offsetof(BackupEntryHeader, modificationTime) == 20, "time at 20");
static_assert(offsetof(BackupEntryHeader, attribute) == 28, "attribute at 28");
static_assert(offsetof(BackupEntryHeader, kind) == 32, "kind at 32");
static_assert(offsetof(BackupEntryHeader, path) == 33, "path at 33");
static_assert(offsetof(BackupEntryHeader, headerSum) == 96, "header sum at 96");

// What the backup needs of the rest of the web protocol. Unset hooks are
// skipped unless a default is named.
struct WebBackupServices {
    CController* controller = nullptr;    // null: g_Controller
    const uint8_t* boardData = nullptr;   // the factory block (product serial number)
    CActions* actions = nullptr;          // which web actions are used
    // The get handlers of the saved pages by "FunctionCall" name: "WebGetAdmin",
    // "WebGetMain", "WebGetController", "WebGetDoor", "WebGetInput",
    // "WebGetRelay", "WebGetSchedule", "WebGetHoliday", "WebGetAction",
    // "WebGetUser". Each is called with asSave set and the number in both
    // component and record; it must take the number from the call, not
    // from the request. A missing getter leaves its requests out.
    std::map<std::string, CWebProtocol::PageHandler> getters;
    // The "SaveComponentName" request of one name. Default: built here.
    std::function<AnsiString(const AnsiString& kind, unsigned number, const AnsiString& name)> componentNameRequest;
    // Clears the web configuration before the replay. Default: the factory
    // web definitions, no cards (and no photos when asked), no actions,
    // holidays, schedules or module definitions, the web hardware defaults.
    std::function<void(bool deletePhotos)> resetWebConfiguration;
    // Forgets the expansion modules' definitions (the module poller's).
    std::function<void()> clearModuleDefinitions;
    // Marks the web components modified after a restore. Default: controller
    // event 26 for the types 20, 5, 6, 9, 21, 24 and 32.
    std::function<void()> markWebComponentsModified;
    std::function<void()> requestUserListRebuild;              // complete rebuild of Users.json
    std::function<void(uint8_t kind)> requestActionListRebuild;
    // Hands the pending firmware image to installation after the
    // configuration was written to NAND; true when an image went.
    std::function<bool()> installPendingImage;
    // The action list's refresh marker for "GetEvents" (see CWebEventArchive).
    std::function<bool()> takeActionsTimeRefresh;
};

class CWebConfigBackup {
public:
    static constexpr uint32_t kConfigurationTag = 1001;
    static constexpr uint32_t kBackupTag = 100;
    static constexpr uint8_t kKindConfiguration = 1;
    static constexpr uint8_t kKindPhoto = 2;
    static constexpr uint8_t kBackupDeletionSeconds = 60;
    enum RestoreResult : uint8_t { kRestoreFailed = 0, kRestoreTypeMismatch = 2, kRestored = 3 };

    static const char kRamFolder[];          // "/RamDisk/HTML/"
    static const char kNandFolder[];         // "/NandDisk/HTML/"
    static const char kUsersFolder[];        // "/NandDisk/HTML/Users/"
    static const char kConfigurationName[];  // "ZR5Config.TMP"

    CWebConfigBackup(CWebProtocol& web, const WebBackupServices& services);
    CWebConfigBackup(const CWebConfigBackup&) = delete;
    CWebConfigBackup& operator=(const CWebConfigBackup&) = delete;

    // The saved requests in their order.
    AnsiString ConfigurationText();
    // Writes the configuration file into the RAM disk's (for download) or the
    // NAND disk's web folder; true when it is complete on storage.
    bool WriteConfigurationFile(bool forDownload);
    // Job {1, 1, flag}: the backup (flag set) or the save before a firmware update.
    void SaveConfigurationFile(uint8_t forDownload);
    bool BuildBackupFile();
    // Reads the whole file into data (from the process pool; the caller
    // frees it) and fills header. False for a missing or empty file.
    bool MakeBackupEntry(const AnsiString& path, uint8_t kind, BackupEntryHeader& header, uint8_t*& data);
    bool ExtractBackupEntries(const AnsiString& fileName, uint8_t kindMask, bool deleteFile);
    bool WriteBackupEntry(const uint8_t* data, const BackupEntryHeader& header);
    // "GetBackupSerialNumber": {"BFileName":...,"BSerialNumber":...} or {"Result":"Error"}.
    AnsiString GetBackupSerialNumber(const AnsiString& fileName);
    // Job {2, 5, name, 1, 1} (from-backup-file set) and the start-up restore.
    uint8_t RestoreConfigurationFile(const AnsiString& fileName, bool fromBackupFile);
    static AnsiString GetBackupFileName() { return "ZR901Config.CFG"; }
    void DeleteBackupFile();

    static uint32_t ByteSum(const uint8_t* bytes, uint32_t count);
    // "/NandDisk/HTML/Users/" + n + ".jpg".
    static AnsiString UserPhotoPath(unsigned user);
    static AnsiString MakeComponentNameRequest(const AnsiString& kind, unsigned number, const AnsiString& name);

private:
    AnsiString CallGetter(const char* name, unsigned number);
    AnsiString NameRequest(const char* kind, unsigned number, const char* field);
    // Reads and decrypts the configuration file; empty when it is not valid.
    AnsiString ReadConfigurationText(const AnsiString& path, uint32_t* serial);
    uint32_t ProductSerialNumber() const;
    void ResetWebConfiguration(bool deletePhotos);
    void RequestRebuilds();
    void Report(uint32_t code, uint16_t popupKind);

    CWebProtocol& m_web;
    WebBackupServices m_services;
    CController* m_controller;
};
