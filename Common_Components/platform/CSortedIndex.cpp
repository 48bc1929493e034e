/*
 * Keeps its entries in one array in strictly ascending key order, and Find, FindIndex, Insert and
 * Remove all rest on Search, which gives a key's slot or the slot where it belongs. The public
 * instance methods work under m_lock, while Search, Resize, MarkChanged and Save leave locking to
 * their callers. With a file name, Init ends by loading the file before m_initialised is set.
 * Changes then clear m_clean, Flush writes only when it is cleared, and the destructor writes in
 * either case.
 */
#include "platform/CSortedIndex.h"

#include <cerrno>
#include <cstring>
#include <type_traits>
#include <vector>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include "platform/BoardPath.h"
#include "platform/BoundedMemory.h"
#include "platform/CMemoryAllocation.h"
#include "platform/DebugLog.h"
#include "platform/MutexLocker.h"

namespace {

// Moves the whole length through read or write, going on after short
// transfers and interruptions.
template <typename Buffer, typename Io>
bool TransferAll(int fd, Buffer* buffer, size_t length, Io io)
{
    // Steps in bytes and keeps the constness of the caller's buffer, so one template serves both
    // read and write.
    auto* p = reinterpret_cast<typename std::conditional<std::is_const<Buffer>::value, const uint8_t, uint8_t>::type*>(buffer);
    while (length > 0) {
        ssize_t n = io(fd, p, length);
        if (n < 0 && errno == EINTR)
            continue;
        // A return of 0, such as the end of the file in a read, counts as failure: true means that
        // every byte was moved. A length of 0 succeeds without a call.
        if (n <= 0)
            return false;
        p += n;
        length -= static_cast<size_t>(n);
    }
    return true;
}

bool ReadAll(int fd, void* buffer, size_t length)
{
    return TransferAll(fd, buffer, length, read);
}

bool WriteAll(int fd, const void* buffer, size_t length)
{
    return TransferAll(fd, buffer, length, write);
}

}

CSortedIndex::CSortedIndex(const AnsiString& fileName, unsigned capacity, bool zeroIfMissing)
    : m_initialised(false), m_capacity(0), m_entries(nullptr), m_zeroIfMissing(zeroIfMissing),
      m_count(0), m_lock(false), m_fileName(fileName), m_clean(true)
{
    Init(capacity);
}

CSortedIndex::CSortedIndex(unsigned capacity, bool zeroIfMissing)
    : m_initialised(false), m_capacity(0), m_entries(nullptr), m_zeroIfMissing(zeroIfMissing),
      m_count(0), m_lock(false), m_clean(true)
{
    Init(capacity);
}

void CSortedIndex::Init(unsigned capacity)
{
    // The bound keeps capacity * 12 within 32 bits, so at most 357913941 entries. A refused
    // capacity leaves m_entries null, and Insert then answers kNoArray.
    if (capacity == 0 || capacity > 0xFFFFFFFFu / sizeof(SortedIndexEntry))
        return;
    m_entries = static_cast<SortedIndexEntry*>(g_MemoryAllocation.Allocate(capacity * sizeof(SortedIndexEntry)));
    if (m_entries == nullptr) {
        ZR5_LOG(3, "index of %u entries: out of memory", capacity);
        return;
    }
    m_capacity = capacity;
    // Load may call Resize, so the array and m_capacity must be set first. A refused file still
    // leaves an initialised, empty index.
    if (!m_fileName.IsEmpty())
        Load();
    m_initialised = true;
}

CSortedIndex::~CSortedIndex()
{
    // Without an array nothing was loaded, so the file on disk is left as it is.
    if (m_entries != nullptr && !m_fileName.IsEmpty())
        Save();
    g_MemoryAllocation.Free(m_entries);
    m_entries = nullptr;
}

// On a miss, position is the slot of the first larger key. With keys 10, 20, 30 and a search for
// 25, mid 1 holds 20, so low becomes 2; mid 2 holds 30, so high becomes 2, and the answer is 2.
bool CSortedIndex::Search(uint64_t key, uint32_t* position) const
{
    // Keys that come in ascending order (a saved file read back) go to the
    // end without a search.
    if (m_count == 0 || KeyOf(m_entries[m_count - 1]) < key) {
        *position = m_count;
        return false;
    }
    uint32_t low = 0, high = m_count;
    while (low < high) {
        uint32_t mid = low + (high - low) / 2;
        uint64_t k = KeyOf(m_entries[mid]);
        if (k == key) {
            *position = mid;
            return true;
        }
        if (k < key)
            low = mid + 1;
        else
            high = mid;
    }
    *position = low;
    return false;
}

