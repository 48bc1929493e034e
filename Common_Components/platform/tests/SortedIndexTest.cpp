/*
 * Checks a sorted array of 64-bit keys with 32-bit values, first in memory and then through its
 * file. Insert takes a key as low word, high word and value, and the Keys helper walks the index
 * to show the resulting order. The plain tests cover lookup, appending, growth and refusal when
 * memory runs out. The fixture tests write or damage a file under a temporary ZR5_ROOT, construct
 * an index on it, and check what was loaded, what Flush writes and whether the index counts as
 * clean.
 */
#include <gtest/gtest.h>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>
#include "platform/CSortedIndex.h"
#include "platform/CMemoryAllocation.h"

namespace {

// Collects the keys by iteration alone, so a comparison with a literal list checks order, count
// and the GetFirst/GetNext pair at once. An empty index gives an empty list.
std::vector<uint64_t> Keys(CSortedIndex& index)
{
    std::vector<uint64_t> keys;
    uint32_t i = 0, value = 0;
    uint64_t key = 0;
    for (bool more = index.GetFirst(i, key, value); more; more = index.GetNext(i, key, value))
        keys.push_back(key);
    return keys;
}

// Keeps two names for one file: m_name is the board path handed to the index, m_path the same file
// below the temporary root, which the tests read and write directly.
class SortedIndexFileTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/zr5-index-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        m_root = tmpl;
        setenv("ZR5_ROOT", m_root.c_str(), 1);
        mkdir((m_root + "/RamDisk").c_str(), 0755);
        m_path = m_root + "/RamDisk/CardSyncs.DAT";
    }
    void TearDown() override
    {
        // rmdir removes only empty folders, so the file goes first, then RamDisk, then the root.
        unlink(m_path.c_str());
        rmdir((m_root + "/RamDisk").c_str());
        rmdir(m_root.c_str());
        unsetenv("ZR5_ROOT");
    }
    std::string ReadFile()
    {
        std::ifstream in(m_path, std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }
    // Builds a file of a 9-byte header (magic, a zero flag byte, count) and 12 bytes per entry.
    // The count is written as given and may disagree with the entries, and cut drops that many
    // bytes from the end, so damaged files can be made too.
    void WriteFile(uint32_t magic, uint32_t count, const std::vector<SortedIndexEntry>& entries, int cut = 0)
    {
        std::string bytes;
        SortedIndexFile h = {magic, 0, count};
        bytes.append(reinterpret_cast<const char*>(&h), sizeof(h));
        bytes.append(reinterpret_cast<const char*>(entries.data()), entries.size() * sizeof(SortedIndexEntry));
        bytes.resize(bytes.size() - cut);
        std::ofstream(m_path, std::ios::binary) << bytes;
    }
    bool FileExists() { return access(m_path.c_str(), F_OK) == 0; }

    std::string m_root, m_path;
    const char* m_name = "/RamDisk/CardSyncs.DAT";
};

}

TEST(SortedIndex, InsertFindRemoveKeepOrder)
{
    CSortedIndex index(100, true);
    ASSERT_TRUE(index.IsInitialized());
    for (uint32_t k : {5u, 1u, 3u})
        EXPECT_EQ(index.Insert(k, 0, k * 10), 0);
    EXPECT_EQ(Keys(index), (std::vector<uint64_t>{1, 3, 5}));
    // The last of three entries is at position 2, so stepping on from 3 must report the end.
    uint32_t i = 3, value = 0;
    uint64_t key = 0;
    EXPECT_FALSE(index.GetNext(i, key, value));

    value = 99;
    EXPECT_TRUE(index.Find(3, 0, &value));
    EXPECT_EQ(value, 30u);
    EXPECT_FALSE(index.Find(4, 0, &value));
    EXPECT_EQ(value, 0u);   // zeroIfMissing

    // On a miss FindIndex gives the position where the key would be inserted: 4 belongs before 5
    // at position 2, 0 at the front, and 9 behind the last entry, at position 3.
    uint32_t pos = 0;
    EXPECT_TRUE(index.FindIndex(5, &pos));
    EXPECT_EQ(pos, 2u);
    EXPECT_FALSE(index.FindIndex(4, &pos));
    EXPECT_EQ(pos, 2u);
    EXPECT_FALSE(index.FindIndex(0, &pos));
    EXPECT_EQ(pos, 0u);
    EXPECT_FALSE(index.FindIndex(9, &pos));
    EXPECT_EQ(pos, 3u);

    EXPECT_EQ(index.Insert(3, 0, 7), 0);   // an existing key takes the new value
    EXPECT_EQ(index.Count(), 3u);
    EXPECT_TRUE(index.Remove(1, 0));
    EXPECT_FALSE(index.Remove(1, 0));
    EXPECT_EQ(Keys(index), (std::vector<uint64_t>{3, 5}));
    index.Clear();
    EXPECT_EQ(index.Count(), 0u);
    EXPECT_FALSE(index.Find(3, 0, &value));
}

