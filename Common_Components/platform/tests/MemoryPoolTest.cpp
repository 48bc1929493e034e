/*
 * These tests cover three containers: the block pool CMemoryAllocation, the tagged message queue
 * CQueue, and RingQueue, which takes its entry array and its payload copies from a pool passed to
 * it. The pool tests come first because the ring tests rely on its rules: sizes rounded up to 16
 * bytes, freed blocks reused, and a settable limit on system memory. The ring tests then follow
 * entries through push, peek and pop while the ring grows, wraps, shrinks or runs out of memory.
 */
#include <gtest/gtest.h>
#include <cstdlib>
#include <cstring>
#include <vector>
#include "platform/CMemoryAllocation.h"
#include "platform/CQueue.h"
#include "platform/RingQueue.h"

TEST(MemoryPool, ReusesFreedBlockFirstFitAndClearsRequestedBytes)
{
    CMemoryAllocation pool;
    auto* p = static_cast<uint8_t*>(pool.Allocate(100));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(pool.GetBlockSize(p), 112u);
    // The whole rounded block is filled, 112 bytes for the 100 requested, so that the next
    // allocation shows exactly which bytes the pool clears.
    memset(p, 0xAB, 112);
    pool.Free(p);
    EXPECT_EQ(pool.GetBlockSize(p), 0u);
    auto* q = static_cast<uint8_t*>(pool.Allocate(40));
    EXPECT_EQ(q, p);
    for (int i = 0; i < 40; ++i)
        ASSERT_EQ(q[i], 0) << i;
    // Clearing stops at the requested 40 bytes. The rest of a reused block keeps its old contents,
    // so callers must not expect zeroes beyond what they asked for.
    EXPECT_EQ(q[40], 0xAB);
    EXPECT_EQ(pool.Allocate(0), nullptr);
}

TEST(MemoryPool, LargeBlocksGoBackToTheSystem)
{
    struct Case { unsigned size; bool recycled; };
    for (Case c : {Case{4096, true}, Case{8000, false}}) {
        CMemoryAllocation pool;
        void* p = pool.Allocate(c.size);
        ASSERT_NE(p, nullptr);
        pool.Free(p);
        EXPECT_EQ(pool.FreeCount(), c.recycled ? 1u : 0u) << c.size;
        EXPECT_EQ(pool.UsedCount(), 0u);
        void* q = pool.Allocate(c.size);
        // A block that went back to the system may return at the same address or another one, so
        // the address is compared for the recycled size alone.
        if (c.recycled) {
            EXPECT_EQ(q, p);
        }
        EXPECT_EQ(pool.FreeCount(), 0u);
        pool.Free(q);
    }
}

TEST(MemoryPool, ForeignPointersAreIgnored)
{
    CMemoryAllocation pool;
    void* mine = pool.Allocate(32);
    void* foreign = malloc(32);
    pool.Free(foreign);
    pool.Free(nullptr);
    EXPECT_EQ(pool.UsedCount(), 1u);
    EXPECT_EQ(pool.GetBlockSize(foreign), 0u);
    // A refused reallocation leaves the foreign block alone, which is why it can still be released
    // with free below.
    EXPECT_EQ(pool.Reallocate(foreign, 32, 64), nullptr);
    free(foreign);
    pool.Free(mine);
    pool.Free(mine);   // a second free of the same block changes nothing
    EXPECT_EQ(pool.FreeCount(), 1u);
}

