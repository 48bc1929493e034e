/*
 * Keeps tagged messages in arrival order in a fixed block of nodes mapped once by the constructor.
 * Push takes a node from the free list, or else the next untouched one counted by m_fresh, and
 * appends it to the used list; Remove moves it back. First and Find return pointers into the block
 * and leave the message queued, so such a pointer holds its message only until that is removed,
 * and none may be used after FreeAll.
 */
#include "platform/CQueue.h"

#include <sys/mman.h>
#include "platform/BoundedMemory.h"
#include "platform/DebugLog.h"
#include "platform/MutexLocker.h"

void CQueue::List::Append(CQueueNode* node)
{
    node->next = nullptr;
    node->previous = tail;
    if (tail != nullptr)
        tail->next = node;
    else
        head = node;
    tail = node;
}

void CQueue::List::Unlink(CQueueNode* node)
{
    if (node->previous != nullptr)
        node->previous->next = node->next;
    else
        head = node->next;
    if (node->next != nullptr)
        node->next->previous = node->previous;
    else
        tail = node->previous;
    node->previous = node->next = nullptr;
}

CQueueNode* CQueue::List::TakeHead()
{
    CQueueNode* node = head;
    // Unlink also moves head on and clears the node's links, so the node can join another list.
    if (node != nullptr)
        Unlink(node);
    return node;
}

namespace {

size_t BlockBytes(uint32_t nodes)
{
    return static_cast<size_t>(nodes) * sizeof(CQueueNode);
}

}  // namespace

CQueue::CQueue(int capacity) : m_count(0), m_nodes(nullptr), m_nodeCount(0), m_fresh(0), m_lock(false)
{
    if (capacity < 0)
        capacity = 0;
    // One node more than asked for, and Push can use all of them: capacity 10 holds 11 messages, a
    // negative one holds 1. Converting before adding keeps the largest int from overflowing.
    const uint32_t nodes = static_cast<uint32_t>(capacity) + 1;
    // Anonymous pages read as zeros and take memory when first written.
    void* block = mmap(nullptr, BlockBytes(nodes), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (block == MAP_FAILED) {
        ZR5_LOG(3, "queue of %d messages: out of memory\n", capacity);
        // Leaves m_nodeCount at 0, so each later Push returns null instead of touching memory.
        return;
    }
    m_nodes = static_cast<CQueueNode*>(block);
    m_nodeCount = nodes;
}

CQueue::~CQueue()
{
    FreeAll();
}

CQueueNode* CQueue::Push(const void* data, unsigned length, uint16_t tag)
{
    if (length > CQueueNode::kDataSize || (length > 0 && data == nullptr))
        return nullptr;
    MutexLocker lock(m_lock);
    // Freed nodes are reused first, so pages of the block that were never needed stay unwritten.
    CQueueNode* node = m_free.TakeHead();
    if (node == nullptr && m_fresh < m_nodeCount)
        node = &m_nodes[m_fresh++];
    if (node == nullptr)
        return nullptr;
    if (length > 0)
        kmemcpy_s(node->data, sizeof(node->data), data, length);
    node->length = length;
    node->tag = tag;
    m_used.Append(node);
    m_count++;
    return node;
}

CQueueNode* CQueue::First()
{
    MutexLocker lock(m_lock);
    return m_used.head;
}

CQueueNode* CQueue::FindLocked(uint16_t tag)
{
    // Runs from the oldest message, so with duplicate tags the earliest one is found, and Remove
    // takes out just that one. The caller must hold m_lock.
    for (CQueueNode* n = m_used.head; n != nullptr; n = n->next)
        if (n->tag == tag)
            return n;
    return nullptr;
}

CQueueNode* CQueue::Find(uint16_t tag)
{
    MutexLocker lock(m_lock);
    return FindLocked(tag);
}

bool CQueue::Remove(uint16_t tag)
{
    MutexLocker lock(m_lock);
    CQueueNode* node = FindLocked(tag);
    if (node == nullptr)
        return false;
    m_used.Unlink(node);
    m_free.Append(node);
    m_count--;
    return true;
}

uint32_t CQueue::Count()
{
    MutexLocker lock(m_lock);
    return m_count;
}

bool CQueue::IsEmpty()
{
    return Count() == 0;
}

void CQueue::FreeAll()
{
    MutexLocker lock(m_lock);
    // The lists are emptied along with the block because their nodes live inside it.
    m_used = List();
    m_free = List();
    if (m_nodes != nullptr)
        munmap(m_nodes, BlockBytes(m_nodeCount));
    m_nodes = nullptr;
    // With no nodes left, Push fails from here on and a second FreeAll, such as the destructor's,
    // unmaps nothing.
    m_nodeCount = 0;
    m_fresh = 0;
    m_count = 0;
}
