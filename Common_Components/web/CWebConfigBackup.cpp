/*
 * Turns the web configuration into a text of save requests, packs it with the user photos into a
 * backup file, and restores both. On the way out the page getters' answers are joined, encrypted
 * into the configuration file and, for a download, wrapped with the photos into entries that carry
 * sums. On the way back the entries are checked and unpacked, the text is decrypted and its
 * requests are vetted, and only then is the present configuration cleared and the text replayed
 * through ProcessPOST. The RAM folder serves the download and the backup, the NAND folder the copy
 * kept across a firmware update.
 */
#include "web/CWebConfigBackup.h"

#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include "BuildSettings.h"
#include "access/CActions.h"
#include "access/CCardManager.h"
#include "core/ControllerEvent.h"
#include "core/CController.h"
#include "core/CIpConfig.h"
#include "platform/BoardData.h"
#include "platform/BoardPath.h"
#include "platform/BoundedMemory.h"
#include "platform/CFile.h"
#include "platform/CMemoryAllocation.h"
#include "platform/DateTime.h"
#include "platform/DebugLog.h"
#include "platform/FileSystem.h"
#include "platform/MutexLocker.h"
#include "platform/TFileStreamParity.h"
#include "web/CFirmwareReload.h"
#include "web/WebCipher.h"

namespace {
// The component types of the controller's holiday and schedule tables.
const uint16_t kHolidaysComponentType = 11;
const uint16_t kSchedulesComponentType = 12;
}  // namespace

const char CWebConfigBackup::kRamFolder[] = "/RamDisk/HTML/";
const char CWebConfigBackup::kNandFolder[] = "/NandDisk/HTML/";
const char CWebConfigBackup::kUsersFolder[] = "/NandDisk/HTML/Users/";
const char CWebConfigBackup::kConfigurationName[] = "ZR5Config.TMP";

