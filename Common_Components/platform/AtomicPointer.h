#pragma once
#include <atomic>

// A process-wide pointer that threads read while another thread sets it:
// used like a plain pointer, stored and loaded atomically.
template <class T>
class AtomicPointer {
public:
    constexpr explicit AtomicPointer(T* value = nullptr) : m_value(value) {}
    AtomicPointer(const AtomicPointer&) = delete;
    AtomicPointer& operator=(const AtomicPointer&) = delete;
    AtomicPointer& operator=(T* value)
    {
        m_value.store(value);
        return *this;
    }
    operator T*() const { return m_value.load(); }
    T* operator->() const { return m_value.load(); }
    T* get() const { return m_value.load(); }

private:
    std::atomic<T*> m_value;
};
