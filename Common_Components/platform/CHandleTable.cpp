/*
 * Keeps two maps that mirror each other, handle to object and object to handle, and changes both
 * under one lock. The table stores bare pointers and deletes no object, so an owner must
 * unregister before it goes away, or Lookup keeps returning its old address.
 */
#include "platform/CHandleTable.h"

#include "platform/MutexLocker.h"

CHandleTable::CHandleTable() : m_lock(false), m_next(1) {}

CHandleTable& CHandleTable::Instance()
{
    static CHandleTable table;
    return table;
}

uint32_t CHandleTable::Register(void* object)
{
    if (object == nullptr)
        return 0;
    MutexLocker lock(m_lock);
    auto known = m_handles.find(object);
    if (known != m_handles.end())
        return known->second;
    // Matters after the counter wraps: once 0xFFFFFFFF is given out, m_next is 0, so the loop
    // moves on to 1, or to 2 while 1 is still in use.
    while (m_next == 0 || m_objects.count(m_next) != 0)
        m_next++;
    uint32_t handle = m_next++;
    m_objects[handle] = object;
    m_handles[object] = handle;
    return handle;
}

void* CHandleTable::Lookup(uint32_t handle)
{
    MutexLocker lock(m_lock);
    auto it = m_objects.find(handle);
    return it != m_objects.end() ? it->second : nullptr;
}

uint32_t CHandleTable::HandleOf(void* object)
{
    MutexLocker lock(m_lock);
    auto it = m_handles.find(object);
    return it != m_handles.end() ? it->second : 0;
}

bool CHandleTable::Unregister(uint32_t handle)
{
    MutexLocker lock(m_lock);
    auto it = m_objects.find(handle);
    if (it == m_objects.end())
        return false;
    // Goes first, because its key is read from the entry that the next line destroys.
    m_handles.erase(it->second);
    m_objects.erase(it);
    return true;
}

bool CHandleTable::Unregister(void* object)
{
    uint32_t handle = HandleOf(object);
    return handle != 0 && Unregister(handle);
}

uint32_t CHandleTable::Count()
{
    MutexLocker lock(m_lock);
    return static_cast<uint32_t>(m_objects.size());
}