TEST(SortedIndex, AscendingRunsAreAppendedWholeAndOthersRefused)
{
    CSortedIndex index(2, true);
    ASSERT_TRUE(index.Reserve(1000));
    EXPECT_GE(index.Capacity(), 1000u);
    // The fields are low word, high word, value. The third entry still rises although its low word
    // is only 1, because its high word makes the key 4294967297.
    const SortedIndexEntry run[] = {{2, 0, 20}, {7, 0, 70}, {1, 1, 11}};
    EXPECT_EQ(index.AppendSorted(run, 3), CSortedIndex::kInserted);
    EXPECT_EQ(Keys(index), (std::vector<uint64_t>{2, 7, (1ull << 32) | 1}));
    uint32_t value = 0;
    EXPECT_TRUE(index.Find(7, 0, &value));
    EXPECT_EQ(value, 70u);
    // Not above the last key, or not rising: nothing is appended.
    const SortedIndexEntry below[] = {{9, 1, 1}, {5, 0, 5}};
    // Both refused runs begin with a key above the last one stored and break the order at their
    // second entry. The count staying at 3 shows that a good first entry is not kept on its own.
    const SortedIndexEntry twice[] = {{9, 1, 1}, {9, 1, 2}};
    EXPECT_EQ(index.AppendSorted(below, 2), CSortedIndex::kNotAscending);
    EXPECT_EQ(index.AppendSorted(twice, 2), CSortedIndex::kNotAscending);
    EXPECT_EQ(index.Count(), 3u);
    // Keys in ascending order still go through Insert the same way.
    EXPECT_EQ(index.Insert(3, 1, 31), CSortedIndex::kInserted);
    EXPECT_EQ(index.Insert(0, 0, 0), CSortedIndex::kInserted);
    EXPECT_EQ(Keys(index), (std::vector<uint64_t>{0, 2, 7, (1ull << 32) | 1, (1ull << 32) | 3}));
}

TEST(SortedIndex, MissingKeyLeavesValueWithoutZeroIfMissing)
{
    CSortedIndex index(10, false);
    uint32_t value = 42;
    EXPECT_FALSE(index.Find(1, 0, &value));
    EXPECT_EQ(value, 42u);
}

// A signed comparison would put the key with the top bit set first, and a comparison of low words
// alone would put 0x100000000 before 7.
TEST(SortedIndex, KeysCompareAsUnsigned64Bit)
{
    CSortedIndex index(10, true);
    index.Insert(0, 1, 1);            // 0x100000000
    index.Insert(0xFFFFFFFF, 0, 2);
    index.Insert(0, 0x80000000, 3);   // top bit set
    index.Insert(7, 0, 4);
    EXPECT_EQ(Keys(index), (std::vector<uint64_t>{7, 0xFFFFFFFFull, 0x100000000ull, 0x8000000000000000ull}));
}