TEST(MemoryPool, ReallocateKeepsContentsAndGrowsOnlyWhenNeeded)
{
    CMemoryAllocation pool;
    // With a null block the old size decides: zero gives null, while the call below passes 1 and
    // gets a new block.
    EXPECT_EQ(pool.Reallocate(nullptr, 0, 16), nullptr);
    auto* p = static_cast<uint8_t*>(pool.Reallocate(nullptr, 1, 20));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(pool.GetBlockSize(p), 32u);
    for (int i = 0; i < 20; ++i)
        p[i] = static_cast<uint8_t>(i);
    EXPECT_EQ(pool.Reallocate(p, 20, 10), p);
    EXPECT_EQ(pool.Reallocate(p, 20, 32), p);   // the block already holds 32
    // 1000 bytes do not fit in the 32-byte block, so the contents move to one of 1008 bytes. The
    // old block then no longer counts as used, as the last check shows.
    auto* g = static_cast<uint8_t*>(pool.Reallocate(p, 20, 1000));
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(pool.GetBlockSize(g), 1008u);
    for (int i = 0; i < 20; ++i)
        ASSERT_EQ(g[i], i);
    EXPECT_EQ(pool.UsedBytes(), 1008u);
}

TEST(MemoryPool, ExhaustedPoolRefusesWithoutLosingBlocks)
{
    CMemoryAllocation pool;
    pool.SetSystemLimit(256);
    void* a = pool.Allocate(200);
    ASSERT_NE(a, nullptr);
    // The first block takes 208 bytes and this one would need 112, together 320 and over the limit
    // of 256.
    EXPECT_EQ(pool.Allocate(100), nullptr);
    EXPECT_EQ(pool.Reallocate(a, 200, 300), nullptr);
    EXPECT_EQ(pool.GetBlockSize(a), 208u);   // the old block is still in use
    pool.Free(a);
    EXPECT_EQ(pool.Allocate(100), a);        // reuse of the free block needs nothing new
}

TEST(MessageQueue, HoldsCapacityPlusOneTaggedMessages)
{
    // A queue made for 2 takes 3 messages, and the fourth push returns null.
    CQueue q(2);
    char text[512] = "abc";
    EXPECT_NE(q.Push(text, 3, 7), nullptr);
    EXPECT_NE(q.Push(text, 0, 8), nullptr);
    // 512 bytes is the largest message accepted, and the text array has that size so the copy
    // stays inside it.
    EXPECT_NE(q.Push(text, 512, 9), nullptr);
    EXPECT_EQ(q.Push(text, 1, 10), nullptr);
    EXPECT_EQ(q.Count(), 3u);
    EXPECT_EQ(q.First()->tag, 7);
    EXPECT_EQ(memcmp(q.First()->data, "abc", 3), 0);
    EXPECT_EQ(q.Find(9)->length, 512u);
    EXPECT_TRUE(q.Remove(8));
    EXPECT_FALSE(q.Remove(8));
    EXPECT_NE(q.Push(text, 1, 11), nullptr);   // the removed node is free again
    EXPECT_EQ(q.First()->tag, 7);
    // FreeAll ends the use of the queue: it is empty afterwards, yet it takes no further message.
    q.FreeAll();
    EXPECT_TRUE(q.IsEmpty());
    EXPECT_EQ(q.Push(text, 1, 12), nullptr);
}

TEST(MessageQueue, RefusesOversizeMessage)
{
    // One byte over the largest message size. Neither this push nor the one with null data may
    // leave an entry behind.
    std::vector<uint8_t> big(513, 1);
    CQueue q(4);
    EXPECT_EQ(q.Push(big.data(), 513, 1), nullptr);
    EXPECT_EQ(q.Push(nullptr, 4, 1), nullptr);
    EXPECT_TRUE(q.IsEmpty());
    EXPECT_FALSE(q.Remove(1));
}

namespace {
// The controller's timer-message ring.
struct ControllerRing {
    // The pool must be declared before the ring: the ring allocates from it while being
    // constructed, and members are destroyed in reverse order, so the pool also outlives it.
    CMemoryAllocation pool;
    // It starts with 682 slots, grows by 128 and has a maximum of 692. The maximum is compared
    // with the size before growing, so one growth step may pass it.
    RingQueue ring{RingQueue::kBufferEntries, 682, 128, 692, nullptr, &pool};

