// The process-wide block pool. Small blocks are recycled instead of going
// back to the system, so that long-running allocation churn (web pages, host
// links, definitions) does not fragment the system heap.
#pragma once
#include <cstdint>
#include "platform/PThreadMutex.h"

struct MemoryBlock {
    MemoryBlock* previous;
    MemoryBlock* next;
    uint32_t size;   // the request rounded up to a multiple of 16
    void* data;      // system memory
};

class CMemoryAllocation {
public:
    // Blocks above this size go back to the system when freed.
    static constexpr uint32_t kMaxRecycledSize = 4096;

    CMemoryAllocation();
    virtual ~CMemoryAllocation();   // gives every block back to the system
    CMemoryAllocation(const CMemoryAllocation&) = delete;
    CMemoryAllocation& operator=(const CMemoryAllocation&) = delete;

    // First fit from the free list (its first size bytes cleared), else a new
    // block from the system (cleared). Null for size 0 or no memory.
    virtual void* Allocate(unsigned size);
    // A pointer the pool did not hand out is ignored.
    void Free(void* p);
    // The rounded size of a used block; 0 for a pointer the pool did not hand out.
    uint32_t GetBlockSize(void* p);
    // Grows a used block (contents kept). Null when a size is 0, when p is not
    // a used block of the pool or the system cannot resize it; p itself when
    // it is already large enough.
    void* Reallocate(void* p, unsigned oldSize, unsigned newSize);
    void ReleaseAll();

    // Upper bound on the bytes the pool holds from the system (used and free
    // blocks together); 0 = no bound. A request beyond it fails like a system
    // without memory.
    void SetSystemLimit(uint32_t bytes);

    uint32_t UsedCount();
    uint32_t FreeCount();
    uint32_t UsedBytes();
    uint32_t FreeBytes();

private:
    static uint32_t RoundUp(unsigned size);
    MemoryBlock* FindUsed(void* p);
    bool WithinLimit(uint64_t extraBytes) const;
    static void Unlink(MemoryBlock*& head, MemoryBlock* block);
    static void PushHead(MemoryBlock*& head, MemoryBlock* block);

    PThreadMutex m_lock;
    MemoryBlock* m_used;
    MemoryBlock* m_free;
    uint32_t m_usedCount;
    uint32_t m_freeCount;
    uint32_t m_usedBytes;
    uint32_t m_freeBytes;
    uint32_t m_limit;
};

// The one pool of the program.
extern CMemoryAllocation g_MemoryAllocation;
