// A bounded queue of tagged messages of up to 512 bytes. Every node is taken
// at construction, in one block of address space whose pages the system
// backs only once a node is first used (a queue that never fills costs only
// what it holds at its fullest); pushing and removing never allocate.
#pragma once
#include <cstdint>
#include "platform/PThreadMutex.h"

struct CQueueNode {
    static constexpr unsigned kDataSize = 512;
    CQueueNode* previous;
    uint8_t data[kDataSize];
    uint32_t length;
    uint16_t tag;
    CQueueNode* next;
};

class CQueue {
public:
    // Takes capacity + 1 nodes; when they cannot be had the queue keeps none.
    explicit CQueue(int capacity);
    ~CQueue();
    CQueue(const CQueue&) = delete;
    CQueue& operator=(const CQueue&) = delete;

    // Copies the message into a free node at the tail; null when the message
    // is longer than 512 bytes or no node is free.
    CQueueNode* Push(const void* data, unsigned length, uint16_t tag);
    // The oldest node, or null.
    CQueueNode* First();
    // The oldest node with that tag, or null.
    CQueueNode* Find(uint16_t tag);
    // The oldest node with that tag goes back to the free list.
    bool Remove(uint16_t tag);
    uint32_t Count();
    bool IsEmpty();
    // Gives every node back to the system; the queue takes nothing afterwards.
    void FreeAll();

private:
    struct List {
        CQueueNode* head = nullptr;
        CQueueNode* tail = nullptr;
        void Append(CQueueNode* node);
        void Unlink(CQueueNode* node);
        CQueueNode* TakeHead();
    };
    CQueueNode* FindLocked(uint16_t tag);

    uint32_t m_count;
    List m_used;
    List m_free;         // nodes used before and given back
    CQueueNode* m_nodes; // the block of every node
    uint32_t m_nodeCount;
    uint32_t m_fresh;    // nodes never used start here
    PThreadMutex m_lock;
};
