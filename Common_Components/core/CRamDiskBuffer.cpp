#include "core/CRamDiskBuffer.h"

#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>
#include "core/CEventBuffer.h"
#include "platform/BoardPath.h"
#include "platform/DebugLog.h"
#include "platform/MonotonicTime.h"
#include "platform/MutexLocker.h"

namespace {

const uint32_t kNone = CEventProperties::kNoOverflow;
// An emptied ring keeps its positions while both are below this.
const uint32_t kKeepPositionsBelow = 11;
// A write the kernel cuts short (the process killed in it, the file limit
// reached) stops at a page boundary of the file; pages are a multiple of this.
const uint64_t kWritePiece = 4096;

int RemoveEntry(const char* path, const struct stat*, int, struct FTW* ftw)
{
    if (ftw->level == 0)
        return 0;
    if (remove(path) != 0 && errno != ENOENT)
        return -1;
    return 0;
}

}  // namespace

// ---------------------------------------------------------------- files

int CRamDiskBuffer::OpenFile(const std::string& path, int flags)
{
    int fd;
    do {
        fd = open(path.c_str(), flags | O_CLOEXEC, 0644);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

void CRamDiskBuffer::CloseFile(int& fd)
{
    if (fd >= 0)
        close(fd);
    fd = -1;
}

int CRamDiskBuffer::ReadAt(int fd, uint64_t offset, void* buffer, size_t length)
{
    uint8_t* p = static_cast<uint8_t*>(buffer);
    size_t done = 0;
    while (done < length) {
        ssize_t n = pread(fd, p + done, length - done, static_cast<off_t>(offset + done));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return -1;
        }
        if (n == 0)
            return 0;
        done += static_cast<size_t>(n);
    }
    return 1;
}

size_t CRamDiskBuffer::WriteSome(int fd, uint64_t offset, const void* buffer, size_t length)
{
    const uint8_t* p = static_cast<const uint8_t*>(buffer);
    size_t done = 0;
    while (done < length) {
        ssize_t n = pwrite(fd, p + done, length - done, static_cast<off_t>(offset + done));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        if (n == 0)
            break;
        done += static_cast<size_t>(n);
    }
    return done;
}

bool CRamDiskBuffer::WriteAt(int fd, uint64_t offset, const void* buffer, size_t length)
{
    return WriteSome(fd, offset, buffer, length) == length;
}

bool CRamDiskBuffer::PathExists(const std::string& path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

bool CRamDiskBuffer::IsUnlinked(int fd)
{
    struct stat st;
    if (fstat(fd, &st) != 0)
        return true;
    return st.st_nlink == 0;
}

bool CRamDiskBuffer::FileSize(int fd, uint64_t& size)
{
    struct stat st;
    if (fstat(fd, &st) != 0)
        return false;
    size = static_cast<uint64_t>(st.st_size);
    return true;
}

bool CRamDiskBuffer::MakeDirectories(const std::string& path)
{
    std::string partial;
    size_t start = 0;
    while (start <= path.size()) {
        size_t slash = path.find('/', start);
        if (slash == std::string::npos)
            slash = path.size();
        partial = path.substr(0, slash);
        if (!partial.empty() && mkdir(partial.c_str(), 0755) != 0 && errno != EEXIST)
            return false;
        start = slash + 1;
    }
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool CRamDiskBuffer::DeleteDirectoryEntries(const std::string& path)
{
    struct stat st;
    if (lstat(path.c_str(), &st) != 0)
        return errno == ENOENT;
    if (!S_ISDIR(st.st_mode))
        return false;
    return nftw(path.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS) == 0;
}

// ---------------------------------------------------------------- open

CRamDiskBuffer::CRamDiskBuffer(uint32_t capacity, uint32_t warningPercent, uint32_t keptAtOverflow,
                               const AnsiString& directory, const AnsiString& baseName, uint32_t periodMs)
    : m_capacity(capacity),
      m_warningPercent(warningPercent),
      m_kept(keptAtOverflow),
      m_directory(directory.std_str()),
      m_baseName(baseName.IsEmpty() ? std::string("RamDiskBuffer") : baseName.std_str()),
      m_properties(std::make_shared<CEventProperties>()),
      m_periodMs(periodMs < 2 ? 2 : periodMs)
{
    // The kept records are copied out of a full data file, so they must be
    // fewer than its slots.
    if (capacity < 1 || warningPercent < 1 || keptAtOverflow < 1 || keptAtOverflow >= capacity ||
        m_directory.empty()) {
        m_status = kStatusBadParameters;
        ZR5_LOG(3, "event ring: bad parameters (capacity %u, warning %u, kept %u)\n", capacity, warningPercent,
                keptAtOverflow);
        return;
    }
    if (m_directory.back() != '/')
        m_directory += '/';
    m_directoryPath = BoardPath(m_directory);
    while (m_directoryPath.size() > 1 && m_directoryPath.back() == '/')
        m_directoryPath.pop_back();
    m_propertiesPath = BoardPath(m_directory + m_baseName + ".pro");
    m_dataPath = BoardPath(m_directory + m_baseName + ".dat");
    m_overflowPath = BoardPath(m_directory + m_baseName + ".old");
    ReloadCountdown();

    MutexLocker lock(m_ringLock);
    if (!OpenRingFiles()) {
        uint32_t failure = m_status;
        if (failure == kStatusNoPropertiesFile || failure == kStatusNoDataWriter ||
            failure == kStatusNoDataReader || failure == kStatusFileError || failure == kStatusInvalid) {
            CloseRingFiles(false);
            KeepDamagedFiles();
            ZR5_LOG(1, "event ring in %s is damaged (status %u): its stored records are lost; the files are kept in %s.damaged/; rebuilt empty\n",
                    m_directory.c_str(), failure, m_directoryPath.c_str());
            DeleteDirectoryEntries(m_directoryPath);
            m_properties = std::make_shared<CEventProperties>();
            if (!OpenRingFiles()) {
                ZR5_LOG(3, "event ring in %s cannot be set up (status %u)\n", m_directory.c_str(), m_status);
                CloseRingFiles(false);
                return;
            }
            m_status = kStatusRebuilt;
        } else {
            ZR5_LOG(3, "event ring in %s opened with status %u\n", m_directory.c_str(), m_status);
        }
    }
    if (!StartWorker()) {
        m_status = kStatusWorkerFailed;
        ZR5_LOG(3, "event ring: the writer thread cannot start\n");
        CloseRingFiles(true);
        return;
    }
    if (m_status == 0)
        m_status = kStatusOpened;
    m_open = true;
}

bool CRamDiskBuffer::OpenRingFiles()
{
    if (!MakeDirectories(m_directoryPath)) {
        m_status = kStatusNoDirectory;
        return false;
    }
    unlink((m_propertiesPath + ".tmp").c_str());
    if (!PathExists(m_propertiesPath)) {
        m_status = kStatusNewRing;
        DeleteDirectoryEntries(m_directoryPath);
        m_properties->Reset();
        if (!CreatePropertiesFile(*m_properties)) {
            m_status = kStatusNoPropertiesFile;
            CloseRingFiles(false);
            return false;
        }
        return OpenDataFiles();
    }

    m_status = kStatusLoaded;
    m_propertiesFd = OpenFile(m_propertiesPath, O_RDWR);
    if (m_propertiesFd < 0) {
        m_status = kStatusFileError;
        return false;
    }
    EventPropertiesRecord record;
    int got = ReadAt(m_propertiesFd, 0, &record, sizeof(record));
    if (got < 0) {
        m_status = kStatusFileError;
        return false;
    }
    auto loaded = std::make_shared<CEventProperties>();
    loaded->FromRecord(record);
    if (got != 0 && !(loaded->IsValid() && PropertiesAreConsistent(*loaded)) && RepairProperties(record, m_capacity, m_kept)) {
        ZR5_LOG(1, "event ring: properties file %s is damaged; one byte repaired from its checksum\n",
                m_propertiesPath.c_str());
        loaded->FromRecord(record);
    }
    if (got == 0 || !loaded->IsValid() || !PropertiesAreConsistent(*loaded)) {
        ZR5_LOG(1, "event ring: properties file %s is damaged (%s)\n", m_propertiesPath.c_str(),
                got == 0 ? "cut short" : "checksum or positions wrong");
        m_status = kStatusInvalid;
        return false;
    }
    uint64_t propertiesSize = 0;
    if (FileSize(m_propertiesFd, propertiesSize) && propertiesSize > sizeof(record)) {
        ZR5_LOG(1, "event ring: properties file %s is damaged: it holds %llu bytes; the first %u are used\n",
                m_propertiesPath.c_str(),
                static_cast<unsigned long long>(propertiesSize), static_cast<unsigned>(sizeof(record)));
        if (ftruncate(m_propertiesFd, sizeof(record)) != 0)
            ZR5_LOG(3, "event ring: %s cannot be cut to its size\n", m_propertiesPath.c_str());
    }
    m_properties = loaded;

    CEventProperties& p = *m_properties;
    // Records appended after the last save of the properties (the program
    // was stopped without closing the ring) are taken up from the data file.
    const int scanFd = OpenFile(m_dataPath, O_RDONLY);
    if (scanFd >= 0) {
        const uint32_t later = LaterRecords(scanFd, p);
        close(scanFd);
        if (later > 0) {
            p.writePosition = Advance(p.writePosition, later);
            p.count += later;
            ZR5_LOG(4, "event ring: %u records appended after the last save of %s taken up\n", later,
                    m_propertiesPath.c_str());
        }
    }
    if ((p.count > 0 && !PathExists(m_dataPath)) ||
        (p.overflowReadPosition != kNone && !PathExists(m_overflowPath))) {
        m_status = kStatusInvalid;
        return false;
    }
    if (p.count == 0) {
        p.Reset();
        unlink(m_dataPath.c_str());
    }
    if (p.overflowReadPosition != kNone) {
        m_overflowFd = OpenFile(m_overflowPath, O_RDWR);
        if (m_overflowFd < 0) {
            p.overflowReadPosition = kNone;
            m_status = kStatusInvalid;
            return false;
        }
    } else {
        unlink(m_overflowPath.c_str());
    }
    if (!OpenDataFiles())
        return false;
    p.Seal();
    if (!WriteProperties(p)) {
        m_status = kStatusFileError;
        return false;
    }
    m_countAtLastSave = p.count;
    return true;
}

bool CRamDiskBuffer::OpenDataFiles()
{
    m_dataWriteFd = OpenFile(m_dataPath, O_WRONLY | O_CREAT);
    if (m_dataWriteFd < 0) {
        m_status = kStatusNoDataWriter;
        return false;
    }
    m_dataReadFd = OpenFile(m_dataPath, O_RDONLY);
    if (m_dataReadFd < 0) {
        m_status = kStatusNoDataReader;
        return false;
    }
    if (!CheckStoredRecords()) {
        m_status = kStatusInvalid;
        return false;
    }
    return true;
}

// Every record the properties count is tested. A record that fails its
// check, or that the file does not hold whole, is counted and reported; the
// reader skips it and every good record stays. Only a file that cannot be
// read fails the open.
bool CRamDiskBuffer::CheckStoredRecords()
{
    const CEventProperties& p = *m_properties;
    uint32_t damaged = 0;
    uint32_t total = 0;
    auto scan = [&](int fd, uint32_t first, uint32_t n, bool wraps) {
        const uint32_t kChunk = 1024;
        std::vector<EventRecord> chunk(kChunk);
        uint64_t size = 0;
        if (!FileSize(fd, size))
            return false;
        uint32_t slot = first;
        while (n > 0) {
            uint32_t run = n < kChunk ? n : kChunk;
            if (wraps && slot + run > m_capacity)
                run = m_capacity - slot;
            uint64_t offset = uint64_t(kEventRecordSize) * slot;
            uint64_t want = uint64_t(kEventRecordSize) * run;
            uint64_t have = size > offset ? size - offset : 0;
            if (have > want)
                have = want;
            memset(chunk.data(), 0, sizeof(EventRecord) * run);
            if (have > 0 && ReadAt(fd, offset, chunk.data(), static_cast<size_t>(have)) < 0)
                return false;
            for (uint32_t i = 0; i < run; ++i)
                if (uint64_t(kEventRecordSize) * (i + 1) > have || IsDamagedRecord(chunk[i]))
                    ++damaged;
            total += run;
            n -= run;
            slot = wraps ? Advance(slot, run) : slot + run;
        }
        return true;
    };
    uint64_t dataSize = 0;
    if (FileSize(m_dataReadFd, dataSize) && dataSize > uint64_t(kEventRecordSize) * m_capacity)
        ZR5_LOG(1, "event ring: data file %s is damaged: it holds %llu bytes, more than the ring's %u records; the rest is not used\n",
                m_dataPath.c_str(), static_cast<unsigned long long>(dataSize), m_capacity);
    if (p.overflowReadPosition != kNone && !scan(m_overflowFd, p.overflowReadPosition, OverflowUnread(p), false))
        return false;
    if (!scan(m_dataReadFd, p.readPosition, DataCount(p), true))
        return false;
    m_damagedAtOpen = damaged;
    if (damaged > 0)
        ZR5_LOG(1, "event ring: %u of %u stored records in %s are damaged and will be skipped; the others are kept\n",
                damaged, total, m_overflowFd >= 0 ? (m_dataPath + " and " + m_overflowPath).c_str() : m_dataPath.c_str());
    return true;
}

bool CRamDiskBuffer::IsDamagedRecord(const EventRecord& record)
{
    // A slot that was never written reads as zeros, whose check would pass.
    static const EventRecord kNeverWritten = {};
    return memcmp(&record, &kNeverWritten, sizeof(record)) == 0 || !IsEventRecordCheckValid(record);
}

// 26 bytes of 0xFF: the check of such a record would be 22 x 255, so no
// record ever looks like it.
void CRamDiskBuffer::MakeEndMark(EventRecord& slot)
{
    memset(&slot, 0xFF, sizeof(slot));
}

bool CRamDiskBuffer::IsEndMark(const EventRecord& slot)
{
    static const EventRecord kEnd = [] {
        EventRecord e;
        MakeEndMark(e);
        return e;
    }();
    return memcmp(&slot, &kEnd, sizeof(slot)) == 0;
}

// Every append that leaves a free slot writes the end mark into it, and
// every save of the properties finds the mark at the write position (or a
// full data file). The records appended since the last save therefore run
// from the saved write position to the mark, within the free slots.
// An append cut short at a page boundary ends the records there. Anything
// else on the way (a slot never written, a damaged one, the oldest record
// of a full ring, records of an older pass of the ring) ends the search
// with nothing taken up: then the properties are whole.
uint32_t CRamDiskBuffer::LaterRecords(int fd, const CEventProperties& p) const
{
    if (p.state == CEventProperties::kStateOverflowFailed)
        return 0;
    const uint32_t held = DataCount(p);
    if (held >= m_capacity)
        return 0;
    const uint32_t freeSlots = m_capacity - held;
    const uint32_t kChunk = 1024;
    std::vector<EventRecord> chunk(kChunk);
    uint32_t slot = p.writePosition;
    uint32_t looked = 0;
    while (looked < freeSlots) {
        uint32_t run = freeSlots - looked;
        if (run > kChunk)
            run = kChunk;
        if (slot + run > m_capacity)
            run = m_capacity - slot;
        uint64_t offset = uint64_t(kEventRecordSize) * slot;
        ssize_t got;
        do {
            got = pread(fd, chunk.data(), sizeof(EventRecord) * run, static_cast<off_t>(offset));
        } while (got < 0 && errno == EINTR);
        if (got <= 0)
            return 0;
        const uint32_t whole = static_cast<uint32_t>(got / sizeof(EventRecord));
        for (uint32_t i = 0; i < whole; ++i) {
            if (IsEndMark(chunk[i]))
                return looked + i;
            if (IsDamagedRecord(chunk[i]))
                return IsCutShortAppend(chunk[i], offset + uint64_t(kEventRecordSize) * i, kEventRecordSize)
                           ? looked + i
                           : 0;
        }
        if (whole < run) {
            // The file ends before the mark: whole records only when the
            // append cut short had extended it by a part of the mark.
            const size_t part = static_cast<size_t>(got) - sizeof(EventRecord) * whole;
            return part > 0 && IsCutShortAppend(chunk[whole], offset + uint64_t(kEventRecordSize) * whole, part)
                       ? looked + whole
                       : 0;
        }
        looked += run;
        slot = Advance(slot, run);
    }
    return 0;
}

// An append writes record and end mark over the end mark at the record's
// slot in one go. Cut short at a page boundary inside that write, it leaves
// a slot that is neither: the head of the record before the boundary and
// the old end mark behind it (the slot of the record), or the head of the
// new end mark before the boundary and older bytes, or the end of the file,
// behind it (the slot behind the record, which is whole then). The records
// before such a slot are whole appends.
bool CRamDiskBuffer::IsCutShortAppend(const EventRecord& slot, uint64_t offset, size_t have)
{
    const uint64_t boundary = (offset / kWritePiece + 1) * kWritePiece;
    if (boundary >= offset + kEventRecordSize)
        return false;
    const size_t cut = static_cast<size_t>(boundary - offset);
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(&slot);
    auto allMark = [bytes](size_t from, size_t to) {
        for (size_t i = from; i < to; ++i)
            if (bytes[i] != 0xFF)
                return false;
        return true;
    };
    if (have < kEventRecordSize)
        return have == cut && allMark(0, cut);
    return allMark(cut, kEventRecordSize) || allMark(0, cut);
}

bool CRamDiskBuffer::MarkEnd(const CEventProperties& p)
{
    if (m_endAtWrite || m_dataWriteFd < 0 || DataCount(p) >= m_capacity)
        return true;
    EventRecord end;
    MakeEndMark(end);
    m_endAtWrite = WriteAt(m_dataWriteFd, uint64_t(kEventRecordSize) * p.writePosition, &end, sizeof(end));
    return m_endAtWrite;
}

std::string CRamDiskBuffer::RingFilesDamage(const std::string& folder, uint32_t capacity, uint32_t kept)
{
    const std::string base = folder + "/RamDiskBuffer";
    int fd = OpenFile(base + ".pro", O_RDONLY);
    if (fd < 0)
        return "RamDiskBuffer.pro cannot be opened";
    EventPropertiesRecord record;
    int got = ReadAt(fd, 0, &record, sizeof(record));
    close(fd);
    CEventProperties p;
    p.FromRecord(record);
    if (got != 1)
        return "RamDiskBuffer.pro is cut short";
    if (!(p.IsValid() && PropertiesAreConsistent(p, capacity, kept))) {
        if (!RepairProperties(record, capacity, kept))
            return "RamDiskBuffer.pro is damaged";
        p.FromRecord(record);
    }
    struct stat st;
    uint32_t unread = p.overflowReadPosition == kNone ? 0 : kept + 1 - p.overflowReadPosition;
    if (unread > 0 && (stat((base + ".old").c_str(), &st) != 0 || uint64_t(st.st_size) < uint64_t(kEventRecordSize) * (kept + 1)))
        return "RamDiskBuffer.old does not hold the records it should";
    uint32_t held = p.count - unread;
    uint64_t slots = uint64_t(p.readPosition) + held;
    if (slots > capacity)
        slots = capacity;
    if (held > 0 && (stat((base + ".dat").c_str(), &st) != 0 || uint64_t(st.st_size) < uint64_t(kEventRecordSize) * slots))
        return "RamDiskBuffer.dat does not hold the records it should";
    return std::string();
}

bool CRamDiskBuffer::RepairProperties(EventPropertiesRecord& record, uint32_t capacity, uint32_t kept)
{
    // Word order of the file: overflow read position, read position, write
    // position, count, state, checksum.
    uint8_t bytes[sizeof(EventPropertiesRecord)];
    memcpy(bytes, &record, sizeof(bytes));
    const unsigned kChecksumAt = 20;
    auto consistent = [capacity, kept](const uint8_t* candidate) {
        EventPropertiesRecord r;
        memcpy(&r, candidate, sizeof(r));
        CEventProperties p;
        p.FromRecord(r);
        return PropertiesAreConsistent(p, capacity, kept);
    };
    uint32_t stored;
    memcpy(&stored, bytes + kChecksumAt, 4);
    uint32_t sum = 0;
    for (unsigned i = 0; i < kChecksumAt; ++i)
        sum += bytes[i];
    int found = 0;
    uint8_t repaired[sizeof(bytes)];
    if (consistent(bytes)) {
        // The values hold together: the checksum word took the damage.
        memcpy(repaired, bytes, sizeof(bytes));
        ++found;
    } else {
        int64_t delta = int64_t(sum) - int64_t(stored);
        for (unsigned i = 0; i < kChecksumAt; ++i) {
            int64_t original = int64_t(bytes[i]) - delta;
            if (original < 0 || original > 255 || original == bytes[i])
                continue;
            uint8_t candidate[sizeof(bytes)];
            memcpy(candidate, bytes, sizeof(bytes));
            candidate[i] = static_cast<uint8_t>(original);
            if (consistent(candidate)) {
                memcpy(repaired, candidate, sizeof(bytes));
                ++found;
            }
        }
    }
    if (found != 1)
        return false;
    sum = 0;
    for (unsigned i = 0; i < kChecksumAt; ++i)
        sum += repaired[i];
    memcpy(repaired + kChecksumAt, &sum, 4);
    memcpy(&record, repaired, sizeof(repaired));
    CEventProperties check;
    check.FromRecord(record);
    return check.IsValid();
}

void CRamDiskBuffer::KeepDamagedFiles()
{
    std::string kept = m_directoryPath + ".damaged";
    if (mkdir(kept.c_str(), 0755) != 0 && errno != EEXIST) {
        ZR5_LOG(1, "event ring: %s cannot be made: %s\n", kept.c_str(), strerror(errno));
        return;
    }
    for (const std::string* path : {&m_dataPath, &m_propertiesPath, &m_overflowPath}) {
        if (!PathExists(*path))
            continue;
        std::string target = kept + path->substr(path->rfind('/'));
        if (rename(path->c_str(), target.c_str()) != 0)
            ZR5_LOG(1, "event ring: %s cannot be kept: %s\n", path->c_str(), strerror(errno));
    }
}

// Positions and counts that no ring can reach are refused, so that nothing
// is ever looked up outside the files.
bool CRamDiskBuffer::PropertiesAreConsistent(const CEventProperties& p, uint32_t capacity, uint32_t kept)
{
    if (p.state != CEventProperties::kStateNormal && p.state != CEventProperties::kStateWarning &&
        p.state != CEventProperties::kStateOverwrite && p.state != CEventProperties::kStateOverflowFailed)
        return false;
    if (p.readPosition >= capacity || p.writePosition >= capacity)
        return false;
    if (p.overflowReadPosition != kNone &&
        (p.overflowReadPosition > kept || p.state != CEventProperties::kStateOverwrite))
        return false;
    uint32_t unread = p.overflowReadPosition == kNone ? 0 : kept + 1 - p.overflowReadPosition;
    if (p.count < unread || p.count - unread > capacity)
        return false;
    return (uint64_t(p.readPosition) + (p.count - unread)) % capacity == p.writePosition;
}

void CRamDiskBuffer::CloseRingFiles(bool writeProperties)
{
    if (writeProperties && m_propertiesFd >= 0)
        WriteProperties(*m_properties);
    CloseFile(m_overflowFd);
    CloseFile(m_dataReadFd);
    CloseFile(m_dataWriteFd);
    CloseFile(m_propertiesFd);
    m_endAtWrite = false;
    m_propertiesBehind = false;
}

// A new properties file appears whole: written beside it, then renamed.
bool CRamDiskBuffer::CreatePropertiesFile(const CEventProperties& p)
{
    CloseFile(m_propertiesFd);
    CEventProperties sealed = p;
    sealed.Seal();
    EventPropertiesRecord record;
    sealed.ToRecord(record);
    std::string temp = m_propertiesPath + ".tmp";
    int fd = OpenFile(temp, O_WRONLY | O_CREAT | O_TRUNC);
    if (fd < 0)
        return false;
    bool ok = WriteAt(fd, 0, &record, sizeof(record));
    ok = (close(fd) == 0) && ok;
    if (!ok || rename(temp.c_str(), m_propertiesPath.c_str()) != 0) {
        unlink(temp.c_str());
        return false;
    }
    m_propertiesFd = OpenFile(m_propertiesPath, O_RDWR);
    return m_propertiesFd >= 0;
}

bool CRamDiskBuffer::WriteProperties(CEventProperties& p, bool lookForVanished, EndMark end)
{
    // Saved properties never point at a slot behind which old records of an
    // earlier pass lead to an old end mark. A full data file holds no end
    // mark: the slots it frees may be left as they are until the mark
    // follows the properties.
    if (end == kMarkEndFirst && !MarkEnd(p))
        return false;
    p.Seal();
    bool ok;
    if (m_propertiesFd < 0 || (lookForVanished && IsUnlinked(m_propertiesFd))) {
        ok = MakeDirectories(m_directoryPath) && CreatePropertiesFile(p);
    } else {
        EventPropertiesRecord record;
        p.ToRecord(record);
        ok = WriteAt(m_propertiesFd, 0, &record, sizeof(record));
    }
    if (ok)
        m_propertiesBehind = false;
    if (ok && end == kMarkEndAfter)
        ok = MarkEnd(p);
    return ok;
}

// ---------------------------------------------------------------- positions

uint32_t CRamDiskBuffer::Advance(uint32_t position, uint64_t n) const
{
    return static_cast<uint32_t>((uint64_t(position) + n) % m_capacity);
}

uint32_t CRamDiskBuffer::OverflowUnread(const CEventProperties& p) const
{
    if (p.overflowReadPosition == kNone || p.overflowReadPosition > m_kept)
        return 0;
    return m_kept + 1 - p.overflowReadPosition;
}

uint32_t CRamDiskBuffer::DataCount(const CEventProperties& p) const
{
    uint32_t unread = OverflowUnread(p);
    return p.count > unread ? p.count - unread : 0;
}

void CRamDiskBuffer::DropOverflowFile()
{
    CloseFile(m_overflowFd);
    unlink(m_overflowPath.c_str());
}

void CRamDiskBuffer::ResetLocked()
{
    m_properties->Reset();
    m_snapshot = -1;
    m_overwritten = 0;
    // Slot 0 may hold a record of an earlier pass.
    m_endAtWrite = false;
}

// Every record dropped, on disk at once.
void CRamDiskBuffer::DropAllRecordsLocked()
{
    ResetLocked();
    if (!m_open)
        return;
    DropOverflowFile();
    if (!WriteProperties(*m_properties))
        ZR5_LOG(3, "event ring: properties write failed (%s); the worker retries\n", strerror(errno));
}

// ---------------------------------------------------------------- state

bool CRamDiskBuffer::IsOpen()
{
    MutexLocker lock(m_ringLock);
    return m_open;
}

uint32_t CRamDiskBuffer::GetCount()
{
    MutexLocker lock(m_ringLock);
    return m_properties->count;
}

CEventProperties CRamDiskBuffer::GetProperties()
{
    MutexLocker lock(m_ringLock);
    return *m_properties;
}

void CRamDiskBuffer::Lock()
{
    m_ringLock.Lock();
    if (m_open && m_propertiesBehind && !WriteProperties(*m_properties))
        ZR5_LOG(3, "event ring: properties write failed (%s) before a copy\n", strerror(errno));
}

// ---------------------------------------------------------------- append

int CRamDiskBuffer::Append(EventRecord& record)
{
    bool signal = false;
    int result;
    {
        MutexLocker lock(m_ringLock);
        result = AppendLocked(record, signal);
    }
    // The worker is signalled outside the ring lock: the two locks are never
    // held together by any thread.
    if (signal)
        SignalWorker();
    return result;
}

// When the RAM disk was emptied under the ring, a new empty ring is set up.
// The worker looks at every time-out, so that an append costs no look.
bool CRamDiskBuffer::EnsureDataFiles()
{
    if (m_dataWriteFd < 0 || !IsUnlinked(m_dataWriteFd))
        return true;
    ZR5_LOG(3, "event ring: data file %s vanished, starting an empty ring\n", m_dataPath.c_str());
    CloseFile(m_dataWriteFd);
    CloseFile(m_dataReadFd);
    CloseFile(m_overflowFd);
    ResetLocked();
    if (!MakeDirectories(m_directoryPath))
        return false;
    m_dataWriteFd = OpenFile(m_dataPath, O_WRONLY | O_CREAT);
    m_dataReadFd = OpenFile(m_dataPath, O_RDONLY);
    if (m_dataWriteFd < 0 || m_dataReadFd < 0) {
        CloseFile(m_dataWriteFd);
        CloseFile(m_dataReadFd);
        return false;
    }
    return WriteProperties(*m_properties);
}

int CRamDiskBuffer::AppendLocked(EventRecord& record, bool& signal)
{
    if (!m_open || m_dataWriteFd < 0)
        return kAppendNotOpen;

    CEventProperties next = *m_properties;
    bool enteredOverwrite = false;
    int result;
    if (next.state == CEventProperties::kStateOverwrite) {
        result = kAppendOverwriting;
    } else if (next.count > m_capacity - 1) {
        if (!EnterOverwrite(next)) {
            m_properties->state = CEventProperties::kStateOverflowFailed;
            WriteProperties(*m_properties);
            signal = NoteChange();
            return kAppendOverflowFailed;
        }
        enteredOverwrite = true;
        result = kAppendOverwriteEntered;
    } else if (next.state == CEventProperties::kStateWarning) {
        result = kAppendWarningState;
    } else if (uint64_t(100) * next.count > uint64_t(m_warningPercent) * m_capacity) {
        next.state = CEventProperties::kStateWarning;
        result = kAppendWarningPassed;
    } else {
        result = kAppendStored;
    }

    // The slot at the write position may still hold the oldest record as the
    // properties file tells it (full ring). Then a state in which that slot
    // is free is made durable first, so that a stop between the two writes
    // never leaves the new record in the place of the oldest one.
    bool replaced = next.state == CEventProperties::kStateOverwrite && DataCount(next) >= m_capacity;
    if (replaced) {
        next.readPosition = Advance(next.readPosition, 1);
        next.count -= 1;
    }
    if (replaced || enteredOverwrite) {
        if (!WriteProperties(next, false, kSlotAboutToBeWritten)) {
            if (enteredOverwrite)
                DropOverflowFile();
            ZR5_LOG(3, "event ring: properties write failed (%s), event code %u not stored\n", strerror(errno),
                    record.code);
            return kAppendFileError;
        }
        *m_properties = next;
        m_endAtWrite = false;
        if (replaced && m_snapshot >= 0)
            m_overwritten += 1;
    }

    SealEventRecord(record);
    const uint32_t slot = next.writePosition;
    next.writePosition = Advance(slot, 1);
    next.count += 1;
    // With a free slot behind the record, record and end mark are the only
    // write; the properties follow with the worker's next save. Without one
    // (this record fills the data file) the properties are saved at once:
    // first as they are, with the mark at this slot, then with the record.
    const bool freeSlotBehind = DataCount(next) < m_capacity;
    const bool stateChanged = next.state != m_properties->state;
    bool ok;
    if (freeSlotBehind) {
        EventRecord pair[2];
        pair[0] = record;
        MakeEndMark(pair[1]);
        const uint64_t at = uint64_t(kEventRecordSize) * slot;
        const uint64_t markAt = uint64_t(kEventRecordSize) * next.writePosition;
        if (markAt % kWritePiece != 0) {
            ok = WriteSome(m_dataWriteFd, at, pair, sizeof(pair)) == sizeof(pair);
        } else {
            // The last slot of the file (the mark goes to slot 0), or record
            // and mark meet at a page boundary, where the one write could be
            // cut short between them and leave the record without a mark
            // behind it: the mark goes first.
            ok = WriteAt(m_dataWriteFd, markAt, &pair[1], sizeof(pair[1])) &&
                 WriteAt(m_dataWriteFd, at, &pair[0], sizeof(pair[0]));
        }
        if (ok) {
            m_endAtWrite = true;
            m_propertiesBehind = true;
            if (stateChanged)
                ok = WriteProperties(next, false);
        }
    } else {
        ok = (!m_propertiesBehind || WriteProperties(*m_properties, false)) &&
             WriteAt(m_dataWriteFd, uint64_t(kEventRecordSize) * slot, &record, sizeof(record));
        m_endAtWrite = false;
        ok = ok && WriteProperties(next, false);
    }
    if (!ok) {
        // The record does not count; the ring stays as last written: the
        // mark goes back to the record's slot and the properties are saved.
        ZR5_LOG(3, "event ring: write failed (%s), event code %u not stored\n", strerror(errno), record.code);
        m_endAtWrite = false;
        WriteProperties(*m_properties, false);
        signal = NoteChange();
        return kAppendFileError;
    }
    *m_properties = next;
    signal = NoteChange();
    return result;
}

bool CRamDiskBuffer::EnterOverwrite(CEventProperties& next)
{
    if (next.state == CEventProperties::kStateOverwrite)
        return true;
    DropOverflowFile();
    int fd = OpenFile(m_overflowPath, O_RDWR | O_CREAT | O_TRUNC);
    if (fd < 0) {
        ZR5_LOG(3, "event ring: overflow file cannot be created (%s)\n", strerror(errno));
        return false;
    }
    uint32_t position = next.readPosition;
    EventRecord copied;
    memset(&copied, 0, sizeof(copied));
    bool ok = true;
    for (uint32_t j = 0; ok && j < m_kept; ++j) {
        ok = ReadAt(m_dataReadFd, uint64_t(kEventRecordSize) * position, &copied, sizeof(copied)) == 1 &&
             WriteAt(fd, uint64_t(kEventRecordSize) * j, &copied, sizeof(copied));
        position = Advance(position, 1);
    }
    if (ok) {
        EventRecord overflow;
        CEventBuffer::MakeOverflowRecord(overflow);
        memcpy(&overflow, &copied, 8);   // the time stamp of the last record kept
        SealEventRecord(overflow);
        ok = WriteAt(fd, uint64_t(kEventRecordSize) * m_kept, &overflow, sizeof(overflow));
    }
    if (!ok) {
        ZR5_LOG(3, "event ring: overflow copy failed (%s)\n", strerror(errno));
        close(fd);
        unlink(m_overflowPath.c_str());
        return false;
    }
    m_overflowFd = fd;
    next.readPosition = position;
    next.count += 1;
    next.overflowReadPosition = 0;
    next.state = CEventProperties::kStateOverwrite;
    m_changedSinceCopy = true;
    return true;
}

// ---------------------------------------------------------------- read

int CRamDiskBuffer::Read(EventRecord* record, uint32_t index)
{
    if (record == nullptr)
        return kReadNoBuffer;
    EventRecord got;
    bool offline;
    {
        MutexLocker lock(m_ringLock);
        const CEventProperties& p = *m_properties;
        if (p.count == 0 || index >= p.count)
            return kReadNoRecord;
        if (!m_open || (m_dataReadFd < 0 && m_overflowFd < 0))
            return kReadNotOpen;
        offline = m_offline;
        int fd = m_overflowFd;
        uint32_t slot = 0;
        bool inOverflow = false;
        uint32_t r = index;
        if (m_overflowFd >= 0 && p.overflowReadPosition != kNone) {
            if (uint64_t(index) + p.overflowReadPosition <= m_kept) {
                slot = index + p.overflowReadPosition;
                inOverflow = true;
            } else {
                r = index - (m_kept + 1 - p.overflowReadPosition);
            }
        }
        if (!inOverflow) {
            if (m_dataReadFd < 0)
                return kReadNotOpen;
            bool overwriting = p.state == CEventProperties::kStateOverwrite;
            if (overwriting && r == 0) {
                // The reader starts over: later overwrites must not shift
                // the records it is reading.
                m_snapshot = p.readPosition;
                m_overwritten = 0;
            }
            uint32_t base = (overwriting && m_snapshot >= 0) ? static_cast<uint32_t>(m_snapshot) : p.readPosition;
            fd = m_dataReadFd;
            slot = Advance(base, r);
        }
        memset(&got, 0, sizeof(got));
        int read = ReadAt(fd, uint64_t(kEventRecordSize) * slot, &got, sizeof(got));
        if (read < 0)
            return kReadFileError;
        // A record the file does not hold whole is a damaged record: the
        // reader skips it like one that fails its check.
        if (read == 0) {
            *record = got;
            return kReadBadCheck;
        }
    }
    *record = got;
    if (IsDamagedRecord(got))
        return kReadBadCheck;
    if (offline)
        record->offline = 1;
    return kReadOk;
}

// ---------------------------------------------------------------- remove

bool CRamDiskBuffer::RemoveRead(uint32_t n)
{
    bool signal = false;
    {
        MutexLocker lock(m_ringLock);
        if (!m_open)
            return false;
        CEventProperties& p = *m_properties;
        if (n > p.count)
            return false;
        bool overflowUsedUp = false;
        uint32_t rest = n;
        if (p.overflowReadPosition != kNone) {
            if (uint64_t(rest) + p.overflowReadPosition <= m_kept) {
                p.overflowReadPosition += rest;
                p.count -= rest;
                rest = 0;
            } else {
                uint32_t leaving = OverflowUnread(p);
                rest -= leaving;
                p.count -= leaving;
                p.overflowReadPosition = kNone;
                overflowUsedUp = true;
            }
        }
        if (rest > 0) {
            uint32_t remove = rest;
            if (m_snapshot >= 0 && p.state == CEventProperties::kStateOverwrite) {
                // Records read and since overwritten are gone already; what
                // took their slots is newer and stays.
                remove = rest > m_overwritten ? rest - m_overwritten : 0;
            }
            uint32_t held = DataCount(p);
            if (remove > held)
                remove = held;
            p.readPosition = Advance(p.readPosition, remove);
            p.count -= remove;
        }
        m_snapshot = -1;
        m_overwritten = 0;
        // A ring that was full had no end mark: it follows the properties
        // into the slot freed at the write position. A reset ring gets it in
        // slot 0 first.
        EndMark end = kMarkEndAfter;
        if (p.count == 0 && !(p.readPosition < kKeepPositionsBelow && p.writePosition < kKeepPositionsBelow)) {
            p.Reset();
            m_endAtWrite = false;
            end = kMarkEndFirst;
        }
        if (!WriteProperties(p, true, end))
            ZR5_LOG(3, "event ring: properties write failed (%s); the worker retries\n", strerror(errno));
        if (overflowUsedUp)
            DropOverflowFile();
        ReloadCountdown();
        signal = NoteChange();
    }
    if (signal)
        SignalWorker();
    return true;
}

void CRamDiskBuffer::Clear()
{
    {
        MutexLocker lock(m_ringLock);
        DropAllRecordsLocked();
        m_dirty = true;
        m_countdown = 0;
    }
    SignalWorker();
}

void CRamDiskBuffer::SetOffline(bool offline)
{
    {
        MutexLocker lock(m_ringLock);
        if (offline == m_offline)
            return;
        m_offline = offline;
        if (m_timingOffline != offline) {
            m_timingOffline = offline;
            m_changes = 0;
            ReloadCountdown();
        }
        if (!offline)
            DropAllRecordsLocked();
        m_dirty = true;
        m_countdown = 0;
    }
    SignalWorker();
}

// ---------------------------------------------------------------- close

void CRamDiskBuffer::Wipe()
{
    MutexLocker lock(m_ringLock);
    m_open = false;
    CloseRingFiles(false);
    if (!m_directoryPath.empty() && !DeleteDirectoryEntries(m_directoryPath))
        ZR5_LOG(3, "event ring: %s could not be emptied\n", m_directoryPath.c_str());
}

void CRamDiskBuffer::Close()
{
    // The worker takes the ring lock for a save: it is stopped first.
    StopWorker();
    MutexLocker lock(m_ringLock);
    CloseRingFiles(m_open);
    m_open = false;
}

CRamDiskBuffer::~CRamDiskBuffer()
{
    Close();
}

// ---------------------------------------------------------------- worker

void CRamDiskBuffer::ReloadCountdown()
{
    m_countdown = static_cast<int32_t>(m_timingOffline ? m_reloadOffline : m_reloadNormal);
}

uint32_t CRamDiskBuffer::ChangeLimit() const
{
    return m_timingOffline ? m_limitOffline : m_limitNormal;
}

// True when the changes have just passed the limit: the worker is woken
// once for them, not at every further change.
bool CRamDiskBuffer::NoteChange()
{
    m_dirty = true;
    bool wasAbove = m_changes > ChangeLimit();
    uint32_t count = m_properties->count;
    m_changes = count > m_countAtLastSave ? count - m_countAtLastSave : m_countAtLastSave - count;
    return !wasAbove && m_changes > ChangeLimit();
}

void CRamDiskBuffer::SaveLocked()
{
    if (m_open) {
        m_changedSinceCopy = true;
        if (!WriteProperties(*m_properties)) {
            ZR5_LOG(3, "event ring: properties write failed (%s)\n", strerror(errno));
            return;
        }
    }
    m_dirty = false;
    m_countAtLastSave = m_properties->count;
    m_changes = 0;
    ReloadCountdown();
}

void CRamDiskBuffer::WorkerTimeout()
{
    MutexLocker lock(m_ringLock);
    if (m_countdown > 0)
        m_countdown -= 1;
    if (m_open && !EnsureDataFiles())
        ZR5_LOG(3, "event ring: data file %s cannot be set up again (%s)\n", m_dataPath.c_str(), strerror(errno));
    if (m_open && m_propertiesFd >= 0 && IsUnlinked(m_propertiesFd)) {
        ZR5_LOG(3, "event ring: properties file vanished, writing it again\n");
        WriteProperties(*m_properties);
    }
    if (m_dirty && (m_countdown <= 0 || m_changes > ChangeLimit()))
        SaveLocked();
}

bool CRamDiskBuffer::StartWorker()
{
    m_stopRequest = false;
    m_workerRunning = true;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_JOINABLE);
    int rc = pthread_create(&m_thread, &attr, &CRamDiskBuffer::WorkerEntry, this);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        m_workerRunning = false;
        return false;
    }
    m_threadStarted = true;
    return true;
}

void CRamDiskBuffer::StopWorker()
{
    if (!m_threadStarted)
        return;
    {
        MutexLocker lock(m_waitLock);
        m_stopRequest = true;
        m_condition.Broadcast();
    }
    pthread_join(m_thread, nullptr);
    m_threadStarted = false;
}

void CRamDiskBuffer::SignalWorker()
{
    MutexLocker lock(m_waitLock);
    m_condition.Signal();
}

void* CRamDiskBuffer::WorkerEntry(void* self)
{
    static_cast<CRamDiskBuffer*>(self)->WorkerMain();
    return nullptr;
}

// The wait lock is held only while waiting; a save runs with it released,
// so the worker never holds both locks.
void CRamDiskBuffer::WorkerMain()
{
    m_waitLock.Lock();
    timespec deadline;
    GetMonotonicTime(deadline);
    AddMilliseconds(deadline, m_periodMs - 1);
    while (!m_stopRequest) {
        int rc = m_condition.TimedWaitUntil(m_waitLock, deadline);
        if (m_stopRequest)
            break;
        if (rc != ETIMEDOUT)
            continue;
        // A signal keeps the deadline, so a steady stream of changes cannot
        // postpone the time-outs. Since every change is already in the
        // files, the save needs no haste, and the worker takes the ring lock
        // only once a period instead of contending with the appenders.
        GetMonotonicTime(deadline);
        AddMilliseconds(deadline, m_periodMs - 1);
        m_waitLock.Unlock();
        WorkerTimeout();
        m_waitLock.Lock();
    }
    m_waitLock.Unlock();
    m_workerRunning = false;
}
