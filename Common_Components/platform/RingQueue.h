// A growable ring whose entries' payloads live in blocks of a memory pool.
// The controller queues its fired timer messages in one (kind 3, buffer
// entries); the timer threads push, the Execute thread peeks and pops.
#pragma once
#include <cstdint>
#include "platform/CMemoryAllocation.h"
#include "platform/PThreadMutex.h"

// One buffer entry: a payload of size bytes (owned by the ring once pushed).
struct RingQueueBuffer {
    uint32_t size;
    void* data;
};

class RingQueue {
public:
    static constexpr int kBufferEntries = 3;

    // Push results.
    static constexpr uint32_t kRefused = 0;   // not ready, wrong kind, or no memory for the payload
    static constexpr uint32_t kStored = 1;
    static constexpr uint32_t kFull = 2;      // at its maximum, or it could not grow

    // An initial capacity or maximum of 0 leaves the ring uninitialised. The
    // save file is accepted for the constructor's form; no ring keeps one.
    RingQueue(int kind, int initialCapacity, int growStep, int maximum, const char* saveFile,
              CMemoryAllocation* pool);
    ~RingQueue();
    RingQueue(const RingQueue&) = delete;
    RingQueue& operator=(const RingQueue&) = delete;

    bool IsInitialized() const { return m_initialised != 0; }

    // Copies the payload into a new pool block and appends the entry.
    // A refusal is logged; nothing already queued is ever dropped.
    uint32_t PushBuffer(const RingQueueBuffer& entry);
    // The oldest entry (its payload stays owned by the ring); 0 when empty.
    uint32_t PeekBuffer(RingQueueBuffer* out, bool force);
    // Frees the oldest entry's payload; a grown ring that empties shrinks
    // back to its initial capacity unless keepCapacity is set.
    uint32_t Pop(bool keepCapacity);

    int Count();
    int Capacity();

private:
    bool MakeRoom();
    bool Grow();
    void Shrink();
    int Next(int index) const { return index + 1 >= m_capacity ? 0 : index + 1; }

    uint8_t m_initialised;
    int m_write;
    int m_read;
    int m_maximum;
    int m_capacity;
    int m_initialCapacity;
    bool m_ready;
    RingQueueBuffer* m_entries;
    int m_kind;
    int m_growStep;
    uint32_t m_entrySize;
    CMemoryAllocation* m_pool;
    PThreadMutex m_lock;
};
