/*
 * Serves memory from two linked lists of block headers, used and free, whose counts and byte
 * totals change together with the lists under m_lock. Allocate moves a fitting free block to the
 * used list or gets a new one from the system; Free moves small blocks back and releases large
 * ones. Headers are allocated apart from the data, so a block is found by searching the used list
 * for its data pointer, and the cost of Free grows with the number of used blocks.
 */
#include "platform/CMemoryAllocation.h"

#include <cstdlib>
#include <initializer_list>
#include <cstring>
#include <new>
#include "platform/MutexLocker.h"

// Constructed before and destroyed after every ordinary static object, so
// that static users of the pool never outlive it.
CMemoryAllocation g_MemoryAllocation __attribute__((init_priority(101)));

CMemoryAllocation::CMemoryAllocation()
    : m_lock(false), m_used(nullptr), m_free(nullptr), m_usedCount(0), m_freeCount(0), m_usedBytes(0),
      m_freeBytes(0), m_limit(0)
{
}

CMemoryAllocation::~CMemoryAllocation()
{
    ReleaseAll();
}

uint32_t CMemoryAllocation::RoundUp(unsigned size)
{
    // Adds in 64 bits so that the sum cannot wrap: 20 becomes 35 and then 32, while 32 becomes 47
    // and stays 32.
    return static_cast<uint32_t>((static_cast<uint64_t>(size) + 15u) & ~static_cast<uint64_t>(15u));
}

void CMemoryAllocation::Unlink(MemoryBlock*& head, MemoryBlock* block)
{
    if (block->previous != nullptr)
        block->previous->next = block->next;
    else
        head = block->next;
    if (block->next != nullptr)
        block->next->previous = block->previous;
    block->previous = nullptr;
    block->next = nullptr;
}

void CMemoryAllocation::PushHead(MemoryBlock*& head, MemoryBlock* block)
{
    block->previous = nullptr;
    block->next = head;
    if (head != nullptr)
        head->previous = block;
    head = block;
}

bool CMemoryAllocation::WithinLimit(uint64_t extraBytes) const
{
    if (m_limit == 0)
        return true;
    // Free blocks count too, since they are still held from the system. With a limit of 4096 and
    // 4000 bytes held, 96 more pass and 112 are refused.
    return static_cast<uint64_t>(m_usedBytes) + m_freeBytes + extraBytes <= m_limit;
}

MemoryBlock* CMemoryAllocation::FindUsed(void* p)
{
    for (MemoryBlock* b = m_used; b != nullptr; b = b->next)
        if (b->data == p)
            return b;
    return nullptr;
}

void* CMemoryAllocation::Allocate(unsigned size)
{
    // 0xFFFFFFF0 is the largest multiple of 16 that fits in 32 bits; one byte more would round up
    // to 2^32 and be cut to 0.
    if (size == 0 || size > 0xFFFFFFF0u)
        return nullptr;
    MutexLocker lock(m_lock);
    for (MemoryBlock* b = m_free; b != nullptr; b = b->next) {
        if (b->size >= size) {
            Unlink(m_free, b);
            m_freeCount--;
            m_freeBytes -= b->size;
            // Clears only the requested bytes: a 64-byte block reused for 20 bytes keeps its old
            // contents from byte 20 on.
            memset(b->data, 0, size);
            PushHead(m_used, b);
            m_usedCount++;
            m_usedBytes += b->size;
            return b->data;
        }
    }
    uint32_t rounded = RoundUp(size);
    // Checked only for new blocks, because a recycled one is already part of the total.
    if (!WithinLimit(rounded))
        return nullptr;
    MemoryBlock* b = new (std::nothrow) MemoryBlock();
    if (b == nullptr)
        return nullptr;
    // calloc: a large block comes as fresh zero pages from the system, so
    // clearing costs nothing until the pages are used.
    b->data = calloc(1, rounded);
    if (b->data == nullptr) {
        delete b;
        return nullptr;
    }
    b->size = rounded;
    PushHead(m_used, b);
    m_usedCount++;
    m_usedBytes += rounded;
    return b->data;
}

void CMemoryAllocation::Free(void* p)
{
    if (p == nullptr)
        return;
    MutexLocker lock(m_lock);
    // Only the used list is searched, so a block that already sits in the free list is not found
    // and cannot be linked twice.
    MemoryBlock* b = FindUsed(p);
    if (b == nullptr)
        return;
    Unlink(m_used, b);
    m_usedCount--;
    m_usedBytes -= b->size;
    // Compares the rounded size: a request of 4090 bytes occupies 4096 and is recycled, one of
    // 4097 occupies 4112 and goes back to the system.
    if (b->size > kMaxRecycledSize) {
        free(b->data);
        delete b;
        return;
    }
    PushHead(m_free, b);
    m_freeCount++;
    m_freeBytes += b->size;
}

uint32_t CMemoryAllocation::GetBlockSize(void* p)
{
    if (p == nullptr)
        return 0;
    MutexLocker lock(m_lock);
    MemoryBlock* b = FindUsed(p);
    return b != nullptr ? b->size : 0;
}

void* CMemoryAllocation::Reallocate(void* p, unsigned oldSize, unsigned newSize)
{
    if (oldSize == 0 || newSize == 0)
        return nullptr;
    if (p == nullptr)
        return Allocate(newSize);
    // Relies on the caller's oldSize: p is returned without a lookup, and the block does not
    // shrink.
    if (newSize <= oldSize)
        return p;
    if (newSize > 0xFFFFFFF0u)
        return nullptr;
    MutexLocker lock(m_lock);
    MemoryBlock* b = FindUsed(p);
    if (b == nullptr)
        return nullptr;
    // Rounding may already leave room: a block requested with 20 bytes has 32, so growing to 30
    // keeps the address.
    if (b->size >= newSize)
        return p;
    uint32_t rounded = RoundUp(newSize);
    // Only the growth counts against the limit, as the old size is in the total already.
    if (!WithinLimit(rounded - b->size))
        return nullptr;
    // The data may move, but the header stays where it is, so the list links remain valid. Bytes
    // past the old block size are not cleared.
    void* grown = realloc(b->data, rounded);
    if (grown == nullptr)
        return nullptr;   // the old block stays as it was
    m_usedBytes += rounded - b->size;
    b->data = grown;
    b->size = rounded;
    return grown;
}

void CMemoryAllocation::ReleaseAll()
{
    MutexLocker lock(m_lock);
    // Used blocks go as well, so every pointer handed out before this call becomes invalid.
    for (MemoryBlock** head : {&m_used, &m_free}) {
        while (*head != nullptr) {
            MemoryBlock* b = *head;
            *head = b->next;
            free(b->data);
            delete b;
        }
    }
    m_usedCount = m_freeCount = 0;
    m_usedBytes = m_freeBytes = 0;
}

void CMemoryAllocation::SetSystemLimit(uint32_t bytes)
{
    MutexLocker lock(m_lock);
    // Applies to later growth only: nothing is released when the new bound is below what the pool
    // already holds.
    m_limit = bytes;
}

uint32_t CMemoryAllocation::UsedCount()
{
    MutexLocker lock(m_lock);
    return m_usedCount;
}

uint32_t CMemoryAllocation::FreeCount()
{
    MutexLocker lock(m_lock);
    return m_freeCount;
}

uint32_t CMemoryAllocation::UsedBytes()
{
    MutexLocker lock(m_lock);
    return m_usedBytes;
}

uint32_t CMemoryAllocation::FreeBytes()
{
    MutexLocker lock(m_lock);
    return m_freeBytes;
}