// The callers ask only for more than m_capacity, so no held entry is cut off. The array may move,
// so pointers into it do not outlive this call. The members change only after success.
bool CSortedIndex::Resize(uint32_t capacity)
{
    if (capacity > 0xFFFFFFFFu / sizeof(SortedIndexEntry))
        return false;
    void* grown = g_MemoryAllocation.Reallocate(m_entries, m_capacity * sizeof(SortedIndexEntry),
                                                capacity * sizeof(SortedIndexEntry));
    if (grown == nullptr)
        return false;
    m_entries = static_cast<SortedIndexEntry*>(grown);
    m_capacity = capacity;
    return true;
}

// An index without a file stays clean for good, so Flush on it returns true without writing.
void CSortedIndex::MarkChanged()
{
    if (!m_fileName.IsEmpty())
        m_clean = false;
}

bool CSortedIndex::Find(uint32_t keyLow, uint32_t keyHigh, uint32_t* value)
{
    MutexLocker lock(m_lock);
    uint32_t pos = 0;
    // The high word decides the order first: keyHigh 1 with keyLow 2 gives 4294967298, above every
    // key whose high word is 0.
    uint64_t key = (static_cast<uint64_t>(keyHigh) << 32) | keyLow;
    if (m_entries != nullptr && Search(key, &pos)) {
        if (value != nullptr)
            *value = m_entries[pos].value;
        return true;
    }
    // On a miss without m_zeroIfMissing the caller's variable keeps its old value. A null value
    // asks only whether the key is present.
    if (value != nullptr && m_zeroIfMissing)
        *value = 0;
    return false;
}

bool CSortedIndex::FindIndex(uint64_t key, uint32_t* index)
{
    MutexLocker lock(m_lock);
    uint32_t pos = 0;
    bool found = m_entries != nullptr && Search(key, &pos);
    if (index != nullptr)
        *index = pos;
    return found;
}

int CSortedIndex::AppendSorted(const SortedIndexEntry* entries, uint32_t count)
{
    MutexLocker lock(m_lock);
    if (m_entries == nullptr)
        return kNoArray;
    if (count == 0)
        return kInserted;
    // The 3 spare slots match the test in Insert: 10 held and 5 added ask for 18, and the next
    // Insert fits without growing. The sum is 64-bit so that it cannot wrap before the range
    // check.
    const uint64_t wanted = static_cast<uint64_t>(m_count) + count + 3;
    if (wanted > m_capacity && (wanted > 0xFFFFFFFFu || !Resize(static_cast<uint32_t>(wanted)))) {
        ZR5_LOG(3, "index of %u entries cannot grow", m_capacity);
        return kCannotGrow;
    }
    // The run must rise strictly and begin above the last entry.
    uint64_t previous = m_count == 0 ? 0 : KeyOf(m_entries[m_count - 1]);
    // The whole run is tested before anything is copied, so a refusal leaves the entries as they
    // were, though the capacity may already have grown.
    for (uint32_t i = 0; i < count; ++i) {
        const uint64_t key = KeyOf(entries[i]);
        // In an empty index previous is only a filler, so the first key is not compared with it;
        // otherwise key 0 could never begin a run.
        if ((m_count != 0 || i != 0) && key <= previous)
            return kNotAscending;
        previous = key;
    }
    memcpy(&m_entries[m_count], entries, static_cast<size_t>(count) * sizeof(SortedIndexEntry));
    m_count += count;
    MarkChanged();
    return kInserted;
}

bool CSortedIndex::Reserve(uint32_t count)
{
    MutexLocker lock(m_lock);
    if (m_entries == nullptr)
        return false;
    // Here count is the total to hold, not an addition to m_count: with 50 entries held,
    // Reserve(60) makes sure of 63 slots.
    const uint64_t wanted = static_cast<uint64_t>(count) + 3;
    return wanted <= m_capacity || (wanted <= 0xFFFFFFFFu && Resize(static_cast<uint32_t>(wanted)));
}

