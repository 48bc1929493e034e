// Maps objects to 32-bit handles, so that records with a 32-bit owner field
// (timer messages) keep their layout on 64-bit builds. Handles are never 0
// and are not reused while the counter has not wrapped, so a late message
// for an unregistered object finds nothing instead of another object.
#pragma once
#include <cstdint>
#include <unordered_map>
#include "platform/PThreadMutex.h"

class CHandleTable {
public:
    CHandleTable();
    CHandleTable(const CHandleTable&) = delete;
    CHandleTable& operator=(const CHandleTable&) = delete;

    // The table of the process (timer owners).
    static CHandleTable& Instance();

    // The object's handle (the same one when it is registered already);
    // 0 for a null object.
    uint32_t Register(void* object);
    // The object, or null for an unknown handle.
    void* Lookup(uint32_t handle);
    // The handle of a registered object, or 0.
    uint32_t HandleOf(void* object);
    bool Unregister(uint32_t handle);
    bool Unregister(void* object);
    uint32_t Count();

private:
    PThreadMutex m_lock;
    uint32_t m_next;
    std::unordered_map<uint32_t, void*> m_objects;
    std::unordered_map<void*, uint32_t> m_handles;
};
