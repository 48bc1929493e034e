/*
 * Keeps a NAND copy of the RAM disk's configuration, firmware, cloud and event ring files, so that
 * they can be put back at the next start. The constructor waits for both disks, restores the RAM
 * disk and then starts one thread. Callers only set flags, and about once a second the thread
 * turns those flags into compare-and-copy passes. m_mutex is held by the thread except while it
 * waits, and by the wipe and delete methods; m_nameLock covers the queued extra name and the set
 * of failing targets. While m_paused is set the thread starts no pass and requests stay pending;
 * the destructor joins the thread before it makes a last pass itself.
 */
#include "core/CRamdiskBackup.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <system_error>
#include "core/CController.h"
#include "core/CEventBuffer.h"
#include "core/EventRecord.h"
#include "core/CRamDiskBuffer.h"
#include "platform/BoardFlash.h"
#include "platform/BoardPath.h"
#include "platform/BoardServices.h"
#include "platform/BoundedMemory.h"
#include "platform/CFile.h"
#include "platform/DebugLog.h"
#include "platform/FileSystem.h"
#include "platform/MonotonicTime.h"
#include "platform/MutexLocker.h"
#include "platform/PlatformClock.h"
#include "platform/CSortedIndex.h"
#include "platform/TFileStreamParity.h"
#include "platform/WinApi.h"

