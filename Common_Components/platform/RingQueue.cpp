/*
 * Keeps a first-in, first-out queue of pool-allocated payload copies in a circular array that can
 * grow while in use and shrink once it empties. Pushes write at m_write, peeks and pops work at
 * m_read, and Next wraps both indexes. Equal indexes mean empty, so one slot always stays unused.
 * The queue operations take m_lock themselves, while MakeRoom, Grow and Shrink expect their caller
 * to hold it.
 */
#include "platform/RingQueue.h"

#include "platform/BoundedMemory.h"
#include "platform/DebugLog.h"
#include "platform/MutexLocker.h"

RingQueue::RingQueue(int kind, int initialCapacity, int growStep, int maximum, const char* /*saveFile*/,
                     CMemoryAllocation* pool)
    : m_initialised(0), m_write(0), m_read(0), m_maximum(maximum), m_capacity(0), m_initialCapacity(0),
      m_ready(false), m_entries(nullptr), m_kind(kind), m_growStep(growStep > 0 ? growStep : 0),
      m_entrySize(sizeof(RingQueueBuffer)), m_pool(pool != nullptr ? pool : &g_MemoryAllocation), m_lock(false)
{
    if (initialCapacity <= 0 || maximum <= 0)
        return;
    // Clipped to the maximum: 64 asked with a maximum of 16 gives 16 slots, which hold 15 entries.
    m_capacity = m_initialCapacity = initialCapacity < maximum ? initialCapacity : maximum;
    m_entries = static_cast<RingQueueBuffer*>(m_pool->Allocate(m_capacity * m_entrySize));
    if (m_entries == nullptr) {
        ZR5_LOG(3, "ring of %d entries: out of memory", m_capacity);
        m_capacity = 0;
        return;
    }
    m_ready = true;
    m_initialised = 1;
}

RingQueue::~RingQueue()
{
    {
        // Pushes are refused from here on, while Pop ignores m_ready and can still drain the ring.
        // The block ends the lock before the loop, since Pop takes it itself.
        MutexLocker lock(m_lock);
        m_ready = false;
    }
    // Passing true keeps Pop from allocating a smaller array that would be freed right away.
    while (Pop(true) != 0) {
    }
    m_pool->Free(m_entries);
    m_entries = nullptr;
}

bool RingQueue::Grow()
{
    int grown = m_capacity + m_growStep;
    RingQueueBuffer* entries = nullptr;
    // With a step of 0 entries stays null, so the ring keeps its size.
    if (m_growStep > 0)
        entries = static_cast<RingQueueBuffer*>(m_pool->Allocate(static_cast<unsigned>(grown) * m_entrySize));
    if (entries == nullptr)
        return false;
    // Copies in queue order and so unwraps the ring: with capacity 4, read 2 and write 1, slots 2,
    // 3, 0 become 0, 1, 2. Next wraps by m_capacity, so the new capacity may be set only after
    // this loop.
    int n = 0;
    for (int i = m_read; i != m_write; i = Next(i))
        entries[n++] = m_entries[i];
    m_pool->Free(m_entries);
    m_entries = entries;
    m_capacity = grown;
    m_read = 0;
    m_write = n;
    return true;
}

bool RingQueue::MakeRoom()
{
    // Filling the last free slot would make the indexes equal, which reads as empty.
    if (Next(m_write) != m_read)
        return true;
    if (m_capacity >= m_maximum) {
        ZR5_LOG(3, "ring full at %d entries: entry refused", m_capacity - 1);
        return false;
    }
    if (!Grow()) {
        // The queued entries stay where they are; only the new one is refused.
        ZR5_LOG(3, "ring of %d entries cannot grow: entry refused", m_capacity);
        return false;
    }
    return true;
}

uint32_t RingQueue::PushBuffer(const RingQueueBuffer& entry)
{
    if (m_kind != kBufferEntries)
        return kRefused;
    MutexLocker lock(m_lock);
    if (!m_ready) {
        ZR5_LOG(3, "ring not ready: entry refused");
        return kRefused;
    }
    if (!MakeRoom())
        return kFull;
    // An entry without size or data is still queued, as a size of 0 with a null pointer.
    RingQueueBuffer stored = {0, nullptr};
    if (entry.size > 0 && entry.data != nullptr) {
        stored.data = m_pool->Allocate(entry.size);
        if (stored.data == nullptr) {
            ZR5_LOG(3, "ring: no memory for an entry of %u bytes: entry refused", entry.size);
            return kRefused;
        }
        kmemcpy_s(stored.data, entry.size, entry.data, entry.size);
        stored.size = entry.size;
    }
    // The queue changes only now, after every step that can fail.
    m_entries[m_write] = stored;
    m_write = Next(m_write);
    return kStored;
}

uint32_t RingQueue::PeekBuffer(RingQueueBuffer* out, bool force)
{
    if (m_kind != kBufferEntries || out == nullptr)
        return 0;
    MutexLocker lock(m_lock);
    if ((!m_ready && !force) || m_entries == nullptr || m_read == m_write)
        return 0;
    *out = m_entries[m_read];
    return 1;
}

void RingQueue::Shrink()
{
    // Pop calls this only when the ring is empty and both indexes are 0, so there is nothing to
    // copy.
    RingQueueBuffer* entries =
        static_cast<RingQueueBuffer*>(m_pool->Allocate(static_cast<unsigned>(m_initialCapacity) * m_entrySize));
    if (entries == nullptr)
        return;   // keeps the grown array and stays usable
    m_pool->Free(m_entries);
    m_entries = entries;
    m_capacity = m_initialCapacity;
}

uint32_t RingQueue::Pop(bool keepCapacity)
{
    MutexLocker lock(m_lock);
    if (m_entries == nullptr || m_read == m_write)
        return 0;
    m_pool->Free(m_entries[m_read].data);
    m_entries[m_read] = RingQueueBuffer{0, nullptr};
    m_read = Next(m_read);
    if (m_read == m_write) {
        m_read = m_write = 0;
        if (!keepCapacity && m_capacity > m_initialCapacity)
            Shrink();
    }
    return 1;
}

int RingQueue::Count()
{
    MutexLocker lock(m_lock);
    if (m_capacity == 0)
        return 0;
    // When wrapped, with capacity 8, read 6 and write 2, the count is 8 - 6 + 2 = 4.
    return m_write >= m_read ? m_write - m_read : m_capacity - m_read + m_write;
}

int RingQueue::Capacity()
{
    MutexLocker lock(m_lock);
    return m_capacity;
}