    uint32_t PushNumber(uint32_t n)
    {
        uint8_t msg[18] = {};
        // The number sits in the first 4 bytes of an 18-byte message, so the order can be checked
        // when it is popped.
        memcpy(msg, &n, 4);
        return ring.PushBuffer(RingQueueBuffer{18, msg});
    }
    uint32_t PopNumber()
    {
        RingQueueBuffer b{};
        EXPECT_NE(ring.PeekBuffer(&b, false), 0u);
        EXPECT_EQ(b.size, 18u);
        uint32_t n = 0;
        // The number is copied out before Pop, because Pop gives the payload block back to the
        // pool.
        memcpy(&n, b.data, 4);
        EXPECT_EQ(ring.Pop(false), 1u);
        return n;
    }
};
}

TEST(RingQueue, GrowsOnceThenRefusesAndShrinksBackWhenEmptied)
{
    ControllerRing r;
    ASSERT_TRUE(r.ring.IsInitialized());
    // One slot stays unused, so 682 slots hold 681 entries. The next push grows the ring to 810,
    // and after 809 entries it is full because 810 is already past the maximum.
    for (uint32_t i = 0; i < 681; ++i)
        ASSERT_EQ(r.PushNumber(i), 1u) << i;
    EXPECT_EQ(r.ring.Capacity(), 682);
    EXPECT_EQ(r.PushNumber(681), 1u);
    EXPECT_EQ(r.ring.Capacity(), 810);
    for (uint32_t i = 682; i < 809; ++i)
        ASSERT_EQ(r.PushNumber(i), 1u) << i;
    EXPECT_EQ(r.PushNumber(809), RingQueue::kFull);
    EXPECT_EQ(r.ring.Count(), 809);
    for (uint32_t i = 0; i < 809; ++i)
        ASSERT_EQ(r.PopNumber(), i);
    // Popping the last entry with false returns the ring to its starting size.
    EXPECT_EQ(r.ring.Capacity(), 682);
    EXPECT_EQ(r.ring.Pop(false), 0u);
    EXPECT_EQ(r.pool.UsedCount(), 1u);   // only the entry array is left
    EXPECT_EQ(r.PushNumber(1), 1u);
}

TEST(RingQueue, GrowingKeepsOrderAcrossTheWrap)
{
    CMemoryAllocation pool;
    RingQueue ring(RingQueue::kBufferEntries, 4, 4, 6, nullptr, &pool);
    uint32_t next = 0, expect = 0;
    // The counter advances on success only, so the numbers queued have no gaps and can be compared
    // with the count of those popped.
    auto push = [&] { return ring.PushBuffer(RingQueueBuffer{4, &next}) == 1 ? (++next, true) : false; };
    auto pop = [&] {
        RingQueueBuffer b{};
        ASSERT_EQ(ring.PeekBuffer(&b, false), 1u);
        EXPECT_EQ(*static_cast<uint32_t*>(b.data), expect++);
        ring.Pop(true);
    };
    ASSERT_TRUE(push() && push() && push());
    pop();
    pop();
    // After three pushes and two pops the oldest entry is in slot 2. These two land in slots 3 and
    // 0, which leaves three entries in four slots, and the next push has to grow a wrapped ring.
    ASSERT_TRUE(push() && push());   // write index has wrapped behind the read index
    ASSERT_TRUE(push());             // grows to 8 slots
    EXPECT_EQ(ring.Capacity(), 8);
    while (ring.Count() > 0)
        pop();
    EXPECT_EQ(expect, next);
    EXPECT_EQ(ring.Capacity(), 8);   // keepCapacity
}

TEST(RingQueue, PeekOnEmptyLeavesOutputAndZeroSizedEntriesHaveNoPayload)
{
    ControllerRing r;
    // Recognisable values, so that a peek on an empty ring can be seen to leave both fields as
    // they were.
    RingQueueBuffer out{77, &r};
    EXPECT_EQ(r.ring.PeekBuffer(&out, false), 0u);
    EXPECT_EQ(out.size, 77u);
    EXPECT_EQ(out.data, &r);
    uint8_t byte = 1;
    // A zero size with data and a size with null data are both accepted, and both come back as
    // size 0 with a null pointer.
    EXPECT_EQ(r.ring.PushBuffer(RingQueueBuffer{0, &byte}), 1u);
    EXPECT_EQ(r.ring.PushBuffer(RingQueueBuffer{5, nullptr}), 1u);
    for (int i = 0; i < 2; ++i) {
        ASSERT_EQ(r.ring.PeekBuffer(&out, false), 1u);
        EXPECT_EQ(out.size, 0u);
        EXPECT_EQ(out.data, nullptr);
        r.ring.Pop(false);
    }
}