TEST(SortedIndex, GrowsByTwoBelowTwentyThenByATenth)
{
    // An insert grows the array when count + 3 exceeds the capacity. With 16 entries in 18 places,
    // 19 is above 18 and two are added, giving 20. With 9998 in 10000, 10001 is above 10000 and a
    // tenth is added, giving 11000.
    struct Case { unsigned capacity; uint32_t insertsBefore; uint32_t grown; };
    for (Case c : {Case{18, 16, 20}, Case{10000, 9998, 11000}}) {
        CSortedIndex index(c.capacity, true);
        // The keys are even, so key 1 later lands between 0 and 2 and the entries behind it must
        // move while the array grows. The last one is then looked up: for 16 inserts, key 30 with
        // value 15.
        for (uint32_t k = 0; k < c.insertsBefore; ++k)
            ASSERT_EQ(index.Insert(k * 2, 0, k), 0);
        EXPECT_EQ(index.Capacity(), c.capacity);
        EXPECT_EQ(index.Insert(1, 0, 0), 0);
        EXPECT_EQ(index.Capacity(), c.grown);
        uint32_t value = 0;
        EXPECT_TRUE(index.Find((c.insertsBefore - 1) * 2, 0, &value));   // entries kept
        EXPECT_EQ(value, c.insertsBefore - 1);
    }
}

TEST(SortedIndex, RefusesWithoutArrayOrWhenItCannotGrow)
{
    CSortedIndex none(0, true);
    EXPECT_FALSE(none.IsInitialized());
    EXPECT_EQ(none.Insert(1, 0, 1), CSortedIndex::kNoArray);
    uint32_t value = 5;
    EXPECT_FALSE(none.Find(1, 0, &value));

    // 4800 bytes: a block of its own, above the recycled sizes.
    CSortedIndex index(400, true);
    for (uint32_t k = 0; k < 398; ++k)
        ASSERT_EQ(index.Insert(k, 0, k), 0);
    // The next insert must grow the array (count + 3 above 400); the pool has nothing more.
    g_MemoryAllocation.SetSystemLimit(g_MemoryAllocation.UsedBytes() + g_MemoryAllocation.FreeBytes());
    EXPECT_EQ(index.Insert(1000, 0, 3), CSortedIndex::kCannotGrow);
    // The allocator is a global shared with the other tests, so the limit has to be lifted again.
    // The same insert then succeeds and the capacity rises by a tenth, from 400 to 440.
    g_MemoryAllocation.SetSystemLimit(0);
    EXPECT_EQ(index.Count(), 398u);
    EXPECT_FALSE(index.Find(1000, 0, &value));
    EXPECT_EQ(index.Insert(1000, 0, 3), 0);
    EXPECT_EQ(index.Capacity(), 440u);
}

TEST_F(SortedIndexFileTest, SavesAndLoadsInKeyOrder)
{
    {
        CSortedIndex index(m_name, 10, true);
        EXPECT_TRUE(index.IsClean());
        index.Insert(30, 0, 3);
        index.Insert(10, 1, 1);
        index.Insert(20, 0, 2);
        EXPECT_FALSE(index.IsClean());
        EXPECT_TRUE(index.Flush());
        EXPECT_TRUE(index.IsClean());
    }
    std::string bytes = ReadFile();
    ASSERT_EQ(bytes.size(), 9u + 36u);
    // The header holds the magic with its low byte first, the zero flag and the count 3. With
    // three entries of 12 bytes the file has 45 bytes.
    EXPECT_EQ(bytes.substr(0, 9), std::string("\x32\x46\x99\x21\x00\x03\x00\x00\x00", 9));
    // The first entry is key 20 (0x14) with value 2. The key inserted with low word 10 has high
    // word 1, so it sorts last.
    EXPECT_EQ(bytes.substr(9, 12), std::string("\x14\0\0\0\0\0\0\0\x02\0\0\0", 12));

    CSortedIndex loaded(m_name, 2, true);   // more entries than capacity: the array grows
    EXPECT_EQ(Keys(loaded), (std::vector<uint64_t>{20, 30, 0x10000000Aull}));
    EXPECT_EQ(loaded.Capacity(), 5u);
    uint32_t value = 0;
    EXPECT_TRUE(loaded.Find(10, 1, &value));
    EXPECT_EQ(value, 1u);
}

