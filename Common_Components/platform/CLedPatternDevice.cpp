/*
 * Passes light requests to a driver through two one-entry slots, one for a pattern and one for a
 * flash. SetPattern and Flash fill a slot under m_lock, raise its pending flag and signal;
 * WriterLoop empties the slots on its own thread and calls the driver with the lock released. Open
 * stores the descriptor before it starts that thread, because the loop uses it.
 */
#include "platform/CLedPatternDevice.h"

#include <cerrno>
#include <cstring>
#include "platform/BoundedMemory.h"
#include "platform/DebugLog.h"
#include "platform/MutexLocker.h"
#include "platform/WinApi.h"

const char* LedPatternDevicePath(int index)
{
    if (index == 0)
        return "/dev/VLM10";
    if (index == 1)
        return "/dev/VLM00";
    return nullptr;
}

CLedPatternDevice::CLedPatternDevice(int index)
    : m_fd(-1), m_patternPending(false), m_pattern(), m_patternLength(0), m_flashPending(false), m_flashValue(0),
      m_stop(false), m_lock(false)
{
    if (!Open(index))
        ZR5_LOG(2, "status light %d: writer thread not started\n", index);
}

CLedPatternDevice::~CLedPatternDevice()
{
    Close();
}

bool CLedPatternDevice::Open(int index)
{
    const char* path = LedPatternDevicePath(index);
    // An unknown index or an already open device counts as success, so the constructor logs only a
    // failed thread start.
    if (path == nullptr || m_fd >= 0)
        return true;
    HANDLE fd = CreateFile(path, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING);
    if (fd == INVALID_HANDLE_VALUE)
        return true;
    m_fd = fd;
    // Has to be false before the thread starts, since WriterLoop would otherwise end at once.
    m_stop = false;
    return m_writer.Start(WriterEntry, this);
}

bool CLedPatternDevice::IsReady() const
{
    return m_fd >= 0 && m_writer.Running();
}

bool CLedPatternDevice::SetPattern(const uint32_t* words, unsigned count)
{
    if (m_fd < 0)
        return false;
    // Surplus words are cut off: 40 words give take 32 and a length of 128 bytes. A null pointer
    // or a zero count still queues a pattern, of length 0.
    unsigned take = count < kLedPatternMaxWords ? count : kLedPatternMaxWords;
    if (words == nullptr)
        take = 0;
    {
        MutexLocker lock(m_lock);
        if (take > 0)
            kmemcpy_s(m_pattern, sizeof(m_pattern), words, take * 4u);
        m_patternLength = take * 4u;
        m_patternPending = true;
        m_writerCondition.Signal();
    }
    return true;
}

bool CLedPatternDevice::Flash(uint32_t value, uint32_t colour)
{
    (void)colour;
    if (m_fd >= 0) {
        MutexLocker lock(m_lock);
        // There is one slot, so a second flash queued before the writer takes the first replaces
        // its value.
        m_flashValue = value;
        m_flashPending = true;
        m_writerCondition.Signal();
    }
    return true;
}

int CLedPatternDevice::SetColour(uint32_t colour)
{
    (void)colour;
    return 0;
}

void CLedPatternDevice::Close()
{
    // The writer uses m_fd without holding the lock, so it is stopped before the descriptor is
    // closed.
    m_writer.Stop(m_lock, m_writerCondition, m_stop);
    if (m_fd >= 0) {
        CloseHandle(m_fd);
        m_fd = -1;
    }
}

void* CLedPatternDevice::WriterEntry(void* self)
{
    static_cast<CLedPatternDevice*>(self)->WriterLoop();
    return nullptr;
}

// The lock is held except while waiting and while the driver takes a
// request, so that a caller never waits for the driver. A wake-up that comes
// while a request is being sent is not lost: the writer waits only while
// nothing is pending.
void CLedPatternDevice::WriterLoop()
{
    m_lock.Lock();
    // Stopping wins over pending work: requests still queued when m_stop is seen here are not
    // sent.
    while (!m_stop) {
        if (!m_patternPending && !m_flashPending) {
            m_writerCondition.Wait(m_lock);
            continue;
        }
        if (m_patternPending) {
            // Cleared while the lock is still held, so a pattern queued during the driver call
            // raises the flag again and goes out on a later pass.
            m_patternPending = false;
            uint32_t pattern[kLedPatternMaxWords];
            uint32_t length = m_patternLength;
            // A private copy, because SetPattern may overwrite m_pattern once the lock is
            // released.
            kmemcpy_s(pattern, sizeof(pattern), m_pattern, length);
            m_lock.Unlock();
            if (!DeviceIoControl(m_fd, kLedSetPattern, pattern, length, nullptr, 0, nullptr, nullptr))
                ZR5_LOG(3, "status light: pattern of %u bytes refused (%s)\n", length, strerror(errno));
            m_lock.Lock();
        }
        if (m_flashPending) {
            m_flashPending = false;
            uint32_t value = m_flashValue;
            m_lock.Unlock();
            if (!DeviceIoControl(m_fd, kLedFlash, &value, sizeof(value), nullptr, 0, nullptr, nullptr))
                ZR5_LOG(3, "status light: flash refused (%s)\n", strerror(errno));
            m_lock.Lock();
        }
    }
    m_lock.Unlock();
    m_writer.Ended();
}