TEST(RingQueue, PayloadIsCopiedSoThePosterMayReuseItsBuffer)
{
    ControllerRing r;
    uint8_t msg[18];
    memset(msg, 0x11, sizeof(msg));
    ASSERT_EQ(r.ring.PushBuffer(RingQueueBuffer{18, msg}), 1u);
    memset(msg, 0x22, sizeof(msg));
    RingQueueBuffer out{};
    ASSERT_EQ(r.ring.PeekBuffer(&out, false), 1u);
    EXPECT_NE(out.data, msg);
    EXPECT_EQ(static_cast<uint8_t*>(out.data)[17], 0x11);
}

TEST(RingQueue, RefusalsOfConstructionAndKind)
{
    struct Case { int kind, initial, maximum; bool initialised; };
    // A zero initial or maximum size leaves the ring uninitialised. An initial size above the
    // maximum is cut to it, so 10 with 4 gives 4. Kind 1 initialises but refuses buffers.
    const Case cases[] = {{3, 0, 10, false}, {3, 10, 0, false}, {3, 10, 4, true}, {1, 4, 4, true}};
    for (const Case& c : cases) {
        CMemoryAllocation pool;
        RingQueue ring(c.kind, c.initial, 8, c.maximum, nullptr, &pool);
        EXPECT_EQ(ring.IsInitialized(), c.initialised) << c.kind << " " << c.initial << " " << c.maximum;
        uint32_t v = 1;
        uint32_t expected = (c.initialised && c.kind == 3) ? 1u : 0u;
        EXPECT_EQ(ring.PushBuffer(RingQueueBuffer{4, &v}), expected);
        if (c.initialised) {
            EXPECT_EQ(ring.Capacity(), c.initial < c.maximum ? c.initial : c.maximum);
        }
    }
}

TEST(RingQueue, ExhaustedPoolRefusesTheNewEntryButKeepsQueuedOnes)
{
    CMemoryAllocation pool;
    RingQueue ring(RingQueue::kBufferEntries, 4, 64, 100, nullptr, &pool);
    uint32_t v = 0;
    // The counter lives outside the loop because it ends as 3, the value pushed later.
    for (v = 0; v < 3; ++v)
        ASSERT_EQ(ring.PushBuffer(RingQueueBuffer{4, &v}), 1u);
    // Room for no grown array (68 entries) and no further payload block.
    pool.SetSystemLimit(pool.UsedBytes() + pool.FreeBytes());
    EXPECT_EQ(ring.PushBuffer(RingQueueBuffer{4, &v}), RingQueue::kFull);
    EXPECT_EQ(ring.Count(), 3);
    // This frees a slot and one 16-byte block, so the next refusal comes from the missing payload
    // memory and not from a full ring.
    ASSERT_EQ(ring.Pop(true), 1u);
    EXPECT_EQ(ring.PushBuffer(RingQueueBuffer{40, &v}), RingQueue::kRefused);   // no block of 48 bytes
    EXPECT_EQ(ring.PushBuffer(RingQueueBuffer{4, &v}), 1u);                      // the freed 16-byte block
    // Entry 0 was popped above. The refused pushes left nothing between the others.
    for (uint32_t expect : {1u, 2u, 3u}) {
        RingQueueBuffer b{};
        ASSERT_EQ(ring.PeekBuffer(&b, false), 1u);
        EXPECT_EQ(*static_cast<uint32_t*>(b.data), expect);
        ring.Pop(false);
    }
}