TEST_F(SortedIndexFileTest, UnchangedValueLeavesIndexCleanSoFlushWritesNothing)
{
    WriteFile(CSortedIndex::kFileMagic, 3, {{1, 0, 10}, {2, 0, 20}, {3, 0, 30}});
    CSortedIndex index(m_name, 10, true);
    EXPECT_EQ(index.Count(), 3u);
    // With the file gone, a write by Flush shows up as the file coming back.
    unlink(m_path.c_str());
    EXPECT_EQ(index.Insert(2, 0, 20, false), 0);
    EXPECT_TRUE(index.IsClean());
    EXPECT_TRUE(index.Flush());
    EXPECT_FALSE(FileExists());
    EXPECT_EQ(index.Insert(2, 0, 20, true), 0);   // forceModified
    EXPECT_FALSE(index.IsClean());
    EXPECT_TRUE(index.Flush());
    EXPECT_TRUE(FileExists());
}

TEST_F(SortedIndexFileTest, DamagedFilesAreRefused)
{
    // The deleted field tells what loading does to the file. One without the right magic is
    // removed, while one that has the magic but a bad header, count or order stays on disk. In
    // both cases no entry is taken over, not even the good ones before the damage.
    struct Case {
        const char* what;
        uint32_t magic, count;
        std::vector<SortedIndexEntry> entries;
        int cut;
        bool deleted;
    };
    const std::vector<Case> cases = {
        {"wrong magic", 0x12345678, 1, {{1, 0, 1}}, 0, true},
        {"shorter than the magic", CSortedIndex::kFileMagic, 0, {}, 7, true},
        {"header cut short", CSortedIndex::kFileMagic, 0, {}, 2, false},
        {"count above the entries", CSortedIndex::kFileMagic, 3, {{1, 0, 1}, {2, 0, 2}}, 0, false},
        {"huge count", CSortedIndex::kFileMagic, 0xFFFFFFFF, {{1, 0, 1}}, 0, false},
        {"count below the entries", CSortedIndex::kFileMagic, 1, {{1, 0, 1}, {2, 0, 2}}, 0, false},
        {"entry cut short", CSortedIndex::kFileMagic, 2, {{1, 0, 1}, {2, 0, 2}}, 5, false},
        {"out of order", CSortedIndex::kFileMagic, 3, {{1, 0, 1}, {3, 0, 3}, {2, 0, 2}}, 0, false},
        {"duplicate key", CSortedIndex::kFileMagic, 2, {{1, 0, 1}, {1, 0, 2}}, 0, false},
    };
    for (const Case& c : cases) {
        WriteFile(c.magic, c.count, c.entries, c.cut);
        CSortedIndex index(m_name, 10, true);
        EXPECT_TRUE(index.IsInitialized()) << c.what;
        EXPECT_EQ(index.Count(), 0u) << c.what;
        EXPECT_EQ(FileExists(), !c.deleted) << c.what;
        EXPECT_EQ(index.Insert(5, 0, 5), 0) << c.what;   // the index works on from empty
    }
}

TEST_F(SortedIndexFileTest, NonZeroFlagSkipsTheEntries)
{
    WriteFile(CSortedIndex::kFileMagic, 1, {{1, 0, 1}});
    {
        std::fstream f(m_path, std::ios::in | std::ios::out | std::ios::binary);
        // Offset 4 is the flag byte, right behind the four bytes of the magic. Opening with both
        // in and out keeps the rest of the file, so magic, count and entry stay valid and only the
        // flag can cause the empty index.
        f.seekp(4);
        f.put(1);
    }
    CSortedIndex index(m_name, 10, true);
    EXPECT_EQ(index.Count(), 0u);
}

TEST_F(SortedIndexFileTest, FailedWriteIsReportedAndStaysChanged)
{
    // The folder in this path is not created, so Flush can't write. The index has to stay changed,
    // or the unsaved entry would look as if it were on disk.
    CSortedIndex index("/RamDisk/missing-folder/CardSyncs.DAT", 10, true);
    index.Insert(1, 0, 1);
    EXPECT_FALSE(index.Flush());
    EXPECT_FALSE(index.IsClean());
}
