// Unsigned 64-bit keys mapped to 32-bit values (handles or slot indexes) in
// one sorted array with binary search. An index may be backed by a file that
// it loads at construction and writes back on Flush and at destruction.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include "platform/AnsiString.h"
#include "platform/PThreadMutex.h"

#pragma pack(push, 1)
struct SortedIndexEntry {
    uint32_t keyLow;
    uint32_t keyHigh;
    uint32_t value;
};
#pragma pack(pop)
static_assert(sizeof(SortedIndexEntry) == 12, "SortedIndexEntry is 12 bytes");
static_assert(offsetof(SortedIndexEntry, keyHigh) == 4, "keyHigh at 4");
static_assert(offsetof(SortedIndexEntry, value) == 8, "value at 8");

// Header of the index file; the entries follow in key order.
#pragma pack(push, 1)
struct SortedIndexFile {
    uint32_t magic;
    uint8_t flag;   // 0: entries follow
    uint32_t count;
};
#pragma pack(pop)
static_assert(sizeof(SortedIndexFile) == 9, "SortedIndexFile header is 9 bytes");
static_assert(offsetof(SortedIndexFile, flag) == 4, "flag at 4");
static_assert(offsetof(SortedIndexFile, count) == 5, "count at 5");

class CSortedIndex {
public:
    static constexpr uint32_t kFileMagic = 0x21994632;
    // Insert results.
    static constexpr int kInserted = 0;
    static constexpr int kNoArray = 4;
    static constexpr int kCannotGrow = 5;
    static constexpr int kNotAscending = 6;

    CSortedIndex(const AnsiString& fileName, unsigned capacity, bool zeroIfMissing);
    CSortedIndex(unsigned capacity, bool zeroIfMissing);
    ~CSortedIndex();   // writes the file (when there is one)
    CSortedIndex(const CSortedIndex&) = delete;
    CSortedIndex& operator=(const CSortedIndex&) = delete;

    bool IsInitialized() const { return m_initialised; }
    bool Find(uint32_t keyLow, uint32_t keyHigh, uint32_t* value);
    // The key's position, or where it would be inserted; true when present.
    bool FindIndex(uint64_t key, uint32_t* index);
    int Insert(uint32_t keyLow, uint32_t keyHigh, uint32_t value, bool forceModified = false);
    // Appends a run of entries whose keys rise strictly and lie above every
    // key held (a saved file read back), under one lock; kNotAscending and
    // nothing appended otherwise.
    int AppendSorted(const SortedIndexEntry* entries, uint32_t count);
    // Makes room for count entries at once (a known number about to be
    // inserted); false when the memory is not there.
    bool Reserve(uint32_t count);
    bool Remove(uint32_t keyLow, uint32_t keyHigh);
    void Clear();
    uint32_t Count();
    // Walks in key order: GetFirst, then GetNext until it gives false.
    bool GetFirst(uint32_t& index, uint64_t& key, uint32_t& value);
    bool GetNext(uint32_t& index, uint64_t& key, uint32_t& value);
    // Writes a changed file-backed index; false when the write failed (the
    // index then stays marked changed).
    bool Flush();

    bool IsClean();
    uint32_t Capacity();

    // Tests a stored index file (a full path) as Load reads it: null when it
    // loads whole, else what is wrong with it. A missing file is "missing".
    static const char* CheckFile(const std::string& path);

private:
    void Init(unsigned capacity);
    bool Search(uint64_t key, uint32_t* position) const;
    bool Resize(uint32_t capacity);
    void Load();
    bool Save();
    void MarkChanged();
    static uint64_t KeyOf(const SortedIndexEntry& e)
    {
        return (static_cast<uint64_t>(e.keyHigh) << 32) | e.keyLow;
    }
    static uint32_t GrownCapacity(uint32_t n) { return n < 20 ? n + 2 : n + n / 10; }

    bool m_initialised;
    uint32_t m_capacity;
    SortedIndexEntry* m_entries;
    bool m_zeroIfMissing;
    uint32_t m_count;
    PThreadMutex m_lock;
    AnsiString m_fileName;
    bool m_clean;
};