int CSortedIndex::Insert(uint32_t keyLow, uint32_t keyHigh, uint32_t value, bool forceModified)
{
    MutexLocker lock(m_lock);
    if (m_entries == nullptr)
        return kNoArray;
    // Grows once fewer than three slots are free, for example from 10 to 12 or from 100 to 110.
    // This comes before the search, so even replacing a value can enlarge the array.
    if (static_cast<uint64_t>(m_count) + 3 > m_capacity && !Resize(GrownCapacity(m_capacity))) {
        ZR5_LOG(3, "index of %u entries cannot grow", m_capacity);
        return kCannotGrow;
    }
    uint64_t key = (static_cast<uint64_t>(keyHigh) << 32) | keyLow;
    uint32_t pos = 0;
    if (Search(key, &pos)) {
        // Storing the value already held leaves the index clean unless forceModified asks for a
        // write. A replaced value also returns kInserted.
        if (m_entries[pos].value != value || forceModified)
            MarkChanged();
        m_entries[pos].value = value;
        return kInserted;
    }
    // The ranges overlap, hence memmove. Putting 25 into 10, 20, 30 moves one entry from slot 2 to
    // slot 3; a key added at the end moves none.
    memmove(&m_entries[pos + 1], &m_entries[pos], (m_count - pos) * sizeof(SortedIndexEntry));
    m_entries[pos] = SortedIndexEntry{keyLow, keyHigh, value};
    m_count++;
    MarkChanged();
    return kInserted;
}

bool CSortedIndex::Remove(uint32_t keyLow, uint32_t keyHigh)
{
    MutexLocker lock(m_lock);
    uint32_t pos = 0;
    if (m_entries == nullptr || !Search((static_cast<uint64_t>(keyHigh) << 32) | keyLow, &pos))
        return false;
    // Closes the gap so that the order holds without a new search. The capacity stays as it was.
    memmove(&m_entries[pos], &m_entries[pos + 1], (m_count - pos - 1) * sizeof(SortedIndexEntry));
    m_count--;
    MarkChanged();
    return true;
}

void CSortedIndex::Clear()
{
    MutexLocker lock(m_lock);
    m_count = 0;
    MarkChanged();
}

uint32_t CSortedIndex::Count()
{
    MutexLocker lock(m_lock);
    return m_count;
}

bool CSortedIndex::GetFirst(uint32_t& index, uint64_t& key, uint32_t& value)
{
    index = 0;
    return GetNext(index, key, value);
}

// The index is the slot to read next, not a key, and the lock covers one call only. Removing an
// already visited key during a walk shifts the rest down, so the next entry is passed over.
bool CSortedIndex::GetNext(uint32_t& index, uint64_t& key, uint32_t& value)
{
    MutexLocker lock(m_lock);
    if (m_entries == nullptr || index >= m_count)
        return false;
    key = KeyOf(m_entries[index]);
    value = m_entries[index].value;
    index++;
    return true;
}

// The lock is held through the file write, so no change can slip in between Save and the setting
// of m_clean.
bool CSortedIndex::Flush()
{
    MutexLocker lock(m_lock);
    if (m_clean)
        return true;
    if (!Save())
        return false;
    m_clean = true;
    return true;
}

bool CSortedIndex::IsClean()
{
    MutexLocker lock(m_lock);
    return m_clean;
}

uint32_t CSortedIndex::Capacity()
{
    MutexLocker lock(m_lock);
    return m_capacity;
}