namespace {

// Folder paths end in a slash because file names are appended to them directly.
const char kRamDisk[] = "/RamDisk/";
const char kNandDisk[] = "/NandDisk/";
const char kNandCopy[] = "/NandDisk/RamDisk/";
const char kRamRing[] = "/RamDisk/EventBuffer/";
const char kNandRing[] = "/NandDisk/RamDisk/EventBuffer/";
const char kRamCloud[] = "/RamDisk/cloud/";
const char kNandCloud[] = "/NandDisk/cloud/";
// The order matters: limits in RestoreEventRing runs parallel to it, and index 1, the properties
// file, is what tells whether a folder holds a ring at all.
const char* const kRingFiles[3] = {"RamDiskBuffer.dat", "RamDiskBuffer.pro", "RamDiskBuffer.old"};
// WipeNandCopy recognises the first entry by its pointer, so the folder with the event ring has to
// stay at index 0.
const char* const kWipedFolders[3] = {"/NandDisk/RamDisk/", "/NandDisk/HTML/Data/", "/NandDisk/HTML/Users/"};

const uint64_t kStatusHostLinkLost = 1ull << 15;
// Three bits, 29 to 31; CopyEventBuffer asks only whether at least one of them is set.
const uint64_t kStatusBatteryState = 7ull << 29;

// In manual clock mode the thread looks at the tick this often (real ms).
const unsigned kManualSliceMs = 4;

// The index is the component type, so entries must not be moved. Types 7, 13, 14 and 18 share the
// Doors file: a change to one of them leads to a copy of the same file.
const char* const kStems[CRamdiskBackup::kSlotCount] = {
    "Index",       "Controller",   "SerialLink1",  "SerialLink3",      "IpLink",          "CardDrivers",
    "CardReaders", "Doors",        "Inputs",       "Outputs",          "Relays",          "Holidays",
    "Schedules",   "Doors",        "Doors",        "RelayGroups",      "InputGroups",     "AccessLevelsGroups",
    "Doors",       "FloorGroups",  "RuntimeVariables", "Cards",        "CardSyncs",       "ExpansionModules",
    "ModulesPoll", "Integration",  "Application",  "Image",            "",                "IpSlavesDefs",
    "ActionDefs",  "FloorSchedules", "WebDefinitions", "CloudDefinitions", "timezone",    "OsdpReaders",
};

// An error is kept apart from a missing path so that WaitForDisks can give up at once instead of
// waiting for a disk it cannot test.
enum PathState { kMissing, kPresent, kError };

PathState Probe(const std::string& boardPath)
{
    struct stat st;
    // lstat does not follow links, so a link counts as present even when its target is gone.
    if (lstat(BoardPath(boardPath).c_str(), &st) == 0)
        return kPresent;
    // ENOTDIR means that a parent in the path is a file, so the path itself cannot exist either.
    return (errno == ENOENT || errno == ENOTDIR) ? kMissing : kError;
}

bool Exists(const std::string& boardPath)
{
    return Probe(boardPath) == kPresent;
}

bool IsFolder(const std::string& boardPath)
{
    struct stat st;
    // Unlike Probe this follows links: a link to a folder is accepted as a folder.
    return stat(BoardPath(boardPath).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The part of a name from its last dot ("" without a dot).
std::string Extension(const std::string& name)
{
    size_t dot = name.rfind('.');
    return dot == std::string::npos ? std::string() : name.substr(dot);
}

// A plain file name: no folder part, no way out of its folder.
bool IsPlainName(const std::string& name)
{
    // Two dots are refused anywhere, so "a..b" fails as well as "../a". Callers append the name to
    // a disk folder unchecked after this test.
    return !name.empty() && name != "." && name.find('/') == std::string::npos &&
           name.find('\\') == std::string::npos && name.find("..") == std::string::npos;
}

// The files (and links) directly in a folder, without the temporary files
// of the atomic writers. False when the folder cannot be listed.
bool ListFiles(const std::string& folderBoardPath, std::vector<std::string>& names)
{
    names.clear();
    std::string folder = BoardPath(folderBoardPath);
    DIR* dir = opendir(folder.c_str());
    if (dir == nullptr)
        return false;
    // readdir returns null both at the end and on an error; only errno tells the two apart, so it
    // has to be zero beforehand.
    errno = 0;
    while (dirent* entry = readdir(dir)) {
        std::string name = entry->d_name;
        if (name == "." || name == ".." || CRamdiskBackup::IsTemporaryName(name))
            continue;
        struct stat st;
        // A link to a folder is listed, since lstat describes the link itself; real subfolders are
        // left out, which makes CopyFolder non-recursive.
        if (lstat((folder + name).c_str(), &st) != 0 || S_ISDIR(st.st_mode))
            continue;
        names.push_back(name);
    }
    // Saved before closedir, which may change errno.
    bool ok = errno == 0;
    closedir(dir);
    return ok;
}

// Reads up to length bytes; fewer only at the end. -1 on error.
int ReadPiece(CFile& file, uint8_t* buffer, unsigned length)
{
    // One Read may deliver less than asked, so the loop goes on until the piece is full or the
    // file ends. Without it FilesDiffer would take a short read for a difference.
    unsigned got = 0;
    while (got < length) {
        int n = file.Read(buffer + got, length - got);
        if (n < 0)
            return -1;
        if (n == 0)
            break;
        got += static_cast<unsigned>(n);
    }
    return static_cast<int>(got);
}

}  // namespace

// With empty hooks each use falls back: the global Sleep, the jumpers for NandCopyDisabled, no
// event ring and no watchdog calls.
CRamdiskBackup::CRamdiskBackup() : CRamdiskBackup(Hooks()) {}

CRamdiskBackup::CRamdiskBackup(const Hooks& hooks) : m_hooks(hooks)
{
    ClearState();
    m_usable = 1;
    m_usable = WaitForDisks() ? 1 : 0;
    if (m_usable) {
        // With the NAND copy disabled the RAM disk is not restored, but the cloud folder still is.
        if (!NandCopyDisabled())
            m_usable = RestoreRamDisk() ? 1 : 0;
        RestoreCloudFolder();
    }
    // Set before the thread exists: BackupThread clears it at its end, and setting it after
    // pthread_create could overwrite that zero. The thread is started even when the disks were not
    // usable.
    m_threadRunning = 1;
    if (pthread_create(&m_thread, nullptr, &CRamdiskBackup::ThreadEntry, this) != 0) {
        ZR5_LOG(3, "backup: the backup thread cannot be started\n");
        m_usable = 0;
        m_threadRunning = 0;
    } else {
        m_threadStarted = true;
    }
}

// Stops the thread first, so that the last pass has the files and compare buffers to itself. That
// pass runs with final set, which includes the card syncs the thread leaves out. It is skipped
// when startup failed, and under m_paused its copies are still refused.
CRamdiskBackup::~CRamdiskBackup()
{
    bool wasUsable = m_usable.exchange(0) != 0;
    m_stopRequest = 1;
    if (m_threadStarted) {
        // The thread gives up m_mutex only while it waits. Signalling under the mutex therefore
        // reaches it in its wait, or it sees m_stopRequest before waiting; without the lock the
        // signal could fall between its test and its wait.
        m_mutex.Lock();
        m_condition.Signal();
        m_mutex.Unlock();
        pthread_join(m_thread, nullptr);
        m_threadStarted = false;
    }
    if (wasUsable) {
        MutexLocker lock(m_mutex);
        BackupChangedComponents(true);
        CopyEventBuffer(true);
    }
}

bool CRamdiskBackup::NandCopyDisabled()
{
    if (m_hooks.nandCopyDisabled)
        return m_hooks.nandCopyDisabled();
    return CController::JumpersMatch(32) || CController::JumpersMatch(48);
}

// Logs a failing target once, not at each retry: the first failure inserts it in m_failingTargets
// and is reported, further ones find it there and stay silent. A success erases it, so a later
// failure is reported again. The lock is taken only after the copy, so a slow copy does not hold
// up QueueExtraFile.
bool CRamdiskBackup::CopyOne(const std::string& fromBoard, const std::string& toBoard, bool syncAfter)
{
    std::error_code error;
    bool ok = CFile::CopyFile(BoardPath(fromBoard), BoardPath(toBoard), error, false, syncAfter);
    MutexLocker lock(m_nameLock);
    if (ok) {
        m_failingTargets.erase(toBoard);
    } else if (m_failingTargets.insert(toBoard).second) {
        ZR5_LOG(3, "backup: %s could not be copied to %s: %s\n", fromBoard.c_str(), toBoard.c_str(),
                error.message().c_str());
    }
    return ok;
}

void CRamdiskBackup::ClearState()
{
    m_threadRunning = 0;
    m_stopRequest = 0;
    m_paused = 0;
    m_passRequested = 0;
    m_extraRequested = 0;
    for (unsigned t = 0; t < kSlotCount; ++t) {
        m_changed[t] = 0;
        m_argument[t] = 0;
    }
    kmemset_s(m_compareA, sizeof(m_compareA), 0, sizeof(m_compareA));
    kmemset_s(m_compareB, sizeof(m_compareB), 0, sizeof(m_compareB));
    m_ringCountdown = 0;
    m_warmUp = 0;
    m_extraName = AnsiString();
}

// Type 0 gives "Index.DAT" and type 26 "Application.LZM". A type out of range or without a stem
// gives an empty string, so callers that search by name simply find no match.
std::string CRamdiskBackup::SlotFileName(uint32_t type)
{
    if (type >= kSlotCount || kStems[type][0] == '\0')
        return std::string();
    std::string name = kStems[type];
    if (type == 26 || type == 27)
        return name + ".LZM";
    return name + ".DAT";
}

// Accepts two forms: "Cards.DAT.tmp", which CopyPrefix also writes, and "Cards.DAT.tmp12_3". For
// the second the tail is "12_3": one bar with digits on both sides. "a.tmp12" and "a.tmp_3" are
// ordinary names.
bool CRamdiskBackup::IsTemporaryName(const std::string& name)
{
    if (name.size() >= 4 && name.compare(name.size() - 4, 4, ".tmp") == 0)
        return true;
    // <target>.tmp<pid>_<n>
    size_t at = name.rfind(".tmp");
    if (at == std::string::npos)
        return false;
    std::string tail = name.substr(at + 4);
    size_t bar = tail.find('_');
    if (bar == std::string::npos || bar == 0 || bar + 1 == tail.size())
        return false;
    for (size_t i = 0; i < tail.size(); ++i)
        if (i != bar && (tail[i] < '0' || tail[i] > '9'))
            return false;
    return true;
}

void CRamdiskBackup::Sleep(unsigned ms)
{
    if (m_hooks.sleep)
        m_hooks.sleep(ms);
    else
        ::Sleep(static_cast<int>(ms));
}

// Sleeps before each look, the first included, so a failed wait takes kDiskWaitAttempts times
// kDiskWaitMs. A disk once seen is not tested again. The board is told that the application
// started only after both disks are there, and then the NAND folders the copies go to are made.
bool CRamdiskBackup::WaitForDisks()
{
    bool ram = false;
    bool nand = false;
    for (unsigned attempt = 0; attempt < kDiskWaitAttempts && !(ram && nand); ++attempt) {
        Sleep(kDiskWaitMs);
        for (auto probe : {std::make_pair(&ram, kRamDisk), std::make_pair(&nand, kNandDisk)}) {
            if (*probe.first)
                continue;
            PathState state = Probe(probe.second);
            if (state == kError) {
                ZR5_LOG(3, "backup: %s cannot be tested: %s\n", probe.second, strerror(errno));
                return false;
            }
            *probe.first = state == kPresent;
        }
    }
    if (!(ram && nand)) {
        // When neither disk appeared, the RAM disk is the one named.
        ZR5_LOG(3, "backup: %s did not appear\n", ram ? kNandDisk : kRamDisk);
        return false;
    }
    CBoardFlash().SetAppStarted();
    if (!CreateFolder(kNandCopy))
        return false;
    return CreateFolder(kNandRing);
}

bool CRamdiskBackup::CreateFolder(const std::string& boardPath)
{
    if (IsFolder(boardPath))
        return true;
    std::string path = BoardPath(boardPath);
    // Makes the parents one by one: for "/a/b/c/" it tries "/a", "/a/b" and "/a/b/c". The search
    // starts at 1 to skip the root slash. The mkdir results are ignored because existing parents
    // fail too; IsFolder at the end decides.
    for (size_t at = path.find('/', 1); at != std::string::npos; at = path.find('/', at + 1))
        mkdir(path.substr(0, at).c_str(), 0777);
    mkdir(path.c_str(), 0777);
    bool ok = IsFolder(boardPath);
    if (!ok)
        ZR5_LOG(3, "backup: folder %s cannot be made\n", boardPath.c_str());
    return ok;
}

// Goes through the NAND copy once per extension, with the event ring after the definitions. The
// folder is listed anew each time. Files set aside earlier end in ".damaged", match none of the
// extensions and so are not restored. The result is false only when a listing fails; a single file
// that cannot be restored is logged and does not stop the start.
bool CRamdiskBackup::RestoreRamDisk()
{
    std::vector<std::string> names;
    bool ok = true;
    auto walk = [&](const char* extension) {
        if (!ListFiles(kNandCopy, names)) {
            ZR5_LOG(3, "backup: %s cannot be listed\n", kNandCopy);
            ok = false;
            return;
        }
        for (const std::string& name : names)
            if (Extension(name) == extension)
                RestoreFile(name);
    };
    walk(".DAT");
    RestoreEventRing();
    walk(".LZM");
    walk(".MFW");
    walk(".so");
    return ok;
}

// Picks between the two copies. A sound RAM file stays and at most asks for a new backup. A
// damaged RAM file is set aside and replaced if the NAND copy is sound. With no RAM file, a sound
// NAND copy is copied over and a damaged one is renamed.
void CRamdiskBackup::RestoreFile(const std::string& name)
{
    std::string nand = kNandCopy + name;
    std::string ram = kRamDisk + name;
    std::string nandDamage = FileDamage(nand);
    if (Exists(ram)) {
        std::string ramDamage = FileDamage(ram);
        if (ramDamage.empty()) {
            if (nandDamage.empty() && !FilesDiffer(ram, nand))
                return;
            if (!nandDamage.empty())
                ZR5_LOG(1, "backup: %s is damaged (%s); the RAM disk's file replaces it\n", nand.c_str(),
                        nandDamage.c_str());
            // The program restarted without a reboot: the RAM disk holds the
            // newer file, which the NAND copy must catch up with.
            for (uint32_t t = 0; t < kSlotCount; ++t) {
                // No break here, because several types can share a file: "Doors.DAT" marks slots
                // 7, 13, 14 and 18. The first one copies, the others then find equal files. Names
                // without a slot, such as .MFW files, mark nothing.
                if (SlotFileName(t) == name) {
                    m_changed[t] = 1;
                    m_passRequested = 1;
                }
            }
            return;
        }
        // Renamed before the copy below, which would otherwise overwrite the damaged file and
        // leave nothing to examine.
        std::string kept = KeepDamagedFile(ram);
        ZR5_LOG(1, "backup: %s is damaged (%s); kept as %s\n", ram.c_str(), ramDamage.c_str(),
                kept.empty() ? "nothing, it could not be renamed" : kept.c_str());
        if (!nandDamage.empty()) {
            ZR5_LOG(1, "backup: %s cannot replace it: %s\n", nand.c_str(), nandDamage.c_str());
            return;
        }
        if (CopyOne(nand, ram, false))
            ZR5_LOG(1, "backup: %s restored from %s; changes made since that copy are lost\n", ram.c_str(),
                    nand.c_str());
        return;
    }
    if (!nandDamage.empty()) {
        std::string kept = KeepDamagedFile(nand);
        ZR5_LOG(1, "backup: %s is damaged (%s) and not restored; kept as %s\n", nand.c_str(), nandDamage.c_str(),
                kept.empty() ? "nothing, it could not be renamed" : kept.c_str());
        return;
    }
    CopyOne(nand, ram, false);
}

void CRamdiskBackup::RestoreEventRing()
{
    CreateFolder(kRamRing);
    auto damage = [](const char* folder) {
        // The check gets the folder without its trailing slash, so the last character is cut off.
        return CRamDiskBuffer::RingFilesDamage(BoardPath(std::string(folder).substr(0, strlen(folder) - 1)),
                                               CEventBuffer::kCapacity, CEventBuffer::kKeptAtOverflow);
    };
    // A ring on the RAM disk survived a restart of the program and holds
    // every record up to the last one written; its NAND copy is older and
    // replaces it only when the ring cannot start from its own files.
    if (Exists(std::string(kRamRing) + kRingFiles[1])) {
        std::string ramDamage = damage(kRamRing);
        // The RAM ring gives way only to a NAND ring that has a properties file and passes the
        // same check; otherwise it stays as it is, damaged or not.
        if (ramDamage.empty() || !Exists(std::string(kNandRing) + kRingFiles[1]) || !damage(kNandRing).empty())
            return;
        std::string kept = std::string(kRamDisk) + "EventBuffer.damaged/";
        CreateFolder(kept);
        // All three files move together. The NAND copy may lack the overflow file, and an old one
        // left here would then be mixed with the restored ring.
        for (const char* file : kRingFiles)
            if (Exists(std::string(kRamRing) + file))
                rename(BoardPath(std::string(kRamRing) + file).c_str(), BoardPath(kept + file).c_str());
        ZR5_LOG(1, "backup: the event ring in %s is damaged (%s; kept in %s); restored from %s: records written "
                   "since that copy are lost\n", kRamRing, ramDamage.c_str(), kept.c_str(), kNandRing);
    }
    // No ring file is longer than its records (the properties file than its
    // one record): a longer file is taken only as far.
    const uint64_t limits[3] = {uint64_t(kEventRecordSize) * CEventBuffer::kCapacity, sizeof(EventPropertiesRecord),
                                uint64_t(kEventRecordSize) * (CEventBuffer::kKeptAtOverflow + 1)};
    for (unsigned f = 0; f < 3; ++f) {
        const char* file = kRingFiles[f];
        const uint64_t limit = limits[f];
        std::string from = std::string(kNandRing) + file;
        std::string to = std::string(kRamRing) + file;
        struct stat st;
        // A missing file is normal: an empty ring has no data file and one that never overflowed
        // no overflow file.
        if (lstat(BoardPath(from).c_str(), &st) != 0)
            continue;
        if (uint64_t(st.st_size) <= limit) {
            CopyOne(from, to, false);
            continue;
        }
        ZR5_LOG(1, "backup: %s is damaged: %llu bytes, more than a ring file can be; only its first %llu bytes are "
                   "restored\n", from.c_str(), static_cast<unsigned long long>(st.st_size),
                static_cast<unsigned long long>(limit));
        if (!CopyPrefix(from, to, limit))
            ZR5_LOG(1, "backup: %s could not be restored\n", from.c_str());
    }
}

// Copies at most length bytes into a ".tmp" file beside the target, which gets the target's name
// only after it was closed without error. Until then an existing target is untouched. A source
// shorter than length is not a failure.
bool CRamdiskBackup::CopyPrefix(const std::string& fromBoard, const std::string& toBoard, uint64_t length)
{
    int in = open(BoardPath(fromBoard).c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0)
        return false;
    std::string target = BoardPath(toBoard);
    std::string temp = target + ".tmp";
    // O_TRUNC clears what an interrupted earlier copy may have left under this name.
    int out = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    bool ok = out >= 0;
    std::vector<char> piece(65536);
    while (ok && length > 0) {
        // With a length of 100000 the first read asks for 65536 bytes and the second for the
        // remaining 34464.
        ssize_t n = read(in, piece.data(), length < piece.size() ? static_cast<size_t>(length) : piece.size());
        if (n <= 0)
            break;
        ok = write(out, piece.data(), static_cast<size_t>(n)) == n;
        length -= static_cast<uint64_t>(n);
    }
    close(in);
    // The close comes first in the expression so that it runs even after a failed write. Its
    // result counts because some write errors are reported only then.
    if (out >= 0)
        ok = close(out) == 0 && ok;
    ok = ok && rename(temp.c_str(), target.c_str()) == 0;
    if (!ok)
        unlink(temp.c_str());
    return ok;
}

// Gives the largest size FileDamage accepts for a name; a file of exactly that size still passes.
// Index.DAT may have 12 + 40 = 52 bytes. CardSyncs.DAT does not use the common frame: 9 bytes and
// 12 for each card. Names not in the table are limited by their extension. A record that grows
// needs its entry here raised, or its file is taken for damaged at the next start.
uint64_t CRamdiskBackup::MaxFileSize(const std::string& name)
{
    const uint64_t kFrame = 8 + 4;   // type and size words, checksum trailer
    static const struct {
        const char* name;
        uint64_t size;
    } kSizes[] = {
        {"Index.DAT", kFrame + 40},
        {"Controller.DAT", kFrame + 524},
        {"Holidays.DAT", kFrame + 2196},
        {"Schedules.DAT", kFrame + 15744},
        {"RelayGroups.DAT", kFrame + 51200},
        {"InputGroups.DAT", kFrame + 51200},
        {"AccessLevelsGroups.DAT", kFrame + 25000},
        {"FloorGroups.DAT", kFrame + 64000},
        {"RuntimeVariables.DAT", kFrame + 28},
        {"FloorSchedules.DAT", kFrame + 64250},
        {"Cards.DAT", kFrame + uint64_t(kMaxCards) * 75},
        {"CardSyncs.DAT", 9 + uint64_t(kMaxCards) * 12},
    };
    for (const auto& entry : kSizes)
        if (name == entry.name)
            return entry.size;
    std::string extension = Extension(name);
    if (extension == ".LZM")
        return kMaxImageFileSize;
    if (extension == ".MFW")
        return kMaxModuleFirmwareSize;
    if (extension == ".so")
        return kMaxLibrarySize;
    return kMaxDefinitionFileSize;
}

// Returns an empty string for a file without known damage, otherwise the reason as text for the
// log. The tests go from cheap to costly: kind, size limit, then the content, which is read only
// for .DAT files that belong to a slot.
std::string CRamdiskBackup::FileDamage(const std::string& boardPath)
{
    struct stat st;
    std::string path = BoardPath(boardPath);
    if (lstat(path.c_str(), &st) != 0)
        return "missing";
    size_t slash = boardPath.rfind('/');
    std::string name = slash == std::string::npos ? boardPath : boardPath.substr(slash + 1);
    // Links pass before the size test, since lstat gives the size of the link and not of its
    // target.
    if (S_ISLNK(st.st_mode))
        return std::string();
    if (!S_ISREG(st.st_mode))
        return "not a plain file";
    char text[96];
    uint64_t size = static_cast<uint64_t>(st.st_size);
    if (size > MaxFileSize(name)) {
        snprintf(text, sizeof(text), "%llu bytes, more than %s can be", static_cast<unsigned long long>(size),
                 name.c_str());
        return text;
    }
    if (Extension(name) != ".DAT")
        return std::string();
    if (size == 0)
        return "empty";
    // The card syncs have a form of their own, so they must leave before the frame and checksum
    // tests below, which would not fit them.
    if (name == SlotFileName(kTypeCardSyncs)) {
        const char* fault = CSortedIndex::CheckFile(path);
        return fault == nullptr ? std::string() : std::string(fault);
    }
    bool known = false;
    for (uint32_t t = 0; t < kSlotCount && !known; ++t)
        known = SlotFileName(t) == name;
    // Files of other writers carry no known form.
    if (!known)
        return std::string();
    // Two words of 4 bytes and the 4 byte checksum are the least a framed file can have.
    if (size < 8 + 4)
        return "cut short";
    TFileStreamParity file(AnsiString(path), TFileStreamParity::modeRead, false);
    if (!file.IsValidFile())
        return "checksum wrong";
    return std::string();
}

bool CRamdiskBackup::IsKeptDamagedName(const std::string& name)
{
    static const std::string kSuffix = ".damaged";
    // The name must be longer than the suffix: ".damaged" alone does not count.
    return name.size() > kSuffix.size() && name.compare(name.size() - kSuffix.size(), kSuffix.size(), kSuffix) == 0;
}

// rename replaces an existing file, so only the latest damaged version of a name is kept.
std::string CRamdiskBackup::KeepDamagedFile(const std::string& boardPath)
{
    std::string kept = boardPath + ".damaged";
    if (rename(BoardPath(boardPath).c_str(), BoardPath(kept).c_str()) != 0) {
        ZR5_LOG(1, "backup: %s cannot be renamed: %s\n", boardPath.c_str(), strerror(errno));
        return std::string();
    }
    return kept;
}

// In doubt the answer is true: a file that cannot be opened or fully read counts as different,
// which makes the caller copy rather than skip. Both compare buffers are members, so two calls
// must not run at once; callers hold m_mutex or run in the constructor before the thread starts.
bool CRamdiskBackup::FilesDiffer(const std::string& a, const std::string& b)
{
    // Byte for byte: the checksum inside a file is no proof that the two
    // copies are the same file, and many files carry none.
    CFile first(BoardPath(a), CFile::modeRead);
    CFile second(BoardPath(b), CFile::modeRead);
    if (!first.IsOpen() || !second.IsOpen())
        return true;
    unsigned long long remaining = first.GetLength();
    if (remaining != second.GetLength())
        return true;
    while (remaining > 0) {
        // The last piece is shorter, and only its bytes are compared.
        unsigned piece = remaining < kCompareSize ? static_cast<unsigned>(remaining) : kCompareSize;
        kmemset_s(m_compareA, sizeof(m_compareA), 0, sizeof(m_compareA));
        kmemset_s(m_compareB, sizeof(m_compareB), 0, sizeof(m_compareB));
        if (ReadPiece(first, m_compareA, piece) != static_cast<int>(piece) ||
            ReadPiece(second, m_compareB, piece) != static_cast<int>(piece))
            return true;
        if (memcmp(m_compareA, m_compareB, piece) != 0)
            return true;
        remaining -= piece;
    }
    return false;
}

// Spares the NAND disk a write when both files are equal. A missing source needs no copy, and the
// target is then left alone, not deleted. kCopyPaused is kept apart from kCopyNotNeeded so that
// callers know to try again.
CRamdiskBackup::CopyResult CRamdiskBackup::CopyIfChanged(const std::string& fromBoard, const std::string& toBoard)
{
    if (m_paused)
        return kCopyPaused;
    if (!Exists(fromBoard))
        return kCopyNotNeeded;
    if (Exists(toBoard)) {
        MakeFileWritable(BoardPath(toBoard));
        if (!FilesDiffer(fromBoard, toBoard))
            return kCopyNotNeeded;
    }
    // Asked a second time because the comparison reads both files and the pause may have begun
    // meanwhile.
    if (m_paused)
        return kCopyPaused;
    return CopyOne(fromBoard, toBoard, true) ? kCopyDone : kCopyFailed;
}

// Serves both directions of the cloud folder. A missing source folder counts as success. One
// failed file does not stop the others, but the result is then false. Files deleted from the
// source stay in the target.
bool CRamdiskBackup::CopyFolder(const std::string& fromBoard, const std::string& toBoard)
{
    if (!IsFolder(fromBoard))
        return true;
    if (!CreateFolder(toBoard))
        return false;
    std::vector<std::string> names;
    if (!ListFiles(fromBoard, names)) {
        ZR5_LOG(3, "backup: %s cannot be listed\n", fromBoard.c_str());
        return false;
    }
    bool ok = true;
    for (const std::string& name : names) {
        CopyResult result = CopyIfChanged(fromBoard + name, toBoard + name);
        if (result == kCopyFailed || result == kCopyPaused)
            ok = false;
    }
    return ok;
}

void CRamdiskBackup::MarkComponentChanged(uint32_t type, uint8_t argument)
{
    if (type >= kSlotCount) {
        ZR5_LOG(3, "backup: component type %u refused\n", type);
        return;
    }
    // The argument is stored before the flag and the flag before the pass request, the reverse of
    // the order in which the thread reads them. The thread so does not find a request whose
    // details are not yet there.
    m_argument[type] = argument;
    m_changed[type] = 1;
    m_passRequested = 1;
}

// Holds a single name. While one is waiting a second is refused with false, and the caller has to
// queue it again later.
bool CRamdiskBackup::QueueExtraFile(const AnsiString& name)
{
    if (!IsPlainName(name.std_str())) {
        ZR5_LOG(3, "backup: extra file name \"%s\" refused\n", name.c_str());
        return false;
    }
    MutexLocker lock(m_nameLock);
    if (m_extraRequested) {
        ZR5_LOG(3, "backup: %s not queued, %s is still waiting\n", name.c_str(), m_extraName.c_str());
        return false;
    }
    m_extraName = name;
    m_extraRequested = 1;
    m_passRequested = 1;
    return true;
}

// Runs under m_mutex, from the thread or from the destructor. The extra file and the cloud folder
// are handled in each pass whatever the slots say; cloud files have no flag of their own.
void CRamdiskBackup::BackupChangedComponents(bool final)
{
    bool again = false;
    for (uint32_t t = 0; t < kSlotCount; ++t) {
        if (!m_changed[t])
            continue;
        // The flag stays set for the last pass, and no new pass is requested for it, which would
        // otherwise repeat each second.
        if (t == kTypeCardSyncs && !final)
            continue;
        // Taken before the copy: a request made while it runs is not lost.
        m_changed[t] = 0;
        bool failed = false;
        if (t == kTypeModuleFirmware) {
            uint8_t moduleClass = m_argument[t];
            // Without the hook, or with a class out of range, there are no names to copy and the
            // request is dropped.
            if (m_hooks.moduleFirmwareNames && moduleClass < kModuleClassCount) {
                for (const AnsiString& stem : m_hooks.moduleFirmwareNames(moduleClass)) {
                    std::string name = stem.std_str() + ".MFW";
                    if (!IsPlainName(name))
                        continue;
                    CopyResult result = CopyIfChanged(kRamDisk + name, kNandCopy + name);
                    failed = failed || result == kCopyFailed || result == kCopyPaused;
                }
            }
        } else {
            std::string name = SlotFileName(t);
            CopyResult result = CopyIfChanged(kRamDisk + name, kNandCopy + name);
            failed = result == kCopyFailed || result == kCopyPaused;
        }
        if (failed) {
            // Not done: the slot stays requested and the next pass tries again.
            m_changed[t] = 1;
            again = true;
        }
    }
    CopyExtraFile();
    BackupCloudFolder();
    // Requested once, after the loop: the thread has already cleared the request for this pass, so
    // the failed slots would otherwise wait until something else changes.
    if (again)
        m_passRequested = 1;
}

// Takes the name under m_nameLock but copies without it, so that QueueExtraFile is not held up.
// After a failure the name goes back into its place, unless another was queued meanwhile; the
// newer one then wins and the loss is logged.
void CRamdiskBackup::CopyExtraFile()
{
    std::string name;
    {
        MutexLocker lock(m_nameLock);
        if (!m_extraRequested)
            return;
        name = m_extraName.std_str();
        m_extraRequested = 0;
    }
    CopyResult result = CopyIfChanged(kRamDisk + name, kNandCopy + name);
    if (result != kCopyFailed && result != kCopyPaused)
        return;
    MutexLocker lock(m_nameLock);
    if (m_extraRequested) {
        ZR5_LOG(3, "backup: %s is not on the NAND disk; %s was queued since\n", name.c_str(), m_extraName.c_str());
        return;
    }
    m_extraName = AnsiString(name.c_str());
    m_extraRequested = 1;
    m_passRequested = 1;
}

void CRamdiskBackup::BackupCloudFolder()
{
    if (!CopyFolder(kRamCloud, kNandCloud))
        m_passRequested = 1;
}

void CRamdiskBackup::RestoreCloudFolder()
{
    // CopyFolder compares through the shared buffers, which m_mutex protects.
    MutexLocker lock(m_mutex);
    if (!CopyFolder(kNandCloud, kRamCloud))
        ZR5_LOG(3, "backup: the cloud folder was not restored completely\n");
}

void CRamdiskBackup::CopyEventBuffer(bool force)
{
    // Restarted even when nothing is copied below, so the next look at the ring is a full period
    // away.
    m_ringCountdown = kEventRingPeriod;
    CRamDiskBuffer* ring = m_hooks.eventRing ? m_hooks.eventRing() : nullptr;
    if (ring == nullptr)
        return;
    if (!force) {
        uint64_t status = m_hooks.controllerStatus ? m_hooks.controllerStatus() : 0;
        bool changed = ring->IsChangedSinceCopy() || m_ringCopyOwed;
        // An unforced copy needs all three: bit 15, at least one of bits 29 to 31, and something
        // new in the ring. Bit 15 alone is not enough, and without the status hook the status is 0
        // and only forced copies are made.
        if ((status & kStatusHostLinkLost) == 0 || (status & kStatusBatteryState) == 0 || !changed)
            return;
    }
    // Once the ring's change mark is taken, m_ringCopyOwed has to remember the duty: a pause or a
    // failed copy sets it, and the next look then tries again even if no record was added.
    bool changed = ring->TakeChangedSinceCopy();
    if (m_paused) {
        m_ringCopyOwed = m_ringCopyOwed || changed;
        return;
    }
    bool ok = CreateFolder(kNandRing);
    // Held over all three copies so that the properties file matches the data files beside it.
    // After the first failure the rest are skipped.
    ring->Lock();
    for (const char* file : kRingFiles) {
        // An empty ring has no data file and a ring that never overflowed no
        // overflow file; the properties say so.
        if (ok && Exists(std::string(kRamRing) + file))
            ok = CopyOne(std::string(kRamRing) + file, std::string(kNandRing) + file, true);
    }
    ring->Unlock();
    m_ringCopyOwed = !ok;
}

// Under m_paused nothing is deleted and the result is still true. With keepEvents only the files
// directly in the first folder go: ListFiles leaves out subfolders, so the event ring's copy
// survives, and files set aside as damaged are kept too.
bool CRamdiskBackup::WipeNandCopy(bool keepEvents)
{
    if (m_paused)
        return true;
    MutexLocker lock(m_mutex);
    bool ok = true;
    for (const char* folder : kWipedFolders) {
        // A folder that is not there holds nothing to wipe; the others are
        // still emptied.
        if (Probe(folder) == kMissing)
            continue;
        // Comparing pointers is enough, since folder is taken from this very array.
        if (keepEvents && folder == kWipedFolders[0]) {
            std::vector<std::string> names;
            if (!ListFiles(folder, names)) {
                ZR5_LOG(3, "backup: %s cannot be listed\n", folder);
                ok = false;
                continue;
            }
            for (const std::string& name : names) {
                std::string path = BoardPath(std::string(folder) + name);
                // A file that vanished since the listing counts as removed.
                if (!IsKeptDamagedName(name) && unlink(path.c_str()) != 0 && errno != ENOENT) {
                    ZR5_LOG(3, "backup: %s could not be removed: %s\n", path.c_str(), strerror(errno));
                    ok = false;
                }
            }
            continue;
        }
        if (!CRamDiskBuffer::DeleteDirectoryEntries(BoardPath(folder))) {
            ZR5_LOG(3, "backup: %s could not be emptied\n", folder);
            ok = false;
        }
    }
    return ok;
}

// Removes the three ring files but leaves their folder, which the next ring copy uses again.
void CRamdiskBackup::DeleteEventBufferBackup()
{
    if (m_paused)
        return;
    MutexLocker lock(m_mutex);
    for (const char* file : kRingFiles) {
        std::string path = std::string(kNandRing) + file;
        if (Exists(path) && unlink(BoardPath(path).c_str()) != 0)
            ZR5_LOG(3, "backup: %s could not be removed: %s\n", path.c_str(), strerror(errno));
    }
}

// Removes the copies of types 26 and 27, the two .LZM images. A copy that is not there counts as
// removed, but a pause gives false.
bool CRamdiskBackup::DeleteFirmwareBackups()
{
    if (m_paused)
        return false;
    MutexLocker lock(m_mutex);
    bool ok = true;
    for (uint32_t type : {26u, 27u}) {
        std::string path = kNandCopy + SlotFileName(type);
        if (Exists(path) && unlink(BoardPath(path).c_str()) != 0) {
            ZR5_LOG(3, "backup: %s could not be removed: %s\n", path.c_str(), strerror(errno));
            ok = false;
        }
    }
    return ok;
}

// True means that no copy is left, also when there was none. The name check keeps the deletion to
// .MFW files directly in the NAND copy folder.
bool CRamdiskBackup::DeleteModuleFirmwareCopy(const std::string& name)
{
    if (!IsPlainName(name) || Extension(name) != ".MFW") {
        ZR5_LOG(3, "backup: module firmware name \"%s\" refused\n", name.c_str());
        return false;
    }
    const std::string path = kNandCopy + name;
    if (m_paused) {
        if (Exists(path))
            ZR5_LOG(3, "backup: the power fails: the NAND copy of the removed %s stays\n", name.c_str());
        return false;
    }
    MutexLocker lock(m_mutex);
    if (Exists(path) && unlink(BoardPath(path).c_str()) != 0) {
        ZR5_LOG(3, "backup: %s could not be removed: %s\n", path.c_str(), strerror(errno));
        return false;
    }
    return true;
}

// Copies the card syncs outside the passes, without a comparison and without the sync that
// CopyIfChanged asks for. It looks at neither m_paused nor m_mutex. The flag stays set, so the
// last pass still compares the two files.
bool CRamdiskBackup::SaveCardSyncs()
{
    if (!m_changed[kTypeCardSyncs])
        return true;
    std::string name = SlotFileName(kTypeCardSyncs);
    if (!Exists(kRamDisk + name))
        return true;
    if (Exists(kNandCopy + name))
        MakeFileWritable(BoardPath(kNandCopy + name));
    return CopyOne(kRamDisk + name, kNandCopy + name, false);
}

// Returns 0 when the request was accepted, otherwise the system's error code.
uint32_t CRamdiskBackup::ColdReboot()
{
    uint32_t kind = kRebootCold;
    if (KernelIoControl(OALIoCtlHalReboot, &kind, sizeof(kind), nullptr, 0))
        return 0;
    return GetLastError();
}

// Must be called with m_mutex held; the wait releases it, which is when the wipe and delete
// methods get their turn. True means that the full second went by, false that the wait ended early
// and the caller should look at m_stopRequest again.
bool CRamdiskBackup::WaitOneSecond()
{
    uint64_t deadline = PlatformClock::MonotonicMs() + 1000;
    ++m_waits;
    if (!PlatformClock::IsManual()) {
        timespec until;
        GetMonotonicTime(until);
        AddMilliseconds(until, 1000);
        // The deadline is absolute and on the monotonic clock, so setting the wall clock does not
        // stretch or shorten the second.
        return m_condition.TimedWaitUntil(m_mutex, until) == ETIMEDOUT;
    }
    // The manual tick moves only when a test advances it.
    while (!m_stopRequest && PlatformClock::IsManual()) {
        if (m_condition.TimedWait(m_mutex, kManualSliceMs + 1) == 0)
            return false;
        if (PlatformClock::MonotonicMs() >= deadline)
            return true;
    }
    return false;
}

void* CRamdiskBackup::ThreadEntry(void* self)
{
    static_cast<CRamdiskBackup*>(self)->BackupThread();
    return nullptr;
}

void CRamdiskBackup::BackupThread()
{
    if (m_hooks.watchdogRegister)
        m_hooks.watchdogRegister(kWatchdogTask);
    // Without the hook there is no wait. The stop request is part of the test so that the
    // destructor's join cannot hang here.
    while (!m_stopRequest && m_hooks.powerMonitorReady && !m_hooks.powerMonitorReady())
        Sleep(kDiskWaitMs);
    if (!m_stopRequest) {
        // Done before m_mutex is taken below, as WipeNandCopy locks it itself.
        if (NandCopyDisabled())
            WipeNandCopy();
    }
    m_mutex.Lock();
    for (;;) {
        if (m_stopRequest)
            break;
        if (!WaitOneSecond())
            continue;
        if (m_hooks.watchdogAlive)
            m_hooks.watchdogAlive(kWatchdogTask);
        // Counts full seconds until the warm-up is over and then stands still.
        if (!IsWarmedUp())
            ++m_warmUp;
        // Leaves before m_passRequested is read, so a request made during the warm-up or a pause
        // waits and is not lost.
        if (m_stopRequest || m_paused || !IsWarmedUp())
            continue;
        // The call sets the countdown to its period and the next one comes when it has reached 0:
        // with a period of 3 the following seconds give 2, 1, 0 and then the call, one every 4
        // seconds. It starts at 0, so the first call comes right after the warm-up.
        if (m_ringCountdown > 0)
            --m_ringCountdown;
        else
            CopyEventBuffer(false);
        // Cleared before the pass starts, so that a change marked while it runs brings another
        // pass a second later.
        if (m_passRequested.exchange(0))
            BackupChangedComponents(false);
    }
    m_mutex.Unlock();
    if (m_hooks.watchdogUnregister)
        m_hooks.watchdogUnregister(kWatchdogTask);
    m_threadRunning = 0;
}