namespace {
const unsigned kDoors = 4, kRelays = 4, kInputNames = 16, kSchedules = 20, kHolidays = 25, kActions = 100;
const uint32_t kEventBackupCompleted = 87, kEventBackupFailed = 88;
const uint32_t kEventRestoreCompleted = 90, kEventRestoreFailed = 91, kEventRestoreTypeMismatch = 94;
const uint64_t kResetCauseBits = (1ull << 22) | (1ull << 23);
const uint16_t kModifiedAfterRestore[] = {20, 5, 6, 9, 21, 24, 32};
// The longest path an entry may carry; MakeBackupEntry refuses longer ones before copying into the
// header's fixed field.
const unsigned kPathLimit = 62;

// The requests a configuration file may hold: the saves of the pages.
const char* const kSaveRequests[] = {
    "WebSaveAdmin", "WebSaveMain",     "WebSaveController", "SaveComponentName", "WebSaveDoor", "WebSaveInput",
    "WebSaveRelay", "WebSaveSchedule", "WebSaveHoliday",    "WebSaveAction",     "WebSaveUser",
};

const uint8_t* ConfigurationKey()
{
    // The extra byte is the closing zero of the string literal, which is not part of the key.
    static_assert(sizeof(ZR5_CONFIG_FILE_KEY) == WebCipher::kKeySize + 1, "the configuration-file key is 16 bytes");
    return reinterpret_cast<const uint8_t*>(ZR5_CONFIG_FILE_KEY);
}

bool Exists(const AnsiString& boardName)
{
    struct stat st;
    // Only a regular file counts; a folder of that name reads as absent.
    return stat(BoardPath(boardName.std_str()).c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

void Remove(const AnsiString& boardName)
{
    const std::string path = BoardPath(boardName.std_str());
    // A file that is already gone counts as removed, so callers need not look first.
    if (unlink(path.c_str()) != 0 && errno != ENOENT)
        ZR5_LOG(3, "%s could not be deleted\n", boardName.c_str());
}

// Covers the bytes in front of headerSum, so the field does not count itself. The fields before it
// must be final when this is called.
uint32_t HeaderSum(const BackupEntryHeader& header)
{
    return CWebConfigBackup::ByteSum(reinterpret_cast<const uint8_t*>(&header), offsetof(BackupEntryHeader, headerSum));
}

// The pool block of a file's bytes, given back when it goes.
struct PoolBlock {
    uint8_t* p = nullptr;
    // The block belongs to this object alone: a copy would free it a second time, so it is only
    // used as a local.
    ~PoolBlock() { g_MemoryAllocation.Free(p); }
};

// The text's requests one by one: the first "{" to the first "}" after it.
template <class F>
void ForEachRequest(const std::string& text, F handle)
{
    size_t at = 0;
    for (;;) {
        // Both searches start at the same place, so a "}" ahead of the next "{" ends the walk.
        // "{a}{b}" yields "{a}" and "{b}". Requests have to be flat, because an inner brace would
        // cut one short.
        const size_t open = text.find('{', at);
        const size_t close = text.find('}', at);
        if (open == std::string::npos || close == std::string::npos || close < open)
            return;
        if (!handle(text.substr(open, close - open + 1)))
            return;
        at = close + 1;
    }
}
}  // namespace

// The controller is chosen once: the one from the services, else the global one as it stands at
// construction. It may be null, and the code that reads its members tests for that.
CWebConfigBackup::CWebConfigBackup(CWebProtocol& web, const WebBackupServices& services)
    : m_web(web), m_services(services),
      m_controller(services.controller != nullptr ? services.controller : g_Controller)
{
}

// A plain sum that wraps at 32 bits, the same when packing and unpacking: the bytes 1, 2 and 255
// give 258.
uint32_t CWebConfigBackup::ByteSum(const uint8_t* bytes, uint32_t count)
{
    uint32_t sum = 0;
    for (uint32_t i = 0; i < count; ++i)
        sum += bytes[i];
    return sum;
}

AnsiString CWebConfigBackup::UserPhotoPath(unsigned user)
{
    char path[48];
    snprintf(path, sizeof path, "%s%u.jpg", kUsersFolder, user);
    return path;
}

// Used by NameRequest when the services bring no builder of their own. The call name must stay
// listed in kSaveRequests, or a restore would refuse the whole file.
AnsiString CWebConfigBackup::MakeComponentNameRequest(const AnsiString& kind, unsigned number, const AnsiString& name)
{
    return AnsiString("{") + JSON::AddValuePair("FunctionCall", "SaveComponentName", false) +
           JSON::AddValuePair("Key", kind, false) + JSON::AddValuePair("ComponentNumber", AnsiString(static_cast<int>(number)), false) +
           JSON::AddValuePair("ComponentName", name, true);
}

// Copies byte by byte, so the board data need not be aligned like a PCB_DATA. Without board data
// the serial number is 0.
uint32_t CWebConfigBackup::ProductSerialNumber() const
{
    uint32_t serial = 0;
    if (m_services.boardData != nullptr)
        kmemcpy_s(&serial, sizeof serial, m_services.boardData + offsetof(PCB_DATA, ProductSerialNumber), sizeof serial);
    return serial;
}

// The event code is narrowed to 8 bits for the controller; the codes passed here, 87 to 94, fit.
void CWebConfigBackup::Report(uint32_t code, uint16_t popupKind)
{
    m_web.PushPopup(m_web.ControllerEventText(code), popupKind);
    CController::ReportControllerEvent(static_cast<uint8_t>(code));
}

// ---- the configuration text ----

AnsiString CWebConfigBackup::CallGetter(const char* name, unsigned number)
{
    auto it = m_services.getters.find(name);
    if (it == m_services.getters.end() || !it->second)
        return AnsiString();
    WebPageCall call;
    // The number goes into both fields, so a getter finds it in whichever of them it reads.
    call.component = static_cast<uint16_t>(number);
    call.record = number;
    call.asSave = true;
    const AnsiString answer = it->second(m_web, call);
    // A getter that fails adds nothing to the text: the file is then written without that request
    // instead of not at all.
    if (answer.IsEmpty() || answer == kJsonResultError) {
        ZR5_LOG(3, "%s %u gave no save request for the configuration file\n", name, number);
        return AnsiString();
    }
    return answer;
}

AnsiString CWebConfigBackup::NameRequest(const char* kind, unsigned number, const char* field)
{
    const AnsiString name = CWebProtocol::FieldText(field);
    return m_services.componentNameRequest ? m_services.componentNameRequest(kind, number, name)
                                           : MakeComponentNameRequest(kind, number, name);
}

AnsiString CWebConfigBackup::ConfigurationText()
{
    // The main settings page looks up the host's name: it is asked before
    // the lock is taken (it takes the lock itself around what it reads).
    const AnsiString mainSettings = CallGetter("WebGetMain", 0);
    // Held until the text is complete, so that everything after the main settings comes from one
    // state. A getter such as WebGetAction takes the component lock itself, so the lock has to let
    // the same thread in again.
    std::unique_ptr<MutexLocker> lock = LockComponents(m_controller);
    const WebDefinitions& d = m_web.Definitions();
    AnsiString text;
    text += CallGetter("WebGetAdmin", 0);
    text += mainSettings;
    text += CallGetter("WebGetController", 0);
    text += NameRequest("Controller", 0, d.ControllerName);
    for (unsigned n = 0; n < kDoors; ++n) {
        text += CallGetter("WebGetDoor", n);
        text += NameRequest("Door", n, d.DoorNames[n]);
    }
    const unsigned inputs = m_controller != nullptr ? m_controller->definition.webInputCount : 0;
    // Bounded twice: by the inputs the controller has and by the 16 names the loop may read.
    // Without a controller no input is saved.
    for (unsigned n = 0; n < inputs && n < kInputNames; ++n) {
        text += CallGetter("WebGetInput", n);
        text += NameRequest("Input", n, d.InputNames[n]);
    }
    for (unsigned n = 0; n < kRelays; ++n) {
        text += CallGetter("WebGetRelay", n);
        text += NameRequest("Relay", n, d.RelayNames[n]);
    }
    for (unsigned n = 0; n < kSchedules; ++n) {
        text += CallGetter("WebGetSchedule", n);
        text += NameRequest("Schedule", n, d.ScheduleNames[n]);
    }
    for (unsigned n = 0; n < kHolidays; ++n) {
        // The holiday's data goes in only when the table entry has types, but its name is always
        // saved.
        if (m_controller != nullptr && n < kHolidayCount && m_controller->holidays[n].types != 0)
            text += CallGetter("WebGetHoliday", n);
        text += NameRequest("Holiday", n, d.HolidayNames[n]);
    }
    // Unused slots need no request, because the restore clears the action table before it replays
    // the text.
    for (unsigned n = 0; n < kActions; ++n)
        if (m_services.actions != nullptr && m_services.actions->IsSlotUsed(n))
            text += CallGetter("WebGetAction", n);
    for (unsigned n = 0; n < kWebUserCount; ++n)
        if (d.Users[n].InUse != 0)
            text += CallGetter("WebGetUser", n);
    return text;
}

// ---- the configuration file ----

bool CWebConfigBackup::WriteConfigurationFile(bool forDownload)
{
    const AnsiString text = ConfigurationText();
    // RestoreConfigurationFile looks in the same two places: RAM for a backup, NAND otherwise.
    const AnsiString name = AnsiString(forDownload ? kRamFolder : kNandFolder) + kConfigurationName;
    TFileStreamParity file(BoardPath(name.std_str()), TFileStreamParity::modeCreate, false);
    if (!file.IsValidFile()) {
        ZR5_LOG(3, "%s could not be created\n", name.c_str());
        return false;
    }
    const uint32_t textLength = static_cast<uint32_t>(text.Length());
    // Rounds up to whole cipher blocks: with 16-byte blocks a text of 100 bytes takes 112, and one
    // of 112 stays at 112.
    const uint32_t length = (textLength + WebCipher::kBlockSize - 1) / WebCipher::kBlockSize * WebCipher::kBlockSize;
    PoolBlock buffer;
    buffer.p = static_cast<uint8_t*>(g_MemoryAllocation.Allocate(textLength + WebCipher::kBlockSize));
    if (buffer.p == nullptr) {
        ZR5_LOG(3, "no memory for the configuration file\n");
        return false;
    }
    // The zeros behind the text are both the padding of the last block and the mark where
    // ReadConfigurationText stops.
    kmemset_s(buffer.p, textLength + WebCipher::kBlockSize, 0, textLength + WebCipher::kBlockSize);
    kmemcpy_s(buffer.p, textLength + WebCipher::kBlockSize, text.c_str(), textLength);
    bool ok = length == 0 || WebCipher::AesEcb(0, buffer.p, length, ConfigurationKey());
    // These three words stay unencrypted, so GetBackupSerialNumber can read the serial number
    // without decrypting. The length is the padded one.
    const uint32_t words[3] = {kConfigurationTag, ProductSerialNumber(), length};
    ok = ok && file.Write(words, sizeof words) == sizeof words;
    ok = ok && (length == 0 || file.Write(buffer.p, length) == length);
    // Close stands in front of && so that it also runs after a failed write, and its own failure
    // still counts.
    ok = file.Close() && ok;
    if (!ok)
        ZR5_LOG(3, "%s was not written\n", name.c_str());
    return ok;
}

void CWebConfigBackup::SaveConfigurationFile(uint8_t forDownload)
{
    const bool written = WriteConfigurationFile(forDownload != 0);
    if (forDownload != 0) {
        // The backup is built only from a configuration file that was written completely; the
        // deletion countdown likewise starts only for a finished backup.
        if (written && BuildBackupFile()) {
            Report(kEventBackupCompleted, 1);
            m_web.BackupDeletionCountdown = kBackupDeletionSeconds;
        } else {
            Report(kEventBackupFailed, 0);
        }
        return;
    }
    // A failed save is only logged here: the pending image is installed all the same.
    if (!written)
        ZR5_LOG(3, "the web configuration was not saved before the firmware update\n");
    // The reset is asked for only when the service reports that it installed an image.
    if (m_services.installPendingImage && m_services.installPendingImage())
        m_web.ResetRequested = 1;
}

// ---- the backup file ----

bool CWebConfigBackup::MakeBackupEntry(const AnsiString& path, uint8_t kind, BackupEntryHeader& header, uint8_t*& data)
{
    // Stays null on every failure, so the caller then owns nothing. On success the caller has to
    // free the block.
    data = nullptr;
    kmemset_s(&header, sizeof header, 0, sizeof header);
    if (path.Length() > static_cast<int>(kPathLimit))
        return false;
    const std::string file = BoardPath(path.std_str());
    CFile in(file, CFile::modeRead);
    if (!in.IsOpen())
        return false;
    const unsigned long long length = in.GetLength();
    // Sizes must fit a positive 32-bit int. An empty file is refused too, which makes
    // BuildBackupFile give up the backup.
    if (length == 0 || length > 0x7FFFFFFFull)
        return false;
    const uint32_t size = static_cast<uint32_t>(length);
    uint8_t* block = static_cast<uint8_t*>(g_MemoryAllocation.Allocate(size));
    if (block == nullptr)
        return false;
    uint32_t got = 0;
    // A read may deliver less than was asked for, so it is repeated. A file that ends early leaves
    // got short and is refused below.
    while (got < size) {
        const int n = in.Read(block + got, size - got);
        if (n <= 0)
            break;
        got += static_cast<uint32_t>(n);
    }
    if (got != size) {
        g_MemoryAllocation.Free(block);
        return false;
    }
    kmemcpy_s(header.marker, sizeof header.marker, "sTARt", 5);
    header.headerSize = sizeof(BackupEntryHeader);
    header.dataSize = size;
    header.dataSum = ByteSum(block, size);
    const FileTimes times = in.GetFileTimes();
    const uint64_t access[2] = {static_cast<uint64_t>(times.access.tv_sec), static_cast<uint64_t>(times.access.tv_nsec)};
    const uint64_t modification[2] = {static_cast<uint64_t>(times.modification.tv_sec),
                                      static_cast<uint64_t>(times.modification.tv_nsec)};
    const uint64_t change[2] = {static_cast<uint64_t>(times.statusChange.tv_sec),
                                static_cast<uint64_t>(times.statusChange.tv_nsec)};
    // Without usable times modificationTime stays 0, which tells WriteBackupEntry to leave the
    // restored file's time alone.
    if (CWebProtocol::HasFileTimes(access, modification, change)) {
        SecondsAndTicks at;
        at.seconds = static_cast<int32_t>(times.modification.tv_sec);
        // Ticks are 100 ns long: half a second, 500000000 ns, is 5000000 ticks.
        at.ticks = static_cast<int32_t>(times.modification.tv_nsec / 100);
        const FILETIME ft = DateTime::ToFileTime(at);
        header.modificationTime = (static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
    }
    header.attribute = GetFileAttributes(file);
    header.kind = kind;
    kmemcpy_s(header.path, sizeof header.path, path.c_str(), static_cast<size_t>(path.Length()));
    // Has to come last, after the fields it sums have been filled in.
    header.headerSum = HeaderSum(header);
    data = block;
    return true;
}

bool CWebConfigBackup::BuildBackupFile()
{
    const AnsiString name = AnsiString(kRamFolder) + GetBackupFileName();
    bool ok;
    {
        TFileStreamParity out(BoardPath(name.std_str()), TFileStreamParity::modeCreate, false);
        if (!out.IsValidFile())
            return false;
        const uint32_t tag = kBackupTag;
        ok = out.Write(&tag, sizeof tag) == sizeof tag;
        auto pack = [&](const AnsiString& path, uint8_t kind) {
            BackupEntryHeader header;
            PoolBlock data;
            if (!MakeBackupEntry(path, kind, header, data.p)) {
                ZR5_LOG(3, "%s could not be packed into the backup\n", path.c_str());
                return false;
            }
            // Header first, then data: ExtractBackupEntries needs the size from the header to read
            // what follows.
            return out.Write(&header, sizeof header) == sizeof header &&
                   out.Write(data.p, header.dataSize) == header.dataSize;
        };
        const AnsiString configuration = AnsiString(kRamFolder) + kConfigurationName;
        if (ok && Exists(configuration)) {
            ok = pack(configuration, kKindConfiguration);
            // The separate configuration file was only a step towards the backup, so it goes
            // whether or not it could be packed.
            Remove(configuration);
        }
        // A user without a photo is passed over; a photo that exists but cannot be packed ends the
        // loop and costs the whole backup.
        for (unsigned user = 0; ok && user < kWebUserCount; ++user) {
            const AnsiString photo = UserPhotoPath(user);
            if (Exists(photo))
                ok = pack(photo, kKindPhoto);
        }
        ok = out.Close() && ok;
    }
    // A backup that misses a file is not offered for download.
    if (!ok)
        Remove(name);
    return ok;
}

bool CWebConfigBackup::WriteBackupEntry(const uint8_t* data, const BackupEntryHeader& header)
{
    // The path may fill its field without a closing zero, hence the bounded length. Backslashes
    // are turned round next, before anything is compared.
    std::string path(header.path, strnlen(header.path, sizeof header.path));
    for (char& c : path)
        if (c == '\\')
            c = '/';
    // Ends in a slash, so what follows this prefix must be a bare file name directly in the
    // folder.
    const std::string users = kUsersFolder;
    bool allowed = false;
    // Compared for equality, not as a mask: a kind with several bits set matches neither branch
    // and is refused.
    if (header.kind == kKindConfiguration)
        allowed = path == std::string(kRamFolder) + kConfigurationName;
    else if (header.kind == kKindPhoto)
        allowed = path.compare(0, users.size(), users) == 0 &&
                  CFirmwareReload::IsPlainFileName(AnsiString(path.substr(users.size())));
    if (!allowed) {
        ZR5_LOG(3, "a backup entry of kind %u names a path outside its folder\n", header.kind);
        return false;
    }
    const std::string file = BoardPath(path);
    // An existing file may be write-protected, which would stop it from being replaced.
    if (Exists(path))
        MakeFileWritable(file);
    CFile out(file, CFile::modeReadWrite | CFile::modeCreate);
    if (!out.IsOpen())
        return false;
    const bool written = out.Write(data, header.dataSize);
    out.Close();
    if (!written) {
        ZR5_LOG(3, "%s was not restored from the backup\n", path.c_str());
        return false;
    }
    // Attributes follow the contents, because a write-protecting one set earlier would stand in
    // the way of the write.
    SetFileAttributes(file, header.attribute);
    if (header.modificationTime != 0) {
        FILETIME ft;
        ft.dwLowDateTime = static_cast<DWORD>(header.modificationTime);
        ft.dwHighDateTime = static_cast<DWORD>(header.modificationTime >> 32);
        // Only whole seconds are restored, and access and modification time get the same value.
        // This comes after the write, which would otherwise set the time anew.
        const time_t seconds = DateTime::FromFileTime(ft).seconds;
        out.SetFileTime(&seconds, &seconds);
    }
    return true;
}

bool CWebConfigBackup::ExtractBackupEntries(const AnsiString& fileName, uint8_t kindMask, bool deleteFile)
{
    // This refusal comes ahead of everything else, so not even deleteFile has an effect on such a
    // name.
    if (!CFirmwareReload::IsPlainFileName(fileName)) {
        ZR5_LOG(3, "a backup file name that leaves its folder was refused\n");
        return false;
    }
    const AnsiString name = AnsiString(kRamFolder) + fileName;
    bool result = false;
    {
        TFileStreamParity in(BoardPath(name.std_str()), TFileStreamParity::modeRead, false);
        // Leaves out the checksum and parity trailer, which would otherwise be taken for the start
        // of another entry.
        const unsigned long long payload = in.IsValidFile() ? in.GetFileLengthWithoutChecksumParity() : 0;
        uint32_t tag = 0;
        unsigned long long at = 0;
        if (payload >= sizeof tag && in.Read(&tag, sizeof tag) == static_cast<int>(sizeof tag) && tag == kBackupTag) {
            at = sizeof tag;
            for (;;) {
                // The checks below keep at from passing payload, so the subtraction cannot wrap. A
                // rest smaller than a header is fine only if it is 0; leftover bytes mean a
                // damaged file.
                if (payload - at < sizeof(BackupEntryHeader)) {
                    result = at == payload;   // the last entry ended with the file
                    break;
                }
                BackupEntryHeader header;
                if (in.Read(&header, sizeof header) != static_cast<int>(sizeof header) || HeaderSum(header) != header.headerSum)
                    break;
                at += sizeof header;
                // Tested before memory is asked for, so a size larger than the rest of the file
                // never reaches the allocation.
                if (header.dataSize > payload - at)
                    break;
                PoolBlock data;
                // At least one byte is requested, so that an entry without data is not mistaken
                // for a failed allocation.
                data.p = static_cast<uint8_t*>(g_MemoryAllocation.Allocate(header.dataSize != 0 ? header.dataSize : 1));
                if (data.p == nullptr)
                    break;
                if (header.dataSize != 0 &&
                    in.Read(data.p, header.dataSize) != static_cast<int>(header.dataSize))
                    break;
                at += header.dataSize;
                if (ByteSum(data.p, header.dataSize) != header.dataSum)
                    break;
                // Entries of other kinds are still read and summed, which moves the file position
                // on and finds damage in them. Entries already written stay on disk when a later
                // one fails.
                if ((header.kind & kindMask) != 0 && !WriteBackupEntry(data.p, header))
                    break;
            }
        }
        if (!result)
            ZR5_LOG(3, "backup file %s is not readable to its end\n", fileName.c_str());
    }
    // The stream was closed with its block, so the file is no longer open here. It is deleted
    // whether or not the extraction succeeded.
    if (deleteFile)
        Remove(name);
    return result;
}

AnsiString CWebConfigBackup::ReadConfigurationText(const AnsiString& path, uint32_t* serial)
{
    TFileStreamParity in(BoardPath(path.std_str()), TFileStreamParity::modeRead, false);
    if (!in.IsValidFile())
        return AnsiString();
    const unsigned long long payload = in.GetFileLengthWithoutChecksumParity();
    uint32_t words[3] = {0, 0, 0};
    if (payload < sizeof words || in.Read(words, sizeof words) != static_cast<int>(sizeof words) ||
        words[0] != kConfigurationTag)
        return AnsiString();
    // Handed out as soon as the tag fits, even if the text turns out to be unreadable afterwards.
    if (serial != nullptr)
        *serial = words[1];
    const uint32_t length = words[2];
    // The payload is known to hold the 12 header bytes, so the subtraction cannot wrap. A length
    // that is not whole blocks cannot be decrypted.
    if (length == 0 || length % WebCipher::kBlockSize != 0 || length > payload - sizeof words)
        return AnsiString();
    PoolBlock buffer;
    buffer.p = static_cast<uint8_t*>(g_MemoryAllocation.Allocate(length + 1));
    if (buffer.p == nullptr || in.Read(buffer.p, length) != static_cast<int>(length))
        return AnsiString();
    // A text that fills its last block exactly has no padding zero, so the extra byte ends it.
    buffer.p[length] = 0;
    if (!WebCipher::AesEcb(1, buffer.p, length, ConfigurationKey()))
        return AnsiString();
    // The conversion stops at the first zero and so drops the padding.
    return AnsiString(reinterpret_cast<const char*>(buffer.p));
}

// Unpacks just the configuration entry into the RAM folder and keeps the backup, so a restore can
// still follow. A backup that cannot be read to its end gives an error, not a serial number.
AnsiString CWebConfigBackup::GetBackupSerialNumber(const AnsiString& fileName)
{
    if (!ExtractBackupEntries(fileName, kKindConfiguration, false))
        return kJsonResultError;
    TFileStreamParity in(BoardPath(std::string(kRamFolder) + kConfigurationName), TFileStreamParity::modeRead, false);
    uint32_t words[2] = {0, 0};
    if (!in.IsValidFile() || in.GetFileLengthWithoutChecksumParity() < sizeof words ||
        in.Read(words, sizeof words) != static_cast<int>(sizeof words) || words[0] != kConfigurationTag)
        return kJsonResultError;
    return AnsiString("{") + JSON::AddValuePair("BFileName", fileName, false) +
           JSON::AddValuePair("BSerialNumber", CWebProtocol::SerialNumberText(words[1]), true);
}

// ---- restore ----

void CWebConfigBackup::ResetWebConfiguration(bool deletePhotos)
{
    // A service set here replaces the whole reset below, so it also has to honour deletePhotos.
    if (m_services.resetWebConfiguration) {
        m_services.resetWebConfiguration(deletePhotos);
        return;
    }
    // Stays null without a controller; otherwise the lock is held to the end of the method, so the
    // tables are cleared as one step for others that take it.
    std::unique_ptr<MutexLocker> lock;
    if (m_controller != nullptr)
        lock.reset(new MutexLocker(m_controller->ComponentLock()));
    m_web.SetDefaultWebDefinitions();
    if (m_controller != nullptr && m_controller->CardManager() != nullptr)
        m_controller->CardManager()->DeleteAllCards(true);
    if (deletePhotos) {
        std::error_code error;
        const std::string folder = BoardPath(kUsersFolder);
        // The error-code forms do not throw: a missing folder simply skips the loop. The increment
        // sets the code anew, so one entry that cannot be removed does not stop the rest. The
        // folder itself stays.
        for (std::filesystem::directory_iterator it(folder, error); !error && it != std::filesystem::directory_iterator();
             it.increment(error))
            std::filesystem::remove_all(it->path(), error);
    }
    if (m_services.actions != nullptr)
        m_services.actions->ClearAll();
    if (m_controller != nullptr) {
        // The zeroed table is in place before the event that announces the change.
        kmemset_s(m_controller->holidays, sizeof(m_controller->holidays), 0, sizeof(m_controller->holidays));
        m_controller->PostControllerEvent(CONTROLLER_EVENT_COMPONENT_MODIFIED, kHolidaysComponentType, 0, nullptr);
        kmemset_s(m_controller->schedules, sizeof(m_controller->schedules), 0, sizeof(m_controller->schedules));
        m_controller->PostControllerEvent(CONTROLLER_EVENT_COMPONENT_MODIFIED, kSchedulesComponentType, 0, nullptr);
    }
    if (m_services.clearModuleDefinitions)
        m_services.clearModuleDefinitions();
    m_web.ApplyWebHardwareDefaults();
}

void CWebConfigBackup::RequestRebuilds()
{
    if (m_services.requestUserListRebuild)
        m_services.requestUserListRebuild();
    // The 2 is kPageSave of the actions page. It is needed because replayed saves do not raise the
    // request themselves.
    if (m_services.requestActionListRebuild)
        m_services.requestActionListRebuild(2);
}

// Works in stages: get the text, vet its requests, compare the model, and only then clear and
// replay. The result starts as failed, so a stage that is not reached leaves that answer. A
// restore from the NAND copy raises no popup or event of its own.
uint8_t CWebConfigBackup::RestoreConfigurationFile(const AnsiString& fileName, bool fromBackupFile)
{
    const AnsiString configuration = AnsiString(fromBackupFile ? kRamFolder : kNandFolder) + kConfigurationName;
    uint8_t result = kRestoreFailed;
    AnsiString text;
    if (fromBackupFile ? ExtractBackupEntries(fileName, kKindConfiguration, false) : Exists(configuration))
        text = ReadConfigurationText(configuration, nullptr);
    // Only the pages' save requests are replayed; a file holding anything
    // else was not written by a panel and is refused before any replay.
    bool onlySaves = !text.IsEmpty();
    ForEachRequest(text.std_str(), [&](const std::string& request) {
        JSON pairs;
        // A request that cannot be parsed gives an empty call name, which matches no page save and
        // so refuses the file.
        const AnsiString call = pairs.ParseValuePairs(AnsiString(request)) ? pairs.AnsiStringFromFieldName("FunctionCall")
                                                                            : AnsiString();
        bool known = false;
        for (const char* name : kSaveRequests)
            known = known || call == name;
        onlySaves = onlySaves && known;
        return onlySaves;
    });
    if (!onlySaves && !text.IsEmpty())
        ZR5_LOG(3, "the configuration file holds a request that is not a page save: refused\n");
    else if (text.IsEmpty() && (fromBackupFile || Exists(configuration)))
        ZR5_LOG(3, "%s holds no readable configuration: nothing restored\n",
                fromBackupFile ? fileName.c_str() : configuration.c_str());
    // Whether the web configuration was cleared for the replay: a file
    // refused before that changes nothing at all.
    bool cleared = false;
    if (onlySaves) {
        // A text that names no model counts as one from a ZR-5.
        AnsiString model = JSON::FindKeyValue("HWType", &text);
        if (model.IsEmpty())
            model = "ZR-5";
        if (model != CWebProtocol::ControllerModelText()) {
            result = kRestoreTypeMismatch;
        } else {
            // Photos are deleted only for a backup, which brings its own; the NAND copy holds
            // none, so the existing ones must stay.
            ResetWebConfiguration(fromBackupFile);
            cleared = true;
            // Has to follow the reset, which would delete the unpacked photos again. The backup
            // file is removed with this step, so a file refused earlier is still there.
            if (fromBackupFile)
                ExtractBackupEntries(fileName, kKindPhoto, true);
            result = kRestored;
            ForEachRequest(text.std_str(), [&](const std::string& request) {
                // The final true marks the request as part of a restore. The first refusal ends
                // the replay, with the requests before it already applied.
                if (m_web.ProcessPOST(AnsiString(request), WebRequestFrame::kDeviceKey, true) == kJsonResultError) {
                    ZR5_LOG(3, "a replayed configuration request was refused\n");
                    result = kRestoreFailed;
                    return false;
                }
                return true;
            });
        }
    }
    // Removed on every outcome, so a refused NAND copy is not tried again later.
    Remove(configuration);

    if (!fromBackupFile) {
        // After a type mismatch nothing was changed, so the lists are still right.
        if (result != kRestoreTypeMismatch)
            RequestRebuilds();
    } else if (result == kRestored) {
        Report(kEventRestoreCompleted, 0);
        // A restored backup makes the web the active host link, unless the link mode is already 4.
        if (m_controller != nullptr && m_controller->CurrentHostLinkMode() != 4) {
            m_controller->SetActiveHostLink(&m_web, "ZR5Web");
            if (m_controller->IpConfig() != nullptr)
                m_controller->IpConfig()->InitLinkMode();
            if (m_services.markWebComponentsModified)
                m_services.markWebComponentsModified();
            else
                for (uint16_t type : kModifiedAfterRestore)
                    m_controller->PostControllerEvent(CONTROLLER_EVENT_COMPONENT_MODIFIED, type, 0, nullptr);
            m_web.SetWebState(CWebProtocol::kWebStateSessionEnded);
            m_controller->SetStatusBits(kResetCauseBits, false);
        }
        RequestRebuilds();
    } else if (result == kRestoreTypeMismatch) {
        Report(kEventRestoreTypeMismatch, 0);
    } else {
        Report(kEventRestoreFailed, 0);
        // A replay that failed half-way leaves the factory configuration
        // rather than a mixture of the old and the restored one.
        if (cleared) {
            // Passing true also removes the photos that were unpacked for this restore. If the
            // file was refused before the clearing, this is skipped and the old configuration
            // lives on.
            ResetWebConfiguration(true);
            RequestRebuilds();
        }
    }
    // Runs for every outcome, because photos may have been deleted or unpacked on the way.
    if (m_web.Hooks().scanUserPhotos)
        m_web.Hooks().scanUserPhotos();
    return result;
}

void CWebConfigBackup::DeleteBackupFile()
{
    // Relies on GetBackupFileName giving the same name as when the backup was built.
    const AnsiString name = AnsiString(kRamFolder) + GetBackupFileName();
    if (Exists(name))
        Remove(name);
}