// Written to a temporary file beside the index file and renamed over it, so
// that a failed write never leaves a half-written index behind.
bool CSortedIndex::Save()
{
    std::string path = BoardPath(m_fileName.std_str());
    // The same directory means the same file system in the usual case, which rename needs to
    // replace the file in one step.
    std::string temp = path + ".tmp";
    int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        ZR5_LOG(3, "%s: cannot be written (%s)", m_fileName.c_str(), strerror(errno));
        return false;
    }
    SortedIndexFile header = {kFileMagic, 0, m_count};
    // fsync comes before the rename, so the index name is not given to data that has yet to reach
    // the disk. Three entries make a file of 9 + 36 = 45 bytes.
    bool ok = WriteAll(fd, &header, sizeof(header)) &&
              WriteAll(fd, m_entries, static_cast<size_t>(m_count) * sizeof(SortedIndexEntry)) && fsync(fd) == 0;
    // close stands first in the expression so that it runs even when a write has failed.
    ok = close(fd) == 0 && ok;
    if (ok && rename(temp.c_str(), path.c_str()) != 0)
        ok = false;
    if (!ok) {
        ZR5_LOG(3, "%s: write failed (%s)", m_fileName.c_str(), strerror(errno));
        unlink(temp.c_str());
    }
    return ok;
}

// Reads into a buffer of its own and, unlike Load, neither deletes the file nor touches any index.
const char* CSortedIndex::CheckFile(const std::string& path)
{
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return "missing";
    struct stat st;
    SortedIndexFile header = {};
    const char* fault = nullptr;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        fault = "not a plain file";
    } else if (static_cast<uint64_t>(st.st_size) < sizeof(header) || !ReadAll(fd, &header, sizeof(header))) {
        fault = "header cut short";
    } else if (header.magic != kFileMagic) {
        fault = "not an index file";
    } else if (header.flag != 0) {
        // Every index is written with flag 0.
        fault = "unknown flag";
    } else if (static_cast<uint64_t>(st.st_size) != sizeof(header) + uint64_t(header.count) * sizeof(SortedIndexEntry)) {
        fault = "size does not match its count";
    } else {
        // The count has already been matched against the file size, so a false count cannot ask
        // for more memory than the file would fill.
        std::vector<SortedIndexEntry> entries(header.count);
        if (!ReadAll(fd, entries.data(), entries.size() * sizeof(SortedIndexEntry)))
            fault = "read failed";
        for (uint32_t i = 1; i < header.count && fault == nullptr; ++i)
            if (KeyOf(entries[i - 1]) >= KeyOf(entries[i]))
                fault = "entries out of order";
    }
    close(fd);
    return fault;
}

// A file whose magic is wrong is deleted. A file whose size does not match
// the count it announces, or whose entries are not in strictly ascending key
// order, is refused: the index starts empty.
void CSortedIndex::Load()
{
    std::string path = BoardPath(m_fileName.std_str());
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return;
    struct stat st;
    SortedIndexFile header = {};
    // The magic is read alone to tell two cases apart: a file of 3 bytes is deleted, while one of
    // 6 bytes with the right magic is refused as cut short and kept.
    bool haveMagic = fstat(fd, &st) == 0 && ReadAll(fd, &header.magic, sizeof(header.magic));
    if (!haveMagic || header.magic != kFileMagic) {
        close(fd);
        ZR5_LOG(3, "%s: not an index file, deleted", m_fileName.c_str());
        unlink(path.c_str());
        return;
    }
    const char* fault = nullptr;
    uint64_t size = static_cast<uint64_t>(st.st_size);
    // The header is packed, so the remaining 5 bytes fill flag and count in one read.
    if (size < sizeof(header) || !ReadAll(fd, &header.flag, sizeof(header) - sizeof(header.magic))) {
        fault = "header cut short";
    } else if (header.flag != 0) {
        close(fd);
        return;
    } else if (size != sizeof(header) + static_cast<uint64_t>(header.count) * sizeof(SortedIndexEntry)) {
        fault = "size does not match its count";
    } else if (header.count > m_capacity && !Resize(GrownCapacity(header.count))) {
        fault = "no memory for its entries";
    } else if (!ReadAll(fd, m_entries, static_cast<size_t>(header.count) * sizeof(SortedIndexEntry))) {
        fault = "read failed";
    } else {
        for (uint32_t i = 1; i < header.count && fault == nullptr; ++i)
            if (KeyOf(m_entries[i - 1]) >= KeyOf(m_entries[i]))
                fault = "entries out of order";
    }
    close(fd);
    if (fault != nullptr) {
        ZR5_LOG(3, "%s: refused, %s", m_fileName.c_str(), fault);
        // Entries may already have been read into the array; the zero count keeps them out of
        // reach. m_count takes the file's count only after every test has passed.
        m_count = 0;
        return;
    }
    m_count = header.count;
}
